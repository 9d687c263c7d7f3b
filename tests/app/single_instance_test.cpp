#include "app/core/single_instance.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <string>

#include "tests/support/planted.h"

using testing_support::CanPlayAnotherUser;
using testing_support::FinishesWithin;
using testing_support::kOtherUid;

namespace {

// A new folder in the tests' temporary folder, removed with what it holds
// when it goes.
class ScratchFolder {
 public:
  explicit ScratchFolder(const char* what) : m_path(testing::TempDir() + "/" + what + "-XXXXXX") {
    if (::mkdtemp(m_path.data()) == nullptr) m_path.clear();
  }
  ~ScratchFolder() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// The user's own guards of these tests go to a state folder of their own,
// not the user's.
struct PrivateStateFolder {
  PrivateStateFolder() {
    if (!folder.path().empty()) ::setenv("XDG_STATE_HOME", folder.path().c_str(), 1);
  }
  ScratchFolder folder{"single-instance-state"};
} gPrivateStateFolder;

std::string UniqueName(const char* what) {
  return std::string("archive_repair_test_") + what + "_" + std::to_string(::getpid());
}

// Starts a child process that takes the guard and then waits to be killed;
// returns its pid once the guard is taken.
pid_t StartHolder(const std::string& name) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    CSingleInstance guard(name);
    const char state = guard.IsAlreadyRunning() ? 'r' : 'k';
    if (::write(ready[1], &state, 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char state = 0;
  if (::read(ready[0], &state, 1) != 1 || state != 'k') {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    return -1;
  }
  ::close(ready[0]);
  return pid;
}

// In a child process: becomes another user when the tests can play one.
bool BecomeAnotherUser() {
  if (!CanPlayAnotherUser()) return true;
  return ::setgid(kOtherUid) == 0 && ::setuid(kOtherUid) == 0;
}

}  // namespace

TEST(SingleInstance, SecondCopyIsRefusedWhileTheFirstRunsAndAllowedAfter) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGKILL ? "first copy killed" : "first copy ended");
    const std::string name = UniqueName("two");
    const pid_t first = StartHolder(name);
    ASSERT_GT(first, 0);
    {
      CSingleInstance second(name);
      EXPECT_TRUE(second.IsAlreadyRunning());
    }
    ::kill(first, signal);
    ::waitpid(first, nullptr, 0);
    CSingleInstance third(name);
    EXPECT_FALSE(third.IsAlreadyRunning()) << "the system frees the lock with the process";
    std::remove(CSingleInstance::LockPath(name).c_str());
  }
}

TEST(SingleInstance, GuardIsHeldForItsLifeEvenWithinOneProcess) {
  const std::string name = UniqueName("one");
  {
    CSingleInstance first(name);
    EXPECT_FALSE(first.IsAlreadyRunning());
    CSingleInstance second(name);
    EXPECT_TRUE(second.IsAlreadyRunning());
  }
  CSingleInstance again(name);
  EXPECT_FALSE(again.IsAlreadyRunning());
  std::remove(CSingleInstance::LockPath(name).c_str());
}

TEST(SingleInstance, ALinkInPlaceOfTheLockFileIsNotFollowed) {
  const std::string name = UniqueName("link");
  const std::string path = CSingleInstance::LockPath(name);
  const std::string target = path + ".target";
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  {
    CSingleInstance guard(name);
    EXPECT_FALSE(guard.IsAlreadyRunning()) << "an unusable lock lets the program run unguarded";
  }
  EXPECT_NE(::access(target.c_str(), F_OK), 0) << "nothing was created through the link";
  std::remove(path.c_str());
}

TEST(SingleInstance, EveryUsersCopyFindsTheLockWhateverTheUmask) {
  const std::string name = UniqueName("umask");
  const std::string path = CSingleInstance::LockPath(name);
  const mode_t oldMask = ::umask(077);
  CSingleInstance first(name);
  ::umask(oldMask);
  ASSERT_FALSE(first.IsAlreadyRunning());
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(FinishesWithin(10, [&] {
    if (!BecomeAnotherUser()) return false;
    CSingleInstance second(name);
    return second.IsAlreadyRunning();
  })) << "a second user's copy sees the first";
  std::remove(path.c_str());
}

TEST(SingleInstance, AFifoInPlaceOfTheLockFileNeverBlocksStartUp) {
  const std::string name = UniqueName("fifo");
  const std::string path = CSingleInstance::LockPath(name);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  // Another user may only read it, and a read-only open of a FIFO waits for
  // a writer unless told not to.
  EXPECT_TRUE(FinishesWithin(10, [&] {
    if (!BecomeAnotherUser()) return false;
    CSingleInstance guard(name);
    return !guard.IsAlreadyRunning();
  })) << "not a lock file: the program runs unguarded, at once";
  std::remove(path.c_str());
}

// Another user put a link, a dangling link or a FIFO at the machine-wide
// lock file's name before any copy ran: the program still starts, and the
// user's own guard keeps a second copy of that user from running beside the
// first; once the first has ended, a copy starts again.
TEST(SingleInstance, ASpoiledLockFileStillKeepsTheUsersOwnCopiesApart) {
  const std::string& state = gPrivateStateFolder.folder.path();
  ASSERT_FALSE(state.empty());
  for (const char* planted : {"link", "dangling link", "fifo"}) {
    SCOPED_TRACE(planted);
    const std::string name = UniqueName("spoiled");
    const std::string path = CSingleInstance::LockPath(name);
    const std::string target = state + "/victim";
    if (std::string(planted) == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    } else {
      if (std::string(planted) == "link") {
        FILE* victim = std::fopen(target.c_str(), "w");
        ASSERT_NE(victim, nullptr);
        std::fclose(victim);
      }
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    }
    {
      CSingleInstance first(name);
      EXPECT_FALSE(first.IsAlreadyRunning());
      CSingleInstance second(name);
      EXPECT_TRUE(second.IsAlreadyRunning()) << "the user's own guard holds";
    }
    CSingleInstance again(name);
    EXPECT_FALSE(again.IsAlreadyRunning());
    std::remove(path.c_str());
    std::remove(target.c_str());
    std::remove(CSingleInstance::UserLockPath(name).c_str());
  }
}

// Another user made the machine-wide lock file first, private to them
// (0600): this user cannot even open it, yet this user's copies still keep
// apart.
TEST(SingleInstance, AnotherUsersPrivateLockFileStillKeepsTheUsersOwnCopiesApart) {
  if (!CanPlayAnotherUser()) GTEST_SKIP() << "needs root, to play a second user";
  const std::string name = UniqueName("private");
  const std::string path = CSingleInstance::LockPath(name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const ScratchFolder scratch("other-user-state");
  const std::string& state = scratch.path();
  ASSERT_FALSE(state.empty());
  ASSERT_EQ(::chown(state.c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_TRUE(FinishesWithin(10, [&] {
    if (!BecomeAnotherUser()) return false;
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    CSingleInstance first(name);
    CSingleInstance second(name);
    return !first.IsAlreadyRunning() && second.IsAlreadyRunning();
  })) << "the first copy runs, the second is refused";
  std::remove(path.c_str());
}
