// The end of the program on SIGTERM (a logout, a shutdown, `kill`): a job
// that runs is stopped as the Stop button stops it, so a save keeps what it
// wrote and its outputs get their real names; the boxes still to come are
// answered without being shown (a box open is closed as Escape would), and
// once no worker of any page runs, `quit` is called on the user-interface
// thread. Until a SIGTERM arrives nothing changes.
//
// One watch at a time, made and destroyed on the user-interface thread; the
// signal's default action is restored when it goes.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;
class QTimer;

class TerminationWatch : public QObject {
 public:
  explicit TerminationWatch(std::function<void()> quit);
  ~TerminationWatch() override;
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

  // True once a SIGTERM has arrived.
  bool Terminating() const { return m_terminating; }

 private:
  void OnSignal();
  void QuitWhenIdle();

  std::function<void()> m_quit;
  bool m_terminating = false;
  bool m_quitCalled = false;
  QSocketNotifier* m_notifier = nullptr;
  QTimer* m_idleTimer = nullptr;
};
