/*
 * Installs a check-box message box handler for the recorder's lifetime that logs each box, runs an
 * optional test hook, then pops the scripted answers in the order Answer queued them, all under
 * one mutex because boxes may come from a worker thread.
 */
#include "tests/wizard/support/check_box_recorder.h"

#include "platform/message_box.h"

CheckBoxRecorder::CheckBoxRecorder() {
  m_previous = SetCheckMessageBoxHandler(
      [this](const std::wstring& text, const std::wstring& caption, unsigned type, const std::wstring& checkText) {
        std::function<void()> onBox;
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_boxes.push_back({QString::fromStdWString(text), QString::fromStdWString(caption), type,
                             QString::fromStdWString(checkText)});
          onBox = m_onBox;
        }
        // The lock is released before the hook runs, so a hook that holds the asking thread or
        // calls Answer cannot deadlock; the answer is taken afterwards, so one queued meanwhile is
        // used.
        if (onBox) onBox();
        std::lock_guard<std::mutex> lock(m_mutex);
        CheckedBoxAnswer answer{platform::IDOK, false};
        if (!m_answers.empty()) {
          answer = m_answers.front();
          m_answers.pop_front();
        }
        return answer;
      });
}

CheckBoxRecorder::~CheckBoxRecorder() { SetCheckMessageBoxHandler(m_previous); }

void CheckBoxRecorder::Answer(int answer, bool checked) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_answers.push_back({answer, checked});
}

void CheckBoxRecorder::SetOnBox(std::function<void()> onBox) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_onBox = std::move(onBox);
}

std::vector<RecordedCheckBox> CheckBoxRecorder::Boxes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_boxes;
}
