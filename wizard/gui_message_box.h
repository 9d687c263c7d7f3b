// The message-box handler of the GUI: every platform::ShowMessageBox call,
// from a page or from an engine on a worker thread, shows a real box on the
// user-interface thread; a worker waits until the user has closed it and
// gets the answer. The box is owned by the active window, has the caption
// given (the application's name when empty) and the type's buttons and icon.
#pragma once

#include <string>

class QMessageBox;

// Installs the handler; call once on the user-interface thread after the
// QApplication exists. Until UninstallGuiMessageBoxHandler, the
// QApplication must outlive every caller.
void InstallGuiMessageBoxHandler();
// Restores the default handler (no box, answer IDOK).
void UninstallGuiMessageBoxHandler();

// Shows one box at once on the calling (user-interface) thread.
int ShowGuiMessageBox(const std::wstring& text, const std::wstring& caption, unsigned type);
// Closes every box with `text` that ShowGuiMessageBox has open, as its
// Escape key would (a question answers No). User-interface thread.
void CloseGuiMessageBoxes(const std::wstring& text);

// A box sizes itself by its text; a short text under the long window title
// would leave the title cut in the title bar. Makes `box` at least as wide as
// its title needs beside the window system's buttons. Call after the box has
// its texts, icon and check box, just before it is shown.
void WidenForTitle(QMessageBox& box);
