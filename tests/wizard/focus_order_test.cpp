// Keyboard focus on every page: a page opens with the focus on its first
// control, and Tab walks the page from top to bottom, then the buttons of
// the bottom row from left to right, and back to the first control.
#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>

#include "app/core/kelvora_app.h"
#include "tests/wizard/support/preview_route.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/multiple_files_dlg.h"
#include "wizard/save_files_dlg.h"

namespace {

// Gives each widget a readable name so that a failed comparison prints names, not pointers. A null
// widget becomes "nothing", a button with a caption becomes its caption, and anything else becomes
// its class name. Two unlabelled controls of the same class therefore compare as equal.
QString Describe(QWidget* w) {
  if (w == nullptr) return "nothing";
  if (auto* b = qobject_cast<QAbstractButton*>(w); b != nullptr && !b->text().isEmpty()) return b->text();
  return w->metaObject()->className();
}

// Keeps the order of the widgets, so two whole focus walks can be compared as string lists.
QStringList Describe(const QList<QWidget*>& widgets) {
  QStringList names;
  for (QWidget* w : widgets) names << Describe(w);
  return names;
}

}  // namespace

class FocusOrderTest : public QObject {
  Q_OBJECT

  PreviewRoute m_route;

  // The control that has the page's focus when it comes up, then each
  // control Tab moves it to.
  static QList<QWidget*> WalkWithTab(WizardPage* page, qsizetype steps) {
    QList<QWidget*> seen;
    // The first entry is taken before any key is pressed, which is how the opening focus gets
    // checked.
    seen << page->focusWidget();
    // The walk stops early if the page reports no focus widget. The list then comes out shorter
    // than steps + 1, and the comparison fails at the point where focus was lost.
    for (qsizetype i = 0; i < steps && page->focusWidget() != nullptr; ++i) {
      // Tab goes to whichever control holds the focus, not to the page, just as a user's key press
      // would.
      QTest::keyClick(page->focusWidget(), Qt::Key_Tab);
      seen << page->focusWidget();
    }
    return seen;
  }

  static void Check(WizardPage* page, const QList<QWidget*>& expected) {
    QVERIFY(page != nullptr && page->isVisible());
    QList<QWidget*> round = expected;
    // Adding the first control again makes the last Tab wrap round. A page with 8 controls yields
    // 9 entries: the opening focus plus 8 Tabs. `expected` must not be empty, because front()
    // needs an element.
    round << expected.front();
    QCOMPARE(Describe(WalkWithTab(page, expected.size())), Describe(round));
  }

 private slots:
  // Runs after every slot, so the next slot starts with no page left open by m_route, no engines
  // and the running flag at 0.
  void cleanup() {
    m_route.Close();
    theApp.DeleteEngines();
    theApp.SetRunning(0);
  }

  void mainAndFileSelectionPages() {
    CKelvoraFileSelectionDlg* files = m_route.OpenFileSelection(kArchiveZip);
    CKelvoraArchiveRepProjDlg* main = m_route.Main();
    // Advance Scanning (Zip) and the working-folder box are disabled.
    Check(files, {files->SingleRadio(), files->PathBox(), files->BrowseButton(), files->MultipleRadio(),
                  files->HelpButton(), files->BackButton(), files->NextButton(), files->CloseButton()});
    QTest::mouseClick(files->BackButton(), Qt::LeftButton);
    // With Tar chosen, Advance Scanning joins the main page's walk, between the 7z radio and
    // Browse. The fresh main page's walk has no such entry.
    QTest::mouseClick(main->KindRadio(kArchiveTar), Qt::LeftButton);
    // The click left the focus on the Tar radio. Moving it back to Zip makes the walk start from
    // the first kind.
    main->KindRadio(kArchiveZip)->setFocus();
    Check(main, {main->KindRadio(kArchiveZip), main->KindRadio(kArchiveRar), main->KindRadio(kArchiveTar),
                 main->KindRadio(kArchiveTarGz), main->KindRadio(kArchive7z), main->AdvanceScanning(),
                 main->BrowseButton(), main->HelpButton(), main->NextButton(), main->CloseButton()});
  }

  void freshMainPageStartsOnItsFirstKind() {
    // Built directly with fake services rather than through m_route, so it shows the page as it
    // first opens, with nothing chosen yet.
    CKelvoraArchiveRepProjDlg main(std::make_shared<FakeServices>());
    main.show();
    Check(&main, {main.KindRadio(kArchiveZip), main.KindRadio(kArchiveRar), main.KindRadio(kArchiveTar),
                  main.KindRadio(kArchiveTarGz), main.KindRadio(kArchive7z), main.BrowseButton(), main.HelpButton(),
                  main.NextButton(), main.CloseButton()});
  }

  void previewAndSavePages() {
    const QString file = TestTempRoot() + "/junk.zip";
    QFile junk(file);
    QVERIFY(junk.open(QIODevice::WriteOnly));
    // The file's content is not an archive. The preview is reached through an ordinary scan of a
    // small file.
    junk.write("no archive here");
    junk.close();
    CKelvoraFilePreviewDlg* preview = m_route.Open(kArchiveZip, file);
    // The walk runs only after the scan has ended. If WaitForScanEnd returns false, the QVERIFY
    // ends the slot.
    QVERIFY(PreviewRoute::WaitForScanEnd(preview));
    Check(preview, {preview->List(), preview->HelpButton(), preview->BackButton(), preview->NextButton(),
                    preview->CloseButton()});

    QTest::mouseClick(preview->NextButton(), Qt::LeftButton);
    // qobject_cast yields null if the page behind SavePage() is of another type, and the next
    // QVERIFY catches that.
    auto* save = qobject_cast<CKelvoraSaveFilesDlg*>(preview->SavePage());
    QVERIFY(save != nullptr);
    Check(save, {save->OriginalFolderBox(), save->DestinationEdit(), save->BrowseButton(), save->SeparateFolderBox(),
                 save->HelpButton(), save->HomeButton(), save->BackButton(), save->SaveButton(), save->CloseButton()});
  }

  void multipleFilesPage() {
    CKelvoraFileSelectionDlg* files = m_route.OpenFileSelection(kArchiveRar);
    // Choosing Multiple before Next takes the wizard to the multiple-files page instead of the
    // preview.
    QTest::mouseClick(files->MultipleRadio(), Qt::LeftButton);
    QTest::mouseClick(files->NextButton(), Qt::LeftButton);
    auto* page = qobject_cast<CKelvoraMultipleFilesDlg*>(files->MultipleFilesPage());
    QVERIFY(page != nullptr);
    Check(page, {page->AddButton(), page->SearchButton(), page->RemoveButton(), page->RemoveAllButton(),
                 page->FileList(), page->HelpButton(), page->BackButton(), page->NextButton(), page->CloseButton()});
  }
};

// Because Q_OBJECT is declared in this .cpp file, the moc output for it is included at the end of
// the file.
WIZARD_TEST_MAIN(FocusOrderTest)
#include "focus_order_test.moc"
