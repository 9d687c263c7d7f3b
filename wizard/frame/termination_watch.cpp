#include "wizard/frame/termination_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>

#include "platform/message_box.h"
#include "platform/running_flag.h"
#include "wizard/frame/page_worker.h"

namespace {

// The pipe the handler wakes the user-interface thread through.
int gWakeRead = -1;
int gWakeWrite = -1;

void OnTerminate(int) {
  const int saved = errno;
  // What Stop does, at once: every loop of a running job polls the flag.
  platform::SetRunning(0);
  const char byte = 't';
  (void)!::write(gWakeWrite, &byte, 1);
  errno = saved;
}

// While the program ends nobody is there to read a box: the default answer
// (No to a question), without showing it.
int AnswerUnseen(const std::wstring&, const std::wstring&, unsigned type) {
  return (type & 0x0F) == platform::MB_YESNO ? platform::IDNO : platform::IDOK;
}

}  // namespace

TerminationWatch::TerminationWatch(std::function<void()> quit) : m_quit(std::move(quit)) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  gWakeRead = ends[0];
  gWakeWrite = ends[1];
  m_notifier = new QSocketNotifier(gWakeRead, QSocketNotifier::Read, this);
  connect(m_notifier, &QSocketNotifier::activated, this, &TerminationWatch::OnSignal);
  struct sigaction action {};
  action.sa_handler = &OnTerminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
}

TerminationWatch::~TerminationWatch() {
  if (gWakeRead < 0) return;
  ::signal(SIGTERM, SIG_DFL);
  delete m_notifier;
  ::close(gWakeRead);
  ::close(gWakeWrite);
  gWakeRead = gWakeWrite = -1;
}

void TerminationWatch::OnSignal() {
  char bytes[16];
  while (::read(gWakeRead, bytes, sizeof bytes) > 0) {
  }
  if (m_terminating) return;
  m_terminating = true;
  platform::SetRunning(0);
  platform::SetMessageBoxHandler(&AnswerUnseen);
  m_idleTimer = new QTimer(this);
  m_idleTimer->setInterval(20);
  connect(m_idleTimer, &QTimer::timeout, this, &TerminationWatch::QuitWhenIdle);
  m_idleTimer->start();
  QuitWhenIdle();
}

void TerminationWatch::QuitWhenIdle() {
  // The workers end their jobs as after Stop: their outputs take their
  // names, then they return.
  if (m_quitCalled) return;
  // A box open now (a Stop question, a closing message asked for just
  // before) waits for nobody.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) box->reject();
  }
  if (PageWorker::ActiveWorkers() > 0) return;
  m_quitCalled = true;
  m_idleTimer->stop();
  if (m_quit) m_quit();
}
