// Member files of a real save, through the save page: the folder the
// members go to (a ZIP or TAR extraction folder, a 7z output folder)
// swapped for a link while the save runs, and a member whose write the
// file system refuses.
#include <sys/resource.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProgressBar>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include "app/core/kelvora_app.h"
#include "engines/sevenz/seven_z.h"
#include "engines/tar/tar.h"
#include "engines/zip/zip.h"
#include "tests/support/seven_z_builder.h"
#include "tests/support/tar_writer.h"
#include "tests/support/zip_writer.h"
#include "tests/wizard/support/save_fixtures.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/selection/archive_rep_proj_dlg.h"
#include "wizard/save/save_files_dlg.h"

using namespace save_fixtures;

namespace {

constexpr int kMembers = 1024;

QString MemberName(int i) { return QString("m%1.txt").arg(i, 4, 10, QChar('0')); }

std::string Bytes(const QString& text) { return text.toStdString(); }

// An intact archive of the kind with kMembers small members.
std::string ManyMembers(int kind) {
  if (kind == kArchiveZip) {
    std::vector<testing_support::ZipMember> members;
    for (int i = 0; i < kMembers; ++i) {
      testing_support::ZipMember m;
      m.name = Bytes(MemberName(i));
      m.data = "member " + std::to_string(i);
      members.push_back(m);
    }
    return testing_support::BuildZip(members).bytes;
  }
  if (kind == kArchiveTar) {
    testing_support::TarBuilder builder;
    for (int i = 0; i < kMembers; ++i) builder.Add({Bytes(MemberName(i)), "member " + std::to_string(i)});
    return builder.Finish();
  }
  std::vector<testing_support::SzMember> members;
  for (int i = 0; i < kMembers; ++i) {
    members.push_back({MemberName(i).toStdU16String(), "member " + std::to_string(i)});
  }
  return testing_support::BuildSzCopyArchive(members);
}

// Sets the process's file-size limit for its lifetime, with SIGXFSZ
// ignored, so a write past it fails as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &m_previous);
    rlimit limit = m_previous;
    limit.rlim_cur = bytes;
    m_set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_previous);
    std::signal(SIGXFSZ, m_previousHandler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool IsSet() const { return m_set; }

 private:
  rlimit m_previous{};
  void (*m_previousHandler)(int) = SIG_DFL;
  bool m_set = false;
};

}  // namespace

class MemberFilesSaveTest : public QObject {
  Q_OBJECT

  std::shared_ptr<FakeServices> m_services;
  std::unique_ptr<CKelvoraArchiveRepProjDlg> m_main;
  std::unique_ptr<CKelvoraSaveFilesDlg> m_page;
  std::unique_ptr<QTemporaryDir> m_dir;

  QString Out() const { return m_dir->path() + "/out"; }

  // The job state a preview of `source` leaves, and the save page opened
  // on it with Out() as the destination.
  CKelvoraSaveFilesDlg* OpenAfterPreview(int kind, const QString& source) {
    m_services = std::make_shared<FakeServices>();
    m_main = std::make_unique<CKelvoraArchiveRepProjDlg>(m_services);
    m_main->show();
    theApp.archiveType = kind;
    theApp.selectionMode = kSelectSingle;
    theApp.selectedFile = source.toStdWString();
    const std::wstring path = source.toStdWString();
    theApp.SetRunning(1);
    switch (kind) {
      case kArchiveZip:
        theApp.zipEngine = new Zip;
        theApp.zipEngine->PreviewArchive(path);
        break;
      case kArchiveTar:
        theApp.tarEngine = new tar;
        theApp.tarEngine->PreviewArchive(path);
        break;
      case kArchive7z:
        theApp.sevenZipEngine = new sevenZ;
        theApp.sevenZipEngine->PreviewArchive(path, theApp.tempFolder);
        break;
    }
    m_page = std::make_unique<CKelvoraSaveFilesDlg>(m_main.get());
    m_main->hide();
    m_page->show();
    QDir().mkpath(Out());
    m_page->DestinationEdit()->setText(Out());
    return m_page.get();
  }

  void SaveAndWait(CKelvoraSaveFilesDlg* page) {
    QTest::mouseClick(page->SaveButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page->WorkerActive(), 60000);
  }

 private slots:
  void init() {
    m_dir = std::make_unique<QTemporaryDir>(TestTempRoot() + "/members-XXXXXX");
    QVERIFY(m_dir->isValid());
    theApp.advanceScanning = 0;
  }

  void cleanup() {
    m_page.reset();
    m_main.reset();
    theApp.DeleteEngines();
    theApp.SetRunning(0);
    m_dir.reset();
  }

