// A message box with a check box under its text ("Do not show again"), for
// messages a user may silence for the rest of a run.
//
// Like platform::ShowMessageBox it goes through a process-wide handler, so
// tests can record the boxes and answer them (box and tick); without a
// handler the box is a real one, shown on the user-interface thread while
// the caller waits. Callable from any thread.
#pragma once

#include <functional>
#include <string>

struct CheckedBoxAnswer {
  // The button that closed the box (platform::IDOK, IDYES, IDNO).
  int answer = 0;
  // The check box was ticked when the box closed.
  bool checked = false;
};

using CheckMessageBoxHandler = std::function<CheckedBoxAnswer(
    const std::wstring& text, const std::wstring& caption, unsigned type, const std::wstring& checkText)>;

// Installs `handler` (an empty one restores the real box) and returns the
// one it replaces.
CheckMessageBoxHandler SetCheckMessageBoxHandler(CheckMessageBoxHandler handler);

// Shows `text` with the type's buttons and icon and a check box labelled
// `checkText`, unticked when the box opens.
CheckedBoxAnswer ShowCheckMessageBox(const std::wstring& text, const std::wstring& caption, unsigned type,
                                     const std::wstring& checkText);
