// The single-instance guard: one running copy of the program per machine.
//
// The guard takes an exclusive lock on a lock file named after the guard's
// name in the machine-wide temporary folder. The operating system frees the
// lock when the process ends for any reason, a crash or a kill included, so
// a new copy can always start once the old one is gone. The lock is held for
// the guard's whole life and never waited on: its state is tested once.
// The file is readable by every user whatever the umask, so every user's
// copy finds the lock; it is never opened through a link, and anything in
// its place that is not a regular file (a FIFO) is never waited on.
//
// Another user can spoil that file (a link, a FIFO, a private file of their
// own put at its name before the first copy ran), so the guard also locks a
// lock file of the user's own in a private folder ($XDG_RUNTIME_DIR, else
// the folder of the journal of unfinished outputs): whatever happens to the
// machine-wide file, the user's own copies stay apart. Only where neither
// can be set up does the program run unguarded.
#pragma once

#include <cstdint>
#include <string>

// The name of the program's guard.
inline constexpr const char* kSingleInstanceName = "ARCHIVE_REPAIR_ZOVIRIDIRURE_QUARNEX_TOOL";

class CSingleInstance {
 public:
  // The lock's "already exists" error code.
  static constexpr std::uint32_t kAlreadyExists = 183;

  // Opens (making it when missing) and locks the lock file of `name`.
  // When the lock cannot be set up at all the program runs unguarded.
  explicit CSingleInstance(const std::string& name);
  // Releases the lock.
  ~CSingleInstance();
  CSingleInstance(const CSingleInstance&) = delete;
  CSingleInstance& operator=(const CSingleInstance&) = delete;

  // True exactly when another process held the lock at construction.
  bool IsAlreadyRunning() const { return m_dwLastError == kAlreadyExists; }

  // The lock file a name stands for.
  static std::string LockPath(const std::string& name);
  // The user's own lock file of a name; empty when the user has no private
  // folder for it.
  static std::string UserLockPath(const std::string& name);

 private:
  // 0 when the lock is ours, kAlreadyExists when another copy holds it,
  // otherwise the system's error code of the failed set-up.
  std::uint32_t m_dwLastError = 0;
  // The open lock file; -1 when none.
  int m_hMutex = -1;
  // The open lock file of the user's own; -1 when none.
  int m_userLock = -1;
};
