#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/path_text.h"
#include "platform/read_faults_hook.h"

namespace platform {

namespace {

thread_local int tLastWriteError = 0;
thread_local std::string tLastWritePath;

void NoteWriteError(int error, const std::string& name) noexcept {
  if (error == 0) return;
  tLastWriteError = error;
  try {
    tLastWritePath = name;
  } catch (...) {
    tLastWritePath.clear();
  }
  // The caller still reports the failure from errno.
  errno = error;
}

[[noreturn]] void ThrowErrno(const char* what, const std::string& name) {
  throw FileError(std::string(what) + " failed on '" + name + "': " + std::strerror(errno));
}

// The size of a piece read again after a read error: a page, and a sector
// of every disk in use.
constexpr std::int64_t kPiece = 4096;
constexpr int kTriesPerPiece = 3;
// Past this many pieces that stayed unreadable a file gets one try per
// piece: a disk that fails this widely is read once, not three times.
constexpr int kManyBadPieces = 64;

}  // namespace

File::~File() { Close(); }

File::File(File&& other) noexcept
    : m_fd(other.m_fd),
      m_name(std::move(other.m_name)),
      m_writeFailed(other.m_writeFailed),
      m_unreadable(std::move(other.m_unreadable)),
      m_unreadableBytes(other.m_unreadableBytes),
      m_badPieces(other.m_badPieces) {
  other.m_fd = -1;
  other.ForgetUnreadable();
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = other.m_fd;
    m_name = std::move(other.m_name);
    m_writeFailed = other.m_writeFailed;
    m_unreadable = std::move(other.m_unreadable);
    m_unreadableBytes = other.m_unreadableBytes;
    m_badPieces = other.m_badPieces;
    other.m_fd = -1;
    other.ForgetUnreadable();
  }
  return *this;
}

void File::Adopt(int fd, std::string name) noexcept {
  Close();
  m_fd = fd;
  m_name = std::move(name);
  m_writeFailed = false;
  ForgetUnreadable();
}

void File::ForgetUnreadable() noexcept {
  m_unreadable.clear();
  m_unreadableBytes = 0;
  m_badPieces = 0;
}

bool File::Open(const std::wstring& path, unsigned flags) {
  Close();
  m_writeFailed = false;
  ForgetUnreadable();
  // Non-blocking only for the open itself: opening a FIFO or a device for
  // reading would otherwise wait, possibly for ever, before the check below.
  int oflags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (flags & modeReadWrite)
    oflags |= O_RDWR;
  else if (flags & modeWrite)
    oflags |= O_WRONLY;
  else
    oflags |= O_RDONLY;
  const std::string native = NativePath(path);
  if (native.empty()) return false;
  if (flags & modeCreate) {
    // The old entry goes by name: a link goes itself, a hard link leaves its
    // other names alone. A folder stays, and the create below then fails.
    (void)::unlink(native.c_str());
    oflags |= O_CREAT | O_EXCL | O_NOFOLLOW;
  } else if (flags & modeNoFollow) {
    oflags |= O_NOFOLLOW;
  }
  int fd;
  do {
    fd = ::open(native.c_str(), oflags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (flags & (modeWrite | modeReadWrite | modeCreate)) NoteWriteError(errno, native);
    return false;
  }
  struct stat st {};
  const int status = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return false;
  }
  m_fd = fd;
  m_name = native;
  return true;
}

