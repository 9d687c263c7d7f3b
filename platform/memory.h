// How much memory the machine can give the process now: a block larger than
// that is refused up front instead of being allocated and then touched until
// the kernel ends the process.
#pragma once

#include <cstdint>

namespace platform {

// Bytes of physical memory available for new allocations (the kernel's
// "available" figure: free memory plus what it can reclaim from caches).
std::uint64_t AvailableMemory();

// True when `bytes` can be held in memory now. Small sizes are taken as
// fitting without asking the system, so frequent small blocks cost nothing.
bool MemoryFits(std::uint64_t bytes);

}  // namespace platform
