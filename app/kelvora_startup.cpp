/*
 * Gives the program its names and dark look, refuses a second running copy, and otherwise clears
 * what earlier saves left unfinished before running the main page. ApplyLook sets the names, the
 * Fusion style, the palette and then the style sheet, in that order. InitInstance calls it first
 * so that even the refusal box is drawn in the dark look. The leftovers are removed only after the
 * single-instance check has passed, and before any page could start a save.
 */
#include "app/kelvora_startup.h"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QPalette>
#include <QStyleFactory>

#include "app/core/single_instance.h"
#include "app/core/unfinished_outputs.h"
#include "platform/message_box.h"

namespace {

// Charcoal surfaces with silver text and a blue accent, in the spirit of a
// black office look; buttons carry a glossy dark gradient and warm up under
// the mouse.
const char* const kStyleSheet = R"(
QPushButton {
  color: #f0f0f0;
  border: 1px solid #101114;
  border-radius: 3px;
  padding: 2px 6px;
  background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #5a5e66, stop:0.45 #3b3e44, stop:0.5 #2c2e33, stop:1 #34373c);
}
QPushButton:hover {
  border-color: #c08a2a;
  background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #6e6450, stop:0.45 #4d4538, stop:0.5 #3d3627, stop:1 #4a4130);
}
QPushButton:pressed {
  background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #8a6a2a, stop:1 #5e4618);
}
QPushButton:disabled { color: #7a7d82; }
QPushButton:focus { border-color: #4a9be8; }
QPushButton::menu-indicator { subcontrol-origin: padding; subcontrol-position: right center; right: 4px; }
QGroupBox {
  border: 1px solid #4a4d53;
  border-radius: 4px;
  margin-top: 8px;
}
QGroupBox::title {
  subcontrol-origin: margin;
  left: 8px;
  padding: 0 3px;
  color: #cfd6de;
}
QLineEdit {
  border: 1px solid #50545b;
  border-radius: 2px;
  padding: 1px 3px;
  background: #1b1c1f;
  color: #eef0f2;
  selection-background-color: #4a9be8;
}
QLineEdit:disabled { background: #26282c; color: #b9bec6; }
QRadioButton::indicator {
  width: 11px;
  height: 11px;
  border-radius: 7px;
  border: 2px solid #6a6e75;
  background: #1b1c1f;
}
QRadioButton::indicator:hover { border-color: #4a9be8; }
QRadioButton::indicator:checked {
  border-color: #4a9be8;
  background: qradialgradient(cx:0.5, cy:0.5, radius:0.5, fx:0.5, fy:0.5,
                              stop:0 #8cc6ff, stop:0.5 #4a9be8, stop:0.62 #1b1c1f, stop:1 #1b1c1f);
}
QRadioButton::indicator:disabled { border-color: #45484e; }
QCheckBox::indicator {
  width: 11px;
  height: 11px;
  border-radius: 2px;
  border: 2px solid #6a6e75;
  background: #1b1c1f;
}
QCheckBox::indicator:hover { border-color: #4a9be8; }
QCheckBox::indicator:checked { border-color: #4a9be8; image: url(:/images/check_mark.png); }
QCheckBox::indicator:disabled { border-color: #45484e; background: #26282c; }
QCheckBox::indicator:checked:disabled { image: url(:/images/check_mark_disabled.png); }
QToolTip { color: #f0f0f0; background: #2e3035; border: 1px solid #4a9be8; }
)";

}  // namespace

void ApplyLook(QApplication& app) {
  // The names are set before any window exists, so everything made later sees them.
  QCoreApplication::setOrganizationName(kOrganizationName);
  QCoreApplication::setApplicationName(kApplicationName);
  // When Fusion cannot be created, the platform's default style stays, and the palette and sheet
  // below are laid over it.
  if (QStyle* fusion = QStyleFactory::create("Fusion")) app.setStyle(fusion);
  QPalette pal;
  pal.setColor(QPalette::Window, QColor(0x2b, 0x2d, 0x31));
  pal.setColor(QPalette::WindowText, QColor(0xe8, 0xea, 0xed));
  pal.setColor(QPalette::Base, QColor(0x1b, 0x1c, 0x1f));
  pal.setColor(QPalette::AlternateBase, QColor(0x26, 0x28, 0x2c));
  pal.setColor(QPalette::Text, QColor(0xee, 0xf0, 0xf2));
  pal.setColor(QPalette::Button, QColor(0x3a, 0x3d, 0x42));
  pal.setColor(QPalette::ButtonText, QColor(0xf0, 0xf0, 0xf0));
  pal.setColor(QPalette::BrightText, Qt::white);
  pal.setColor(QPalette::Highlight, QColor(0x4a, 0x9b, 0xe8));
  pal.setColor(QPalette::HighlightedText, Qt::white);
  pal.setColor(QPalette::ToolTipBase, QColor(0x2e, 0x30, 0x35));
  pal.setColor(QPalette::ToolTipText, QColor(0xf0, 0xf0, 0xf0));
  pal.setColor(QPalette::Link, QColor(0x6a, 0xb4, 0xff));
  pal.setColor(QPalette::LinkVisited, QColor(0xa8, 0x8c, 0xff));
  pal.setColor(QPalette::PlaceholderText, QColor(0x8a, 0x8d, 0x92));
  // setColor with a role alone sets that colour in every colour group. The disabled colours must
  // therefore come after the general ones, or the settings for WindowText, Text and ButtonText
  // above would overwrite them.
  pal.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x7a, 0x7d, 0x82));
  pal.setColor(QPalette::Disabled, QPalette::Text, QColor(0x7a, 0x7d, 0x82));
  pal.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x7a, 0x7d, 0x82));
  // The palette goes in before the style sheet. The sheet's rules then take over, for the widgets
  // they name, wherever they give a colour.
  app.setPalette(pal);
  app.setStyleSheet(kStyleSheet);
}

bool InitInstance(QApplication& app, const CSingleInstance& guard, const std::function<void()>& runMainPage) {
  // The look comes first so that the information box of a refused second copy is drawn like every
  // other page.
  ApplyLook(app);
  if (guard.IsAlreadyRunning()) {
    platform::ShowMessageBox(kAlreadyRunningMessage, platform::kWindowTitle, platform::MB_ICONINFORMATION);
    // Returning here means neither the leftover removal nor runMainPage is reached for a second
    // copy.
    return false;
  }
  // Only the one running copy may take away what an earlier one left
  // unfinished: a second copy would find the first one's saves in progress.
  RemoveUnfinishedLeftovers();
  // An empty runMainPage is skipped; the result is still false.
  if (runMainPage) runMainPage();
  return false;
}

// Nothing is torn down here, so the process always exits with code 0.
int ExitInstance() { return 0; }
