/*
 * Gives every wizard page its frameless, fixed-size window: a header image, minimize and close
 * title buttons, a Help button with Help and About entries, and Close. Subclasses add Next, Back
 * or Home, whose clicks run OnNext, OnBack or OnHome through RunGuarded. Pages move by showing a
 * child or parent at the current position and hiding themselves, and they share one services
 * object handed down from the first page. A job counter and an open-question flag tie the stop
 * question to the job it was asked about. Every close path goes through OnClose.
 */
#include "wizard/wizard_page.h"

#include <QAction>
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>
#include <cmath>

#include "app/core/kelvora_app.h"
#include "platform/running_flag.h"
#include "wizard/about_dlg.h"
#include "wizard/gui_message_box.h"
#include "wizard/links.h"

// A child page reuses its parent's services and ignores the argument. Only a page without a parent
// takes the given services or, when none are given, desktop services.
WizardPage::WizardPage(WizardPage* parentPage, std::shared_ptr<PageServices> services)
    : QDialog(parentPage, Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint),
      m_parentPage(parentPage),
      m_services(parentPage != nullptr ? parentPage->SharedServices()
                                       : (services ? std::move(services) : MakeDesktopServices())) {
  EnsureWizardResources();
  theApp.SetRunning(0);
  setFixedSize(kWidth, kHeight);
  setWindowTitle(QString::fromWCharArray(platform::kWindowTitle));
  setWindowIcon(AppIcon());
  SwallowEnterAndEscape(this);

  m_header = new QLabel(this);
  m_header->setPixmap(QPixmap(ImagePath("header")));
  m_header->setGeometry(0, 0, kWidth, 65);

  m_minimizeButton = new TitleBarButton(ImagePath("title_minimize"), ImagePath("title_minimize_hot"),
                                        "Minimize the application", this);
  m_minimizeButton->setGeometry(Dlu(393, 0, 18, 14));
  connect(m_minimizeButton, &QAbstractButton::clicked, this, &WizardPage::OnMinimize);
  m_titleCloseButton =
      new TitleBarButton(ImagePath("title_close"), ImagePath("title_close_hot"), "Close the application", this);
  m_titleCloseButton->setGeometry(Dlu(411, 0, 18, 14));
  connect(m_titleCloseButton, &QAbstractButton::clicked, this, &WizardPage::OnClose);

  m_helpButton = AddImageButton(ButtonImage::Help, "Help", "Help for Kelvora Archive Recovery", Dlu(5, 248, 55, 18));
  m_menuHelp = new QMenu(this);
  m_helpAction = m_menuHelp->addAction("Help");
  m_aboutAction = m_menuHelp->addAction("About");
  connect(m_helpAction, &QAction::triggered, this, [this] { OnHelpCommand(kHelpCommand); });
  connect(m_aboutAction, &QAction::triggered, this, [this] { OnHelpCommand(kAboutCommand); });
  m_helpButton->setMenu(m_menuHelp);

  m_closeButton = AddImageButton(ButtonImage::Close, "Close", "Close the application", Dlu(370, 248, 55, 18));
  connect(m_closeButton, &QAbstractButton::clicked, this, &WizardPage::OnClose);
}

WizardPage::~WizardPage() = default;

// Dialog units become pixels by 1.5 across and 1.625 down, rounded. Dlu(393, 0, 18, 14) gives x
// 590 (589.5 rounds away from zero), y 0, width 27 and height 23 (from 22.75).
QRect WizardPage::Dlu(int x, int y, int width, int height) {
  const auto px = [](double v) { return static_cast<int>(std::lround(v)); };
  return QRect(px(x * 1.5), px(y * 1.625), px(width * 1.5), px(height * 1.625));
}

// The box never ends smaller than the control's size hint. A wider hint widens it to the right,
// and a taller hint grows it about its centre: height 16 with hint 20 moves the top up 2.
void WizardPage::PlaceControl(QWidget* control, const QRect& place) {
  QRect r = place;
  const QSize hint = control->sizeHint();
  if (hint.width() > r.width()) r.setWidth(hint.width());
  if (hint.height() > r.height()) {
    r.moveTop(r.top() - (hint.height() - r.height()) / 2);
    r.setHeight(hint.height());
  }
  control->setGeometry(r);
}

ImageButton* WizardPage::AddImageButton(ButtonImage image, const QString& text, const QString& tooltip,
                                        const QRect& place) {
  auto* button = new ImageButton(image, text, tooltip, this);
  button->setGeometry(place);
  return button;
}

ImageButton* WizardPage::AddNextButton(const QRect& place) {
  m_nextButton = AddImageButton(ButtonImage::Next, "Next", "Click next button to continue the application", place);
  connect(m_nextButton, &QAbstractButton::clicked, this, [this] { RunGuarded([this] { OnNext(); }); });
  return m_nextButton;
}

