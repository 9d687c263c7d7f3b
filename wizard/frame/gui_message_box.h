// The message-box handler of the GUI: every platform::ShowMessageBox call,
// from a page or from an engine on a worker thread, shows a real box on the
// user-interface thread; a worker waits until the user has closed it and
// gets the answer. The box is owned by the active window, has the caption
// given (the application's name when empty) and the type's buttons and icon.
#pragma once

#include <QString>
#include <string>

class QFontMetrics;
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

// `text` with every control character but the line break shown by its code
// ("\x1B"), so a name can neither break a line nor hide in the text.
QString EscapeControlCharacters(const QString& text);
// A name (a member's, a file's) as a box's text quotes it: every control
// character, line breaks included, shown by its code ("\x0A"), so that only
// the box's own line breaks break its lines and no name adds one.
QString BoxQuotedName(const QString& name);
QString BoxQuotedName(const std::wstring& name);
// `text` escaped, each line wider than `lineWidth` pixels elided in the
// middle ("…") to that width (a line that fits stays whole), and at most
// `maxLines` lines (at least 3): the first and the last ones, with a line
// "…" for those left out.
QString FitBoxText(const QString& text, const QFontMetrics& metrics, int lineWidth, int maxLines);
// Gives `box` `text` as fitted by FitBoxText to the available part of the
// screen the box opens on, so the box and its buttons fit there however
// long the names it quotes, as plain text (never markup); the box's text is
// at least as wide as its longest line. Call after the box has its title,
// before it is shown.
void FitTextToScreen(QMessageBox& box, const QString& text);

// A box sizes itself by its text; a short text under the long window title
// would leave the title cut in the title bar. Makes `box` at least as wide as
// its title needs beside the window system's buttons. Call after the box has
// its texts, icon and check box, just before it is shown. A box fitted by
// FitTextToScreen gets the width chosen there when it is wider.
void WidenForTitle(QMessageBox& box);
