#include "platform/file_view.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "platform/read_faults_hook.h"

namespace platform {

namespace {

// A byte range of a view, as the fault handler records it.
struct Span {
  std::atomic<std::int64_t> from{0};
  std::atomic<std::int64_t> to{0};
};

// A fixed table of spans that only the fault handler adds to: adjacent or
// overlapping spans merge, and once it is full the last span widens to take
// the new one in, so nothing is ever forgotten (some bytes between may be
// counted with it).
struct SpanTable {
  static constexpr int kSize = 32;
  std::atomic<int> count{0};
  Span spans[kSize];

  void Add(std::int64_t from, std::int64_t to) noexcept {
    const int n = count.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
      Span& span = spans[i];
      const std::int64_t a = span.from.load(std::memory_order_relaxed);
      const std::int64_t b = span.to.load(std::memory_order_relaxed);
      if (a <= to && from <= b) {
        span.from.store(std::min(a, from), std::memory_order_relaxed);
        span.to.store(std::max(b, to), std::memory_order_release);
        return;
      }
    }
    Span& span = spans[n < kSize ? n : kSize - 1];
    if (n == kSize) {
      from = std::min(from, span.from.load(std::memory_order_relaxed));
      to = std::max(to, span.to.load(std::memory_order_relaxed));
    }
    span.from.store(from, std::memory_order_relaxed);
    span.to.store(to, std::memory_order_relaxed);
    if (n < kSize) count.store(n + 1, std::memory_order_release);
  }
  void Clear() noexcept { count.store(0, std::memory_order_relaxed); }
  // The spans sorted by start, into `out`; returns how many.
  int Sorted(std::pair<std::int64_t, std::int64_t> (&out)[kSize]) const noexcept {
    const int n = count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
      out[i] = {spans[i].from.load(std::memory_order_relaxed), spans[i].to.load(std::memory_order_relaxed)};
    std::sort(out, out + n);
    return n;
  }
};

// The views alive in the process, for the fault handler: a slot is free
// while its start is 0. Map and Unmap fill and empty a slot; the handler
// reads it and records what it did to its pages.
struct Slot {
  std::atomic<std::uintptr_t> start{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> lost{false};
  // The view's own descriptor of the file (a duplicate), for reading a page
  // again, and the file's identity for the test faults.
  std::atomic<int> fd{-1};
  std::atomic<std::uint64_t> device{0};
  std::atomic<std::uint64_t> inode{0};
  std::atomic<std::int64_t> length{0};
  // One bit per page made inaccessible because a test fault covers it; null
  // when there is none.
  std::atomic<std::atomic<std::uint64_t>*> guarded{nullptr};
  std::atomic<int> lostPages{0};
  // Bytes of the view that could not be read (zeros in their place).
  SpanTable lostSpans;
  // Pages replaced by a page of the process's own (read again or zeros):
  // memory that Release must not give back, since it would come back empty.
  SpanTable ownPages;
};
constexpr int kSlotCount = 64;
Slot g_slots[kSlotCount];
// The guard bits of each slot, owned by the thread that maps the view.
std::unique_ptr<std::atomic<std::uint64_t>[]> g_guardBits[kSlotCount];

constexpr int kTriesPerPage = 3;
// Past this many lost pages a view gives each further page one try.
constexpr int kManyLostPages = 64;

struct sigaction g_previousBus {};
struct sigaction g_previousSegv {};
std::once_flag g_installed;
std::once_flag g_segvInstalled;
bool g_handlerReady = false;
bool g_segvHandlerReady = false;
// Taken before the handler is installed: sysconf is not for a handler.
std::uintptr_t g_pageSize = 4096;

void PassOn(int signal, siginfo_t* info, void* context) {
  const struct sigaction& previous = signal == SIGBUS ? g_previousBus : g_previousSegv;
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
    previous.sa_handler(signal);
    return;
  }
  // The default action: with it restored, the faulting access runs again
  // and ends the process as it would have without this handler.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
}

// Puts a page of the process's own in place of the view's page at `page`:
// the file's bytes read again where they read, zeros where they do not
// (a read error, or the file no longer holds them), and those recorded.
bool ReplacePage(Slot& slot, std::uintptr_t page) {
  void* at = reinterpret_cast<void*>(page);
  if (::mmap(at, g_pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
    return false;
  auto* into = static_cast<unsigned char*>(at);
  const auto offset = static_cast<std::int64_t>(page - slot.start.load(std::memory_order_relaxed));
  const int tries = slot.lostPages.load(std::memory_order_relaxed) >= kManyLostPages ? 1 : kTriesPerPage;
  std::size_t got = 0;
  int failures = 0;
  while (got < g_pageSize && failures < tries) {
    const ssize_t n = read_faults_hook::Pread(slot.fd.load(std::memory_order_relaxed), into + got, g_pageSize - got,
                                              offset + static_cast<std::int64_t>(got));
    if (n == 0) break;  // the file ends here now
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      ++failures;
  }
  // A failed read may have left bytes behind: what did not read is zeros.
  if (got < g_pageSize) std::memset(into + got, 0, g_pageSize - got);
  ::mprotect(at, g_pageSize, PROT_READ);
  const std::int64_t pageEnd = offset + static_cast<std::int64_t>(g_pageSize);
  slot.ownPages.Add(offset, pageEnd);
  const std::int64_t lostFrom = offset + static_cast<std::int64_t>(got);
  const std::int64_t lostTo = std::min(pageEnd, slot.length.load(std::memory_order_relaxed));
  if (lostFrom < lostTo) {
    slot.lostSpans.Add(lostFrom, lostTo);
    slot.lostPages.fetch_add(1, std::memory_order_relaxed);
    slot.lost.store(true, std::memory_order_release);
  }
  return true;
}

// A page of a view cannot be looked at: the system could not read it
// (SIGBUS: a read error, or a page past the file's new end), or a test
// fault covers it (SIGSEGV on a page made inaccessible for that). Either way
// it is read again into a page of the process's own and the look runs again.
// Any other fault is passed on.
void OnFault(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  // Sent by someone (kill, raise) rather than raised by an access.
  bool handled = false;
  if (info != nullptr && info->si_code > 0) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Slot& slot : g_slots) {
      const std::uintptr_t start = slot.start.load(std::memory_order_acquire);
      if (start == 0 || address < start || address >= slot.end.load(std::memory_order_acquire)) continue;
      const std::uintptr_t page = address & ~(g_pageSize - 1);
      if (signal == SIGSEGV) {
        // Only a page guarded for a test fault, and only once: a write to
        // a view is the program's own fault.
        std::atomic<std::uint64_t>* bits = slot.guarded.load(std::memory_order_acquire);
        const std::uintptr_t index = (page - start) / g_pageSize;
        const std::uint64_t bit = std::uint64_t{1} << (index % 64);
        if (bits == nullptr || (bits[index / 64].fetch_and(~bit, std::memory_order_acq_rel) & bit) == 0) break;
        const auto offset = static_cast<std::int64_t>(page - start);
        read_faults_hook::LookFailed(slot.device.load(std::memory_order_relaxed),
                                     slot.inode.load(std::memory_order_relaxed), offset,
                                     offset + static_cast<std::int64_t>(g_pageSize));
      }
      handled = ReplacePage(slot, page);
      break;
    }
  }
  errno = savedErrno;
  if (!handled) PassOn(signal, info, context);
}

bool Install(int signal, struct sigaction& previous) {
  struct sigaction action {};
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  return ::sigaction(signal, &action, &previous) == 0;
}

void InstallHandler() {
  g_pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  g_handlerReady = Install(SIGBUS, g_previousBus);
}

// SIGSEGV is caught only in a process that set test faults.
void InstallSegvHandler() { g_segvHandlerReady = Install(SIGSEGV, g_previousSegv); }

// Makes the pages of the view in `slot` that the test faults cover
// inaccessible, so a look at one faults as a look at a bad page does.
// False when that cannot be done.
bool GuardFaultedPages(int slotIndex, unsigned char* data, std::int64_t length) {
  Slot& slot = g_slots[slotIndex];
  const auto ranges = read_faults_hook::FailingRanges(slot.device.load(std::memory_order_relaxed),
                                                      slot.inode.load(std::memory_order_relaxed));
  if (ranges.empty()) return true;
  std::call_once(g_segvInstalled, InstallSegvHandler);
  if (!g_segvHandlerReady) return false;
  const auto page = static_cast<std::int64_t>(g_pageSize);
  const std::int64_t pages = (length + page - 1) / page;
  auto& bits = g_guardBits[slotIndex];
  bits.reset(new (std::nothrow) std::atomic<std::uint64_t>[static_cast<std::size_t>((pages + 63) / 64)]());
  if (!bits) return false;
  for (const auto& [from, to] : ranges) {
    const std::int64_t first = std::max<std::int64_t>(from, 0) / page;
    const std::int64_t last = (std::min(to, length) + page - 1) / page;
    if (first >= last) continue;
    if (::mprotect(data + first * page, static_cast<std::size_t>((last - first) * page), PROT_NONE) != 0) return false;
    for (std::int64_t i = first; i < last; ++i)
      bits[static_cast<std::size_t>(i / 64)].fetch_or(std::uint64_t{1} << (i % 64), std::memory_order_relaxed);
  }
  slot.guarded.store(bits.get(), std::memory_order_release);
  return true;
}

void EmptySlot(int slotIndex) noexcept {
  Slot& slot = g_slots[slotIndex];
  slot.guarded.store(nullptr, std::memory_order_release);
  g_guardBits[slotIndex].reset();
  const int fd = slot.fd.exchange(-1, std::memory_order_relaxed);
  if (fd >= 0) ::close(fd);
  slot.lostSpans.Clear();
  slot.ownPages.Clear();
  slot.lostPages.store(0, std::memory_order_relaxed);
  slot.lost.store(false, std::memory_order_relaxed);
  slot.start.store(0, std::memory_order_release);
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
  Slot& s = g_slots[slot];
  struct stat st {};
  const int fd = ::fcntl(file.m_fd, F_DUPFD_CLOEXEC, 0);
  s.fd.store(fd, std::memory_order_relaxed);
  void* data = fd < 0 || ::fstat(fd, &st) != 0 ? MAP_FAILED : ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    EmptySlot(slot);
    return false;
  }
  s.device.store(static_cast<std::uint64_t>(st.st_dev), std::memory_order_relaxed);
  s.inode.store(static_cast<std::uint64_t>(st.st_ino), std::memory_order_relaxed);
  s.length.store(length, std::memory_order_relaxed);
  if (read_faults_hook::AnySet() && !GuardFaultedPages(slot, static_cast<unsigned char*>(data), length)) {
    // The faults could not be shown in the view: the caller reads the file.
    ::munmap(data, bytes);
    EmptySlot(slot);
    return false;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  s.end.store(start + bytes, std::memory_order_release);
  s.start.store(start, std::memory_order_release);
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
  EmptySlot(m_slot);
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
  if (!InnerPages(m_data, m_length, from, to, start, count)) return;
  // Pages of the process's own would come back as zeros: they stay.
  std::pair<std::int64_t, std::int64_t> own[SpanTable::kSize];
  const int n = g_slots[m_slot].ownPages.Sorted(own);
  std::int64_t at = static_cast<const unsigned char*>(start) - m_data;
  const std::int64_t last = at + static_cast<std::int64_t>(count);
  for (int i = 0; i <= n && at < last; ++i) {
    const std::int64_t keepFrom = i < n ? std::clamp(own[i].first, at, last) : last;
    if (keepFrom > at)
      ::madvise(const_cast<unsigned char*>(m_data) + at, static_cast<std::size_t>(keepFrom - at), MADV_DONTNEED);
    if (i < n) at = std::max(at, std::min(own[i].second, last));
  }
}

bool FileView::PagesLost() const noexcept {
  return m_slot >= 0 && g_slots[m_slot].lost.load(std::memory_order_acquire);
}

bool FileView::LostIn(std::int64_t from, std::int64_t to) const noexcept {
  if (!PagesLost() || from >= to) return false;
  const SpanTable& table = g_slots[m_slot].lostSpans;
  const int n = table.count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    if (table.spans[i].from.load(std::memory_order_relaxed) < to &&
        from < table.spans[i].to.load(std::memory_order_relaxed))
      return true;
  }
  return false;
}

