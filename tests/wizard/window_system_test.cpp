// The wizard on a real window system (run by with_x_display.sh: Xvfb with a
// window manager): where the pages open, how a drag moves them, and the
// window state a page comes up in after the wizard was minimised and
// restored. What the window system reports is read back with xwininfo and
// xprop; the pointer is moved with xdotool, as a user's hand would.
#include <QDeadlineTimer>
#include <QMenu>
#include <QProcess>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/archive_rep_proj_dlg.h"
#include "wizard/file_selection_dlg.h"
#include "wizard/multiple_files_dlg.h"
#include "wizard/save_files_dlg.h"

namespace {

constexpr int kTimeoutMs = 5000;

// Runs a tool; the wizard's events are served meanwhile, as the pointer
// moves and the window manager acts while the tool runs.
QString Run(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  QDeadlineTimer deadline(kTimeoutMs);
  while (process.state() != QProcess::NotRunning && !process.waitForFinished(5)) {
    if (deadline.hasExpired()) return QString();
    QCoreApplication::processEvents();
  }
  return QString::fromLocal8Bit(process.readAllStandardOutput());
}

QString WindowId(QWidget* window) { return QString::number(window->winId()); }

// What the window system says of a top-level window.
struct Shown {
  bool viewable = false;
  bool iconic = false;
  QPoint topLeft;
};

Shown Query(QWidget* window) {
  Shown shown;
  const QString info = Run("xwininfo", {"-id", WindowId(window)});
  const auto number = [&info](const char* label) {
    const QRegularExpressionMatch m = QRegularExpression(QString(label) + R"(:\s+(-?\d+))").match(info);
    return m.hasMatch() ? m.captured(1).toInt() : 0;
  };
  shown.viewable = info.contains("Map State: IsViewable");
  shown.topLeft = QPoint(number("Absolute upper-left X"), number("Absolute upper-left Y"));
  shown.iconic = Run("xprop", {"-id", WindowId(window), "WM_STATE"}).contains("window state: Iconic");
  return shown;
}

void Pointer(const QStringList& steps) { Run("xdotool", steps); }

// Presses the left button at `from`, moves in small steps by `by`, releases.
void Drag(const QPoint& from, const QPoint& by) {
  QStringList steps = {"mousemove", QString::number(from.x()), QString::number(from.y()), "mousedown", "1"};
  for (int i = 1; i <= 5; ++i) {
    const QPoint at = from + by * i / 5;
    steps.append({"sleep", "0.05", "mousemove", QString::number(at.x()), QString::number(at.y())});
  }
  steps.append({"sleep", "0.1", "mouseup", "1"});
  Pointer(steps);
}

}  // namespace

class WindowSystemTest : public QObject {
  Q_OBJECT

  std::shared_ptr<FakeServices> m_services;
  std::unique_ptr<CKelvoraArchiveRepProjDlg> m_main;

  CKelvoraArchiveRepProjDlg* OpenMain() {
    m_services = std::make_shared<FakeServices>();
    m_main = std::make_unique<CKelvoraArchiveRepProjDlg>(m_services);
    m_main->show();
    return m_main.get();
  }

