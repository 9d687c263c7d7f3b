#include "app/core/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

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
