// The pages' worker thread: the wait serves a worker that is blocked in a
// call into the user-interface thread (whichever events the page lets
// through), the end action sees the worker already inactive, and a returned
// worker is reaped exactly once.
#include <QThread>
#include <atomic>
#include <stdexcept>

#include "platform/running_flag.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/frame/page_worker.h"
#include "wizard/frame/ui_call.h"

Q_DECLARE_METATYPE(QEventLoop::ProcessEventsFlags)

class PageWorkerTest : public QObject {
  Q_OBJECT

 private slots:
  void waitServesTheWorkersCallsUntilItReturns_data() {
    QTest::addColumn<QEventLoop::ProcessEventsFlags>("flags");
    QTest::newRow("all events") << QEventLoop::ProcessEventsFlags(QEventLoop::AllEvents);
    QTest::newRow("no user input") << QEventLoop::ProcessEventsFlags(QEventLoop::ExcludeUserInputEvents);
  }
  void waitServesTheWorkersCallsUntilItReturns() {
    QFETCH(QEventLoop::ProcessEventsFlags, flags);
    QObject context;
    std::atomic<int> servedOnUi{0};
    std::atomic<bool> endSawInactive{false};
    PageWorker worker;
    QVERIFY(worker.Start(
        [&] {
          // Gives the wait time to start, then needs this thread twice.
          QThread::msleep(30);
          for (int call = 0; call < 2; ++call) {
            CallOnUiThread(&context, [&] {
              if (QThread::currentThread() == context.thread()) ++servedOnUi;
            });
          }
        },
        [&] { endSawInactive = !worker.Active(); }));
    QVERIFY(worker.Active());
    QVERIFY(worker.HasThread());
    worker.WaitServingEvents(flags);
    QCOMPARE(servedOnUi.load(), 2);
    QVERIFY(endSawInactive.load());
    QVERIFY(!worker.Active());
    QVERIFY(!worker.HasThread());
    // Nothing left to wait for.
    worker.WaitServingEvents(flags);
  }

  void returnedWorkerIsReapedOnce() {
    std::atomic<bool> release{false};
    PageWorker worker;
    QVERIFY(!worker.ReapIfReturned());
    QVERIFY(worker.Start([&] {
      while (!release) QThread::msleep(1);
    }));
    QVERIFY(!worker.ReapIfReturned());
    QVERIFY(worker.HasThread());
    release = true;
    QTRY_VERIFY_WITH_TIMEOUT(!worker.Active(), 10000);
    QVERIFY(worker.ReapIfReturned());
    QVERIFY(!worker.HasThread());
    QVERIFY(!worker.ReapIfReturned());
  }

  void endActionMayReapTheWorkerDuringTheWait() {
    QObject context;
    PageWorker worker;
    int reaped = 0;
    // As the multiple files page does: the end is handled by a queued call.
    auto queueReap = [&] {
      QMetaObject::invokeMethod(&context, [&] { reaped += worker.ReapIfReturned() ? 1 : 0; }, Qt::QueuedConnection);
    };
    QVERIFY(worker.Start([] { QThread::msleep(20); }, queueReap));
    worker.WaitServingEvents(QEventLoop::AllEvents);
    QVERIFY(!worker.HasThread());
    QCoreApplication::processEvents();
    QVERIFY(reaped <= 1);
  }

  void escapedFailureClearsTheRunningFlagAndTheWorkerStartsAgain() {
    PageWorker worker;
    platform::SetRunning(1);
    QVERIFY(worker.Start([] { throw std::runtime_error("worker failed"); }));
    worker.WaitServingEvents(QEventLoop::AllEvents);
    QCOMPARE(platform::IsRunning(), 0);
    // A second start joins nothing still running and runs its own work.
    std::atomic<bool> ran{false};
    QVERIFY(worker.Start([&] { ran = true; }));
    worker.WaitServingEvents(QEventLoop::AllEvents);
    QVERIFY(ran.load());
  }
};

WIZARD_TEST_MAIN(PageWorkerTest)
#include "page_worker_test.moc"
