// Names and paths come from archives and folders the user does not control;
// every widget that shows one must show it as written. A name that looks
// like markup (`<img src="FIFO">`) must never make a text document load the
// file it names: here that file is a FIFO, and a watcher thread notices any
// reader that opens it (a reader would block the user-interface thread for
// ever on a real one, and `<img src="/dev/zero">` would eat all memory).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QToolTip>
#include <atomic>
#include <optional>
#include <thread>

#include "app/core/kelvora_app.h"
#include "tests/wizard/support/preview_route.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/frame/check_message_box.h"
#include "wizard/frame/gui_message_box.h"
#include "wizard/multiple/multiple_files_dlg.h"
#include "wizard/multiple/multiple_files_workers.h"
#include "wizard/save/save_files_dlg.h"

namespace {

// The name every route is given. The FIFO it names is made in the current
// folder, as a relative source is looked up there; upper case, because the
// save's output name is the source's in upper case.
const QString kMarkupName = QStringLiteral("<img src=\"FIFO\">");

// A FIFO named "FIFO" in the current folder and a thread that waits to
// write to it: its open returns only once someone opens the FIFO to read.
class FifoWatch {
 public:
  FifoWatch() {
    ::unlink("FIFO");
    m_made = ::mkfifo("FIFO", 0600) == 0;
    if (!m_made) return;
    // Each reader gets an end of file at once, so a reader on the
    // user-interface thread cannot hang the test: it fails it.
    m_thread = std::thread([this] {
      while (!m_finishing) {
        const int fd = ::open("FIFO", O_WRONLY);
        if (fd < 0) break;
        if (!m_finishing) m_opened = true;
        ::close(fd);
      }
    });
  }
  ~FifoWatch() { Finish(); }
  FifoWatch(const FifoWatch&) = delete;
  FifoWatch& operator=(const FifoWatch&) = delete;

  bool Made() const { return m_made; }
  // Ends the watch; true when a reader other than this one opened the FIFO.
  bool Finish() {
    if (m_thread.joinable()) {
      m_finishing = true;
      // Our own reader lets the watcher's open return; it stays open until
      // the watcher has gone.
      const int fd = ::open("FIFO", O_RDONLY | O_NONBLOCK);
      m_thread.join();
      if (fd >= 0) ::close(fd);
      ::unlink("FIFO");
    }
    return m_opened;
  }

 private:
  bool m_made = false;
  std::atomic<bool> m_finishing{false};
  std::atomic<bool> m_opened{false};
  std::thread m_thread;
};

// Closes every message box that shows up, after it has been laid out and
// drawn, and keeps what its text label held.
class BoxCloser {
 public:
  struct Seen {
    QString text;
    Qt::TextFormat format = Qt::AutoText;
  };

  BoxCloser() {
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box == nullptr || !box->isVisible()) continue;
        box->grab();
        auto* label = box->findChild<QLabel*>("qt_msgbox_label");
        m_seen.push_back(
            {label != nullptr ? label->text() : QString(), label != nullptr ? label->textFormat() : Qt::AutoText});
        box->done(QMessageBox::Ok);
      }
    });
    m_timer.start(20);
  }
  const std::vector<Seen>& SeenBoxes() const { return m_seen; }

 private:
  QTimer m_timer;
  std::vector<Seen> m_seen;
};

}  // namespace

class PlainTextTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> m_dir;
  QString m_oldCurrent;

  QString Path(const QString& relative) const { return m_dir->path() + "/" + relative; }

 private slots:
  void init() {
    m_dir = std::make_unique<QTemporaryDir>(TestTempRoot() + "/plain-XXXXXX");
    QVERIFY(m_dir->isValid());
    m_oldCurrent = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir->path()));
    QDir().mkpath(Path("work"));
    theApp.tempFolder = (Path("work") + "/").toStdWString();
  }

  void cleanup() {
    QDir::setCurrent(m_oldCurrent);
    theApp.SetRunning(0);
    theApp.DeleteEngines();
    theApp.tempFolder.clear();
    m_dir.reset();
  }

  // The preview list's tool tip: the whole name, as written.
  void previewToolTip() {
    BoxRecorder boxes;
    QFile nothing(Path("nothing.zip"));
    QVERIFY(nothing.open(QIODevice::WriteOnly));
    nothing.write(QByteArray(600, 'x'));
    nothing.close();
    PreviewRoute route;
    CKelvoraFilePreviewDlg* page = route.Open(kArchiveZip, nothing.fileName());
    QVERIFY(page != nullptr);
    QVERIFY(PreviewRoute::WaitForScanEnd(page));

    FifoWatch watch;
    QVERIFY(watch.Made());
    ArchiveEntry entry(kMarkupName.toStdWString());
    page->OnEngineMessage(platform::WM_ADD_ENTRY, reinterpret_cast<platform::WPARAM>(&entry), 0);
    page->FlushPendingRows();
    QTableView* list = page->List();
    const QPoint at = list->visualRect(list->model()->index(0, 0)).center();
    QHelpEvent hover(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list->viewport(), &hover);
    QTRY_VERIFY(QToolTip::isVisible());
    const QString tip = QToolTip::text();
    QToolTip::hideText();
    QVERIFY2(!watch.Finish(), "the tool tip opened the file its name points to");
    QCOMPARE(QTextDocumentFragment::fromHtml(tip).toPlainText(), kMarkupName);
    route.Close();
  }

  // Every box of the program, the page's and the engines', with a name
  // that looks like markup.
  void messageBox() {
    FifoWatch watch;
    QVERIFY(watch.Made());
    BoxCloser closer;
    const QString text = kMarkupName + "\nsecond line";
    ShowGuiMessageBox(text.toStdWString(), L"caption", platform::MB_ICONINFORMATION);
    QVERIFY2(!watch.Finish(), "a box opened the file a name points to");
    QCOMPARE(closer.SeenBoxes().size(), size_t(1));
    QCOMPARE(closer.SeenBoxes()[0].text, text);
    QCOMPARE(closer.SeenBoxes()[0].format, Qt::PlainText);
  }

  // The "already exist in the list." box with its check box (the real one,
  // not a recorder), as adding a listed path brings it.
  void alreadyListedBox() {
    FifoWatch watch;
    QVERIFY(watch.Made());
    BoxCloser closer;
    const CheckMessageBoxHandler previous = SetCheckMessageBoxHandler({});
    auto root = std::make_unique<WizardPage>(nullptr, std::make_shared<FakeServices>());
    auto services = std::static_pointer_cast<FakeServices>(root->SharedServices());
    theApp.archiveType = kArchiveZip;
    auto page = std::make_unique<CKelvoraMultipleFilesDlg>(root.get());
    page->show();
    const QString listed = Path(kMarkupName + ".zip");
    QFile file(listed);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    page->AppendRow(listed, true);
    services->openFilesAnswers.push_back({listed});
    QSignalSpy finished(page.get(), &CKelvoraMultipleFilesDlg::WorkerFinished);
    QTest::mouseClick(page->AddButton(), Qt::LeftButton);
    QVERIFY(finished.count() > 0 || finished.wait(20000));
    SetCheckMessageBoxHandler(previous);
    QVERIFY2(!watch.Finish(), "the box opened the file a name points to");
    QCOMPARE(closer.SeenBoxes().size(), size_t(1));
    // As written, though a long path may be cut in the middle to fit.
    const QString shown = closer.SeenBoxes()[0].text;
    QVERIFY2(shown.startsWith(listed.left(20)) && shown.endsWith("\">.zipalready exist in the list."),
             qPrintable(shown));
    QCOMPARE(closer.SeenBoxes()[0].format, Qt::PlainText);
    page.reset();
    root.reset();
  }

  // A box quoting very long names, a name with a line break and an escape,
  // or very many lines, stays within the screen's available area with its
  // button on it; control characters show by their codes and long lines
  // are cut in the middle with "…".
  void boxFitsTheScreen_data() {
    QTest::addColumn<QString>("text");
    const QString name300 = QString("n").repeated(150) + "MIDDLE" + QString("m").repeated(144) + ".txt";
    QString path5000;
    while (path5000.size() < 5000) path5000 += "/folder" + QString::number(path5000.size());
    QTest::newRow("long names") << QString("The saving process is complete. Not recovered:\n%1\n%2\n%3")
                                       .arg(name300, path5000, QString("bad\nname\x1b[31m\tred"));
    QStringList many;
    for (int i = 0; i < 400; ++i) many << QString("line %1").arg(i);
    QTest::newRow("many lines") << many.join("\n") + "\nThe last line.";
  }

  void boxFitsTheScreen() {
    QFETCH(QString, text);
    struct Seen {
      QRect frame, area, button, label;
      QString shown;
      bool buttonVisible = false;
    };
    std::optional<Seen> seen;
    QTimer poll;
    connect(&poll, &QTimer::timeout, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box == nullptr || !box->isVisible()) continue;
        QAbstractButton* ok = box->button(QMessageBox::Ok);
        auto* label = box->findChild<QLabel*>("qt_msgbox_label");
        Seen s;
        s.frame = box->frameGeometry();
        s.area = box->screen()->availableGeometry();
        s.button = QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size());
        s.buttonVisible = ok->isVisible();
        s.label = label->rect();
        s.shown = label->text();
        seen = s;
        KeepPicture(box, QString("box_fitted_") + QTest::currentDataTag());
        box->done(QMessageBox::Ok);
      }
    });
    poll.start(20);
    ShowGuiMessageBox(text.toStdWString(), L"Kelvora Archive Recovery(Demo) v22.0", platform::MB_ICONINFORMATION);
    QVERIFY(seen.has_value());
    QVERIFY2(seen->area.contains(seen->frame), qPrintable(QString("%1x%2 box on %3x%4")
                                                              .arg(seen->frame.width())
                                                              .arg(seen->frame.height())
                                                              .arg(seen->area.width())
                                                              .arg(seen->area.height())));
    QVERIFY(seen->buttonVisible);
    QVERIFY(seen->area.contains(seen->button));
    for (const QChar c : seen->shown) QVERIFY2(c == u'\n' || c.unicode() >= 0x20, "a control character shown raw");
    QVERIFY(seen->shown.contains(QString::fromUtf8("\u2026")));
    if (text.contains(u'\x1b')) {
      QVERIFY(seen->shown.contains("\\x1B[31m\\x09red"));
      QVERIFY(seen->shown.contains("nnnnn"));
      QVERIFY(!seen->shown.contains("MIDDLE"));
    } else {
      QVERIFY(seen->shown.startsWith("line 0\nline 1\n"));
      QVERIFY(seen->shown.endsWith("\nThe last line."));
    }
  }

  // A box whose lines fit the screen shows every line whole, each on one
  // line: the program's own texts lose no letter.
  void boxShowsLinesThatFitWhole_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("failed save") << "Saving process for selected file could not be completed. Some output may be "
                                    "missing or incomplete.";
    QTest::newRow("stopped save")
        << "Saving process for selected file was stopped. What was written before the stop has been kept.";
    QTest::newRow("file selection") << "Please select valid file path to continue the recovery process.";
    QTest::newRow("empty list") << "Please add file(s) to continue the recovery process.";
    QTest::newRow("closing box with details")
        << "Saving process for selected file has been completed with errors.\n\n2 of 9 members could not be "
           "extracted:\nfolder/a.txt\nWWWWWWWWWWWWWWWWWWWWWWWW.bin";
    QTest::newRow("short") << "OK.";
  }

  void boxShowsLinesThatFitWhole() {
    QFETCH(QString, text);
    struct Seen {
      QString shown;
      QRect box, label;
      QStringList wrapped;
    };
    std::optional<Seen> seen;
    QTimer poll;
    connect(&poll, &QTimer::timeout, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box == nullptr || !box->isVisible()) continue;
        auto* label = box->findChild<QLabel*>("qt_msgbox_label");
        Seen s;
        s.shown = label->text();
        s.box = box->rect();
        s.label = QRect(label->mapTo(box, QPoint(0, 0)), label->size());
        // A line the label's width would wrap, as the label lays it out.
        const QFontMetrics metrics(label->font());
        const int width = label->contentsRect().width();
        for (const QString& line : s.shown.split(u'\n')) {
          const QRect laid = metrics.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, line);
          if (laid.height() > metrics.height() + metrics.leading()) s.wrapped << line;
        }
        seen = s;
        KeepPicture(box, QString("box_whole_") + QTest::currentDataTag());
        box->done(QMessageBox::Ok);
      }
    });
    poll.start(20);
    ShowGuiMessageBox(text.toStdWString(), L"Kelvora Archive Recovery(Demo) v22.0", platform::MB_ICONINFORMATION);
    QVERIFY(seen.has_value());
    QCOMPARE(seen->shown, text);
    QVERIFY2(seen->wrapped.isEmpty(), qPrintable(seen->wrapped.join(" | ")));
    QVERIFY(seen->box.contains(seen->label));
  }

  // The multiple files page's status line shows each path added.
  void multipleFilesStatusLine() {
    BoxRecorder boxes;
    FifoWatch watch;
    QVERIFY(watch.Made());
    auto root = std::make_unique<WizardPage>(nullptr, std::make_shared<FakeServices>());
    auto services = std::static_pointer_cast<FakeServices>(root->SharedServices());
    theApp.archiveType = kArchiveZip;
    auto page = std::make_unique<CKelvoraMultipleFilesDlg>(root.get());
    page->show();
    const QString added = Path(kMarkupName + ".zip");
    QFile file(added);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    services->openFilesAnswers.push_back({added});
    // The path stands in the status line only between two passes of the
    // event loop; each text is drawn as it comes.
    QStringList shown;
    QLabel* status = page->StatusLine();
    connect(page->Progress(), &QProgressBar::valueChanged, status, [&] {
      QTimer::singleShot(0, status, [&] {
        shown << status->text();
        status->grab();
      });
    });
    QSignalSpy finished(page.get(), &CKelvoraMultipleFilesDlg::WorkerFinished);
    QTest::mouseClick(page->AddButton(), Qt::LeftButton);
    QVERIFY(finished.count() > 0 || finished.wait(20000));
    QVERIFY2(!watch.Finish(), "the status line opened the file a path points to");
    QVERIFY2(shown.contains(added), qPrintable(shown.join(" | ")));
    QCOMPARE(status->textFormat(), Qt::PlainText);
    page.reset();
    root.reset();
  }

  // The save page's status line names each output as it is written.
  void saveStatusLine() {
    BoxRecorder boxes;
    FifoWatch watch;
    QVERIFY(watch.Made());
    auto root = std::make_unique<WizardPage>(nullptr, std::make_shared<FakeServices>());
    theApp.archiveType = kArchiveZip;
    theApp.selectionMode = kSelectMultiple;
    theApp.selectedFile.clear();
    auto files = std::make_unique<CKelvoraMultipleFilesDlg>(root.get());
    files->show();
    const QString source = Path(kMarkupName + ".zip");
    QFile file(source);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(100, 'x'));
    file.close();
    files->AppendRow(source, true);
    QTest::mouseClick(files->NextButton(), Qt::LeftButton);
    auto* page = qobject_cast<CKelvoraSaveFilesDlg*>(files->SavePage());
    QVERIFY(page != nullptr);
    QDir().mkpath(Path("out"));
    page->DestinationEdit()->setText(Path("out"));
    QStringList shown;
    QLabel* status = page->StatusLine();
    connect(page->OverallProgress(), &QProgressBar::valueChanged, status, [&](int value) {
      if (value <= 0) return;
      shown << status->text();
      status->grab();
    });
    QTest::mouseClick(page->SaveButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->WorkerActive(), 60000);
    QVERIFY2(!watch.Finish(), "the status line opened the file a path points to");
    const QString output = Path("out/Rep_") + kMarkupName.toUpper() + ".ZIP";
    QCOMPARE(shown, QStringList{QString("Please wait while %1 is processing....").arg(output)});
    QCOMPARE(status->textFormat(), Qt::PlainText);
    files.reset();
    root.reset();
  }
};

WIZARD_TEST_MAIN(PlainTextTest)
#include "plain_text_test.moc"
