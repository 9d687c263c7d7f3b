#include "platform/file_view.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace platform {

namespace {

// The views alive in the process, for the fault handler: a slot is free
// while its start is 0. The handler only reads them and sets `lost`.
struct Slot {
  std::atomic<std::uintptr_t> start{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> lost{false};
};
constexpr int kSlotCount = 64;
Slot g_slots[kSlotCount];

struct sigaction g_previous {};
std::once_flag g_installed;
bool g_handlerReady = false;
// Taken before the handler is installed: sysconf is not for a handler.
std::uintptr_t g_pageSize = 4096;

void PassOn(int signal, siginfo_t* info, void* context) {
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(signal, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN && g_previous.sa_handler != nullptr) {
    g_previous.sa_handler(signal);
    return;
  }
  // The default action: with it restored, the faulting access runs again
  // and ends the process as it would have without this handler.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGBUS, &fallback, nullptr);
}

void OnBusError(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Slot& slot : g_slots) {
    const std::uintptr_t start = slot.start.load(std::memory_order_acquire);
    if (start == 0 || address < start || address >= slot.end.load(std::memory_order_acquire)) continue;
    // A page past the file's new end: a zero page takes its place, and the
    // access that faulted runs again and reads zeros.
    void* at = reinterpret_cast<void*>(address & ~(g_pageSize - 1));
    if (::mmap(at, g_pageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) break;
    slot.lost.store(true, std::memory_order_release);
    return;
  }
  PassOn(signal, info, context);
}

void InstallHandler() {
  g_pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  struct sigaction action {};
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  g_handlerReady = ::sigaction(SIGBUS, &action, &g_previous) == 0;
}

}  // namespace

bool FileView::Map(const File& file, std::int64_t length) {
  Unmap();
  std::call_once(g_installed, InstallHandler);
  if (!g_handlerReady || file.m_fd < 0 || length <= 0) return false;
  if (static_cast<std::uint64_t>(length) > SIZE_MAX / 2) return false;
  const auto bytes = static_cast<std::size_t>(length);
  int slot = -1;
  for (int i = 0; i < kSlotCount && slot < 0; ++i) {
    std::uintptr_t expected = 0;
    // Taken with a placeholder start that no address matches until the
    // range is set.
    if (g_slots[i].start.compare_exchange_strong(expected, UINTPTR_MAX, std::memory_order_acq_rel)) slot = i;
  }
  if (slot < 0) return false;
  void* data = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, file.m_fd, 0);
  if (data == MAP_FAILED) {
    g_slots[slot].start.store(0, std::memory_order_release);
    return false;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  g_slots[slot].lost.store(false, std::memory_order_relaxed);
  g_slots[slot].end.store(start + bytes, std::memory_order_release);
  g_slots[slot].start.store(start, std::memory_order_release);
  m_data = static_cast<const unsigned char*>(data);
  m_length = length;
  m_mappedBytes = bytes;
  m_slot = slot;
  return true;
}

void FileView::Unmap() noexcept {
  if (m_data == nullptr) return;
  Slot& slot = g_slots[m_slot];
  slot.end.store(0, std::memory_order_release);
  ::munmap(const_cast<unsigned char*>(m_data), m_mappedBytes);
  slot.start.store(0, std::memory_order_release);
  m_data = nullptr;
  m_length = 0;
  m_mappedBytes = 0;
  m_slot = -1;
}

namespace {

// The whole pages inside [from, to) of a view at `data`, clamped to it.
bool InnerPages(const unsigned char* data, std::int64_t length, std::int64_t from, std::int64_t to, void*& start,
                std::size_t& count) {
  const auto page = static_cast<std::int64_t>(g_pageSize);
  from = std::max<std::int64_t>(from, 0);
  to = std::min(to, length);
  const std::int64_t first = (from + page - 1) / page * page;
  const std::int64_t last = to / page * page;
  if (data == nullptr || last <= first) return false;
  start = const_cast<unsigned char*>(data) + first;
  count = static_cast<std::size_t>(last - first);
  return true;
}

}  // namespace

void FileView::Prepare(std::int64_t from, std::int64_t to) const noexcept {
#ifdef MADV_POPULATE_READ
  void* start = nullptr;
  std::size_t count = 0;
  // A page the file no longer has makes the call fail; the look then
  // faults as usual.
  if (InnerPages(m_data, m_length, from, to, start, count)) ::madvise(start, count, MADV_POPULATE_READ);
#else
  (void)from;
  (void)to;
#endif
}

void FileView::Release(std::int64_t from, std::int64_t to) const noexcept {
  void* start = nullptr;
  std::size_t count = 0;
  if (InnerPages(m_data, m_length, from, to, start, count)) ::madvise(start, count, MADV_DONTNEED);
}

bool FileView::PagesLost() const noexcept {
  return m_slot >= 0 && g_slots[m_slot].lost.load(std::memory_order_acquire);
}

bool FileView::LostIn(std::int64_t, std::int64_t) const noexcept { return PagesLost(); }

std::int64_t FileView::LostBytes() const noexcept { return 0; }

}  // namespace platform
