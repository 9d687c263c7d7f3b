// The wizard on a real window system (run by with_x_display.sh: Xvfb with a
// window manager): where the pages open, how a drag moves them, and the
// window state a page comes up in after the wizard was minimised and
// restored. What the window system reports is read back with xwininfo and
// xprop; the pointer is moved with xdotool, as a user's hand would.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStyleOption>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include "app/core/kelvora_app.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/selection/archive_rep_proj_dlg.h"
#include "wizard/preview/file_preview_dlg.h"
#include "wizard/selection/file_selection_dlg.h"
#include "wizard/frame/gui_message_box.h"
#include "wizard/multiple/multiple_files_dlg.h"
#include "wizard/save/save_files_dlg.h"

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

// A key pressed on the keyboard, as X delivers it to the focused window.
void Key(const QString& key) {
  Run("xdotool", {"key", key});
  QTest::qWait(30);
}

QString Describe(QWidget* w) {
  if (w == nullptr) return "nothing";
  if (auto* b = qobject_cast<QAbstractButton*>(w); b != nullptr && !b->text().isEmpty()) return b->text();
  return w->metaObject()->className();
}

// Presses `key` (Tab or shift+Tab) until `target` has the focus of its
// page: the keyboard reaches it from wherever the focus stands.
// A Tab moves the focus, but on a busy machine X may hand the press over
// after Key's pause: each press is waited for until the focus has moved.
void KeyMovingFocus(WizardPage* page, const QString& key) {
  QWidget* before = page->focusWidget();
  Key(key);
  (void)QTest::qWaitFor([&] { return page->focusWidget() != before; }, 2000);
}

bool KeyTo(WizardPage* page, QWidget* target, const QString& key = "Tab") {
  for (int i = 0; i < 20; ++i) {
    if (page->focusWidget() == target && target->hasFocus()) return true;
    KeyMovingFocus(page, key);
  }
  return page->focusWidget() == target && target->hasFocus();
}

// The focus, and Tab from there: each press moves it on, none keeps it.
bool TabMovesOn(WizardPage* page) {
  QWidget* before = page->focusWidget();
  KeyMovingFocus(page, "Tab");
  QWidget* after = page->focusWidget();
  KeyMovingFocus(page, "shift+Tab");
  return after != nullptr && after != before && page->focusWidget() == before;
}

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

  // `page` is the window the keyboard reaches, and its focus shows.
