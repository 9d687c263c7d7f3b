#include "app/core/unfinished_outputs.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/path_text.h"

namespace {

namespace fs = std::filesystem;

std::mutex gJournalMutex;

// Folders nested deeper than this below a working folder are left; each
// level holds a handle while its contents go.
constexpr int kDeepestLevel = 256;

bool IsKind(char c) {
  return c == static_cast<char>(Unfinished::kWorkingFile) || c == static_cast<char>(Unfinished::kWorkingFolder) ||
         c == static_cast<char>(Unfinished::kPlaceholderFile) || c == static_cast<char>(Unfinished::kPlaceholderFolder);
}

// One record: the kind's letter, the device and the inode in decimal, each
// followed by a space, then the native path, ended by a zero byte (a file
// name may hold any other byte, a line break included). A record that does
// not read so (a journal of an older form, a cut write) is passed over.
bool ParseRecord(const std::string& text, UnfinishedRecord& record) {
  if (text.size() < 2 || !IsKind(text[0]) || text[1] != ' ') return false;
  std::size_t at = 2;
  const auto number = [&](std::uint64_t& value) {
    const std::size_t start = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 20) {
      value = value * 10 + static_cast<std::uint64_t>(text[at++] - '0');
    }
    if (at == start || at >= text.size() || text[at] != ' ') return false;
    ++at;
    return true;
  };
  if (!number(record.device) || !number(record.inode) || !number(record.bornNs) || at >= text.size() ||
      text[at] != '/') {
    return false;
  }
  record.kind = static_cast<Unfinished>(text[0]);
  record.path = text.substr(at);
  return true;
}

std::string FormatRecord(const UnfinishedRecord& record) {
  std::string text(1, static_cast<char>(record.kind));
  text += ' ' + std::to_string(record.device) + ' ' + std::to_string(record.inode) + ' ' +
          std::to_string(record.bornNs) + ' ' + record.path;
  text.push_back('\0');
  return text;
}

#ifndef _WIN32

// The journal's bytes, when it is a regular file of the current user's: a
// link, a FIFO or a device put in its place is never read (nor waited on),
// and nothing past the limit is.
std::string ReadJournalBytes(const std::string& journal) {
  const int fd = ::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid()) {
    bytes.resize(static_cast<std::size_t>(std::min<std::int64_t>(st.st_size, kUnfinishedJournalLimit)));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  return bytes;
}

#else

std::string ReadJournalBytes(const std::string&) { return {}; }

#endif

std::vector<UnfinishedRecord> ReadJournal(const std::string& journal) {
  std::vector<UnfinishedRecord> records;
  const std::string all = ReadJournalBytes(journal);
  std::size_t start = 0;
  for (std::size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
    UnfinishedRecord record;
    if (ParseRecord(all.substr(start, end - start), record)) records.push_back(std::move(record));
  }
  return records;
}

