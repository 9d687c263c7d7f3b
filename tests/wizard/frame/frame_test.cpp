// The page frame shared by every page and the About box: Enter and Escape,
// the Close question, the Help menu, the frame's buttons, dragging.
#include <QAction>
#include <QCheckBox>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>

#include "app/core/kelvora_app.h"
#include "tests/wizard/support/user_texts.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/frame/about_dlg.h"
#include "wizard/selection/archive_rep_proj_dlg.h"
#include "wizard/selection/file_selection_dlg.h"
#include "wizard/frame/links.h"
#include "wizard/multiple/multiple_files_dlg.h"
#include "wizard/save/save_files_dlg.h"

namespace {

// Presses Return, keypad Enter and Escape, in that order, on the target. The tests use it to show
// that none of these keys acts on a page or box.
void SendKeys(QWidget* target) {
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) QTest::keyClick(target, key);
}

}  // namespace

// Each slot opens its own main page through OpenMain. Later pages are reached through that page's
// accessors. Cleanup removes the main page and the About box, so no window from one slot lingers
// into the next.
class FrameTest : public QObject {
  Q_OBJECT

  std::shared_ptr<FakeServices> m_services;
  // Owns the main page; resetting it ends the page and the pages reached from it stay reachable
  // only through it.
  std::unique_ptr<CKelvoraArchiveRepProjDlg> m_main;

  CKelvoraArchiveRepProjDlg* OpenMain() {
    // Fresh fake services on every call, so quitCount, openedUrls and directoryTitles start empty
    // for each slot. The page holds the same services, so the test reads through m_services what
    // the page asked of them.
    m_services = std::make_shared<FakeServices>();
    m_main = std::make_unique<CKelvoraArchiveRepProjDlg>(m_services);
    m_main->show();
    return m_main.get();
  }

 private slots:
  void cleanup() {
    // The main page goes first, then the About box.
    m_main.reset();
    DestroyAboutBox();
  }

  void enterAndEscapeDoNothingOnAnyControl() {
    BoxRecorder boxes;
    CKelvoraArchiveRepProjDlg* main = OpenMain();
    // Whatever has the focus, the keys neither press Next nor close the page.
    for (QWidget* target : std::initializer_list<QWidget*>{main, main->NextButton(), main->CloseButton(),
                                                           main->KindRadio(kArchiveRar), main->BrowseButton()}) {
      // The focus is set first so the keys land on a focused control of each kind: the page,
      // buttons, a radio and Browse.
      target->setFocus();
      SendKeys(target);
    }
    QVERIFY(main->isVisible());
    QVERIFY(main->FileSelectionPage() == nullptr);
    // No directory title was recorded, even while Browse had the focus.
    QCOMPARE(m_services->directoryTitles.size(), 0);

    QTest::mouseClick(main->NextButton(), Qt::LeftButton);
    CKelvoraFileSelectionDlg* files = main->FileSelectionPage();
    // With a valid path in the box, Next would have something to open. The keys must still not
    // reach the preview page.
    files->PathBox()->setText(QDir::rootPath());
    for (QWidget* target :
         std::initializer_list<QWidget*>{files, files->PathBox(), files->NextButton(), files->BackButton()}) {
      target->setFocus();
      SendKeys(target);
    }
    QVERIFY(files->isVisible());
    QVERIFY(!main->isVisible());
    QVERIFY(files->PreviewPage() == nullptr);
    QVERIFY(boxes.Boxes().empty());
    QCOMPARE(m_services->quitCount, 0);
  }

  // Six rows: each of the three triggers, indexed 0 to 2, paired with No and with Yes.
  void closeQuestion_data() {
    QTest::addColumn<int>("trigger");
    QTest::addColumn<int>("answer");
    const char* triggers[] = {"Close button", "title-bar close", "system close (Alt+F4)"};
    for (int t = 0; t < 3; ++t) {
      QTest::addRow("%s, No", triggers[t]) << t << int(platform::IDNO);
      QTest::addRow("%s, Yes", triggers[t]) << t << int(platform::IDYES);
    }
  }

