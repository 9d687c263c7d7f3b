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
int ShowMessageBox(const std::wstring& text, const std::wstring& caption, unsigned type);

}  // namespace platform
