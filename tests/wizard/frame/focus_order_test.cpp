// Keyboard focus on every page: a page opens with the focus on its first
// control, and Tab walks the page from top to bottom, then the buttons of
// the bottom row from left to right, and back to the first control.
#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleOption>
#include <QTableView>

#include "app/core/kelvora_app.h"
#include "tests/wizard/support/preview_route.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/multiple/multiple_files_dlg.h"
#include "wizard/save/save_files_dlg.h"

namespace {

QString Describe(QWidget* w) {
  if (w == nullptr) return "nothing";
  if (auto* b = qobject_cast<QAbstractButton*>(w); b != nullptr && !b->text().isEmpty()) return b->text();
  return w->metaObject()->className();
}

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
    seen << page->focusWidget();
    for (qsizetype i = 0; i < steps && page->focusWidget() != nullptr; ++i) {
      QTest::keyClick(page->focusWidget(), Qt::Key_Tab);
      seen << page->focusWidget();
    }
    return seen;
  }

  // `freshPage`: the page has just opened and no mouse has touched it; it
  // shows its focus mark, as after a Tab.
  static void Check(WizardPage* page, const QList<QWidget*>& expected, bool freshPage = true) {
    QVERIFY(page != nullptr && page->isVisible());
    if (freshPage) {
      QVERIFY(page->focusWidget() != nullptr);
      QStyleOption option;
      option.initFrom(page->focusWidget());
      QVERIFY2(option.state & QStyle::State_KeyboardFocusChange, qPrintable(Describe(page->focusWidget())));
    }
    QList<QWidget*> round = expected;
    round << expected.front();
    QCOMPARE(Describe(WalkWithTab(page, expected.size())), Describe(round));
  }

 private slots:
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
    QTest::mouseClick(main->KindRadio(kArchiveTar), Qt::LeftButton);
    main->KindRadio(kArchiveZip)->setFocus();
    Check(main,
          {main->KindRadio(kArchiveZip), main->KindRadio(kArchiveRar), main->KindRadio(kArchiveTar),
           main->KindRadio(kArchiveTarGz), main->KindRadio(kArchive7z), main->AdvanceScanning(), main->BrowseButton(),
           main->HelpButton(), main->NextButton(), main->CloseButton()},
          false);
  }

  void freshMainPageStartsOnItsFirstKind() {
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
    junk.write("no archive here");
    junk.close();
    CKelvoraFilePreviewDlg* preview = m_route.Open(kArchiveZip, file);
    QVERIFY(PreviewRoute::WaitForScanEnd(preview));
    Check(preview, {preview->List(), preview->HelpButton(), preview->BackButton(), preview->NextButton(),
                    preview->CloseButton()});

    QTest::mouseClick(preview->NextButton(), Qt::LeftButton);
    auto* save = qobject_cast<CKelvoraSaveFilesDlg*>(preview->SavePage());
    QVERIFY(save != nullptr);
    Check(save, {save->OriginalFolderBox(), save->DestinationEdit(), save->BrowseButton(), save->SeparateFolderBox(),
                 save->HelpButton(), save->HomeButton(), save->BackButton(), save->SaveButton(), save->CloseButton()});
  }

  // A preview list full of rows: the arrow keys move in it, Tab and
  // Shift+Tab leave it for the buttons, Enter goes on as Next does.
  void previewListLetsTheKeyboardOut() {
    const QString file = TestTempRoot() + "/junk2.zip";
    QFile junk(file);
    QVERIFY(junk.open(QIODevice::WriteOnly));
    junk.write("no archive here");
    junk.close();
    CKelvoraFilePreviewDlg* preview = m_route.Open(kArchiveZip, file);
    QVERIFY(PreviewRoute::WaitForScanEnd(preview));
    for (int i = 0; i < 5; ++i) {
      ArchiveEntry entry(L"member" + std::to_wstring(i));
      preview->OnEngineMessage(platform::WM_ADD_ENTRY, reinterpret_cast<platform::WPARAM>(&entry), 0);
    }
    preview->FlushPendingRows();
    QTableView* list = preview->List();
    list->setFocus(Qt::TabFocusReason);
    list->setCurrentIndex(list->model()->index(0, 0));
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Right);
    QCOMPARE(list->currentIndex().row(), 1);
    QCOMPARE(preview->focusWidget(), list);
    QTest::keyClick(list, Qt::Key_Tab);
    QCOMPARE(Describe(preview->focusWidget()), QString("Help"));
    list->setFocus(Qt::TabFocusReason);
    QTest::keyClick(list, Qt::Key_Backtab);
    QCOMPARE(Describe(preview->focusWidget()), QString("Close"));
    list->setFocus(Qt::TabFocusReason);
    QTest::keyClick(list, Qt::Key_Tab, Qt::ControlModifier);
    QVERIFY(preview->focusWidget() != list || list->currentIndex().row() == 1);

    // Escape does nothing; Enter opens the save page.
    QTest::keyClick(list, Qt::Key_Escape);
    QVERIFY(preview->isVisible());
    QVERIFY(preview->SavePage() == nullptr);
    QTest::keyClick(list, Qt::Key_Return);
    QTRY_VERIFY(preview->SavePage() != nullptr && preview->SavePage()->isVisible());
    QVERIFY(!preview->isVisible());
  }

  void multipleFilesPage() {
    CKelvoraFileSelectionDlg* files = m_route.OpenFileSelection(kArchiveRar);
    QTest::mouseClick(files->MultipleRadio(), Qt::LeftButton);
    QTest::mouseClick(files->NextButton(), Qt::LeftButton);
    auto* page = qobject_cast<CKelvoraMultipleFilesDlg*>(files->MultipleFilesPage());
    QVERIFY(page != nullptr);
    Check(page, {page->AddButton(), page->SearchButton(), page->RemoveButton(), page->RemoveAllButton(),
                 page->FileList(), page->HelpButton(), page->BackButton(), page->NextButton(), page->CloseButton()});
  }
};

WIZARD_TEST_MAIN(FocusOrderTest)
#include "focus_order_test.moc"