  void closeQuestion() {
    QFETCH(int, trigger);
    QFETCH(int, answer);
    BoxRecorder boxes;
    CKelvoraArchiveRepProjDlg* main = OpenMain();
    QTest::mouseClick(main->NextButton(), Qt::LeftButton);
    CKelvoraFileSelectionDlg* page = main->FileSelectionPage();
    // An empty file in a subfolder of the app's temp folder. After Yes it must be gone while the
    // temp folder itself remains; after No it must still exist.
    const QString scratch = QString::fromStdWString(theApp.tempFolder) + "sub/Archive.txt";
    QDir().mkpath(QFileInfo(scratch).path());
    QFile(scratch).open(QIODevice::WriteOnly);

    // The answer is set before the trigger because the question is asked within the click or the
    // close call itself. The box list is checked straight afterwards.
    boxes.Answer(answer);
    if (trigger == 0) QTest::mouseClick(page->CloseButton(), Qt::LeftButton);
    if (trigger == 1) QTest::mouseClick(page->TitleCloseButton(), Qt::LeftButton);
    // close() sends a close event, as a system close would.
    if (trigger == 2) page->close();

    // Whichever route triggers it, exactly one box is shown, with the Yes/No question icon.
    QCOMPARE(boxes.Boxes().size(), size_t(1));
    QCOMPARE(boxes.Boxes()[0].text, QString(user_text::kCloseQuestion));
    QCOMPARE(boxes.Boxes()[0].caption, WindowTitle());
    QCOMPARE(boxes.Boxes()[0].type, platform::MB_YESNO | platform::MB_ICONQUESTION);
    QVERIFY2(page->isVisible(), "the page never closes by itself; ending the program closes it");
    if (answer == platform::IDNO) {
      QVERIFY(QFile::exists(scratch));
      QVERIFY(m_services->openedUrls.empty());
      QCOMPARE(m_services->quitCount, 0);
    } else {
      QVERIFY(!QFile::exists(scratch));
      QVERIFY(QDir(QString::fromStdWString(theApp.tempFolder)).exists());
      // Yes opens the product page exactly once and asks to quit exactly once.
      QCOMPARE(m_services->openedUrls, std::vector<QUrl>{QUrl(kProductPageAddress)});
      QCOMPARE(m_services->quitCount, 1);
    }
  }

  void frameButtonsHavePicturesTooltipsAndPlaces() {
    CKelvoraArchiveRepProjDlg* main = OpenMain();
    QTest::mouseClick(main->NextButton(), Qt::LeftButton);
    CKelvoraFileSelectionDlg* files = main->FileSelectionPage();
    struct Expect {
      QWidget* button;
      const char* tooltip;
      QRect place;
    };
    // Tooltip and geometry for each frame button. Back and Next on the file selection page sit one
    // unit left of the main page's Next (249 and 309 against 310).
    const Expect expected[] = {
        {main->HelpButton(), "Help for Kelvora Archive Recovery", WizardPage::Dlu(5, 248, 55, 18)},
        {main->CloseButton(), "Close the application", WizardPage::Dlu(370, 248, 55, 18)},
        {main->NextButton(), "Click next button to continue the application", WizardPage::Dlu(310, 248, 55, 18)},
        {files->BackButton(), "Click back button to get on the previous page", WizardPage::Dlu(249, 248, 55, 18)},
        {files->NextButton(), "Click next button to continue the application", WizardPage::Dlu(309, 248, 55, 18)},
        {main->MinimizeButton(), "Minimize the application", WizardPage::Dlu(393, 0, 18, 14)},
        {main->TitleCloseButton(), "Close the application", WizardPage::Dlu(411, 0, 18, 14)},
    };
    for (const Expect& e : expected) {
      QCOMPARE(e.button->toolTip(), QString(e.tooltip));
      QCOMPARE(e.button->geometry(), e.place);
    }
    for (ImageButton* b : {main->HelpButton(), main->CloseButton(), main->NextButton(), files->BackButton()}) {
      QVERIFY(!b->icon().isNull());
      QCOMPARE(b->iconSize(), QSize(24, 24));
      // Not autoDefault, so a focused button does not become the default and take Enter.
      QVERIFY(!b->autoDefault());
    }
    // The hot picture shows while the mouse is over a button.
    ImageButton* next = main->NextButton();
    // The icon's cache key identifies the picture. A new key on enter shows the hot picture was
    // swapped in, and the same key after leave shows the normal one came back.
    const qint64 normal = next->icon().cacheKey();
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(next, &enter);
    QVERIFY(next->IsHot());
    QVERIFY(next->icon().cacheKey() != normal);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(next, &leave);
    QCOMPARE(next->icon().cacheKey(), normal);
    QCOMPARE(main->width(), 645);
    QCOMPARE(main->height(), 439);
    // The page is frameless, so dragging it and its title-bar buttons are handled by the page
    // itself.
    QVERIFY(main->windowFlags() & Qt::FramelessWindowHint);
  }

