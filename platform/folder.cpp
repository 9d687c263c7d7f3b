/*
 * Wraps a folder descriptor and does each operation on a name inside it through an *at call
 * relative to that descriptor, so once the folder is held no level is reached through a path
 * string. Open resolves a path once, keeps the descriptor and records the folder's device and
 * inode; IsAt later compares what the path names now with that record. OpenChild, CreateFile,
 * Inspect and the removals accept only single-level names, checked by IsLevel after NativePath,
 * and do nothing on a closed folder. Open and OpenChild both open through kFolderFlags, so a link
 * at the last level is refused.
 */
#include "platform/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/path_text.h"

namespace platform {

namespace {

// O_DIRECTORY makes the open fail when the name is not a folder, and O_NOFOLLOW when the last
// level is a symbolic link; O_CLOEXEC keeps the descriptor out of child processes.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A single level: no separator, not empty, not "." or "..".
bool IsLevel(const std::string& native) {
  // Checked after NativePath, so a name it turned empty (one holding a zero character) is refused
  // too; "." and ".." would reach the folder itself or its parent.
  return !native.empty() && native != "." && native != ".." && native.find('/') == std::string::npos;
}

// Repeats the call while a signal interrupts it (EINTR); any other failure returns at once, with
// errno as the call left it.
int Retrying(int (*call)(int, const char*, int, mode_t), int fd, const char* name, int flags, mode_t mode) {
  int result;
  do {
    result = call(fd, name, flags, mode);
  } while (result < 0 && errno == EINTR);
  return result;
}

// ::openat is declared with a variable argument list, so this fixed-signature wrapper is what
// Retrying can take as a pointer.
int OpenAt(int fd, const char* name, int flags, mode_t mode) { return ::openat(fd, name, flags, mode); }

}  // namespace

Folder::~Folder() { Close(); }

// The moved-from object is left with -1 so that its destructor closes nothing.
Folder::Folder(Folder&& other) noexcept : m_fd(other.m_fd), m_device(other.m_device), m_inode(other.m_inode) {
  other.m_fd = -1;
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = other.m_fd;
    m_device = other.m_device;
    m_inode = other.m_inode;
    other.m_fd = -1;
  }
  return *this;
}

bool Folder::Open(const std::wstring& path) {
  // Closing first means a failed Open leaves the object closed rather than still holding the
  // previous folder.
  Close();
  const std::string native = NativePath(path);
  if (native.empty()) return false;
  m_fd = Retrying(OpenAt, AT_FDCWD, native.c_str(), kFolderFlags, 0);
  struct stat st {};
  // The identity is needed by IsAt, so a folder whose stat fails is closed and Open fails.
  if (m_fd >= 0 && ::fstat(m_fd, &st) != 0) Close();
  if (m_fd < 0) return false;
  m_device = static_cast<std::uint64_t>(st.st_dev);
  m_inode = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

void Folder::Close() noexcept {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  m_device = 0;
  m_inode = 0;
}

bool Folder::IsOwn() const {
  struct stat st {};
  return m_fd >= 0 && ::fstat(m_fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool Folder::IsAt(const std::wstring& path) const {
  // The conversion is redone when the path changes or when the cached form is empty (a path
  // NativePath rejects).
  if (path != m_askedPath || m_askedNative.empty()) {
    m_askedNative = NativePath(path);
    m_askedPath = path;
  }
  const std::string& native = m_askedNative;
  struct stat named {};
  // AT_SYMLINK_NOFOLLOW stats a link at the path itself, so a link put in the folder's place has
  // an identity of its own and the comparison fails.
  return m_fd >= 0 && !native.empty() && ::fstatat(AT_FDCWD, native.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         static_cast<std::uint64_t>(named.st_dev) == m_device && static_cast<std::uint64_t>(named.st_ino) == m_inode;
}

bool Folder::OpenChild(const std::wstring& name, Folder& child, bool* made) const {
  child.Close();
  if (made != nullptr) *made = false;
  const std::string native = NativePath(name);
  if (m_fd < 0 || !IsLevel(native)) return false;
  // Made first: the usual case is a new level, and a name that exists
  // already answers EEXIST without harm.
  if (::mkdirat(m_fd, native.c_str(), 0777) == 0) {
    if (made != nullptr) *made = true;
  } else if (errno != EEXIST) {
    return false;
  }
  // The kFolderFlags open is what refuses a name that already held a file or a link: O_DIRECTORY
  // fails on the first, O_NOFOLLOW on the second. The 0777 given to mkdirat is reduced by the
  // process umask.
  child.m_fd = Retrying(OpenAt, m_fd, native.c_str(), kFolderFlags, 0);
  return child.m_fd >= 0;
}

CreateResult Folder::CreateFile(const std::wstring& name, File& file) const {
  file.Close();
  const std::string native = NativePath(name);
  if (m_fd < 0 || !IsLevel(native)) return CreateResult::kFailed;
  // O_EXCL with O_CREAT fails when anything holds the name, a dangling symbolic link included, so
  // an existing file is never opened or truncated; 0666 is reduced by the umask.
  const int fd =
      Retrying(OpenAt, m_fd, native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  // Only EEXIST means the name is held; every other error is a plain failure.
  if (fd < 0) return errno == EEXIST ? CreateResult::kTaken : CreateResult::kFailed;
  file.Adopt(fd, native);
  return CreateResult::kCreated;
}

EntryKind Folder::Inspect(const std::wstring& name) const {
  const std::string native = NativePath(name);
  struct stat st {};
  // Any stat failure, not only a missing name, reports kNone.
  if (m_fd < 0 || !IsLevel(native) || ::fstatat(m_fd, native.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return EntryKind::kNone;
  }
  if (S_ISDIR(st.st_mode)) return EntryKind::kFolder;
  // A single link and ownership by the effective user are both required: a file with a second name
  // or another owner counts as kSomething.
  if (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid()) return EntryKind::kOwnFile;
  return EntryKind::kSomething;
}

bool Folder::RemoveEntry(const std::wstring& name) const {
  const std::string native = NativePath(name);
  if (m_fd < 0 || !IsLevel(native)) return false;
  // A flag of 0 makes unlinkat refuse a folder; a name already missing counts as removed.
  return ::unlinkat(m_fd, native.c_str(), 0) == 0 || errno == ENOENT;
}

void Folder::RemoveFile(const std::wstring& name, File& file) const {
  const std::string native = NativePath(name);
  struct stat held {};
  struct stat named {};
  // The name is unlinked only while its device and inode match the open file, so a different file
  // put at that name is left alone; the file is closed in every case.
  if (m_fd >= 0 && file.IsOpen() && IsLevel(native) && ::fstat(file.m_fd, &held) == 0 &&
      ::fstatat(m_fd, native.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino) {
    (void)::unlinkat(m_fd, native.c_str(), 0);
  }
  file.Close();
}

}  // namespace platform
