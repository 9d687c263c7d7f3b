#include "platform/memory.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace platform {

namespace {

// Sizes up to this are never checked: any machine that runs the program
// has this much, and a check per small block would cost more than it saves.
constexpr std::uint64_t kAlwaysFits = std::uint64_t{64} << 20;

// "MemAvailable" of /proc/meminfo, in bytes; 0 when it cannot be read.
std::uint64_t MemAvailableFromProc() {
  std::FILE* f = std::fopen("/proc/meminfo", "re");
  if (f == nullptr) return 0;
  char line[256];
  std::uint64_t result = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long kib = 0;
    if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
      result = static_cast<std::uint64_t>(kib) * 1024u;
      break;
    }
  }
  std::fclose(f);
  return result;
}

}  // namespace

std::uint64_t AvailableMemory() {
  if (const std::uint64_t available = MemAvailableFromProc(); available != 0) return available;
  struct sysinfo info {};
  if (::sysinfo(&info) == 0) {
    const std::uint64_t unit = info.mem_unit != 0 ? info.mem_unit : 1;
    return (static_cast<std::uint64_t>(info.freeram) + info.bufferram) * unit;
  }
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  return UINT64_MAX;  // nothing to go by: let the allocation decide
}

bool MemoryFits(std::uint64_t bytes) { return bytes <= kAlwaysFits || bytes <= AvailableMemory(); }

}  // namespace platform