  // The user minimises the page with its own button and brings it back
  // through the window manager.
  static void MinimiseAndRestore(WizardPage* page) {
    QTest::mouseClick(page->MinimizeButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(Query(page).iconic, kTimeoutMs);
    // A moment, as a user takes one: the toolkit reads the window's state
    // when it hears of a change, so a restore in the same instant would
    // pass it by.
    QTest::qWait(200);
    Run("xdotool", {"windowactivate", WindowId(page)});
    QTRY_VERIFY_WITH_TIMEOUT(Query(page).viewable, kTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isMinimized(), kTimeoutMs);
  }

  // `next` is up, not minimised, where `previous` stood; `previous` is gone.
  static void TookOver(WizardPage* next, WizardPage* previous, const QPoint& place) {
    QTRY_VERIFY_WITH_TIMEOUT(Query(next).viewable, kTimeoutMs);
    QVERIFY(!Query(next).iconic);
    QCOMPARE(Query(next).topLeft, place);
    QTRY_VERIFY_WITH_TIMEOUT(!Query(previous).viewable, kTimeoutMs);
  }

 private slots:
  void init() { QVERIFY2(QGuiApplication::platformName() == "xcb", "run through with_x_display.sh"); }

  void cleanup() { m_main.reset(); }

  void firstPageOpensCentredAndFollowsTheDrag() {
    CKelvoraArchiveRepProjDlg* main = OpenMain();
    QTRY_VERIFY_WITH_TIMEOUT(Query(main).viewable, kTimeoutMs);
    const QRect screen = main->screen()->availableGeometry();
    const QPoint start = Query(main).topLeft;
    QVERIFY2(qAbs(start.x() - (screen.center().x() - main->width() / 2)) <= 1, "centred across");
    QVERIFY2(qAbs(start.y() - (screen.center().y() - main->height() / 2)) <= 1, "centred down");
    // The page knows where it stands.
    QTRY_COMPARE_WITH_TIMEOUT(main->mapToGlobal(QPoint(0, 0)), start, kTimeoutMs);

    // A drag by the header moves the page by exactly the pointer's way.
    Drag(start + QPoint(320, 30), QPoint(50, 30));
    QTRY_COMPARE_WITH_TIMEOUT(Query(main).topLeft, start + QPoint(50, 30), kTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(main->mapToGlobal(QPoint(0, 0)), start + QPoint(50, 30), kTimeoutMs);
    Drag(start + QPoint(50, 30) + QPoint(200, 200), QPoint(-120, -70));
    QTRY_COMPARE_WITH_TIMEOUT(Query(main).topLeft, start + QPoint(-70, -40), kTimeoutMs);

    // A click (or a tap) on the surface moves nothing, also when the pointer
    // goes on afterwards.
    const QPoint clickAt = start + QPoint(-70, -40) + QPoint(320, 30);
    Pointer({"mousemove", QString::number(clickAt.x()), QString::number(clickAt.y()), "click", "1", "sleep", "0.2",
             "mousemove", QString::number(clickAt.x() + 80), QString::number(clickAt.y() + 60), "sleep", "0.3"});
    QTest::qWait(100);
    QCOMPARE(Query(main).topLeft, start + QPoint(-70, -40));

    // Help's menu drops from the button, wherever the page now stands. The
    // menu runs its own loop while it is open: it is looked at from there.
    const QPoint page = Query(main).topLeft;
    QMenu* menu = main->HelpButton()->menu();
    Shown menuShown;
    QTimer watch;
    watch.setInterval(20);
    connect(&watch, &QTimer::timeout, this, [&] {
      if (!menu->isVisible()) return;
      watch.stop();
      for (int i = 0; i < 100 && !menuShown.viewable; ++i) {
        QTest::qWait(20);
        menuShown = Query(menu);
      }
      menu->close();
    });
    watch.start();
    const QPoint help = page + main->HelpButton()->geometry().center();
    Pointer({"mousemove", QString::number(help.x()), QString::number(help.y()), "click", "1"});
    QTRY_VERIFY_WITH_TIMEOUT(menuShown.viewable, kTimeoutMs);
    QCOMPARE(menuShown.topLeft.x(), page.x() + main->HelpButton()->x());
    QVERIFY(qAbs(menuShown.topLeft.y() - (page.y() + main->HelpButton()->geometry().bottom() + 1)) <= 1);
  }

  // After a minimise and a restore by the window manager, Next, Back and
  // Home show the next page in the wizard's place, not minimised.
  void everySwitchAfterARestoreShowsThePageRestoredInPlace() {
    CKelvoraArchiveRepProjDlg* main = OpenMain();
    QTRY_VERIFY_WITH_TIMEOUT(Query(main).viewable, kTimeoutMs);
    Drag(Query(main).topLeft + QPoint(320, 30), QPoint(-150, -90));
    QTRY_VERIFY_WITH_TIMEOUT(main->pos() == Query(main).topLeft, kTimeoutMs);
    const QPoint place = Query(main).topLeft;

    MinimiseAndRestore(main);
    QTest::mouseClick(main->NextButton(), Qt::LeftButton);
    CKelvoraFileSelectionDlg* files = main->FileSelectionPage();
    TookOver(files, main, place);

    MinimiseAndRestore(files);
    QTest::mouseClick(files->BackButton(), Qt::LeftButton);
    TookOver(main, files, place);

    MinimiseAndRestore(main);
    QTest::mouseClick(main->NextButton(), Qt::LeftButton);
    files = main->FileSelectionPage();
    TookOver(files, main, place);
    QTest::mouseClick(files->MultipleRadio(), Qt::LeftButton);
    MinimiseAndRestore(files);
    QTest::mouseClick(files->NextButton(), Qt::LeftButton);
    auto* multiple = static_cast<CKelvoraMultipleFilesDlg*>(files->MultipleFilesPage());
    TookOver(multiple, files, place);

    multiple->AppendRow(TestTempRoot() + "/listed.zip", true);
    MinimiseAndRestore(multiple);
    QTest::mouseClick(multiple->NextButton(), Qt::LeftButton);
    WizardPage* save = multiple->SavePage();
    TookOver(save, multiple, place);

    MinimiseAndRestore(save);
    QTest::mouseClick(save->HomeButton(), Qt::LeftButton);
    TookOver(main, save, place);
  }

  // A page that hands over while minimised (a save that ends while the
  // wizard is minimised goes home by itself) hands the minimised state on:
  // the wizard stays minimised, in its place, until the user restores it.
  void aMinimisedPageHandsOverMinimised() {
    CKelvoraArchiveRepProjDlg* main = OpenMain();
    QTRY_VERIFY_WITH_TIMEOUT(Query(main).viewable, kTimeoutMs);
    const QPoint place = Query(main).topLeft;
    QTest::mouseClick(main->NextButton(), Qt::LeftButton);
    CKelvoraFileSelectionDlg* files = main->FileSelectionPage();
    QTRY_VERIFY_WITH_TIMEOUT(Query(files).viewable, kTimeoutMs);

    QTest::mouseClick(files->MinimizeButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(Query(files).iconic, kTimeoutMs);
    files->GoBack();
    QTRY_VERIFY_WITH_TIMEOUT(Query(main).iconic, kTimeoutMs);
    QVERIFY(!Query(main).viewable);
    QVERIFY(main->isMinimized());
    QVERIFY(!Query(files).viewable && !Query(files).iconic);

    Run("xdotool", {"windowactivate", WindowId(main)});
    QTRY_VERIFY_WITH_TIMEOUT(Query(main).viewable, kTimeoutMs);
    QCOMPARE(Query(main).topLeft, place);
  }
};

WIZARD_TEST_MAIN(WindowSystemTest)
#include "window_system_test.moc"
