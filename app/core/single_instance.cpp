#include "app/core/single_instance.h"

#include <cerrno>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

std::string CSingleInstance::LockPath(const std::string& name) {
  // A fixed folder rather than TMPDIR: the guard is for the whole machine,
  // whoever runs the program.
  return "/tmp/" + name + ".lock";
}

CSingleInstance::CSingleInstance(const std::string& name) {
#ifndef _WIN32
  const std::string path = LockPath(name);
  // Never through a link, and never waiting: the folder is shared by every
  // user, and a FIFO put in the file's place would block the open.
  constexpr int kCommon = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  m_hMutex = ::open(path.c_str(), O_RDWR | O_CREAT | kCommon, 0644);
  if (m_hMutex < 0 && errno == EACCES) {
    // Another user's copy made the file; a read-only descriptor locks as well.
    m_hMutex = ::open(path.c_str(), O_RDONLY | kCommon);
  }
  if (m_hMutex < 0) {
    m_dwLastError = static_cast<std::uint32_t>(errno);
    return;
  }
  struct stat st {};
  if (::fstat(m_hMutex, &st) != 0 || !S_ISREG(st.st_mode)) {
    m_dwLastError = static_cast<std::uint32_t>(EINVAL);
    ::close(m_hMutex);
    m_hMutex = -1;
    return;
  }
  // Readable by all whatever the umask, so that every user's copy can open
  // it and find the lock.
  if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0644) (void)::fchmod(m_hMutex, 0644);
  int rc;
  do {
    rc = ::flock(m_hMutex, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) m_dwLastError = errno == EWOULDBLOCK ? kAlreadyExists : static_cast<std::uint32_t>(errno);
#else
  (void)name;
#endif
}

CSingleInstance::~CSingleInstance() {
#ifndef _WIN32
  if (m_hMutex >= 0) ::close(m_hMutex);
#endif
  m_hMutex = -1;
}
