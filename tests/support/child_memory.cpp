/*
 * Measures how much running a callable raises peak resident memory: it runs in a forked child, and
 * the growth comes back as the child's exit status.
 */
#include "tests/support/child_memory.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace testing_support {

long ChildPeakGrowthMiB(const std::function<void()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The baseline is read inside the child, so memory inherited through fork is not counted;
    // ru_maxrss is in KiB on Linux, so dividing by 1024 gives MiB.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    work();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    ::_exit(static_cast<int>(std::min<long>((after.ru_maxrss - before.ru_maxrss) / 1024, 250)));
  }
  int status = 0;
  // A failed fork, a failed wait or a child killed by a signal all give -1, so callers can tell a
  // failed measurement from a real one.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace testing_support
