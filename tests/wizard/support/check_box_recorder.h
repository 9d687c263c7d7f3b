// A recorder for the message boxes with a check box ("Do not show again"):
// installs itself as their handler for its lifetime, records each box and
// answers from a script (OK, unticked when the script is empty).
#pragma once

#include <QString>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "wizard/frame/check_message_box.h"

struct RecordedCheckBox {
  QString text;
  QString caption;
  unsigned type;
  QString checkText;
};

class CheckBoxRecorder {
 public:
  CheckBoxRecorder();
  ~CheckBoxRecorder();
  CheckBoxRecorder(const CheckBoxRecorder&) = delete;
  CheckBoxRecorder& operator=(const CheckBoxRecorder&) = delete;

  void Answer(int answer, bool checked);
  // Runs on the asking thread before each box is answered (a test can hold
  // a worker there).
  void SetOnBox(std::function<void()> onBox);
  std::vector<RecordedCheckBox> Boxes() const;

 private:
  mutable std::mutex m_mutex;
  std::deque<CheckedBoxAnswer> m_answers;
  std::vector<RecordedCheckBox> m_boxes;
  std::function<void()> m_onBox;
  CheckMessageBoxHandler m_previous;
};
