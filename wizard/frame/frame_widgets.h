// The small widgets of the page frame: push buttons with a normal and a hot
// picture, the picture buttons of the caption-less title bar, and the
// filter that swallows Enter and Escape in the program's dialogs.
#pragma once

#include <QAbstractButton>
#include <QObject>
#include <QPixmap>
#include <QPoint>
#include <QPushButton>
#include <QRect>

class QMouseEvent;

// The frame's button pictures (24x24, normal and hot).
enum class ButtonImage {
  Help,
  Close,
  Next,
  Back,
  Stop,
  Home,
  Save,
  AddFiles,
  RemoveFiles,
  RemoveAll,
  SearchFiles,
};

// A place in template units as pixels (1.5 px a unit across, 1.625 down):
// the pages and the About box are laid out on the same grid.
QRect DluRect(int x, int y, int width, int height);

// Resource path of a picture: ":/images/<name>.png".
QString ImagePath(const char* name);
// The program's icon in all its sizes.
QIcon AppIcon();
// Loads the resource pictures (needed once before any picture is used; the
// frame calls it).
void EnsureWizardResources();

// A push button with a picture left of its text; the hot picture shows
// while the mouse is over it. Never a default button, so Enter presses
// nothing by itself.
class ImageButton : public QPushButton {
  Q_OBJECT
 public:
  ImageButton(ButtonImage image, const QString& text, const QString& tooltip, QWidget* parent);
  // A text-only button (no pictures), with an optional tooltip.
  ImageButton(const QString& text, const QString& tooltip, QWidget* parent);

  bool IsHot() const { return m_hot; }
  // Looks hot exactly when the pointer is over the button. For the moments
  // when the button heard no leave, such as after its menu has closed.
  void FollowPointer();

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void SetHot(bool hot);
  QIcon m_normal;
  QIcon m_hot_icon;
  bool m_hot = false;
};

// A borderless picture button drawn over the page header: minimize and
// close of the caption-less window.
class TitleBarButton : public QAbstractButton {
  Q_OBJECT
 public:
  TitleBarButton(const QString& normalPath, const QString& hotPath, const QString& tooltip, QWidget* parent);
  QSize sizeHint() const override;
  bool IsHot() const { return m_hot; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QPixmap m_normal;
  QPixmap m_hotPixmap;
  bool m_hot = false;
};

// Moves a window by a drag on its free surface (the pages and the About box
// have no caption bar to drag). The drag begins with the first movement of
// the pointer while the left button is held, so a click or a tap never
// moves the window, and the window then follows the pointer exactly. Where
// an application may not place its own windows (Wayland) the window system
// is asked to move it instead. Feed it the window's own mouse events.
class SurfaceDrag {
 public:
  // Each returns true when it took the event.
  bool Press(QWidget* window, const QMouseEvent* event);
  bool Move(QWidget* window, const QMouseEvent* event);
  bool Release(const QMouseEvent* event);

 private:
  bool m_pressed = false;
  bool m_handedToSystem = false;
  QPoint m_pressAt;
  QPoint m_windowAt;
};

// Marks `dialog` as one whose Enter and Escape keys do nothing, for every
// control in it (installs one application-wide filter on first use).
void SwallowEnterAndEscape(QWidget* dialog);
// In a dialog marked by SwallowEnterAndEscape: Enter on any control of it
// clicks `button` (a child of `dialog`) while the button is shown and
// enabled, once the key event has been handled. Escape stays swallowed.
void PressOnEnter(QWidget* dialog, QAbstractButton* button);
