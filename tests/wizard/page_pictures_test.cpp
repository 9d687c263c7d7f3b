// Pictures of every page and of the About box, for looking at them: with
// ARCHIVE_REPAIR_PAGE_PICTURES set to a folder, one PNG per page is saved
// there. Without it the pages are still drawn, and the test checks that the
// frame's pictures made it into the drawing.
#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QRadioButton>
#include <QTimer>

#include "app/core/kelvora_app.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/about_dlg.h"
#include "wizard/archive_rep_proj_dlg.h"
#include "wizard/file_selection_dlg.h"

class PagePicturesTest : public QObject {
  Q_OBJECT

 private:
  void Keep(QWidget* widget, const QString& name) {
    const QImage image = widget->grab().toImage();
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), widget->size());
    const QString folder = qEnvironmentVariable("ARCHIVE_REPAIR_PAGE_PICTURES");
    if (!folder.isEmpty()) {
      QDir().mkpath(folder);
      QVERIFY(image.save(folder + "/" + name + ".png"));
    }
  }

  // The header picture is drawn: its top-left corner is the header's dark
  // gradient, not the page's flat background.
  static bool HasHeader(const QImage& page, const QImage& header) {
    return page.pixelColor(2, 2) == header.pixelColor(2, 2) && page.pixelColor(300, 30) == header.pixelColor(300, 30);
  }

 private slots:
  void everyPage() {
    BoxRecorder boxes;
    auto services = std::make_shared<FakeServices>();
    CKelvoraArchiveRepProjDlg main(services);
    main.show();
    const QImage header(":/images/header.png");
    QVERIFY(!header.isNull());
    QVERIFY(HasHeader(main.grab().toImage(), header));
    Keep(&main, "main_page");

    QTest::mouseClick(main.KindRadio(kArchiveTar), Qt::LeftButton);
    QTest::mouseClick(main.AdvanceScanning(), Qt::LeftButton);
    Keep(&main, "main_page_tar");

    QTest::mouseClick(main.NextButton(), Qt::LeftButton);
    CKelvoraFileSelectionDlg* files = main.FileSelectionPage();
    files->PathBox()->setText(TestTempRoot() + "/damaged/backup.tar");
    Keep(files, "file_selection_page");
    QTest::mouseClick(files->MultipleRadio(), Qt::LeftButton);
    Keep(files, "file_selection_page_multiple");

    QTest::mouseClick(files->NextButton(), Qt::LeftButton);
    QVERIFY(files->MultipleFilesPage() != nullptr);
    QVERIFY(HasHeader(files->MultipleFilesPage()->grab().toImage(), header));
    Keep(files->MultipleFilesPage(), "empty_page");

    QTimer::singleShot(0, this, [this] {
      CKelvoraAboutDlg* about = AboutBox();
      QVERIFY(about != nullptr);
      Keep(about, "about_box");
      about->accept();
    });
    files->MultipleFilesPage()->OnHelpCommand(WizardPage::kAboutCommand);
    DestroyAboutBox();
  }
};

WIZARD_TEST_MAIN(PagePicturesTest)
#include "page_pictures_test.moc"