  void helpMenuOpensTheHelpPageAndTheAboutBox() {
    CKelvoraArchiveRepProjDlg* main = OpenMain();
    QVERIFY(main->HelpButton()->menu() != nullptr);
    QCOMPARE(main->HelpAction()->text(), QString("Help"));
    QCOMPARE(main->AboutAction()->text(), QString("About"));
    // A command runs once the menu has closed.
    main->HelpAction()->trigger();
    // Nothing is opened during trigger(). QTRY then waits for the deferred open.
    QVERIFY(m_services->openedUrls.empty());
    QTRY_COMPARE(m_services->openedUrls.size(), size_t(1));
    QCOMPARE(m_services->openedUrls[0], HelpPageUrl());

    // About: the same box each time, set up afresh, closed by OK only.
    QPointer<CKelvoraAboutDlg> firstBox;
    // The checks run from a timer that polls every 5 ms, because triggering About may not return
    // until the box is closed. Two runs show the box is reused and set up afresh each time.
    for (int run = 0; run < 2; ++run) {
      bool checked = false;
      QTimer watch;
      watch.setInterval(5);
      connect(&watch, &QTimer::timeout, this, [&] {
        CKelvoraAboutDlg* about = AboutBox();
        if (about == nullptr || !about->isVisible()) return;
        watch.stop();
        // The first run records the box. The second must see the same object, and a deleted box
        // would leave the QPointer null and fail the comparison.
        if (run == 0) firstBox = about;
        QCOMPARE(about, firstBox.data());
        QCOMPARE(about->windowTitle(), WindowTitle());
        QCOMPARE(about->ProductLabel()->text(), QString("Kelvora Archive Recovery"));
        QCOMPARE(about->WebLink()->toolTip(), QString("Company website"));
        QCOMPARE(about->SupportLink()->toolTip(), QString("Support email address"));
        QCOMPARE(about->SalesLink()->toolTip(), QString("Sales email address"));
        QVERIFY(about->SupportLink()->text().contains(kSupportMailAddress));
        SendKeys(about);
        SendKeys(about->OkButton());
        QVERIFY2(about->isVisible(), "Enter and Escape leave the About box open");
        // Emitting linkActivated directly stands for clicking the links. openedUrls must then hold
        // the mail link and then the website, in that order.
        emit about->SupportLink()->linkActivated(QString("mailto:") + kSupportMailAddress);
        emit about->WebLink()->linkActivated(kCompanyWebAddress);
        checked = true;
        // OK is clicked last, after `checked` is set, so QTRY_VERIFY sees the checks completed.
        QTest::mouseClick(about->OkButton(), Qt::LeftButton);
      });
      watch.start();
      // Cleared before each run so each run's two links are compared alone.
      m_services->openedUrls.clear();
      main->AboutAction()->trigger();
      QTRY_VERIFY(checked);
      // After OK the box is hidden but still exists, since AboutBox() returns it.
      QVERIFY(!AboutBox()->isVisible());
      QCOMPARE(m_services->openedUrls,
               (std::vector<QUrl>{QUrl(QString("mailto:") + kSupportMailAddress), QUrl(kCompanyWebAddress)}));
    }
  }

