// A failing disk for tests: a FUSE file system (tests/support/failing_fs.py)
// that shows the files of a folder and answers reads of chosen byte ranges
// with EIO, as a disk with bad sectors does, through the system's own read
// path (page cache, readahead, mapped pages and their SIGBUS).
//
// Mounted by the constructor, unmounted by the destructor. Where the machine
// cannot mount one (no /dev/fuse, no right to mount, no python3-fusepy),
// Mounted() is false and WhyNot() says why: the test skips with that reason.
// Declare it after the temporary folder that holds the mount point, so it
// is unmounted before the folder is removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct FailingRange {
  std::string name;  // a file of the source folder
  std::int64_t from = 0;
  std::int64_t to = 0;
  int times = -1;  // how many reads fail before it reads; -1: for ever
};

class FailingDisk {
 public:
  FailingDisk(const std::filesystem::path& source, const std::filesystem::path& mountPoint,
              const std::vector<FailingRange>& ranges);
  ~FailingDisk();
  FailingDisk(const FailingDisk&) = delete;
  FailingDisk& operator=(const FailingDisk&) = delete;

  bool Mounted() const { return m_mounted; }
  const std::string& WhyNot() const { return m_whyNot; }
  // A file as the failing disk shows it.
  std::filesystem::path operator/(const std::string& name) const { return m_mountPoint / name; }

 private:
  std::filesystem::path m_mountPoint;
  bool m_mounted = false;
  std::string m_whyNot;
};

}  // namespace testing_support
