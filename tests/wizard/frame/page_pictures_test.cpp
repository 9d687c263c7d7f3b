// Pictures of every page and of the About box, for looking at them: with
// ARCHIVE_REPAIR_PAGE_PICTURES set to a folder, one PNG per page is saved
// there. Without it the pages are still drawn, and the test checks that the
// frame's pictures made it into the drawing.
#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <QTimer>
#include <cmath>

#include "app/core/kelvora_app.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/frame/about_dlg.h"
#include "wizard/selection/archive_rep_proj_dlg.h"
#include "wizard/selection/file_selection_dlg.h"
#include "wizard/multiple/multiple_files_dlg.h"

namespace {

// WCAG contrast ratio of two colours (1 to 21).
double Contrast(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& c) {
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double x = luminance(a) + 0.05;
  const double y = luminance(b) + 0.05;
  return x > y ? x / y : y / x;
}

// The picture of a check box's square, as drawn.
QImage Indicator(QCheckBox* box) {
  QStyleOptionButton option;
  option.initFrom(box);
  const QRect square = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
  return box->grab().toImage().copy(square);
}

// The rightmost column of `row` in `image` that differs from the row's own
// background (taken at its right end).
int TextEnd(const QImage& image, const QRect& row) {
  const QColor background = image.pixelColor(row.right() - 1, row.center().y());
  for (int x = row.right() - 2; x >= row.left(); --x) {
    for (int y = row.top(); y <= row.bottom(); ++y) {
      if (image.pixelColor(x, y) != background) return x;
    }
  }
  return -1;
}

}  // namespace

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

  // A check box shows a frame on the dark page, its tick, and whether it
  // can be used.
  void checkBoxesShowAFrameATickAndTheirDisabledLook() {
    CKelvoraArchiveRepProjDlg main(std::make_shared<FakeServices>());
    main.show();
    QCheckBox* box = main.AdvanceScanning();
    const QColor page = main.palette().color(QPalette::Window);
    QVERIFY(!box->isEnabled());
    const QImage disabled = Indicator(box);
    QTest::mouseClick(main.KindRadio(kArchiveTar), Qt::LeftButton);
    QVERIFY(box->isEnabled() && !box->isChecked());
    const QImage unticked = Indicator(box);
    QTest::mouseClick(box, Qt::LeftButton);
    QVERIFY(box->isChecked());
    const QImage ticked = Indicator(box);
    box->setEnabled(false);
    const QImage tickedDisabled = Indicator(box);
    QVERIFY(!unticked.isNull());

    // The frame: the square's left edge, halfway down.
    const auto frame = [](const QImage& square) { return square.pixelColor(0, square.height() / 2); };
    QVERIFY2(Contrast(frame(unticked), page) >= 2.5, "the frame of an unticked box stands out from the page");
    QVERIFY2(Contrast(frame(disabled), page) < Contrast(frame(unticked), page), "a disabled box is dimmer");
    QVERIFY(disabled != unticked);
    // The tick, and its dimmer form in a disabled box.
    const QColor middle = ticked.pixelColor(ticked.width() / 2, ticked.height() * 2 / 3);
    QVERIFY(ticked != unticked);
    QVERIFY(Contrast(middle, unticked.pixelColor(unticked.width() / 2, unticked.height() * 2 / 3)) >= 3);
    QVERIFY(tickedDisabled != ticked && tickedDisabled != disabled);
    Keep(&main, "main_page_check_box_ticked");
  }

  // Rows added with a picture (Add files) and without (Search files) start
  // their text at one indent.
  void listRowsShareOneIndent() {
    BoxRecorder boxes;
    CKelvoraArchiveRepProjDlg main(std::make_shared<FakeServices>());
    main.show();
    QTest::mouseClick(main.NextButton(), Qt::LeftButton);
    CKelvoraFileSelectionDlg* files = main.FileSelectionPage();
    QTest::mouseClick(files->MultipleRadio(), Qt::LeftButton);
    QTest::mouseClick(files->NextButton(), Qt::LeftButton);
    auto* page = qobject_cast<CKelvoraMultipleFilesDlg*>(files->MultipleFilesPage());
    QVERIFY(page != nullptr);
    const QString path = TestTempRoot() + "/folder/backup.zip";
    page->AppendRow(path, true);
    page->AppendRow(path, false);
    QListWidget* list = page->FileList();
    QCoreApplication::processEvents();
    const QImage rows = list->viewport()->grab().toImage();
    const int added = TextEnd(rows, list->visualItemRect(list->item(0)));
    const int found = TextEnd(rows, list->visualItemRect(list->item(1)));
    QVERIFY(added > 0);
    QCOMPARE(found, added);
    Keep(page, "multiple_files_page_rows");
  }
};

WIZARD_TEST_MAIN(PagePicturesTest)
#include "page_pictures_test.moc"
