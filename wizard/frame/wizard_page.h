// The page frame every wizard page is built on.
//
// A page is a caption-less top-level window of the template size (645x439)
// with:
// - the header picture across the top, and the minimize and close picture
//   buttons drawn over its right end;
// - the Help menu button (bottom left; items "Help" and "About") and the
//   Close button (bottom right), made by this base;
// - dragging by any free point of its surface;
// - Enter and Escape swallowed on every control of the page;
// - the Close question (also for Alt+F4 and the system's close command);
// - the Next/Back/Home navigation helpers, and message boxes with the
//   window title as caption.
//
// Writing a page:
//   class CMyPageDlg : public WizardPage {
//    public:
//     explicit CMyPageDlg(WizardPage* parent) : WizardPage(parent) {
//       AddBackButton(Dlu(249, 248, 55, 18));
//       AddNextButton(Dlu(309, 248, 55, 18));
//       // controls: new QLabel(this) ... PlaceControl(label, Dlu(...));
//     }
//    protected:
//     void OnInitDialog() override;   // first show: read the job state, start work
//     void OnNext() override;         // checks, then DeleteChildPage(m_pNext), store the job
//                                     // state, m_pNext = std::make_unique<...>(this),
//                                     // ShowChildPage(m_pNext.get())
//     bool CloseAllowed() override { return !RefuseWhileRunning("Please wait for the running process."); }
//    private:
//     std::unique_ptr<WizardPage> m_pNext;   // the last page this page made
//   };
// The constructor clears the running flag (every page does). OnNext and
// OnBack run inside RunGuarded: an exception ends the step and the page
// stays shown.
//
// Placement: the wizard behaves as one window. The first page opens centred
// on the screen under the pointer; every page then opens where the page it
// replaces stood, in that page's window state (minimised or not), and a
// drag moves it by exactly the pointer's movement.
//
// Focus: when a page first shows, its controls are put in tab order from the
// top of the page to the bottom (left to right within a line, so the bottom
// row of buttons comes last, left to right), and the focus goes to the first
// control that can take it.
//
// Ownership: a page owns the last child page it made (a std::unique_ptr
// member); Back only hides a page, which stays with its parent until the
// parent's next Next deletes it. The Qt parent of a page is its parent page,
// so a page never outlives the page that made it.
//
// Threads: every member is for the user-interface thread. A worker reaches
// the page through CallOnUi (see wizard/frame/ui_call.h for the rules).
#pragma once

#include <QDialog>
#include <QPoint>
#include <QRect>
#include <functional>
#include <memory>

#include "platform/message_box.h"
#include "wizard/frame/frame_widgets.h"
#include "wizard/frame/page_services.h"
#include "wizard/frame/ui_call.h"

class QAction;
class QLabel;
class QMenu;

inline constexpr const char* kCloseQuestion = "Do you want to close the application?";
// The Stop question of every page that runs a job.
inline constexpr const char* kStopQuestion = "Are you sure to stop the running process?";

