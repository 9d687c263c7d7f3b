// Test doubles: a notify window that records every message (and can clear
// the running flag after N entries), a message-box handler that records
// every box, and a temporary folder removed at the end of the test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engines/archive_entry.h"
#include "platform/message_box.h"
#include "platform/notify_window.h"

namespace testing_support {

struct Message {
  platform::UINT id;
  std::int64_t wParam;
  std::int64_t lParam;
};

class RecordingNotifyWindow : public platform::NotifyWindow {
 public:
  platform::LRESULT SendMessage(platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) override;

  std::vector<Message> messages;
  std::vector<ArchiveEntry> entries;
  // When > 0, the running flag is cleared once this many entries arrived.
  int stopAfterEntries = 0;
  // When > 0, the running flag is cleared at the N-th progress position.
  int stopAfterPositions = 0;

  std::vector<std::int64_t> Positions() const;
  int Count(platform::UINT id) const;
  std::vector<std::wstring> Names() const;

 private:
  int m_positions = 0;
};

// A recording window that cuts `source` to `size` bytes at the first
// progress position it gets, as another program shortening the file while
// it is read; `cut` says it happened.
class CuttingWindow : public RecordingNotifyWindow {
 public:
  platform::LRESULT SendMessage(platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) override;

  std::filesystem::path source;
  std::uintmax_t size = 0;
  bool cut = false;
};

struct Box {
  std::wstring text;
  std::wstring caption;
  unsigned type;
};

// Installs itself as the process's message-box handler for its lifetime.
class RecordingMessageBoxes {
 public:
  explicit RecordingMessageBoxes(int answer = platform::IDOK);
  ~RecordingMessageBoxes();
  std::vector<Box> Boxes() const;

 private:
  mutable std::mutex m_mutex;
  std::vector<Box> m_boxes;
  platform::MessageBoxHandler m_previous;
};

// A fresh folder under the system's temporary folder, removed with its
// contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }
  std::wstring Wide(const std::string& name = {}) const;

 private:
  std::filesystem::path m_path;
};

std::string ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes);
// Deterministic pseudo-random bytes.
std::string RandomBytes(std::size_t size, std::uint32_t seed);
// Runs a shell command; returns its exit status and fills `output` with
// its standard output and error.
int RunCommand(const std::string& command, std::string* output = nullptr);
// Quotes a path for the shell.
std::string ShellQuote(const std::string& text);

}  // namespace testing_support
