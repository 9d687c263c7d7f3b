#include "wizard/frame/page_worker.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "platform/running_flag.h"

namespace {
std::atomic<int> gActiveWorkers{0};
}  // namespace

int PageWorker::ActiveWorkers() { return gActiveWorkers.load(std::memory_order_acquire); }

PageWorker::~PageWorker() { WaitServingEvents(QEventLoop::AllEvents); }

bool PageWorker::Start(std::function<void()> work, std::function<void()> afterEnd) {
  // The owner starts only once the last worker has returned: this join does
  // not wait.
  if (m_thread.joinable()) m_thread.join();
  m_active.store(true, std::memory_order_release);
  gActiveWorkers.fetch_add(1, std::memory_order_acq_rel);
  try {
    m_thread = std::thread([this, work = std::move(work), afterEnd = std::move(afterEnd)] {
      try {
        work();
      } catch (...) {
        // A worker catches its own failures; this only keeps the job from
        // staying marked running.
        platform::SetRunning(0);
      }
      m_active.store(false, std::memory_order_release);
      if (afterEnd) afterEnd();
      gActiveWorkers.fetch_sub(1, std::memory_order_acq_rel);
      // This object is alive here: the owner joins this thread before it
      // goes, and it joins only once the flag above is clear.
      QMetaObject::invokeMethod(&m_wakeTarget, [] {}, Qt::QueuedConnection);
    });
  } catch (...) {
    m_active.store(false, std::memory_order_release);
    gActiveWorkers.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  return true;
}

bool PageWorker::ReapIfReturned() {
  if (!m_thread.joinable() || Active()) return false;
  m_thread.join();
  return true;
}

void PageWorker::WaitServingEvents(QEventLoop::ProcessEventsFlags flags) {
  if (!m_thread.joinable()) return;
  // The worker's last act posts an event to this thread, so the wait for
  // more events cannot outlast it.
  while (Active()) QCoreApplication::processEvents(flags | QEventLoop::WaitForMoreEvents);
  // An event served meanwhile may have reaped the worker already (the
  // owner's end action, say).
  if (m_thread.joinable()) m_thread.join();
}
