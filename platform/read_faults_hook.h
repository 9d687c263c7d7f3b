// The file layer's side of the read faults (platform/read_faults.h): what a
// File or a FileView asks before it reads. Nothing outside platform/ uses
// this.
//
// Every call here may be made from a signal handler: it takes no lock and
// allocates nothing (the faults live in a fixed table), except
// FailingRanges, which is for ordinary code.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace platform::read_faults_hook {

extern std::atomic<bool> g_anySet;

// False while no fault is set: the one load a read pays then.
inline bool AnySet() noexcept { return g_anySet.load(std::memory_order_relaxed); }

// A read of `count` (> 0) bytes at `offset` of the file (device, inode):
// how many of them it may get before it meets a failing range. `count` when
// it meets none; 0 when a failing range holds `offset` itself: the read
// fails, and that range has failed once more.
std::int64_t Readable(std::uint64_t device, std::uint64_t inode, std::int64_t offset, std::int64_t count) noexcept;
// One pread of `fd` into `out`, the faults set for its file consulted
// first: as pread, cut short before a failing range, or -1 with EIO where
// one holds `offset` itself. EINTR is the caller's to retry.
ssize_t Pread(int fd, unsigned char* out, std::size_t count, std::int64_t offset) noexcept;
// A look at the page [from, to) of a view failed: each failing range that
// meets it has failed once more.
void LookFailed(std::uint64_t device, std::uint64_t inode, std::int64_t from, std::int64_t to) noexcept;
// The ranges of the file that fail now, for a view being mapped.
std::vector<std::pair<std::int64_t, std::int64_t>> FailingRanges(std::uint64_t device, std::uint64_t inode);

}  // namespace platform::read_faults_hook
