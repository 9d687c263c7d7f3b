// Reads that fail on purpose, for tests: chosen byte ranges of a file
// answer as a failing disk does (EIO), through File::Read and through the
// pages of a FileView alike, so every engine meets the damage the same way
// it would on a dying disk.
//
// Rules:
//   1. A fault names a byte range of one file (taken by device and inode
//      when it is set) and how many times a read touching it fails before
//      it reads (`failures`; kAlways: never).
//   2. A read of a File that touches a failing range fails as a read of a
//      bad sector does; the File's own retry rules then apply to it.
//   3. A view mapped while a fault is set shows the failing ranges as
//      pages whose look fails as a look at a bad page does.
//   4. Faults hold for the process until ClearReadFaults; with none set no
//      read pays more than one load.
//   5. A read that starts before a failing range gets the bytes up to it (a
//      short read, as from a disk); a read that starts inside one fails and
//      counts one failure of that range. A look at a page that meets one
//      counts one failure of each range it meets; the view's own tries
//      then go as reads. Faults may be set and cleared from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct ReadFault {
  static constexpr int kAlways = -1;
  std::int64_t from = 0;
  std::int64_t to = 0;
  int failures = kAlways;
};

// Makes reads of the file at `path` fail over `faults` (replacing those set
// for it before). False when the file cannot be found, or when the faults
// set in all would pass 1,024 (none of these are set then).
bool SetReadFaults(const std::wstring& path, std::vector<ReadFault> faults);
void ClearReadFaults();
// How many reads and looks failed on purpose since ClearReadFaults: what a
// test counts to see how often a failing stretch was tried.
std::int64_t FailedReadCount();

}  // namespace platform
