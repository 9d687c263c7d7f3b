/*
 * Test doubles and helpers. RecordingNotifyWindow logs every message, copies each added entry, and
 * can clear the running flag after a set number of entries or progress positions. CuttingWindow
 * shortens a file at the first progress position and then records the message as usual.
 * RecordingMessageBoxes installs a recording message-box handler for its lifetime and puts the
 * previous handler back on destruction. TempDir creates and removes a scratch folder, and the free
 * functions read and write files, make seeded bytes and run shell commands.
 */
#include "tests/support/recorders.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/path_text.h"
#include "platform/running_flag.h"

namespace testing_support {

platform::LRESULT RecordingNotifyWindow::SendMessage(platform::UINT message, platform::WPARAM wParam,
                                                    platform::LPARAM lParam) {
  messages.push_back({message, static_cast<std::int64_t>(wParam), static_cast<std::int64_t>(lParam)});
  if (message == platform::WM_ADD_ENTRY) {
    // wParam carries a pointer to the entry; the entry is copied, so the record keeps its own
    // ArchiveEntry.
    entries.push_back(*reinterpret_cast<const ArchiveEntry*>(wParam));
    // The test is >=, so with stopAfterEntries = 2 the flag is cleared at the second entry and
    // again at each later one.
    if (stopAfterEntries > 0 && static_cast<int>(entries.size()) >= stopAfterEntries) platform::SetRunning(0);
  }
  if (message == platform::WM_PROGRESS_POS) {
    ++m_positions;
    if (stopAfterPositions > 0 && m_positions >= stopAfterPositions) platform::SetRunning(0);
  }
  return 0;
}

platform::LRESULT CuttingWindow::SendMessage(platform::UINT message, platform::WPARAM wParam,
                                            platform::LPARAM lParam) {
  // The file is cut before the message is recorded. The comma operator sets cut only after
  // resize_file returns, so a throwing resize leaves cut false.
  if (message == platform::WM_PROGRESS_POS && !cut) std::filesystem::resize_file(source, size), cut = true;
  return RecordingNotifyWindow::SendMessage(message, wParam, lParam);
}

std::vector<std::int64_t> RecordingNotifyWindow::Positions() const {
  std::vector<std::int64_t> out;
  for (const auto& m : messages)
    if (m.id == platform::WM_PROGRESS_POS) out.push_back(m.wParam);
  return out;
}

int RecordingNotifyWindow::Count(platform::UINT id) const {
  int n = 0;
  for (const auto& m : messages) n += m.id == id;
  return n;
}

std::vector<std::wstring> RecordingNotifyWindow::Names() const {
  std::vector<std::wstring> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Every box gets the same answer. The lambda captures this, so the handler refers to this object
// until the destructor restores m_previous.
RecordingMessageBoxes::RecordingMessageBoxes(int answer) {
  m_previous = platform::SetMessageBoxHandler([this, answer](const std::wstring& text, const std::wstring& caption,
                                                             unsigned type) {
    // Keeps appends from the handler apart from Boxes() reading the list.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_boxes.push_back({text, caption, type});
    return answer;
  });
}

RecordingMessageBoxes::~RecordingMessageBoxes() { platform::SetMessageBoxHandler(m_previous); }

std::vector<Box> RecordingMessageBoxes::Boxes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_boxes;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "arrep-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so pattern then names the created folder.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  // Make everything removable first, in case a test dropped write bits.
  std::filesystem::remove_all(m_path, ec);
}

std::wstring TempDir::Wide(const std::string& name) const {
  return platform::WideFromPath(name.empty() ? m_path : m_path / name);
}

std::string ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string RandomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  // Only the low 8 bits of each 32-bit draw are kept; the same seed gives the same bytes.
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

int RunCommand(const std::string& command, std::string* output) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  const int status = ::pclose(pipe);
  if (output) *output = text;
  // Standard error is merged into the pipe by 2>&1. The result is -1 when popen fails or the child
  // did not exit normally, such as one ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen): it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace testing_support
