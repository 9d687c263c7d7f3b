// Start-up: the refusal of a second copy, and the GUI's message boxes and
// blocking calls made from worker threads.
#include <QAbstractButton>
#include <QFontMetrics>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <thread>

#include "app/core/single_instance.h"
#include "app/kelvora_startup.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/frame/check_message_box.h"
#include "wizard/frame/gui_message_box.h"
#include "wizard/frame/ui_call.h"

namespace {

// The process id in the name gives each test process its own guard, so two runs at once do not
// refuse each other.
std::string GuardName() { return "archive_repair_wizard_test_" + std::to_string(QCoreApplication::applicationPid()); }

// Returns the first visible message box among the top-level windows, or null; the timers below
// call it on every tick, and a tick before any box is open does nothing.
QMessageBox* VisibleMessageBox() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) return box;
  }
  return nullptr;
}

}  // namespace

class StartupTest : public QObject {
  Q_OBJECT

 private slots:
  // The first guard is free, so its main page runs once and no box appears; a second guard of the
  // same name, made while the first is alive, gets the refusal box, and its main page never runs,
  // so the count stays at 1.
  void secondCopyIsRefusedWithItsMessage() {
    BoxRecorder boxes;
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    CSingleInstance first(GuardName());
    int mainPageRuns = 0;
    QVERIFY(!InitInstance(*app, first, [&] { ++mainPageRuns; }));
    QCOMPARE(mainPageRuns, 1);
    QVERIFY(boxes.Boxes().empty());
    {
      CSingleInstance second(GuardName());
      QVERIFY(!InitInstance(*app, second, [&] { ++mainPageRuns; }));
      QCOMPARE(mainPageRuns, 1);
      QCOMPARE(boxes.Boxes().size(), size_t(1));
      QCOMPARE(boxes.Boxes()[0].text, QString("Another instance of application is already running"));
      QCOMPARE(boxes.Boxes()[0].caption, WindowTitle());
      QCOMPARE(boxes.Boxes()[0].type, platform::MB_ICONINFORMATION);
    }
    QCOMPARE(QCoreApplication::organizationName(), QString("KelvoraArchiveRecDemov22.0"));
    // The guard's file stays at its path after both guards are gone; it is removed here so the
    // test leaves nothing behind.
    std::remove(CSingleInstance::LockPath(GuardName()).c_str());
  }

  // The worker's ShowMessageBox blocks until the box shown on the UI thread is answered; the click
  // on Yes becomes the worker's return value, IDYES.
  void workerBoxIsShownOnTheUiThreadAndBlocksUntilClosed() {
    InstallGuiMessageBoxHandler();
    struct Seen {
      QString text, title;
      QMessageBox::Icon icon = QMessageBox::NoIcon;
      QMessageBox::StandardButtons buttons;
      bool onUiThread = false;
      bool workerWaiting = false;
    } seen;
    // -1 means no answer yet: the tick reads it before clicking to prove the worker was still
    // waiting, and QTRY polls it until the worker returns.
    std::atomic<int> answer{-1};
    // The box runs its own loop; the timer answers it from inside.
    QTimer clicker;
    clicker.setInterval(5);
    connect(&clicker, &QTimer::timeout, this, [&] {
      QMessageBox* box = VisibleMessageBox();
      if (box == nullptr) return;
      // Everything is copied before the click, since the box is gone once Yes is pressed.
      seen = {box->text(),
              box->windowTitle(),
              box->icon(),
              box->standardButtons(),
              QThread::currentThread() == qApp->thread(),
              answer.load() == -1};
      box->button(QMessageBox::Yes)->click();
    });
    clicker.start();
    std::thread worker([&] {
      answer = platform::ShowMessageBox(L"Are you sure to stop the running process?", platform::kWindowTitle,
                                        platform::MB_YESNO | platform::MB_ICONINFORMATION);
    });
    // QTRY keeps the UI thread's events running, which lets the box be shown and the timer fire.
    QTRY_VERIFY_WITH_TIMEOUT(answer.load() != -1, 10000);
    worker.join();
    clicker.stop();
    UninstallGuiMessageBoxHandler();
    QCOMPARE(answer.load(), platform::IDYES);
    QCOMPARE(seen.text, QString("Are you sure to stop the running process?"));
    QCOMPARE(seen.title, WindowTitle());
    QCOMPARE(seen.icon, QMessageBox::Information);
    QCOMPARE(seen.buttons, QMessageBox::Yes | QMessageBox::No);
    QVERIFY(seen.onUiThread);
    QVERIFY(seen.workerWaiting);
  }

  // A short text under the long window title: the box is still as wide as
  // the title needs, with the checked box of the duplicate message too.
  void messageBoxesAreWideEnoughForTheirTitle() {
    // Each box must be at least the bold title's width plus 100 pixels; with a title 300 pixels
    // wide, 400 would pass and 399 would fail.
    InstallGuiMessageBoxHandler();
    QFont bold = QApplication::font();
    bold.setBold(true);
    const int titleWidth = QFontMetrics(bold).horizontalAdvance(WindowTitle());
    QList<int> widths;
    QTimer closer;
    closer.setInterval(5);
    connect(&closer, &QTimer::timeout, this, [&] {
      QMessageBox* box = VisibleMessageBox();
      if (box == nullptr) return;
      widths << box->width();
      // Only the first box's picture is kept, so the plain box is the one on file.
      if (widths.size() == 1) QVERIFY(KeepPicture(box, "message_box"));
      box->button(QMessageBox::Ok)->click();
    });
    closer.start();
    // These calls block the UI thread inside the box's own loop, and the closer answers each box
    // from there, which makes two widths.
    platform::ShowMessageBox(L"Please select valid folder path.", platform::kWindowTitle, platform::MB_ICONINFORMATION);
    ShowCheckMessageBox(L"/a.zipalready exist in the list.", platform::kWindowTitle,
                        platform::MB_OK | platform::MB_ICONINFORMATION, L"Do not show again");
    closer.stop();
    UninstallGuiMessageBoxHandler();
    QCOMPARE(widths.size(), 2);
    for (int width : widths) QVERIFY2(width >= titleWidth + 100, qPrintable(QString::number(width)));
  }

  // The first call returns the lambda's 42 from the UI thread; the second, with no result, adds
  // one, so the worker ends with 43.
  void callOnUiThreadRunsThereAndReturnsTheResult() {
    QObject context;
    std::atomic<bool> done{false};
    QThread* ranOn = nullptr;
    int result = 0;
    std::thread worker([&] {
      result = CallOnUiThread(&context, [&] {
        ranOn = QThread::currentThread();
        return 42;
      });
      CallOnUiThread(&context, [&] { ++result; });
      done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 10000);
    worker.join();
    QCOMPARE(ranOn, qApp->thread());
    QCOMPARE(result, 43);
    // With no context, the lambda's 7 is not returned and the result is 0.
    QCOMPARE(CallOnUiThread(static_cast<QObject*>(nullptr), [] { return 7; }), 0);
    // On the context's own thread the call runs at once.
    QCOMPARE(CallOnUiThread(&context, [] { return 5; }), 5);
  }
};

WIZARD_TEST_MAIN(StartupTest)
#include "startup_test.moc"
