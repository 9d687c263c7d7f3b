#include "tests/support/failing_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/recorders.h"

namespace testing_support {

namespace {

// The script lies next to this source.
std::filesystem::path Script() { return std::filesystem::path(__FILE__).parent_path() / "failing_fs.py"; }

bool IsMountPoint(const std::filesystem::path& path) {
  struct stat self {};
  struct stat parent {};
  return ::stat(path.c_str(), &self) == 0 && ::stat(path.parent_path().c_str(), &parent) == 0 &&
         self.st_dev != parent.st_dev;
}

}  // namespace

FailingDisk::FailingDisk(const std::filesystem::path& source, const std::filesystem::path& mountPoint,
                         const std::vector<FailingRange>& ranges)
    : m_mountPoint(mountPoint) {
  const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) {
    m_whyNot = "FUSE cannot be used here: /dev/fuse cannot be opened";
    return;
  }
  ::close(fuse);
  if (!std::filesystem::exists(Script())) {
    m_whyNot = "the failing file system's script is missing: " + Script().string();
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(mountPoint, ec);
  // Debian's python3-fusepy is found by the system's python.
  const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  std::string command = python + " " + ShellQuote(Script().string()) + " " + ShellQuote(source.string()) + " " +
                        ShellQuote(mountPoint.string());
  for (const FailingRange& range : ranges) {
    std::string fault = range.name + ":" + std::to_string(range.from) + "-" + std::to_string(range.to);
    if (range.times >= 0) fault += ":" + std::to_string(range.times);
    command += " --fail " + ShellQuote(fault);
  }
  // It returns once mounted; the file system is served in the background,
  // its output going nowhere that anyone waits on.
  const std::filesystem::path log = mountPoint.parent_path() / (mountPoint.filename().string() + ".log");
  const int status = RunCommand(command + " </dev/null >" + ShellQuote(log.string()) + " 2>&1");
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  if (status == 3) {
    m_whyNot = "no FUSE binding for Python (Debian package python3-fusepy)";
  } else if (status != 0 || !IsMountPoint(mountPoint)) {
    m_whyNot = "a FUSE file system cannot be mounted here (exit status " + std::to_string(status) + "): " + text.str();
    m_mounted = IsMountPoint(mountPoint);
  } else {
    m_mounted = true;
  }
  if (!m_whyNot.empty() && m_mounted) {
    (void)RunCommand("fusermount -u " + ShellQuote(mountPoint.string()) + " >/dev/null 2>&1");
    m_mounted = false;
  }
}

FailingDisk::~FailingDisk() {
  if (!m_mounted) return;
  const std::string where = ShellQuote(m_mountPoint.string());
  // Unmounting ends the file system's process. A file still open on it
  // keeps it busy: then it goes at once from the tree, and ends when closed.
  if (RunCommand("fusermount -u " + where + " >/dev/null 2>&1") != 0 &&
      RunCommand("umount " + where + " >/dev/null 2>&1") != 0)
    (void)RunCommand("fusermount -u -z " + where + " >/dev/null 2>&1");
}

}  // namespace testing_support
