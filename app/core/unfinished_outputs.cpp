#include "app/core/unfinished_outputs.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/path_text.h"

namespace {

namespace fs = std::filesystem;

std::mutex gJournalMutex;

// The journal holds native paths, each ended by a zero byte: a file name may
// hold any other byte, a line break included.
std::vector<std::string> ReadJournal(const std::string& journal) {
  std::vector<std::string> paths;
  std::ifstream in(journal, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  for (std::size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
    if (end > start) paths.push_back(all.substr(start, end - start));
  }
  return paths;
}

// Replaces the journal as a whole, so a kill in the middle leaves the old
// one or the new one.
void WriteJournal(const std::string& journal, const std::vector<std::string>& paths) {
  std::error_code ec;
  if (paths.empty()) {
    fs::remove(journal, ec);
    return;
  }
  const std::string next = journal + ".new";
  {
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    for (const std::string& path : paths) out.write(path.c_str(), static_cast<std::streamsize>(path.size() + 1));
    if (!out) return;
  }
  fs::rename(next, journal, ec);
}

bool HasWorkingPrefix(const std::string& native) {
  const std::string name = fs::path(native).filename().string();
  return name.rfind(platform::NativePath(kUnfinishedPrefix), 0) == 0;
}

}  // namespace

std::string UnfinishedJournalPath() {
  std::string base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.local/state";
  } else {
    return {};
  }
  return base + "/kelvora-archive-recovery/unfinished-outputs";
}

void NoteUnfinished(const std::wstring& path) {
  const std::string journal = UnfinishedJournalPath();
  const std::string native = platform::NativePath(path);
  if (journal.empty() || native.empty()) return;
  std::lock_guard<std::mutex> lock(gJournalMutex);
  std::error_code ec;
  const fs::path folder = fs::path(journal).parent_path();
  fs::create_directories(folder, ec);
  fs::permissions(folder, fs::perms::owner_all, ec);
  std::ofstream out(journal, std::ios::binary | std::ios::app);
  out.write(native.c_str(), static_cast<std::streamsize>(native.size() + 1));
}

void ForgetUnfinished(const std::wstring& path) {
  const std::string journal = UnfinishedJournalPath();
  const std::string native = platform::NativePath(path);
  if (journal.empty() || native.empty()) return;
  std::lock_guard<std::mutex> lock(gJournalMutex);
  std::vector<std::string> paths = ReadJournal(journal);
  std::erase(paths, native);
  WriteJournal(journal, paths);
}

int RemoveUnfinishedLeftovers() {
  const std::string journal = UnfinishedJournalPath();
  if (journal.empty()) return 0;
  std::lock_guard<std::mutex> lock(gJournalMutex);
  int removed = 0;
  for (const std::string& native : ReadJournal(journal)) {
    if (!HasWorkingPrefix(native)) continue;
#ifndef _WIN32
    struct stat st {};
    if (::lstat(native.c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
    std::error_code ec;
    if (S_ISREG(st.st_mode)) {
      if (::unlink(native.c_str()) == 0) ++removed;
    } else if (S_ISDIR(st.st_mode)) {
      // remove_all removes links below the folder without following them.
      if (fs::remove_all(native, ec) > 0 && !ec) ++removed;
    }
#endif
  }
  WriteJournal(journal, {});
  return removed;
}
