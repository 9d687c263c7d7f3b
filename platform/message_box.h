// The program's one way to show a message box. It goes through a
// process-wide handler: the GUI installs one that shows a real box on the
// user-interface thread and blocks the caller until it is closed; tests
// install one that records the calls. Without a handler nothing is shown
// and the answer is IDOK.
#pragma once

#include <functional>
#include <string>

namespace platform {

// Box types (buttons in the low nibble, icon in the next).
inline constexpr unsigned MB_OK = 0x00;
inline constexpr unsigned MB_YESNO = 0x04;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;
// Answers.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// The window title used as caption for the program's own messages.
inline constexpr const wchar_t* kWindowTitle = L"Kelvora Archive Recovery(Demo) v22.0";

// An empty caption asks for the default caption: the application's name.
using MessageBoxHandler =
    std::function<int(const std::wstring& text, const std::wstring& caption, unsigned type)>;

// Installs `handler` (an empty one restores the default) and returns the
// one it replaces. Safe to call from any thread.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);

// Shows a box through the installed handler; callable from any thread.
// A capture alive on the calling thread sees the box first.
int ShowMessageBox(const std::wstring& text, const std::wstring& caption, unsigned type);

// Lets the thread that makes it take over some of its own boxes for as long
// as it lives: every box shown on that thread is first offered to `take`;
// when `take` returns true the box is not shown and the answer is IDOK,
// otherwise the box goes on to the outer capture or the handler. Boxes of
// other threads are never offered. Make and destroy it on the same thread;
// captures nest.
class ScopedMessageBoxCapture {
 public:
  using Take = std::function<bool(const std::wstring& text, const std::wstring& caption, unsigned type)>;

  explicit ScopedMessageBoxCapture(Take take);
  ~ScopedMessageBoxCapture();
  ScopedMessageBoxCapture(const ScopedMessageBoxCapture&) = delete;
  ScopedMessageBoxCapture& operator=(const ScopedMessageBoxCapture&) = delete;

 private:
  friend int ShowMessageBox(const std::wstring& text, const std::wstring& caption, unsigned type);

  Take m_take;
  ScopedMessageBoxCapture* m_outer;
};

}  // namespace platform
