#include "wizard/frame/frame_widgets.h"

#include <QApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>
#include <cmath>

// Outside any namespace: the resource initialiser is a global function.
static void InitResources() { Q_INIT_RESOURCE(wizard_resources); }

namespace {

const char* const kSwallowKeysProperty = "archiveRepairSwallowEnterEscape";
const char* const kEnterButtonProperty = "archiveRepairEnterButton";

struct ImageNames {
  const char* normal;
  const char* hot;
};

ImageNames NamesOf(ButtonImage image) {
  switch (image) {
    case ButtonImage::Help:
      return {"button_help", "button_help_hot"};
    case ButtonImage::Close:
      return {"button_close", "button_close_hot"};
    case ButtonImage::Next:
      return {"button_next", "button_next_hot"};
    case ButtonImage::Back:
      return {"button_back", "button_back_hot"};
    case ButtonImage::Stop:
      return {"button_stop", "button_stop_hot"};
    case ButtonImage::Home:
      return {"button_home", "button_home_hot"};
    case ButtonImage::Save:
      return {"button_save", "button_save_hot"};
    case ButtonImage::AddFiles:
      return {"button_add", "button_add_hot"};
    case ButtonImage::RemoveFiles:
      return {"button_remove", "button_remove_hot"};
    case ButtonImage::RemoveAll:
      return {"button_remove_all", "button_remove_all_hot"};
    case ButtonImage::SearchFiles:
      return {"button_search", "button_search_hot"};
  }
  return {"button_help", "button_help_hot"};
}

// Enter and Escape never reach a control of a marked dialog: they neither
// press a button nor cancel the dialog. Popup menus and message boxes are
// windows of their own and keep their keys.
class EnterEscapeFilter final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key != Qt::Key_Return && key != Qt::Key_Enter && key != Qt::Key_Escape) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr) return false;
    QWidget* window = widget->window();
    if (!window->property(kSwallowKeysProperty).toBool()) return false;
    if (key != Qt::Key_Escape && event->type() == QEvent::KeyPress && !static_cast<QKeyEvent*>(event)->isAutoRepeat()) {
      auto* button = qobject_cast<QAbstractButton*>(window->property(kEnterButtonProperty).value<QObject*>());
      // Queued: the click may replace the page, which must not happen while
      // the key is still being delivered to one of its controls.
      if (button != nullptr && button->isVisible() && button->isEnabled()) {
        QMetaObject::invokeMethod(button, &QAbstractButton::click, Qt::QueuedConnection);
      }
    }
    return true;
  }
};

}  // namespace

void EnsureWizardResources() {
  static const bool loaded = [] {
    InitResources();
    return true;
  }();
  (void)loaded;
}

QIcon AppIcon() {
  EnsureWizardResources();
  QIcon icon;
  for (const char* name : {"app_icon_16", "app_icon_24", "app_icon_32", "app_icon_48", "app_icon_256"}) {
    icon.addFile(ImagePath(name));
  }
  return icon;
}

QRect DluRect(int x, int y, int width, int height) {
  const auto px = [](double v) { return static_cast<int>(std::lround(v)); };
  return QRect(px(x * 1.5), px(y * 1.625), px(width * 1.5), px(height * 1.625));
}

QString ImagePath(const char* name) { return QStringLiteral(":/images/%1.png").arg(QLatin1String(name)); }

ImageButton::ImageButton(ButtonImage image, const QString& text, const QString& tooltip, QWidget* parent)
    : QPushButton(text, parent) {
  EnsureWizardResources();
  const ImageNames names = NamesOf(image);
  m_normal = QIcon(ImagePath(names.normal));
  m_hot_icon = QIcon(ImagePath(names.hot));
  setIcon(m_normal);
  setIconSize(QSize(24, 24));
  setToolTip(tooltip);
  setAutoDefault(false);
  setDefault(false);
}

ImageButton::ImageButton(const QString& text, const QString& tooltip, QWidget* parent) : QPushButton(text, parent) {
  setToolTip(tooltip);
  setAutoDefault(false);
  setDefault(false);
}

void ImageButton::SetHot(bool hot) {
  m_hot = hot;
  if (!m_normal.isNull()) setIcon(hot ? m_hot_icon : m_normal);
}

void ImageButton::FollowPointer() {
  const bool under = isVisible() && rect().contains(mapFromGlobal(QCursor::pos()));
  // The style's hover look goes by the same flag the toolkit sets on enter
  // and leave.
  setAttribute(Qt::WA_UnderMouse, under);
  SetHot(under);
  update();
}

void ImageButton::enterEvent(QEnterEvent* event) {
  SetHot(true);
  QPushButton::enterEvent(event);
}

void ImageButton::leaveEvent(QEvent* event) {
  SetHot(false);
  QPushButton::leaveEvent(event);
}

TitleBarButton::TitleBarButton(const QString& normalPath, const QString& hotPath, const QString& tooltip,
                               QWidget* parent)
    : QAbstractButton(parent) {
  EnsureWizardResources();
  m_normal = QPixmap(normalPath);
  m_hotPixmap = QPixmap(hotPath);
  setToolTip(tooltip);
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::ArrowCursor);
}

QSize TitleBarButton::sizeHint() const { return m_normal.size(); }

void TitleBarButton::paintEvent(QPaintEvent*) {
  // No border and no background of its own: the header shows through.
  QPainter p(this);
  const QPixmap& pixmap = (m_hot || isDown()) ? m_hotPixmap : m_normal;
  const QPoint at((width() - pixmap.width()) / 2, (height() - pixmap.height()) / 2);
  p.drawPixmap(at, pixmap);
}

void TitleBarButton::enterEvent(QEnterEvent* event) {
  m_hot = true;
  update();
  QAbstractButton::enterEvent(event);
}

void TitleBarButton::leaveEvent(QEvent* event) {
  m_hot = false;
  update();
  QAbstractButton::leaveEvent(event);
}

bool SurfaceDrag::Press(QWidget* window, const QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return false;
  m_pressed = true;
  m_handedToSystem = false;
  m_pressAt = event->globalPosition().toPoint();
  m_windowAt = window->pos();
  return true;
}

bool SurfaceDrag::Move(QWidget* window, const QMouseEvent* event) {
  if (!m_pressed) return false;
  if (!(event->buttons() & Qt::LeftButton)) {
    // The release went elsewhere (a popup took it, say).
    m_pressed = false;
    return false;
  }
  if (m_handedToSystem) return true;
  if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
    // Asked only now, with the button surely down: asked on the press, a
    // quick click could leave the window system moving the window after
    // the button is already up.
    if (window->windowHandle() != nullptr) m_handedToSystem = window->windowHandle()->startSystemMove();
    return true;
  }
  window->move(m_windowAt + (event->globalPosition().toPoint() - m_pressAt));
  return true;
}

bool SurfaceDrag::Release(const QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !m_pressed) return false;
  m_pressed = false;
  return true;
}

void SwallowEnterAndEscape(QWidget* dialog) {
  static EnterEscapeFilter* filter = [] {
    auto* f = new EnterEscapeFilter(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(f);
    return f;
  }();
  (void)filter;
  dialog->setProperty(kSwallowKeysProperty, true);
}

void PressOnEnter(QWidget* dialog, QAbstractButton* button) {
  dialog->setProperty(kEnterButtonProperty, QVariant::fromValue(static_cast<QObject*>(button)));
}