  void folderSwappedForALinkMidSave_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("folder");
    QTest::newRow("zip extraction folder") << int(kArchiveZip) << "many.zip"
                                           << "MANY.ZIP";
    QTest::newRow("tar extraction folder") << int(kArchiveTar) << "many.tar"
                                           << "MANY.TAR";
    QTest::newRow("7z output folder") << int(kArchive7z) << "many.7z"
                                      << "Rep_MANY.7Z";
  }

  // Another user who can write in the destination moves the folder the
  // save made and leaves a link to a private folder of the victim's in its
  // place, once the folder holds a few members. Nothing may reach the
  // victim's folder, and the save must not claim success.
  void folderSwappedForALinkMidSave() {
    QFETCH(int, kind);
    QFETCH(QString, source);
    QFETCH(QString, folder);
    BoxRecorder boxes;
    const QString path = m_dir->path() + "/" + source;
    QVERIFY(WriteAll(path, QByteArray::fromStdString(ManyMembers(kind))));
    const QString victim = m_dir->path() + "/victim";
    QVERIFY(QDir().mkpath(victim));
    QVERIFY(QFile::setPermissions(victim, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(WriteAll(victim + "/" + MemberName(1000), "the victim's own file"));
    const std::map<QString, QByteArray> victimBefore = Tree(victim);

    CKelvoraSaveFilesDlg* page = OpenAfterPreview(kind, path);
    // Members are written under the save's working name until it ends; the
    // folder being filled is the one to swap, whatever it is called.
    const QString finalName = Out() + "/" + folder;
    QString target;
    const QString moved = Out() + "/moved";

    // The swapping thread waits until the folder holds a few members; the
    // save is held at its fifth progress step until the swap is done, so
    // that it happens mid-save whatever the machine's speed.
    std::mutex mutex;
    std::condition_variable changed;
    bool swapped = false;
    std::atomic<bool> quit{false};
    std::thread swapper([&] {
      while (!quit) {
        for (const QFileInfo& entry : QDir(Out()).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
          if (QDir(entry.filePath()).entryList(QDir::Files).size() >= 3) target = entry.filePath();
        }
        if (!target.isEmpty()) {
          const bool done = ::rename(qPrintable(target), qPrintable(moved)) == 0 &&
                            ::symlink(qPrintable(victim), qPrintable(target)) == 0;
          std::lock_guard<std::mutex> lock(mutex);
          swapped = done;
          changed.notify_all();
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    bool held = false;
    connect(page->FileProgress(), &QProgressBar::valueChanged, page, [&](int value) {
      if (value < 5 || held) return;
      held = true;
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(10), [&] { return swapped; });
    });
    SaveAndWait(page);
    quit = true;
    swapper.join();
    QVERIFY(held);
    QVERIFY2(swapped, "the folder was swapped while the save ran");

    QVERIFY(Tree(victim) == victimBefore);
    QCOMPARE(QFileInfo(target).symLinkTarget(), victim);
    // The link is never given the output's name.
    QVERIFY(!QFileInfo(finalName).isSymLink());
    // What was written before the swap stays where it went; nothing after.
    const int kept = QDir(moved).entryList(QDir::Files).size();
    QVERIFY2(kept >= 3 && kept < kMembers, qPrintable(QString::number(kept)));
    QVERIFY(!boxes.Boxes().empty());
    const QString closing = boxes.Boxes().back().text.section("\n\n", 0, 0);
    QCOMPARE(closing, QString("Saving process for selected file could not be completed. Some output may be missing "
                              "or incomplete."));
  }

  // A ZIP member whose write the file system refuses (here the file-size
  // limit, as a full disk would) leaves no file under its name; the members
  // that fit are extracted.
  void memberWriteRefusedLeavesNoFile() {
    BoxRecorder boxes;
    const QString path = m_dir->path() + "/full.zip";
    testing_support::ZipMember big;
    big.name = "big.bin";
    big.data = std::string(4 << 20, 'b');
    testing_support::ZipMember small;
    small.name = "small.txt";
    small.data = "fits";
    testing_support::ZipMember deflated;
    deflated.name = "sub/deflated.bin";
    deflated.data = std::string(3 << 20, 'd');
    deflated.deflate = true;
    QVERIFY(WriteAll(path, QByteArray::fromStdString(testing_support::BuildZip({big, small, deflated}).bytes)));
    CKelvoraSaveFilesDlg* page = OpenAfterPreview(kArchiveZip, path);
    {
      FileSizeLimit limit(2 << 20);
      QVERIFY(limit.IsSet());
      SaveAndWait(page);
    }
    const QString folder = Out() + "/FULL.ZIP";
    QVERIFY(!QFileInfo::exists(folder + "/big.bin"));
    QVERIFY(!QFileInfo::exists(folder + "/sub/deflated.bin"));
    QCOMPARE(ReadAll(folder + "/small.txt"), QByteArray("fits"));
    QVERIFY(!boxes.Boxes().empty());
    QVERIFY(boxes.Boxes().back().text.section("\n\n", 0, 0) !=
            QString("Saving process for selected file has been completed successfully."));
    QVERIFY2(boxes.Boxes().back().text.contains("big.bin"), qPrintable(boxes.Boxes().back().text));
  }
};

WIZARD_TEST_MAIN(MemberFilesSaveTest)
#include "member_files_save_test.moc"
