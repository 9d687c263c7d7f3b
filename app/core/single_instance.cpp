#include "app/core/single_instance.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "app/core/unfinished_outputs.h"

namespace {

#ifndef _WIN32

// Never through a link, and never waiting: a FIFO put in the file's place
// would block the open.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Takes the lock of the open file `fd`: 0, kAlreadyExists when another
// process holds it, or the system's error code.
std::uint32_t Lock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
  return errno == EWOULDBLOCK ? CSingleInstance::kAlreadyExists : static_cast<std::uint32_t>(errno);
}

// A regular file of the current user's in a folder of that user's alone.
bool IsPrivateFolder(const std::string& folder) {
  struct stat st {};
  return !folder.empty() && folder[0] == '/' && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

#endif

}  // namespace

std::string CSingleInstance::LockPath(const std::string& name) {
  // A fixed folder rather than TMPDIR: the guard is for the whole machine,
  // whoever runs the program.
  return "/tmp/" + name + ".lock";
}

std::string CSingleInstance::UserLockPath(const std::string& name) {
#ifndef _WIN32
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && IsPrivateFolder(runtime)) {
    return std::string(runtime) + "/" + name + ".lock";
  }
  const std::string journal = UnfinishedJournalPath();
  if (journal.empty()) return {};
  const std::filesystem::path folder = std::filesystem::path(journal).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!IsPrivateFolder(folder.string())) {
    // Made by the user before with a wider mode: only the user's own folder
    // is narrowed.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    if (!IsPrivateFolder(folder.string())) return {};
  }
  return (folder / (name + ".lock")).string();
#else
  (void)name;
  return {};
#endif
}

CSingleInstance::CSingleInstance(const std::string& name) {
#ifndef _WIN32
  // The user's own guard first: it holds whatever someone made of the
  // machine-wide file.
  std::uint32_t userResult = EINVAL;
  if (const std::string userPath = UserLockPath(name); !userPath.empty()) {
    m_userLock = ::open(userPath.c_str(), O_RDWR | O_CREAT | kOpenFlags, 0600);
    struct stat st {};
    if (m_userLock >= 0 && ::fstat(m_userLock, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
      userResult = Lock(m_userLock);
    } else if (m_userLock >= 0) {
      ::close(m_userLock);
      m_userLock = -1;
    }
  }

  const std::string path = LockPath(name);
  m_hMutex = ::open(path.c_str(), O_RDWR | O_CREAT | kOpenFlags, 0644);
  if (m_hMutex < 0 && errno == EACCES) {
    // Another user's copy made the file; a read-only descriptor locks as well.
    m_hMutex = ::open(path.c_str(), O_RDONLY | kOpenFlags);
  }
  std::uint32_t machineResult = 0;
  struct stat st {};
  if (m_hMutex < 0) {
    machineResult = static_cast<std::uint32_t>(errno);
  } else if (::fstat(m_hMutex, &st) != 0 || !S_ISREG(st.st_mode)) {
    machineResult = static_cast<std::uint32_t>(EINVAL);
    ::close(m_hMutex);
    m_hMutex = -1;
  } else {
    // Readable by all whatever the umask, so that every user's copy can
    // open it and find the lock.
    if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0644) (void)::fchmod(m_hMutex, 0644);
    machineResult = Lock(m_hMutex);
  }

  if (userResult == kAlreadyExists || machineResult == kAlreadyExists) {
    m_dwLastError = kAlreadyExists;
  } else if (machineResult != 0 && userResult != 0) {
    // Neither guard could be set up: unguarded.
    m_dwLastError = machineResult;
  }
#else
  (void)name;
#endif
}

CSingleInstance::~CSingleInstance() {
#ifndef _WIN32
  if (m_hMutex >= 0) ::close(m_hMutex);
  if (m_userLock >= 0) ::close(m_userLock);
#endif
  m_hMutex = -1;
  m_userLock = -1;
}