void File::Close() noexcept {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

std::int64_t File::GetLength() const {
  struct stat st {};
  if (m_fd < 0 || ::fstat(m_fd, &st) != 0) ThrowErrno("length", m_name);
  return static_cast<std::int64_t>(st.st_size);
}

std::int64_t File::GetPosition() const {
  const off_t pos = m_fd < 0 ? -1 : ::lseek(m_fd, 0, SEEK_CUR);
  if (pos < 0) ThrowErrno("position", m_name);
  return static_cast<std::int64_t>(pos);
}

std::int64_t File::Seek(std::int64_t offset, SeekPosition from) {
  const int whence = from == begin ? SEEK_SET : from == current ? SEEK_CUR : SEEK_END;
  const off_t pos = m_fd < 0 ? -1 : ::lseek(m_fd, static_cast<off_t>(offset), whence);
  if (pos < 0) ThrowErrno("seek", m_name);
  return static_cast<std::int64_t>(pos);
}

bool File::ReadFailedIn(std::int64_t from, std::int64_t to) const {
  // The first range that ends past `from`; the ranges are apart and sorted.
  const auto it = std::lower_bound(m_unreadable.begin(), m_unreadable.end(), from,
                                   [](const auto& range, std::int64_t at) { return range.second <= at; });
  return it != m_unreadable.end() && it->first < to && from < to;
}

void File::NoteUnreadable(std::int64_t from, std::int64_t to) {
  // Merged with every range it meets or touches; a disk read front to back
  // only ever extends the last range.
  auto first = std::lower_bound(m_unreadable.begin(), m_unreadable.end(), from,
                                [](const auto& range, std::int64_t at) { return range.second < at; });
  auto last = first;
  std::int64_t low = from;
  std::int64_t high = to;
  for (; last != m_unreadable.end() && last->first <= to; ++last) {
    low = std::min(low, last->first);
    high = std::max(high, last->second);
    m_unreadableBytes -= last->second - last->first;
  }
  if (first == last) {
    m_unreadable.insert(first, {low, high});
  } else {
    *first = {low, high};
    m_unreadable.erase(first + 1, last);
  }
  m_unreadableBytes += high - low;
}

void File::ForgetUnreadableIn(std::int64_t from, std::int64_t to) {
  std::vector<std::pair<std::int64_t, std::int64_t>> kept;
  m_unreadableBytes = 0;
  for (const auto& [a, b] : m_unreadable) {
    if (a < from) kept.emplace_back(a, std::min(b, from));
    if (b > to) kept.emplace_back(std::max(a, to), b);
  }
  for (const auto& [a, b] : kept) m_unreadableBytes += b - a;
  m_unreadable = std::move(kept);
}

long File::ReadAt(std::int64_t at, unsigned char* out, std::size_t count) {
  ssize_t n;
  do {
    n = read_faults_hook::Pread(m_fd, out, count, at);
  } while (n < 0 && errno == EINTR);
  // A file not open for reading is the program's fault, not the disk's.
  if (n < 0 && errno == EBADF) ThrowErrno("read", m_name);
  return static_cast<long>(n);
}

std::size_t File::ReadPiece(std::int64_t at, unsigned char* out, std::size_t size) {
  const int tries = m_badPieces >= kManyBadPieces ? 1 : kTriesPerPiece;
  std::size_t got = 0;
  int failures = 0;
  while (got < size && failures < tries) {
    const long n = ReadAt(at + static_cast<std::int64_t>(got), out + got, size - got);
    if (n == 0) return got;  // the end of the file
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else
      ++failures;
  }
  if (got == size) return got;
  // Zeros for the rest, as far as the file goes now.
  const std::int64_t from = at + static_cast<std::int64_t>(got);
  std::int64_t to = at + static_cast<std::int64_t>(size);
  struct stat st {};
  if (::fstat(m_fd, &st) == 0) to = std::min<std::int64_t>(to, std::max<std::int64_t>(st.st_size, from));
  if (to <= from) return got;
  std::memset(out + got, 0, static_cast<std::size_t>(to - from));
  NoteUnreadable(from, to);
  ++m_badPieces;
  return static_cast<std::size_t>(to - at);
}

std::size_t File::ReadCarefully(std::int64_t position, unsigned char* out, std::size_t count, bool failedHere) {
  std::size_t done = 0;
  // After a failure the file is read piece by piece until a piece reads
  // whole again: a stretch that fails throughout costs one piece's tries
  // per piece, not a failing long read besides.
  bool byPiece = failedHere;
  while (done < count) {
    const std::int64_t at = position + static_cast<std::int64_t>(done);
    std::size_t wanted = count - done;
    const auto next = std::upper_bound(m_unreadable.begin(), m_unreadable.end(), at,
                                       [](std::int64_t value, const auto& range) { return value < range.first; });
    if (next != m_unreadable.begin() && std::prev(next)->second > at) {
      // Known to be unreadable (rule 3): zeros, as far as the file goes.
      std::int64_t to = std::min(std::prev(next)->second, at + static_cast<std::int64_t>(wanted));
      struct stat st {};
      if (::fstat(m_fd, &st) == 0) to = std::min<std::int64_t>(to, st.st_size);
      if (to <= at) break;
      std::memset(out + done, 0, static_cast<std::size_t>(to - at));
      done += static_cast<std::size_t>(to - at);
      continue;
    }
    if (next != m_unreadable.end())
      wanted = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(wanted), next->first - at));
    if (!byPiece) {
      const long n = ReadAt(at, out + done, wanted);
      if (n == 0) break;
      if (n > 0)
        done += static_cast<std::size_t>(n);
      else
        byPiece = true;
      continue;
    }
    const std::int64_t pieceEnd = std::min(at - at % kPiece + kPiece, at + static_cast<std::int64_t>(wanted));
    const auto size = static_cast<std::size_t>(pieceEnd - at);
    const std::size_t before = static_cast<std::size_t>(m_badPieces);
    const std::size_t got = ReadPiece(at, out + done, size);
    done += got;
    if (got < size) break;
    byPiece = static_cast<std::size_t>(m_badPieces) != before;
  }
  if (::lseek(m_fd, static_cast<off_t>(position + static_cast<std::int64_t>(done)), SEEK_SET) < 0)
    ThrowErrno("seek", m_name);
  return done;
}

