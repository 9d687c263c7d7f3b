// A notify window that carries an engine's member reports to a page a
// batch at a time, in front of the PageNotifyWindow that does the crossing.
//
// Every report that crosses threads costs the worker a wait for the
// user-interface thread, which is far more than an engine needs to find a
// small member; a scan of many small members would spend most of its time
// waiting. So entries are copied into a batch, and the batch crosses as one
// call, the page handling its entries one by one and in order, when:
// - it is the first entry (the first row shows at once),
// - the batch is full, or the interval (kBatchInterval unless given) has
//   passed since entries last
//   crossed (looked at on every message, so rows keep flowing while an
//   engine scans long stretches without members),
// - a WM_PROGRESS_RANGE is sent (a new step begins), or Flush is called:
//   the worker does so after each engine operation, before it reads the
//   page's rows.
// Progress positions go on at once (the PageNotifyWindow drops repeats);
// rows may lag them by at most kBatchInterval.
//
// Lifetime and thread: lives on the worker, used by its engine on the
// worker thread only; `target` outlives it.
#pragma once

#include <chrono>
#include <vector>

#include "engines/archive_entry.h"
#include "platform/notify_window.h"

class EntryBatchWindow final : public platform::NotifyWindow {
 public:
  // Carries a batch through the target: wParam points to the batch (a
  // std::vector<ArchiveEntry>) during the call.
  static constexpr platform::UINT kAddEntries = platform::WM_USER + 0x100;
  static constexpr std::size_t kMaxBatch = 256;
  static constexpr std::chrono::milliseconds kBatchInterval{25};

  explicit EntryBatchWindow(platform::NotifyWindow& target,
                            std::chrono::steady_clock::duration interval = kBatchInterval)
      : m_target(target), m_interval(interval) {}
  ~EntryBatchWindow() override = default;
  EntryBatchWindow(const EntryBatchWindow&) = delete;
  EntryBatchWindow& operator=(const EntryBatchWindow&) = delete;

  platform::LRESULT SendMessage(platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) override {
    if (message == platform::WM_ADD_ENTRY) {
      m_batch.push_back(*reinterpret_cast<const ArchiveEntry*>(wParam));
      if (!m_crossed || m_batch.size() >= kMaxBatch) {
        Flush();
      } else {
        FlushIfDue();
      }
      return 0;
    }
    if (message == platform::WM_PROGRESS_RANGE) {
      Flush();
    } else {
      FlushIfDue();
    }
    return m_target.SendMessage(message, wParam, lParam);
  }

  // Hands every entry still held to the page.
  void Flush() {
    if (m_batch.empty()) return;
    m_crossed = true;
    m_lastCrossing = std::chrono::steady_clock::now();
    m_target.SendMessage(kAddEntries, reinterpret_cast<platform::WPARAM>(&m_batch), 0);
    m_batch.clear();
  }

 private:
  void FlushIfDue() {
    if (!m_batch.empty() && std::chrono::steady_clock::now() - m_lastCrossing >= m_interval) Flush();
  }

  platform::NotifyWindow& m_target;
  std::chrono::steady_clock::duration m_interval;
  std::vector<ArchiveEntry> m_batch;
  bool m_crossed = false;
  std::chrono::steady_clock::time_point m_lastCrossing;
};