// Replaces the journal as a whole (whatever stands at its name: a link or a
// FIFO is replaced, never written through), so a kill in the middle leaves
// the old one or the new one.
void WriteJournal(const std::string& journal, const std::vector<UnfinishedRecord>& records) {
  std::error_code ec;
  if (records.empty()) {
    fs::remove(journal, ec);
    return;
  }
#ifndef _WIN32
  const std::string next = journal + ".new";
  (void)::unlink(next.c_str());
  const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string all;
  for (const UnfinishedRecord& record : records) all += FormatRecord(record);
  std::size_t put = 0;
  while (put < all.size()) {
    const ssize_t n = ::write(fd, all.data() + put, all.size() - put);
    if (n <= 0) break;
    put += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (put == all.size()) {
    fs::rename(next, journal, ec);
  } else {
    (void)::unlink(next.c_str());
  }
#endif
}

bool HasWorkingPrefix(const std::string& native) {
  const std::string name = fs::path(native).filename().string();
  return name.rfind(platform::NativePath(kUnfinishedPrefix), 0) == 0;
}

#ifndef _WIN32

// When the file or folder at `fd` (or at `path` inside it, never through a
// link) was made, in nanoseconds; 0 where the file system does not say.
std::uint64_t BornNs(int fd, const char* path) {
  struct statx sx {};
  if (::statx(fd, path, AT_SYMLINK_NOFOLLOW | (path[0] == '\0' ? AT_EMPTY_PATH : 0), STATX_BTIME, &sx) != 0 ||
      (sx.stx_mask & STATX_BTIME) == 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1000000000ULL + sx.stx_btime.tv_nsec;
}

// The very file the record names: its device and inode, and where the file
// system keeps it, its birth time (an inode number is given again to the
// next file made once its file is gone).
bool SameFile(const struct stat& st, std::uint64_t bornNs, const UnfinishedRecord& record) {
  return static_cast<std::uint64_t>(st.st_dev) == record.device && static_cast<std::uint64_t>(st.st_ino) == record.inode &&
         bornNs == record.bornNs && st.st_uid == ::getuid();
}

// Removes everything inside the folder open as `folder` (on device
// `device`): files, links and special files by their names, folders after
// their contents. A folder of another file system is left as it is.
void RemoveContents(int folder, dev_t device, int level) {
  std::vector<std::string> names;
  {
    const int listing = ::dup(folder);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
      ::close(listing);
      return;
    }
    // The listing is taken first: removing while a folder is read may make
    // the reader skip or repeat entries.
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      (void)::unlinkat(folder, name.c_str(), 0);
      continue;
    }
    if (st.st_dev != device || level >= kDeepestLevel) continue;
    const int child = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    struct stat opened {};
    const bool same = ::fstat(child, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino;
    if (same) RemoveContents(child, device, level + 1);
    ::close(child);
    if (same) (void)::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
  }
}

bool RemoveLeftover(const UnfinishedRecord& record) {
  const char* path = record.path.c_str();
  struct stat st {};
  if (::lstat(path, &st) != 0 || !SameFile(st, BornNs(AT_FDCWD, path), record)) return false;
  switch (record.kind) {
    case Unfinished::kWorkingFile:
      return HasWorkingPrefix(record.path) && S_ISREG(st.st_mode) && ::unlink(path) == 0;
    case Unfinished::kPlaceholderFile:
      return S_ISREG(st.st_mode) && st.st_size == 0 && ::unlink(path) == 0;
    case Unfinished::kPlaceholderFolder:
      // Only while empty: the system refuses to remove a folder that is not.
      return S_ISDIR(st.st_mode) && ::rmdir(path) == 0;
    case Unfinished::kWorkingFolder: {
      if (!HasWorkingPrefix(record.path) || !S_ISDIR(st.st_mode)) return false;
      const int folder = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (folder < 0) return false;
      struct stat opened {};
      const bool same = ::fstat(folder, &opened) == 0 && SameFile(opened, BornNs(folder, ""), record);
      if (same) RemoveContents(folder, opened.st_dev, 0);
      ::close(folder);
      return same && ::rmdir(path) == 0;
    }
  }
  return false;
}

#endif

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

std::vector<UnfinishedRecord> ReadUnfinishedJournal() {
  const std::string journal = UnfinishedJournalPath();
  if (journal.empty()) return {};
  std::lock_guard<std::mutex> lock(gJournalMutex);
  return ReadJournal(journal);
}

void NoteUnfinished(const std::wstring& path, Unfinished kind) {
  const std::string journal = UnfinishedJournalPath();
  const std::string native = platform::NativePath(path);
  if (journal.empty() || native.empty() || native[0] != '/') return;
#ifndef _WIN32
  struct stat st {};
  if (::lstat(native.c_str(), &st) != 0) return;
  const bool folder = kind == Unfinished::kWorkingFolder || kind == Unfinished::kPlaceholderFolder;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return;
  UnfinishedRecord record{kind, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                          BornNs(AT_FDCWD, native.c_str()), native};
  std::lock_guard<std::mutex> lock(gJournalMutex);
  std::error_code ec;
  const fs::path journalFolder = fs::path(journal).parent_path();
  fs::create_directories(journalFolder, ec);
  fs::permissions(journalFolder, fs::perms::owner_all, ec);
  std::vector<UnfinishedRecord> records = ReadJournal(journal);
  records.push_back(std::move(record));
  WriteJournal(journal, records);
#else
  (void)kind;
#endif
}

void ForgetUnfinished(const std::wstring& path) {
  const std::string journal = UnfinishedJournalPath();
  const std::string native = platform::NativePath(path);
  if (journal.empty() || native.empty()) return;
  std::lock_guard<std::mutex> lock(gJournalMutex);
  std::vector<UnfinishedRecord> records = ReadJournal(journal);
  const auto dropped = std::erase_if(records, [&native](const UnfinishedRecord& record) { return record.path == native; });
  if (dropped > 0 || records.empty()) WriteJournal(journal, records);
}

int RemoveUnfinishedLeftovers() {
  const std::string journal = UnfinishedJournalPath();
  if (journal.empty()) return 0;
  std::lock_guard<std::mutex> lock(gJournalMutex);
  int removed = 0;
#ifndef _WIN32
  for (const UnfinishedRecord& record : ReadJournal(journal)) {
    if (RemoveLeftover(record)) ++removed;
  }
#endif
  WriteJournal(journal, {});
  return removed;
}
