#include "wizard/frame/wizard_page.h"

#include <QAction>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <vector>

#include "app/core/kelvora_app.h"
#include "platform/running_flag.h"
#include "wizard/frame/about_dlg.h"
#include "wizard/frame/gui_message_box.h"
#include "wizard/frame/links.h"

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
  // The chosen command runs once the menu is closed and the button is up
  // again, not from inside the menu (the About box would open over a
  // button that still looks pressed).
  connect(
      m_helpAction, &QAction::triggered, this, [this] { OnHelpCommand(kHelpCommand); }, Qt::QueuedConnection);
  connect(
      m_aboutAction, &QAction::triggered, this, [this] { OnHelpCommand(kAboutCommand); }, Qt::QueuedConnection);
  m_helpButton->setMenu(m_menuHelp);
  // The menu takes the mouse while it is open, so the button hears of no
  // leave: once the menu is gone it looks hot only if the pointer is on it.
  connect(m_menuHelp, &QMenu::aboutToHide, m_helpButton,
          [this] { QMetaObject::invokeMethod(m_helpButton, &ImageButton::FollowPointer, Qt::QueuedConnection); });

  m_closeButton = AddImageButton(ButtonImage::Close, "Close", "Close the application", Dlu(370, 248, 55, 18));
  connect(m_closeButton, &QAbstractButton::clicked, this, &WizardPage::OnClose);
}

WizardPage::~WizardPage() = default;

QRect WizardPage::Dlu(int x, int y, int width, int height) { return DluRect(x, y, width, height); }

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

QRect WizardPage::OnBottomRow(const QRect& place) const {
  // Help and Close stand at the same height on every page; the navigation
  // buttons stand on their line.
  QRect r = place;
  r.moveTop(m_helpButton->y());
  r.setHeight(m_helpButton->height());
  return r;
}

ImageButton* WizardPage::AddNextButton(const QRect& place) {
  m_nextButton =
      AddImageButton(ButtonImage::Next, "Next", "Click next button to continue the application", OnBottomRow(place));
  connect(m_nextButton, &QAbstractButton::clicked, this, [this] { RunGuarded([this] { OnNext(); }); });
  return m_nextButton;
}

ImageButton* WizardPage::AddBackButton(const QRect& place) {
  m_backButton =
      AddImageButton(ButtonImage::Back, "Back", "Click back button to get on the previous page", OnBottomRow(place));
  connect(m_backButton, &QAbstractButton::clicked, this, [this] { RunGuarded([this] { OnBack(); }); });
  return m_backButton;
}

ImageButton* WizardPage::AddHomeButton(const QRect& place) {
  m_homeButton = AddImageButton(ButtonImage::Home, "Home", "Click home button to get on the home page of the software",
                                OnBottomRow(place));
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
  ++m_jobsEnded;
  if (m_stopQuestionOpen) CloseGuiMessageBoxes(QString(kStopQuestion).toStdWString());
}

void WizardPage::ShowChildPage(WizardPage* child) { HandOverTo(child); }

void WizardPage::GoBack() {
  if (m_parentPage != nullptr) {
    HandOverTo(m_parentPage);
  } else {
    hide();
  }
}

void WizardPage::GoHome() {
  WizardPage* first = this;
  while (first->ParentPage() != nullptr) first = first->ParentPage();
  if (first == this) return;
  HandOverTo(first);
}

void WizardPage::HandOverTo(WizardPage* next) {
  // The page shown takes the place and the window state of the page it
  // replaces.
  const Qt::WindowStates state =
      (next->windowState() & ~(Qt::WindowMinimized | Qt::WindowActive)) | (windowState() & Qt::WindowMinimized);
  next->move(pos());
  next->setWindowState(state);
  if (next->m_wasMinimised && next->windowHandle() != nullptr && QGuiApplication::platformName() == "xcb") {
    // On X11 a page minimised once and then restored by the window manager
    // still asks to be mapped minimised (the toolkit rewrites that request
    // only when it changes the state itself): its native window is taken
    // through the minimised state to the one wanted, which rewrites the
    // request.
    next->windowHandle()->setWindowStates(Qt::WindowMinimized);
    next->windowHandle()->setWindowStates(state);
  }
  next->show();
  hide();
}