std::size_t File::Read(void* buffer, std::size_t count) {
  if (m_fd < 0) throw FileError("read on a closed file");
  auto* out = static_cast<unsigned char*>(buffer);
  // A read that may meet unreadable bytes (known ones, or faults set for a
  // test) goes the careful way from the start.
  if (read_faults_hook::AnySet() || !m_unreadable.empty()) return ReadCarefully(GetPosition(), out, count, false);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(m_fd, out + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) ThrowErrno("read", m_name);
      // A failed read leaves the position where the failure lies.
      return done + ReadCarefully(GetPosition(), out + done, count - done, true);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void File::Write(const void* buffer, std::size_t count) {
  if (m_fd < 0) throw FileError("write on a closed file");
  // Bytes written anew are read again from the file (rule 3 is for bytes
  // the disk could not give).
  if (!m_unreadable.empty() && count > 0) {
    const std::int64_t at = GetPosition();
    ForgetUnreadableIn(at, at + static_cast<std::int64_t>(count));
  }
  const auto* in = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(m_fd, in + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EFAULT) {
        // Bytes the system cannot read from where they are: a view of a
        // file that lost pages since (platform/file_view.h). Copied by the
        // program, such a page reads as zeros; a piece at a time.
        unsigned char piece[16384];
        const std::size_t size = std::min(sizeof piece, count - done);
        std::memcpy(piece, in + done, size);
        Write(piece, size);
        done += size;
        continue;
      }
      NoteWriteError(errno, m_name);
      m_writeFailed = true;
      ThrowErrno("write", m_name);
    }
    done += static_cast<std::size_t>(n);
  }
}

void File::SetLength(std::int64_t length) {
  if (m_fd < 0 || ::ftruncate(m_fd, static_cast<off_t>(length)) != 0) {
    NoteWriteError(errno, m_name);
    m_writeFailed = m_fd >= 0;
    ThrowErrno("set length", m_name);
  }
  if (!m_unreadable.empty()) ForgetUnreadableIn(length, INT64_MAX);
}

void File::RemoveWritePermission() noexcept {
  struct stat st {};
  if (m_fd >= 0 && ::fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode)) {
    (void)::fchmod(m_fd, st.st_mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH) & 07777);
  }
}

void File::Flush() {
  if (m_fd >= 0 && ::fsync(m_fd) != 0 && errno != EINVAL) {
    NoteWriteError(errno, m_name);
    ThrowErrno("flush", m_name);
  }
}

CreateResult CreateNewFile(const std::wstring& path) {
  const std::string native = NativePath(path);
  if (native.empty()) return CreateResult::kFailed;
  int fd;
  do {
    fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST) return CreateResult::kTaken;
    NoteWriteError(errno, native);
    return CreateResult::kFailed;
  }
  ::close(fd);
  return CreateResult::kCreated;
}

CreateResult CreateNewFolder(const std::wstring& path, unsigned mode) {
  const std::string native = NativePath(path);
  if (native.empty()) return CreateResult::kFailed;
  if (::mkdir(native.c_str(), static_cast<mode_t>(mode)) == 0) return CreateResult::kCreated;
  if (errno == EEXIST) return CreateResult::kTaken;
  NoteWriteError(errno, native);
  return CreateResult::kFailed;
}

namespace {

// The folder `native` opened without following a link at its last level;
// -1 when it is no folder.
int OpenFolder(const std::string& native) {
  if (native.empty()) return -1;
  return ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

bool IsOwnFolder(const std::wstring& path) {
  const int fd = OpenFolder(NativePath(path));
  if (fd < 0) return false;
  struct stat st {};
  const bool own = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  ::close(fd);
  return own;
}

bool MakePrivateFolder(const std::wstring& path) {
  const std::string native = NativePath(path);
  if (native.empty()) return false;
  (void)::mkdir(native.c_str(), 0700);
  const int fd = OpenFolder(native);
  if (fd < 0) return false;
  // Through the open folder, so the mode lands on the folder that was
  // checked, whatever happens to the name meanwhile.
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  if (ok && (st.st_mode & 07777) != 0700) ok = ::fchmod(fd, 0700) == 0;
  ::close(fd);
  return ok;
}

int LastWriteError() noexcept { return tLastWriteError; }
std::string LastWriteErrorPath() { return tLastWritePath; }
void ClearLastWriteError() noexcept {
  tLastWriteError = 0;
  tLastWritePath.clear();
}

}  // namespace platform
