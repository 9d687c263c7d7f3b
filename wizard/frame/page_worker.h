// The worker thread of a wizard page: one thread at a time, and a flag that
// says whether the work it was given has returned.
//
// Threads: Start, ReapIfReturned, WaitServingEvents and the destructor are
// for the user-interface thread that owns the page; Active and HasThread may
// be asked on any thread.
//
// Lifetime: the page keeps the worker for as long as it lives and waits for
// it (WaitServingEvents) before anything the work uses goes away. The work
// may be inside a blocking call into the user-interface thread at any time,
// so that thread never joins a worker that is still active: it serves
// events until the work has returned, and only then joins, which takes no
// time.
#pragma once

#include <QEventLoop>
#include <QObject>
#include <atomic>
#include <functional>
#include <thread>

class PageWorker {
 public:
  PageWorker() = default;
  // Waits as WaitServingEvents(AllEvents) for a worker the page has not
  // waited for.
  ~PageWorker();
  PageWorker(const PageWorker&) = delete;
  PageWorker& operator=(const PageWorker&) = delete;

  // Runs `work` on a new thread. The last worker must have returned; its
  // thread is joined first. When `work` has returned (or thrown: then the
  // running flag is cleared, so the job is not left marked running), the
  // worker clears the active flag and then, still on its own thread, runs
  // `afterEnd` if given. Returns false when no thread could be had: nothing
  // ran and the worker is not active.
  bool Start(std::function<void()> work, std::function<void()> afterEnd = {});

  // True from Start until the work (and the running of afterEnd) is about
  // to end: the flag is cleared before afterEnd runs.
  bool Active() const { return m_active.load(std::memory_order_acquire); }
  // True from a successful Start until the thread has been joined.
  bool HasThread() const { return m_thread.joinable(); }
  // How many workers of the process are active; any thread.
  static int ActiveWorkers();

  // Joins a worker that has returned. Returns true when it joined one;
  // false when there was none or it is still active.
  bool ReapIfReturned();

  // Processes events of the kinds `flags` allows until the worker has
  // returned, then joins it (unless an event served meanwhile has reaped
  // it). Returns at once when there is no thread.
  void WaitServingEvents(QEventLoop::ProcessEventsFlags flags);

 private:
  std::thread m_thread;
  std::atomic<bool> m_active{false};
  // Lives on the user-interface thread: the worker posts to it as its last
  // act, so that a wait for more events there wakes up and looks again.
  QObject m_wakeTarget;
};