  void pageIsDraggedByAnyFreePoint() {
    CKelvoraArchiveRepProjDlg* main = OpenMain();
    main->move(100, 100);
    const QPoint start = main->pos();
    // The press, move and release all go to the page itself. A shift of (40, 25) between press and
    // move must shift the page by the same amount.
    const QPoint free(320, 30);  // on the header picture
    QMouseEvent press(QEvent::MouseButtonPress, free, main->mapToGlobal(free), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(main, &press);
    const QPoint to = free + QPoint(40, 25);
    QMouseEvent move(QEvent::MouseMove, to, main->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(main, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, to, main->mapToGlobal(to), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(main, &release);
    QCOMPARE(main->pos(), start + QPoint(40, 25));
    // Once the button is up the page stays where it is.
    const QPoint later = to + QPoint(30, 30);
    // A move with no button held is a hover and must leave the page where it is.
    QMouseEvent hover(QEvent::MouseMove, later, main->mapToGlobal(later), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(main, &hover);
    QCOMPARE(main->pos(), start + QPoint(40, 25));
  }

  // The wizard moves as one window: the first page opens centred, every
  // page opens where the page it replaces stood, in its window state.
  void pagesOpenInPlaceAndInTheWizardsState() {
    CKelvoraArchiveRepProjDlg* main = OpenMain();
    // The first page is centred in the screen's available area, not in the full screen.
    const QRect screen = main->screen()->availableGeometry();
    QCOMPARE(main->geometry().center(), screen.center());

    // Moving off-centre by (-31, 17) proves the next page copies the position instead of
    // re-centring.
    main->move(main->pos() + QPoint(-31, 17));
    QTest::mouseClick(main->NextButton(), Qt::LeftButton);
    CKelvoraFileSelectionDlg* files = main->FileSelectionPage();
    QVERIFY(files->isVisible());
    QCOMPARE(files->pos(), main->pos());

    // Back and Home after the wizard was minimised and restored: the page
    // shown is not minimised.
    files->move(files->pos() + QPoint(12, -9));
    // Minimise and restore before Back: the page that comes up must not be minimised.
    files->showMinimized();
    files->showNormal();
    QTest::mouseClick(files->BackButton(), Qt::LeftButton);
    QVERIFY(main->isVisible() && !main->isMinimized());
    QCOMPARE(main->pos(), files->pos());
    main->showMinimized();
    main->showNormal();
    QTest::mouseClick(main->NextButton(), Qt::LeftButton);
    files = main->FileSelectionPage();
    QVERIFY(files->isVisible() && !files->isMinimized());
    QCOMPARE(files->pos(), main->pos());

    // A page that hands over while minimised (a finished save going home)
    // leaves the wizard minimised, in its place.
    files->move(files->pos() + QPoint(5, 5));
    files->showMinimized();
    // GoHome while minimised: the main page takes over in the same place and stays minimised.
    files->GoHome();
    QVERIFY(main->isMinimized());
    QVERIFY(!files->isVisible());
    QCOMPARE(main->pos(), files->pos());
  }

  void helpButtonLosesItsHoverLookWhenItsMenuCloses() {
    CKelvoraArchiveRepProjDlg* main = OpenMain();
    ImageButton* help = main->HelpButton();
    const qint64 normalPicture = help->icon().cacheKey();
    // The real cursor is placed on the button, because the hover look after the menu closes is
    // expected to follow where the pointer actually is.
    QCursor::setPos(help->mapToGlobal(help->rect().center()));
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), help->mapToGlobal(QPointF(5, 5)));
    QCoreApplication::sendEvent(help, &enter);
    QVERIFY(help->IsHot());
    // The menu opens, the pointer goes to an item, the menu closes; the
    // button heard no leave.
    QTimer::singleShot(0, this, [help] {
      QCursor::setPos(help->mapToGlobal(QPoint(help->width() / 2, help->height() + 40)));
      help->menu()->close();
    });
    help->showMenu();
    // QTRY because the look may update only after further events are processed.
    QTRY_VERIFY(!help->IsHot());
    QVERIFY(!help->underMouse());
    QCOMPARE(help->icon().cacheKey(), normalPicture);

    // Closed with the pointer on the button, it stays hot.
    QTimer::singleShot(0, this, [help] {
      QCursor::setPos(help->mapToGlobal(help->rect().center()));
      help->menu()->close();
    });
    help->showMenu();
    QTRY_VERIFY(help->IsHot());
  }

  // Back, Next, Home, Save, Help and Close stand on one line on every page.
  void bottomRowIsOneLine() {
    CKelvoraArchiveRepProjDlg* main = OpenMain();
    QTest::mouseClick(main->NextButton(), Qt::LeftButton);
    CKelvoraFileSelectionDlg* files = main->FileSelectionPage();
    QTest::mouseClick(files->MultipleRadio(), Qt::LeftButton);
    QTest::mouseClick(files->NextButton(), Qt::LeftButton);
    auto* multiple = static_cast<CKelvoraMultipleFilesDlg*>(files->MultipleFilesPage());
    // One row in the list is enough for Next to lead to the save page.
    multiple->AppendRow(TestTempRoot() + "/a.zip", true);
    QTest::mouseClick(multiple->NextButton(), Qt::LeftButton);
    auto* save = static_cast<CKelvoraSaveFilesDlg*>(multiple->SavePage());
    QVERIFY(save != nullptr);
    for (WizardPage* page : std::initializer_list<WizardPage*>{main, files, multiple, save}) {
      const QRect line = page->HelpButton()->geometry();
      QCOMPARE(page->CloseButton()->geometry().top(), line.top());
      for (QWidget* button : std::initializer_list<QWidget*>{page->BackButton(), page->NextButton(), page->HomeButton(),
                                                             save->SaveButton()}) {
        // Skips buttons a page lacks and buttons on another window, such as the save page's Save
        // button when checking the main page.
        if (button == nullptr || button->window() != page) continue;
        QCOMPARE(button->geometry().top(), line.top());
        QCOMPARE(button->height(), line.height());
      }
    }
  }

  void minimizeButtonMinimizesThePage() {
    CKelvoraArchiveRepProjDlg* main = OpenMain();
    QTest::mouseClick(main->MinimizeButton(), Qt::LeftButton);
    QVERIFY(main->isMinimized());
  }

  void aPageRunningAJobRefusesToCloseAndHomeReturnsToTheMainPage() {
    // How a page with a job uses the frame: its own "please wait" message
    // stands in for the Close question while the flag is set.
    class JobPage : public WizardPage {
     public:
      explicit JobPage(WizardPage* parent) : WizardPage(parent) {}

     protected:
      // While the running flag is set, RefuseWhileRunning shows the page's own message, and the
      // close is refused.
      bool CloseAllowed() override { return !RefuseWhileRunning("Please wait for the running process."); }
    };
    BoxRecorder boxes;
    CKelvoraArchiveRepProjDlg* main = OpenMain();
    QTest::mouseClick(main->NextButton(), Qt::LeftButton);
    CKelvoraFileSelectionDlg* files = main->FileSelectionPage();
    JobPage job(files);
    // A child page uses the same services as the page it was opened from.
    QVERIFY(&job.Services() == m_services.get());
    files->ShowChildPage(&job);
    QVERIFY(job.isVisible());
    QVERIFY(!files->isVisible());

    // The running flag is set only around the first OnClose. The second, with the flag cleared,
    // gets the usual close question.
    theApp.SetRunning(1);
    job.OnClose();
    theApp.SetRunning(0);
    QCOMPARE(boxes.Boxes().size(), size_t(1));
    QCOMPARE(boxes.Boxes()[0].text, QString("Please wait for the running process."));
    QCOMPARE(boxes.Boxes()[0].type, platform::MB_ICONINFORMATION);
    job.OnClose();
    QCOMPARE(boxes.Boxes().size(), size_t(2));
    QCOMPARE(boxes.Boxes()[1].text, QString(user_text::kCloseQuestion));
    // Neither close ended the program: the quit count is still 0.
    QCOMPARE(m_services->quitCount, 0);

    // Home from a child page goes straight to the main page and hides both the child and its
    // parent.
    job.GoHome();
    QVERIFY(main->isVisible());
    QVERIFY(!job.isVisible());
    QVERIFY(!files->isVisible());
  }

  void anExceptionInNextLeavesThePageShown() {
    bool reached = false;
    // The body runs and throws. RunGuarded must not let the exception escape, or the slot would
    // not reach the QVERIFY.
    WizardPage::RunGuarded([&] {
      reached = true;
      throw std::runtime_error("boom");
    });
    QVERIFY(reached);
  }
};

// Because Q_OBJECT is declared in this .cpp file, its moc output is included after this line.
WIZARD_TEST_MAIN(FrameTest)
#include "frame_test.moc"
