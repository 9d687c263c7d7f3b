// Start-up and exit of the program: the look, the names the program goes
// by, the single-instance refusal and the run of the main page.
//
// Order in main(): the single-instance guard first (before any window
// exists), then the QApplication, the GUI message-box handler, InitInstance
// and ExitInstance. Everything runs on the main thread, which is the
// user-interface thread of every page.
#pragma once

#include <functional>

class CSingleInstance;
class QApplication;

// The organisation name the program goes by; nothing is ever stored under it.
inline constexpr const char* kOrganizationName = "KelvoraArchiveRecDemov22.0";
inline constexpr const char* kApplicationName = "Kelvora Archive Recovery";
inline constexpr const wchar_t* kAlreadyRunningMessage = L"Another instance of application is already running";

// The dark look every page and box is drawn in, and the program's names.
void ApplyLook(QApplication& app);

// The start-up sequence: look and names, then either the refusal of a second
// copy (an information box, and `runMainPage` is never called) or
// `runMainPage`, which returns when the main page's loop has ended.
// Always returns false: no loop of the application object follows.
bool InitInstance(QApplication& app, const CSingleInstance& guard, const std::function<void()>& runMainPage);

// The exit step; its result is the process's exit code.
int ExitInstance();