#define ACTIVE(page)                        \
  do {                                      \
    Active(page);                           \
    if (QTest::currentTestFailed()) return; \
  } while (false)
  static void Active(WizardPage* page) {
    QTRY_VERIFY_WITH_TIMEOUT(Query(page).viewable, kTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(page->isActiveWindow(), kTimeoutMs);
    QVERIFY(page->focusWidget() != nullptr && page->focusWidget()->hasFocus());
    QStyleOption option;
    QTRY_VERIFY_WITH_TIMEOUT(
        (option.initFrom(page->focusWidget()),
         (option.state & QStyle::State_HasFocus) && (option.state & QStyle::State_KeyboardFocusChange)),
        kTimeoutMs);
    // Escape does nothing on a page; Tab moves on.
    Key("Escape");
    QVERIFY(page->isVisible());
    QVERIFY2(TabMovesOn(page), qPrintable(Describe(page->focusWidget())));
  }

  // From the main page to the end of a save and back, on every page, with
  // the keyboard alone: Tab, Shift+Tab, Space, Enter, Escape and the arrows.
  void keyboardAloneWalksTheWizard() {
    QDir().mkpath(TestTempRoot() + "/keys/out");
    const QString archive = TestTempRoot() + "/keys/walk.zip";
    QProcess python;
    python.start("python3", {"-c",
                             "import sys, zipfile\n"
                             "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                             "    [z.writestr('member%d.txt' % i, 'data %d' % i) for i in range(30)]\n",
                             archive});
    QVERIFY(python.waitForFinished(20000) && python.exitCode() == 0);
    InstallGuiMessageBoxHandler();
    CKelvoraArchiveRepProjDlg* main = OpenMain();
    m_services->openFileAnswers.push_back(archive);
    m_services->directoryAnswers.push_back(TestTempRoot() + "/keys/out");

    ACTIVE(main);
    QCOMPARE(main->focusWidget(), main->KindRadio(kArchiveZip));
    QVERIFY(KeyTo(main, main->NextButton()));
    Key("space");
    CKelvoraFileSelectionDlg* files = main->FileSelectionPage();
    QVERIFY(files != nullptr);
    ACTIVE(files);
    // Back and Next again.
    QVERIFY(KeyTo(files, files->BackButton(), "shift+Tab"));
    Key("space");
    ACTIVE(main);
    QVERIFY(KeyTo(main, main->NextButton()));
    Key("space");
    files = main->FileSelectionPage();
    ACTIVE(files);

    // The list of files, and back.
    QVERIFY(KeyTo(files, files->MultipleRadio()));
    Key("space");
    QVERIFY(files->MultipleRadio()->isChecked());
    QVERIFY(KeyTo(files, files->NextButton()));
    Key("space");
    auto* multiple = qobject_cast<CKelvoraMultipleFilesDlg*>(files->MultipleFilesPage());
    QVERIFY(multiple != nullptr);
    ACTIVE(multiple);
    QVERIFY(KeyTo(multiple, multiple->FileList()));
    QVERIFY(KeyTo(multiple, multiple->BackButton()));
    Key("space");
    ACTIVE(files);

    // One file, picked with the browse button.
    QVERIFY(KeyTo(files, files->SingleRadio(), "shift+Tab"));
    Key("space");
    QVERIFY(KeyTo(files, files->BrowseButton()));
    Key("space");
    QCOMPARE(files->PathBox()->text(), archive);
    QVERIFY(KeyTo(files, files->NextButton()));
    Key("space");
    auto* preview = qobject_cast<CKelvoraFilePreviewDlg*>(files->PreviewPage());
    QVERIFY(preview != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(!preview->ScanThreadActive() && theApp.IsRunning() == 0, 20000);
    ACTIVE(preview);
    QTableView* list = preview->List();
    QCOMPARE(preview->focusWidget(), list);
    QCOMPARE(list->model()->rowCount(), 30);
    Key("Down");
    Key("Down");
    QCOMPARE(list->currentIndex().row(), 2);
    QVERIFY(KeyTo(preview, preview->BackButton()));
    QVERIFY(KeyTo(preview, list, "shift+Tab"));
    // Enter goes on as Next does.
    Key("Return");
    auto* save = qobject_cast<CKelvoraSaveFilesDlg*>(preview->SavePage());
    QTRY_VERIFY_WITH_TIMEOUT(save != nullptr || (save = qobject_cast<CKelvoraSaveFilesDlg*>(preview->SavePage())),
                             kTimeoutMs);
    ACTIVE(save);
    // Back to the preview, which still holds its rows, and on again.
    QVERIFY(KeyTo(save, save->BackButton()));
    Key("space");
    ACTIVE(preview);
    QCOMPARE(list->model()->rowCount(), 30);
    const QPointer<WizardPage> firstSave = save;
    Key("Return");
    QTRY_VERIFY_WITH_TIMEOUT(firstSave.isNull() && preview->SavePage() != nullptr, kTimeoutMs);
    save = qobject_cast<CKelvoraSaveFilesDlg*>(preview->SavePage());
    ACTIVE(save);
    QVERIFY(KeyTo(save, save->BrowseButton()));
    Key("space");
    QCOMPARE(QDir::cleanPath(save->DestinationEdit()->text()), QDir::cleanPath(TestTempRoot() + "/keys/out"));
    // The closing box takes the keyboard; Enter closes it. The box runs its
    // own loop while it is open: it is answered from there.
    QString boxText;
    bool boxHadTheKeyboard = false;
    QTimer boxWatch;
    boxWatch.setInterval(50);
    connect(&boxWatch, &QTimer::timeout, this, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || !box->isVisible()) return;
      boxWatch.stop();
      for (int i = 0; i < 100 && !box->isActiveWindow(); ++i) QTest::qWait(20);
      boxHadTheKeyboard = box->isActiveWindow();
      boxText = box->property("archiveRepairGivenText").toString();
      Key("Return");
    });
    boxWatch.start();
    QVERIFY(KeyTo(save, save->SaveButton()));
    Key("space");
    QTRY_VERIFY_WITH_TIMEOUT(!save->WorkerActive(), 30000);
    QVERIFY(boxHadTheKeyboard);
    QCOMPARE(boxText, QString("Saving process for selected file has been completed successfully."));
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr, kTimeoutMs);
    QVERIFY(QFileInfo::exists(TestTempRoot() + "/keys/out/Rep_WALK.ZIP"));
    // The save ends on the main page, ready for the keyboard again.
    ACTIVE(main);
    UninstallGuiMessageBoxHandler();
  }

  // A box quoting a 300-character name, a 5,000-character path and a name
  // with a line feed and an escape stays on the screen with its button.
  void longNamesBoxStaysOnTheScreen() {
    InstallGuiMessageBoxHandler();
    CKelvoraArchiveRepProjDlg* main = OpenMain();
    QTRY_VERIFY_WITH_TIMEOUT(Query(main).viewable, kTimeoutMs);
    QString path;
    while (path.size() < 5000) path += "/folder" + QString::number(path.size());
    const QString text = QString("Saving process completed. Not recovered:\n%1\n%2\nbad\nname\x1b[2J")
                             .arg(QString("n").repeated(300), path);
    QRect frame, area, button;
    bool buttonVisible = false;
    QTimer watch;
    watch.setInterval(50);
    connect(&watch, &QTimer::timeout, this, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || !box->isVisible()) return;
      watch.stop();
      QTest::qWait(300);
      const QString info = Run("xwininfo", {"-id", WindowId(box), "-frame"});
      const auto number = [&info](const char* label) {
        const QRegularExpressionMatch m = QRegularExpression(QString(label) + R"(:\s+(-?\d+))").match(info);
        return m.hasMatch() ? m.captured(1).toInt() : 0;
      };
      frame =
          QRect(number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"), number("Height"));
      area = box->screen()->availableGeometry();
      QAbstractButton* ok = box->button(QMessageBox::Ok);
      button = QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size());
      buttonVisible = ok->isVisible();
      box->done(QMessageBox::Ok);
    });
    watch.start();
    ShowGuiMessageBox(text.toStdWString(), L"Kelvora Archive Recovery(Demo) v22.0", platform::MB_ICONINFORMATION);
    UninstallGuiMessageBoxHandler();
    QVERIFY(frame.isValid());
    QVERIFY2(area.contains(frame), qPrintable(QString("%1x%2 at %3,%4 on %5x%6")
                                                  .arg(frame.width())
                                                  .arg(frame.height())
                                                  .arg(frame.x())
                                                  .arg(frame.y())
                                                  .arg(area.width())
                                                  .arg(area.height())));
    QVERIFY(buttonVisible);
    QVERIFY(frame.contains(button));
  }

  // The program's own texts in boxes on a real display: every line that
  // fits the screen is shown whole, on one line, inside the box.
  void boxShowsEveryLineWhole() {
    InstallGuiMessageBoxHandler();
    CKelvoraArchiveRepProjDlg* main = OpenMain();
    QTRY_VERIFY_WITH_TIMEOUT(Query(main).viewable, kTimeoutMs);
    const QStringList texts = {
        "Saving process for selected file could not be completed. Some output may be missing or incomplete.",
        "Saving process for selected file was stopped. What was written before the stop has been kept.",
        "Please select valid file path to continue the recovery process.",
        "Please add file(s) to continue the recovery process.",
        "Saving process for selected file has been completed with errors.\n\n1 of 3 members could not be "
        "extracted:\nfolder/a name that is rather long but fits on the screen.txt",
    };
    for (const QString& text : texts) {
      QString shown;
      QStringList wrapped;
      bool inside = false;
      QTimer watch;
      watch.setInterval(50);
      connect(&watch, &QTimer::timeout, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) return;
        watch.stop();
        QTest::qWait(200);
        auto* label = box->findChild<QLabel*>("qt_msgbox_label");
        shown = label->text();
        const QFontMetrics metrics(label->font());
        const int width = label->contentsRect().width();
        for (const QString& line : shown.split(u'\n')) {
          const QRect laid = metrics.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, line);
          if (laid.height() > metrics.height() + metrics.leading()) wrapped << line;
        }
        inside = box->rect().contains(QRect(label->mapTo(box, QPoint(0, 0)), label->size())) &&
                 box->screen()->availableGeometry().contains(box->frameGeometry());
        box->done(QMessageBox::Ok);
      });
      watch.start();
      ShowGuiMessageBox(text.toStdWString(), L"Kelvora Archive Recovery(Demo) v22.0", platform::MB_ICONINFORMATION);
      QCOMPARE(shown, text);
      QVERIFY2(wrapped.isEmpty(), qPrintable(wrapped.join(" | ")));
      QVERIFY(inside);
    }
    UninstallGuiMessageBoxHandler();
  }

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
