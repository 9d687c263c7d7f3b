#include "platform/read_faults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/path_text.h"
#include "platform/read_faults_hook.h"

namespace platform {

namespace read_faults_hook {

std::atomic<bool> g_anySet{false};

namespace {

// One failing range. Written under g_setMutex by the setters, read without
// a lock by every reader (a fault handler among them): `used` is set last
// and cleared first, so a reader sees a whole entry or none.
struct Entry {
  std::atomic<bool> used{false};
  std::atomic<std::uint64_t> device{0};
  std::atomic<std::uint64_t> inode{0};
  std::atomic<std::int64_t> from{0};
  std::atomic<std::int64_t> to{0};
  // Failures still to come; ReadFault::kAlways never runs out.
  std::atomic<int> remaining{0};
};

constexpr int kEntryCount = 1024;
Entry g_entries[kEntryCount];
// Entries at or past this index are all unused.
std::atomic<int> g_highWater{0};
std::mutex g_setMutex;
std::atomic<std::int64_t> g_failedReads{0};

bool Fails(const Entry& entry) noexcept { return entry.remaining.load(std::memory_order_relaxed) != 0; }

// One failure of `entry` has happened.
void CountFailure(Entry& entry) noexcept {
  int remaining = entry.remaining.load(std::memory_order_relaxed);
  while (remaining > 0 && !entry.remaining.compare_exchange_weak(remaining, remaining - 1, std::memory_order_relaxed)) {
  }
}

// Calls `visit` for each used entry of the file that still fails.
template <typename Visit>
void ForEachFailing(std::uint64_t device, std::uint64_t inode, Visit visit) noexcept {
  const int count = g_highWater.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    Entry& entry = g_entries[i];
    if (!entry.used.load(std::memory_order_acquire)) continue;
    if (entry.device.load(std::memory_order_relaxed) != device || entry.inode.load(std::memory_order_relaxed) != inode)
      continue;
    if (Fails(entry)) visit(entry);
  }
}

void ClearLocked(std::uint64_t device, std::uint64_t inode, bool all) {
  const int count = g_highWater.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i) {
    Entry& entry = g_entries[i];
    if (!entry.used.load(std::memory_order_relaxed)) continue;
    if (all || (entry.device.load(std::memory_order_relaxed) == device &&
                entry.inode.load(std::memory_order_relaxed) == inode))
      entry.used.store(false, std::memory_order_release);
  }
}

void UpdateAnySetLocked() {
  int last = 0;
  const int count = g_highWater.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i)
    if (g_entries[i].used.load(std::memory_order_relaxed)) last = i + 1;
  g_highWater.store(last, std::memory_order_release);
  g_anySet.store(last > 0, std::memory_order_release);
}

}  // namespace

std::int64_t Readable(std::uint64_t device, std::uint64_t inode, std::int64_t offset, std::int64_t count) noexcept {
  const std::int64_t end = offset + count;
  std::int64_t firstFailing = end;
  ForEachFailing(device, inode, [&](const Entry& entry) {
    const std::int64_t from = entry.from.load(std::memory_order_relaxed);
    const std::int64_t to = entry.to.load(std::memory_order_relaxed);
    if (from < end && to > offset) firstFailing = std::min(firstFailing, std::max(from, offset));
  });
  if (firstFailing > offset) return firstFailing - offset;
  // The read starts inside a failing range: it fails, as a bad sector's
  // read does, and each range that holds its first byte has failed once.
  ForEachFailing(device, inode, [&](Entry& entry) {
    if (entry.from.load(std::memory_order_relaxed) <= offset && entry.to.load(std::memory_order_relaxed) > offset)
      CountFailure(entry);
  });
  g_failedReads.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

ssize_t Pread(int fd, unsigned char* out, std::size_t count, std::int64_t offset) noexcept {
  if (AnySet()) {
    struct stat st {};
    // Past the end a read finds the end, as a disk's would.
    if (::fstat(fd, &st) == 0 && offset < st.st_size) {
      const std::int64_t allowed =
          Readable(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), offset,
                   std::min<std::int64_t>(static_cast<std::int64_t>(std::min<std::size_t>(count, INT64_MAX / 2)),
                                          st.st_size - offset));
      if (allowed == 0) {
        errno = EIO;
        return -1;
      }
      count = std::min(count, static_cast<std::size_t>(allowed));
    }
  }
  return ::pread(fd, out, count, static_cast<off_t>(offset));
}

void LookFailed(std::uint64_t device, std::uint64_t inode, std::int64_t from, std::int64_t to) noexcept {
  g_failedReads.fetch_add(1, std::memory_order_relaxed);
  ForEachFailing(device, inode, [&](Entry& entry) {
    if (entry.from.load(std::memory_order_relaxed) < to && entry.to.load(std::memory_order_relaxed) > from)
      CountFailure(entry);
  });
}

std::vector<std::pair<std::int64_t, std::int64_t>> FailingRanges(std::uint64_t device, std::uint64_t inode) {
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  ForEachFailing(device, inode, [&](const Entry& entry) {
    ranges.emplace_back(entry.from.load(std::memory_order_relaxed), entry.to.load(std::memory_order_relaxed));
  });
  return ranges;
}

}  // namespace read_faults_hook

bool SetReadFaults(const std::wstring& path, std::vector<ReadFault> faults) {
  using namespace read_faults_hook;
  const std::string native = NativePath(path);
  struct stat st {};
  if (native.empty() || ::stat(native.c_str(), &st) != 0) return false;
  const auto device = static_cast<std::uint64_t>(st.st_dev);
  const auto inode = static_cast<std::uint64_t>(st.st_ino);
  std::lock_guard<std::mutex> lock(g_setMutex);
  ClearLocked(device, inode, false);
  int next = 0;
  bool fits = true;
  for (const ReadFault& fault : faults) {
    if (fault.from >= fault.to || fault.failures == 0) continue;
    while (next < kEntryCount && g_entries[next].used.load(std::memory_order_relaxed)) ++next;
    if (next == kEntryCount) {
      fits = false;
      break;
    }
    Entry& entry = g_entries[next];
    entry.device.store(device, std::memory_order_relaxed);
    entry.inode.store(inode, std::memory_order_relaxed);
    entry.from.store(std::max<std::int64_t>(fault.from, 0), std::memory_order_relaxed);
    entry.to.store(fault.to, std::memory_order_relaxed);
    entry.remaining.store(fault.failures < 0 ? ReadFault::kAlways : fault.failures, std::memory_order_relaxed);
    entry.used.store(true, std::memory_order_release);
    if (next >= g_highWater.load(std::memory_order_relaxed)) g_highWater.store(next + 1, std::memory_order_release);
  }
  // A table too small for the faults asked sets none of them.
  if (!fits) ClearLocked(device, inode, false);
  UpdateAnySetLocked();
  return fits;
}

void ClearReadFaults() {
  using namespace read_faults_hook;
  std::lock_guard<std::mutex> lock(g_setMutex);
  ClearLocked(0, 0, true);
  UpdateAnySetLocked();
  g_failedReads.store(0, std::memory_order_relaxed);
}

std::int64_t FailedReadCount() { return read_faults_hook::g_failedReads.load(std::memory_order_relaxed); }

}  // namespace platform
