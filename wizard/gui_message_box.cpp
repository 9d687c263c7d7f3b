#include "wizard/gui_message_box.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>
#include <vector>

#include "platform/message_box.h"
#include "wizard/ui_call.h"

namespace {

// The boxes ShowGuiMessageBox has open, innermost last (user-interface
// thread only).
std::vector<QMessageBox*>& OpenBoxes() {
  static std::vector<QMessageBox*> boxes;
  return boxes;
}

}  // namespace

void WidenForTitle(QMessageBox& box) {
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  if (grid == nullptr) return;
  // Title bars draw their text in a bold face, beside the window's icon and
  // its buttons.
  QFont titleFont = box.font();
  titleFont.setBold(true);
  constexpr int kTitleBarAllowance = 150;
  const int width = QFontMetrics(titleFont).horizontalAdvance(box.windowTitle()) + kTitleBarAllowance;
  // The box takes its width from its layout's minimum: an empty row as wide
  // as the title needs widens it.
  grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                grid->columnCount());
}

int ShowGuiMessageBox(const std::wstring& text, const std::wstring& caption, unsigned type) {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  switch (type & 0xF0) {
    case platform::MB_ICONQUESTION:
      icon = QMessageBox::Question;
      break;
    case platform::MB_ICONINFORMATION:
      icon = QMessageBox::Information;
      break;
    default:
      break;
  }
  const bool yesNo = (type & 0x0F) == platform::MB_YESNO;
  const QString title = caption.empty() ? QCoreApplication::applicationName() : QString::fromStdWString(caption);
  QMessageBox box(icon, title, QString::fromStdWString(text),
                  yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, QApplication::activeWindow());
  // Texts quote member names and paths, which an archive chooses: a name
  // that looks like markup is shown as written, and never makes the box's
  // text document load anything.
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(yesNo ? QMessageBox::Yes : QMessageBox::Ok);
  // A Yes/No question has no Cancel: Escape answers No, as the close box does.
  if (yesNo) box.setEscapeButton(QMessageBox::No);
  OpenBoxes().push_back(&box);
  WidenForTitle(box);
  const int answer = box.exec();
  std::erase(OpenBoxes(), &box);
  if (answer == QMessageBox::Yes) return platform::IDYES;
  if (answer == QMessageBox::No) return platform::IDNO;
  return platform::IDOK;
}

void CloseGuiMessageBoxes(const std::wstring& text) {
  const QString wanted = QString::fromStdWString(text);
  for (QMessageBox* box : OpenBoxes()) {
    if (box->text() != wanted) continue;
    QAbstractButton* escape = box->escapeButton();
    box->done(escape != nullptr ? box->standardButton(escape) : QMessageBox::Ok);
  }
}

void InstallGuiMessageBoxHandler() {
  platform::SetMessageBoxHandler([](const std::wstring& text, const std::wstring& caption, unsigned type) {
    // A box asked for after the application has gone is not shown (0).
    const int answer =
        CallOnUiThread(QCoreApplication::instance(), [&] { return ShowGuiMessageBox(text, caption, type); });
    return answer == 0 ? platform::IDOK : answer;
  });
}

void UninstallGuiMessageBoxHandler() { platform::SetMessageBoxHandler({}); }