class WizardPage : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kWidth = 645;
  static constexpr int kHeight = 439;
  // Help menu command ids.
  static constexpr int kHelpCommand = 32771;
  static constexpr int kAboutCommand = 32773;

  // `parentPage`: the page whose Next made this one (nullptr for the main
  // page). `services`: the main page's desktop services (the default ones
  // when empty); a child page always shares its parent's.
  explicit WizardPage(WizardPage* parentPage, std::shared_ptr<PageServices> services = nullptr);
  ~WizardPage() override;

  WizardPage* ParentPage() const { return m_parentPage; }
  PageServices& Services() const { return *m_services; }
  const std::shared_ptr<PageServices>& SharedServices() const { return m_services; }

  // A place in template units as pixels (1.5 px a unit across, 1.625 down).
  static QRect Dlu(int x, int y, int width, int height);
  // Puts `control` at `place`, grown (never shrunk) to its size hint so no
  // text is clipped.
  static void PlaceControl(QWidget* control, const QRect& place);

  // The frame's controls.
  ImageButton* HelpButton() const { return m_helpButton; }
  ImageButton* CloseButton() const { return m_closeButton; }
  TitleBarButton* MinimizeButton() const { return m_minimizeButton; }
  TitleBarButton* TitleCloseButton() const { return m_titleCloseButton; }
  QAction* HelpAction() const { return m_helpAction; }
  QAction* AboutAction() const { return m_aboutAction; }
  ImageButton* NextButton() const { return m_nextButton; }
  ImageButton* BackButton() const { return m_backButton; }
  ImageButton* HomeButton() const { return m_homeButton; }

  // Shows an information box (or the type's buttons and icon) with the
  // window title as caption; returns the answer (platform::IDOK, IDYES, IDNO).
  int MessageBox(const QString& text, unsigned type = platform::MB_ICONINFORMATION);
  // While a job runs, shows `message` and returns true; else false.
  bool RefuseWhileRunning(const QString& message);
  // A page's Stop button: while a job runs, asks kStopQuestion; Yes clears
  // the running flag and the engine ends at its next check. An answer given
  // after the job has ended (see CloseStopQuestion) changes nothing.
  void AskToStop();
  // Called as a job of this page ends, before its closing message: a Stop
  // question still open is closed (answered No), and its answer, should
  // it still come, is no longer taken.
  void CloseStopQuestion();

  // Runs `function` on the user-interface thread while the calling worker
  // waits; see wizard/frame/ui_call.h.
  template <class F>
  auto CallOnUi(F&& function) {
    return CallOnUiThread(this, std::forward<F>(function));
  }

  // Navigation.
  // Deletes the page a slot holds (with its windows and its own children).
  template <class Page>
  static void DeleteChildPage(std::unique_ptr<Page>& slot) {
    slot.reset();
  }
  // Shows `child` where this page stands and hides this page.
  void ShowChildPage(WizardPage* child);
  // Moves the page to the middle of the screen under the pointer (the
  // first page does this before it first shows).
  void MoveToScreenCentre();
  // Shows the parent page and hides this one (the frame's Back).
  void GoBack();
  // Shows the first page of the chain and hides this one (the frame's Home).
  void GoHome();
  // Runs one step of a handler; any exception ends the step quietly.
  static void RunGuarded(const std::function<void()>& step);

  // The frame's handlers, public so that workers and tests can reach them.
  // The Close question: CloseAllowed, then "Do you want to close the
  // application?"; on Yes the working folder is emptied, the product's page
  // opened and the program ended.
  void OnClose();
  void OnMinimize();
  void OnHelpCommand(int command);

 protected:
  // Navigation buttons at their template places (on the line of Help and
  // Close), bound to OnNext, OnBack and OnHome (each run through
  // RunGuarded).
  ImageButton* AddNextButton(const QRect& place);
  ImageButton* AddBackButton(const QRect& place);
  ImageButton* AddHomeButton(const QRect& place);
  // Any other button of the frame's table, with its pictures and tooltip.
  ImageButton* AddImageButton(ButtonImage image, const QString& text, const QString& tooltip, const QRect& place);

  // Called once, when the page is first shown: the page's own set-up that
  // reads the job state or starts work.
  virtual void OnInitDialog() {}
  virtual void OnNext() {}
  virtual void OnBack() { GoBack(); }
  virtual void OnHome() { GoHome(); }
  // Asked before the Close question; a page running a job shows its
  // "please wait" message and returns false.
  virtual bool CloseAllowed() { return true; }

  void setVisible(bool visible) override;
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  // `place` moved onto the line of Help and Close.
  QRect OnBottomRow(const QRect& place) const;
  // Shows `next` in this page's place and window state, then hides this page.
  void HandOverTo(WizardPage* next);
  // Tab order top to bottom, then focus on the first control.
  void OrderFocusChain();

  WizardPage* m_parentPage;
  std::shared_ptr<PageServices> m_services;
  QLabel* m_header = nullptr;
  QMenu* m_menuHelp = nullptr;
  QAction* m_helpAction = nullptr;
  QAction* m_aboutAction = nullptr;
  ImageButton* m_helpButton = nullptr;
  ImageButton* m_closeButton = nullptr;
  ImageButton* m_nextButton = nullptr;
  ImageButton* m_backButton = nullptr;
  ImageButton* m_homeButton = nullptr;
  TitleBarButton* m_minimizeButton = nullptr;
  TitleBarButton* m_titleCloseButton = nullptr;
  bool m_initialised = false;
  // The Stop question is on screen; and how many jobs of this page have
  // ended, so that an answer is taken only for the job it was asked about.
  bool m_stopQuestionOpen = false;
  unsigned m_jobsEnded = 0;
  bool m_placed = false;
  // Set once the page has been minimised (see HandOverTo).
  bool m_wasMinimised = false;
  // The page has been shown and not yet activated since: its focus mark
  // is to be shown once it is (see changeEvent).
  bool m_markFocusOnActivation = false;
  SurfaceDrag m_drag;
};
