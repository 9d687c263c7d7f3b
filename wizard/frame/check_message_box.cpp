/*
 * Shows a message box with a check box and returns the button pressed and the tick. A process-wide
 * handler, guarded by g_mutex, can take over every box. Without one, ShowRealBox builds a
 * QMessageBox on the user-interface thread through CallOnUiThread. That box uses FitTextToScreen
 * and WidenForTitle, shared with the plain message boxes.
 */
#include "wizard/frame/check_message_box.h"

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <mutex>

#include "platform/message_box.h"
#include "wizard/frame/gui_message_box.h"
#include "wizard/frame/ui_call.h"

namespace {

std::mutex g_mutex;
CheckMessageBoxHandler g_handler;

CheckedBoxAnswer ShowRealBox(const std::wstring& text, const std::wstring& caption, unsigned type,
                             const std::wstring& checkText) {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  // The high nibble of type chooses the icon and the low nibble the buttons; any other icon value
  // shows no icon.
  if ((type & 0xF0) == platform::MB_ICONINFORMATION) icon = QMessageBox::Information;
  if ((type & 0xF0) == platform::MB_ICONQUESTION) icon = QMessageBox::Question;
  const bool yesNo = (type & 0x0F) == platform::MB_YESNO;
  const QString title = caption.empty() ? QCoreApplication::applicationName() : QString::fromStdWString(caption);
  QMessageBox box(icon, title, QString(), yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok,
                  QApplication::activeWindow());
  // The text may quote a file's name: plain text, never markup, and within
  // the screen however long the name.
  FitTextToScreen(box, QString::fromStdWString(text));
  box.setCheckBox(new QCheckBox(QString::fromStdWString(checkText), &box));
  // A Yes/No box has no Cancel, so Escape answers No.
  if (yesNo) box.setEscapeButton(QMessageBox::No);
  WidenForTitle(box);
  const int button = box.exec();
  CheckedBoxAnswer result;
  // Example: Escape on a Yes/No box returns No, which gives IDNO; any result other than Yes or No
  // becomes IDOK.
  result.answer = button == QMessageBox::Yes  ? platform::IDYES
                  : button == QMessageBox::No ? platform::IDNO
                                              : platform::IDOK;
  // Read after exec returns while the box, which owns the check box, still exists.
  result.checked = box.checkBox()->isChecked();
  return result;
}

}  // namespace

CheckMessageBoxHandler SetCheckMessageBoxHandler(CheckMessageBoxHandler handler) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Returned so that a test can put the previous handler back.
  CheckMessageBoxHandler previous = std::move(g_handler);
  g_handler = std::move(handler);
  return previous;
}

CheckedBoxAnswer ShowCheckMessageBox(const std::wstring& text, const std::wstring& caption, unsigned type,
                                     const std::wstring& checkText) {
  CheckMessageBoxHandler handler;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Copied under the lock and called outside it, so a handler may block on the user or call
    // SetCheckMessageBoxHandler without deadlocking on the non-recursive mutex.
    handler = g_handler;
  }
  if (handler) return handler(text, caption, type, checkText);
  // A box asked for after the application has gone is not shown: OK,
  // unticked.
  CheckedBoxAnswer answer =
      CallOnUiThread(QCoreApplication::instance(), [&] { return ShowRealBox(text, caption, type, checkText); });
  if (answer.answer == 0) answer.answer = platform::IDOK;
  return answer;
}