void WizardPage::MoveToScreenCentre() {
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  QPoint topLeft = area.center() - QPoint(width() / 2, height() / 2);
  // A screen smaller than the page shows at least its top-left corner.
  topLeft.setX(std::max(topLeft.x(), area.left()));
  topLeft.setY(std::max(topLeft.y(), area.top()));
  move(topLeft);
}

void WizardPage::RunGuarded(const std::function<void()>& step) {
  try {
    step();
  } catch (...) {
    // The page stays as it is: a failed step must not end the program.
  }
}

void WizardPage::OnClose() {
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

void WizardPage::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized)) m_wasMinimised = true;
  if (event->type() == QEvent::ActivationChange && isActiveWindow() && m_markFocusOnActivation) {
    m_markFocusOnActivation = false;
    // The window system's activation gives the focus anew, and the toolkit
    // then forgets that the mark is wanted: it is asked for once that is
    // done.
    QTimer::singleShot(0, this, [this] {
      setAttribute(Qt::WA_KeyboardFocusChange);
      if (QWidget* focus = focusWidget()) focus->update();
    });
  }
  QDialog::changeEvent(event);
}

void WizardPage::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  // The thin border of a caption-less window, so the page stands out from
  // a dark desktop.
  QPainter p(this);
  p.setPen(QColor(0x5a, 0x5e, 0x66));
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void WizardPage::setVisible(bool visible) {
  // A window shown without a position is placed by the window system, and
  // the toolkit may then misjudge where it stands (menus pop up in the
  // wrong place, a drag throws the window): a page always has its place
  // before it first shows.
  if (visible && !m_placed) {
    m_placed = true;
    if (!testAttribute(Qt::WA_Moved)) MoveToScreenCentre();
  }
  QDialog::setVisible(visible);
}

void WizardPage::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A page that comes up, by Next, Back or Home, shows where its focus is.
  setAttribute(Qt::WA_KeyboardFocusChange);
  m_markFocusOnActivation = true;
  if (!m_initialised) {
    m_initialised = true;
    OnInitDialog();
    OrderFocusChain();
  }
}

void WizardPage::OrderFocusChain() {
  std::vector<QWidget*> controls;
  for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (!child->isWindow() && (child->focusPolicy() & Qt::TabFocus) != 0) controls.push_back(child);
  }
  if (controls.empty()) return;
  // Lines from the top down: controls whose middles lie within a few pixels
  // of each other stand on one line (a box and its "...." button), and a
  // line is read from left to right.
  std::stable_sort(controls.begin(), controls.end(),
                   [](QWidget* a, QWidget* b) { return a->geometry().center().y() < b->geometry().center().y(); });
  constexpr int kLineTolerance = 12;
  for (size_t first = 0; first < controls.size();) {
    const int lineMiddle = controls[first]->geometry().center().y();
    size_t end = first + 1;
    while (end < controls.size() && controls[end]->geometry().center().y() - lineMiddle <= kLineTolerance) ++end;
    std::stable_sort(controls.begin() + static_cast<std::ptrdiff_t>(first),
                     controls.begin() + static_cast<std::ptrdiff_t>(end),
                     [](QWidget* a, QWidget* b) { return a->geometry().x() < b->geometry().x(); });
    first = end;
  }
  for (size_t i = 1; i < controls.size(); ++i) setTabOrder(controls[i - 1], controls[i]);
  // The focus mark is drawn only after a focus change by keyboard; a page
  // is reached by keyboard as often as by mouse, and its first control
  // must show that it has the focus.
  setAttribute(Qt::WA_KeyboardFocusChange);
  for (QWidget* control : controls) {
    if (control->isVisibleTo(this) && control->isEnabled()) {
      control->setFocus(Qt::TabFocusReason);
      break;
    }
  }
}

void WizardPage::closeEvent(QCloseEvent* event) {
  // Alt+F4 and the system's close command ask the Close question; the
  // window itself never closes this way.
  event->ignore();
  OnClose();
}

void WizardPage::mousePressEvent(QMouseEvent* event) {
  if (!m_drag.Press(this, event)) QDialog::mousePressEvent(event);
}

void WizardPage::mouseMoveEvent(QMouseEvent* event) {
  if (!m_drag.Move(this, event)) QDialog::mouseMoveEvent(event);
}

void WizardPage::mouseReleaseEvent(QMouseEvent* event) {
  if (!m_drag.Release(event)) QDialog::mouseReleaseEvent(event);
}
