/*
 * Helps the file safety tests. It plants a symlink, dangling symlink, hard link or FIFO at a name,
 * then checks whether the victim file or the dangling link's target was touched. It also runs a
 * step that may block in a forked child under a deadline. Plant and VictimUntouched share
 * DanglingTarget, so a dangling link always points where the check later looks.
 */
#include "tests/support/planted.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/recorders.h"

namespace testing_support {

namespace fs = std::filesystem;

const char* PlantedName(Planted what) {
  switch (what) {
    case Planted::kSymlink:
      return "symbolic link";
    case Planted::kDanglingSymlink:
      return "dangling symbolic link";
    case Planted::kHardLink:
      return "hard link";
    case Planted::kFifo:
      return "FIFO";
  }
  return "?";
}

// Derived from the victim's own path, so it sits beside the victim and stays unique per victim.
fs::path DanglingTarget(const fs::path& victim) { return victim.string() + ".made-through-a-link"; }

void Plant(Planted what, const fs::path& path, const fs::path& victim) {
  switch (what) {
    case Planted::kSymlink:
      fs::create_symlink(victim, path);
      return;
    case Planted::kDanglingSymlink:
      fs::create_symlink(DanglingTarget(victim), path);
      return;
    case Planted::kHardLink:
      fs::create_hard_link(victim, path);
      return;
    case Planted::kFifo:
      // With mode 0666 the process umask still trims the FIFO's permissions.
      if (::mkfifo(path.c_str(), 0666) != 0) throw std::runtime_error("mkfifo failed");
      return;
  }
}

bool VictimUntouched(const fs::path& victim, const std::string& bytes) {
  std::error_code ec;
  // symlink_status is used so that even a link made at the dangling target counts as a write
  // through the planted link.
  if (fs::exists(fs::symlink_status(DanglingTarget(victim), ec))) return false;
  return ReadFileBytes(victim) == bytes;
}

bool FinishesWithin(int seconds, const std::function<bool()>& step) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    bool ok = false;
    // Any exception counts as failure, so a throwing step is never mistaken for success.
    try {
      ok = step();
    } catch (...) {
      ok = false;
    }
    ::_exit(ok ? 0 : 1);
  }
  // The parent polls without blocking every 10 ms until the child exits or the deadline passes, so
  // a child stuck on a FIFO cannot hang the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // On timeout or a wait error the child is killed with SIGKILL and reaped, so no zombie is left
    // behind.
    if (done < 0 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

// Only root can chown files to kOtherUid or switch a child to it.
bool CanPlayAnotherUser() { return ::geteuid() == 0; }

}  // namespace testing_support