ImageButton* WizardPage::AddBackButton(const QRect& place) {
  m_backButton = AddImageButton(ButtonImage::Back, "Back", "Click back button to get on the previous page", place);
  connect(m_backButton, &QAbstractButton::clicked, this, [this] { RunGuarded([this] { OnBack(); }); });
  return m_backButton;
}

ImageButton* WizardPage::AddHomeButton(const QRect& place) {
  m_homeButton =
      AddImageButton(ButtonImage::Home, "Home", "Click home button to get on the home page of the software", place);
  connect(m_homeButton, &QAbstractButton::clicked, this, [this] { RunGuarded([this] { OnHome(); }); });
  return m_homeButton;
}

int WizardPage::MessageBox(const QString& text, unsigned type) {
  return platform::ShowMessageBox(text.toStdWString(), platform::kWindowTitle, type);
}

bool WizardPage::RefuseWhileRunning(const QString& message) {
  if (platform::IsRunning() != 1) return false;
  MessageBox(message);
  return true;
}

void WizardPage::AskToStop() {
  // The open flag keeps a second question from stacking while the first one waits.
  if (platform::IsRunning() != 1 || m_stopQuestionOpen) return;
  const unsigned job = m_jobsEnded;
  m_stopQuestionOpen = true;
  const int answer = MessageBox(kStopQuestion, platform::MB_YESNO | platform::MB_ICONINFORMATION);
  m_stopQuestionOpen = false;
  // The question waits for the user while the job goes on; a Yes for a job
  // that has ended meanwhile would only clear the flag of the next one.
  if (answer == platform::IDYES && job == m_jobsEnded) platform::SetRunning(0);
}

void WizardPage::CloseStopQuestion() {
  // Called when a job ends: it bumps the count that AskToStop compares, and takes down an open
  // stop question by its text.
  ++m_jobsEnded;
  if (m_stopQuestionOpen) CloseGuiMessageBoxes(QString(kStopQuestion).toStdWString());
}

void WizardPage::ShowChildPage(WizardPage* child) {
  child->move(pos());
  child->show();
  hide();
}

void WizardPage::GoBack() {
  if (m_parentPage != nullptr) {
    m_parentPage->move(pos());
    m_parentPage->show();
  }
  hide();
}

void WizardPage::GoHome() {
  WizardPage* first = this;
  while (first->ParentPage() != nullptr) first = first->ParentPage();
  if (first == this) return;
  first->move(pos());
  first->show();
  hide();
}

// An exception of any type is swallowed, and whatever the step changed before throwing stays
// changed.
void WizardPage::RunGuarded(const std::function<void()>& step) {
  try {
    step();
  } catch (...) {
    // The page stays as it is: a failed step must not end the program.
  }
}

void WizardPage::OnClose() {
  // CloseAllowed can veto before the question is asked. After a Yes the working folder is emptied,
  // then the product page opens and the program quits.
  if (!CloseAllowed()) return;
  if (MessageBox(kCloseQuestion, platform::MB_YESNO | platform::MB_ICONQUESTION) != platform::IDYES) return;
  theApp.CleanTempFolder(theApp.tempFolder);
  Services().OpenUrl(QUrl(kProductPageAddress));
  Services().Quit();
}

void WizardPage::OnMinimize() { showMinimized(); }

void WizardPage::OnHelpCommand(int command) {
  if (command == kHelpCommand) {
    Services().OpenUrl(HelpPageUrl());
  } else if (command == kAboutCommand) {
    ShowAboutBox(Services());
  }
}

void WizardPage::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  // The thin border of a caption-less window, so the page stands out from
  // a dark desktop.
  QPainter p(this);
  p.setPen(QColor(0x5a, 0x5e, 0x66));
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void WizardPage::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // OnInitDialog runs once, on the first show rather than in the constructor, where a virtual call
  // would not reach the subclass's override.
  if (!m_initialised) {
    m_initialised = true;
    OnInitDialog();
  }
}

void WizardPage::closeEvent(QCloseEvent* event) {
  // Alt+F4 and the system's close command ask the Close question; the
  // window itself never closes this way.
  event->ignore();
  OnClose();
}

void WizardPage::mousePressEvent(QMouseEvent* event) {
  // Other buttons go to the base handler and start no drag.
  if (event->button() != Qt::LeftButton) return QDialog::mousePressEvent(event);
  // The window system moves the window where it can; elsewhere the page
  // follows the mouse itself.
  if (windowHandle() != nullptr && windowHandle()->startSystemMove()) return;
  m_dragging = true;
  // The offset from the frame's top-left corner keeps the grab point under the cursor as
  // mouseMoveEvent moves the window.
  m_dragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void WizardPage::mouseMoveEvent(QMouseEvent* event) {
  if (m_dragging && (event->buttons() & Qt::LeftButton)) {
    move(event->globalPosition().toPoint() - m_dragOffset);
    return;
  }
  QDialog::mouseMoveEvent(event);
}

void WizardPage::mouseReleaseEvent(QMouseEvent* event) {
  // Releasing any button ends a manual drag.
  m_dragging = false;
  QDialog::mouseReleaseEvent(event);
}