namespace {

// The lost spans of the view in `slot`, sorted and merged, into `out`;
// returns how many.
int MergedLostSpans(int slot, std::pair<std::int64_t, std::int64_t> (&out)[SpanTable::kSize]) noexcept {
  const int n = g_slots[slot].lostSpans.Sorted(out);
  int merged = 0;
  for (int i = 0; i < n; ++i) {
    if (merged > 0 && out[i].first <= out[merged - 1].second)
      out[merged - 1].second = std::max(out[merged - 1].second, out[i].second);
    else
      out[merged++] = out[i];
  }
  return merged;
}

}  // namespace

std::vector<std::pair<std::int64_t, std::int64_t>> FileView::LostSpans() const {
  if (!PagesLost()) return {};
  std::pair<std::int64_t, std::int64_t> spans[SpanTable::kSize];
  const int n = MergedLostSpans(m_slot, spans);
  return {spans, spans + n};
}

std::int64_t FileView::LostBytes() const noexcept {
  if (!PagesLost()) return 0;
  std::pair<std::int64_t, std::int64_t> spans[SpanTable::kSize];
  const int n = MergedLostSpans(m_slot, spans);
  std::int64_t total = 0;
  for (int i = 0; i < n; ++i) total += spans[i].second - spans[i].first;
  return total;
}

}  // namespace platform
