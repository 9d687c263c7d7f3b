// Members whose names meet on disk, saved through the pages as a user
// does: an archive appended with a newer copy of a member (GNU tar -r,
// python's zipfile in append mode) and names that only meet once their
// control characters are replaced. Every member keeps a file; the newer
// copy, or the member whose name is exactly the one written, gets the plain
// name; the closing box says how many went under numbered names, and a
// name never adds a line to it.
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QTemporaryDir>
#include <map>
#include <memory>

#include "app/core/kelvora_app.h"
#include "tests/support/tar_writer.h"
#include "tests/wizard/support/preview_route.h"
#include "tests/wizard/support/batch_route.h"
#include "tests/wizard/support/save_fixtures.h"
#include "tests/wizard/support/user_texts.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/multiple/multiple_files_dlg.h"
#include "wizard/save/save_files_dlg.h"

using namespace save_fixtures;

namespace {

// Appends a newer a.txt to a ZIP that holds a.txt and b.txt, as python's
// zipfile does in append mode.
constexpr const char* kZipAppendScript = R"(
import sys, zipfile, warnings
warnings.simplefilter("ignore")
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("a.txt", "old a\n")
    z.writestr("b.txt", "b\n")
with zipfile.ZipFile(sys.argv[1], "a") as z:
    z.writestr("a.txt", "new a\n")
)";

std::map<QString, QByteArray> Files(std::initializer_list<std::pair<const QString, QByteArray>> files) {
  return std::map<QString, QByteArray>(files);
}

}  // namespace

class MeetingNamesTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> m_dir;
  BatchRoute m_batch;

  QString Path(const QString& relative) const { return m_dir->path() + "/" + relative; }

  // A TAR with a.txt and b.txt, then a newer a.txt appended with tar -r.
  QString AppendedTar() {
    const QString folder = Path("make");
    const QString archive = Path("in/appended.tar");
    if (!QDir().mkpath(folder) || !QDir().mkpath(Path("in"))) return {};
    if (!WriteAll(folder + "/a.txt", "old a\n") || !WriteAll(folder + "/b.txt", "b\n")) return {};
    if (Run("tar", {"-cf", archive, "a.txt", "b.txt"}, nullptr, folder) != 0) return {};
    if (!WriteAll(folder + "/a.txt", "new a\n")) return {};
    if (Run("tar", {"-rf", archive, "a.txt"}, nullptr, folder) != 0) return {};
    return archive;
  }

  QString AppendedZip() {
    const QString archive = Path("in/appended.zip");
    QDir().mkpath(Path("in"));
    return Run("python3", {"-c", kZipAppendScript, archive}) == 0 ? archive : QString();
  }

  // A TAR of `members` written here; with `lastKept`, the file ends after
  // that many bytes of the last member's data.
  QString BuiltTar(const QString& name, const std::vector<testing_support::TarMember>& members,
                   std::size_t lastKept = std::string::npos) {
    testing_support::TarBuilder builder;
    std::size_t lastHeader = 0;
    for (const testing_support::TarMember& member : members) lastHeader = builder.Add(member);
    std::string bytes = builder.Finish();
    if (lastKept != std::string::npos) bytes.resize(lastHeader + 512 + lastKept);
    const QString path = Path("in/" + name);
    QDir().mkpath(Path("in"));
    return WriteAll(path, QByteArray::fromStdString(bytes)) ? path : QString();
  }

  // Preview of `path` as `kind` to its end, Next, Save into Out() with the
  // members extracted; the closing box's text, or a null string.
  QString SaveThroughPages(int kind, const QString& path) {
    BoxRecorder boxes;
    PreviewRoute route;
    CKelvoraFilePreviewDlg* preview = route.Open(kind, path);
    if (preview == nullptr || !PreviewRoute::WaitForScanEnd(preview)) return {};
    QTest::mouseClick(preview->NextButton(), Qt::LeftButton);
    auto* page = qobject_cast<CKelvoraSaveFilesDlg*>(preview->SavePage());
    if (page == nullptr || !page->SeparateFolderBox()->isChecked()) return {};
    page->DestinationEdit()->setText(Out());
    QTest::mouseClick(page->SaveButton(), Qt::LeftButton);
    if (!QTest::qWaitFor([page] { return !page->WorkerActive(); }, 60000)) return {};
    return boxes.Texts().isEmpty() ? QString() : boxes.Texts().back();
  }

  QString Out() const { return m_dir->path() + "/out"; }

 private slots:
  void init() {
    m_dir = std::make_unique<QTemporaryDir>(TestTempRoot() + "/meeting-XXXXXX");
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(Out()));
    theApp.advanceScanning = 0;
  }

  void cleanup() {
    m_batch.Close();
    theApp.DeleteEngines();
    theApp.SetRunning(0);
    m_dir.reset();
  }

  // The newer copy an appended archive holds is at the plain name, as GNU
  // tar and unzip -o leave it; the older one beside it, numbered.
  void appendedArchiveKeepsTheNewerCopyAtThePlainName_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("folder");
    QTest::newRow("TAR appended with tar -r") << int(kArchiveTar) << "APPENDED.TAR";
    QTest::newRow("ZIP appended by python's zipfile") << int(kArchiveZip) << "APPENDED.ZIP";
  }

  void appendedArchiveKeepsTheNewerCopyAtThePlainName() {
    QFETCH(int, kind);
    QFETCH(QString, folder);
    const QString source = kind == kArchiveTar ? AppendedTar() : AppendedZip();
    QVERIFY(!source.isEmpty());
    const QString closing = SaveThroughPages(kind, source);
    QCOMPARE(closing, QString("Saving process for selected file has been completed successfully.\n\n"
                              "1 member was written under a numbered name (\"name (2).ext\"), as another member has "
                              "the same name."));
    QCOMPARE(Tree(Out() + "/" + folder), Files({{"a.txt", "new a\n"}, {"a (2).txt", "old a\n"}, {"b.txt", "b\n"}}));
  }

  // "a_b.txt" stored as such keeps its name; the names that only become it
  // once their control characters are replaced are numbered in archive
  // order, whichever comes first.
  void exactNameKeepsItsName() {
    const QString source =
        BuiltTar("names.tar", {{"a\nb.txt", "line feed"}, {"a_b.txt", "plain"}, {"a\tb.txt", "tab"}});
    QVERIFY(!source.isEmpty());
    const QString closing = SaveThroughPages(kArchiveTar, source);
    QCOMPARE(closing, QString("Saving process for selected file has been completed successfully.\n\n"
                              "2 members were written under numbered names (\"name (2).ext\"), as other members have "
                              "the same names."));
    QCOMPARE(Tree(Out() + "/NAMES.TAR"),
             Files({{"a_b.txt", "plain"}, {"a_b (2).txt", "line feed"}, {"a_b (3).txt", "tab"}}));
  }

  // A member named to end the box with a forged success line: its line feed
  // is shown by its code, inside the one line that names it.
  void nameCannotForgeALine() {
    const QString forged = "x\nSaving process for selected file has been completed successfully.";
    // The second member loses the end of its data.
    const QString source =
        BuiltTar("forged.tar", {{"a.txt", "a"}, {forged.toStdString(), std::string(2000, 'z')}}, 700);
    QVERIFY(!source.isEmpty());
    const QString closing = SaveThroughPages(kArchiveTar, source);
    QCOMPARE(closing, QString("Saving process for selected file has been completed with errors.\n\n"
                              "1 of 2 members are damaged:\n"
                              "x\\x0ASaving process for selected file has been completed successfully."));
  }

  // A batch names the files whose members went under numbered names, and a
  // file name with a line feed stays on its own line.
  void batchNamesFilesWithNumberedMembers() {
    const QString appended = AppendedTar();
    QVERIFY(!appended.isEmpty());
    const QString odd = Path("in/odd\nname.tar");
    QVERIFY(WriteAll(odd, Pseudorandom(8192, 5)));
    BoxRecorder boxes;
    auto* page = m_batch.Open(kArchiveTar, {appended, odd});
    QVERIFY(page != nullptr);
    page->DestinationEdit()->setText(Out());
    QTest::mouseClick(page->SaveButton(), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([page] { return !page->WorkerActive(); }, 60000));
    QCOMPARE(boxes.Texts().back(),
             QString("Saving process for selected files has been completed with errors.\n\n"
                     "Files that could not be saved:\n%1/in/odd\\x0Aname.tar (no member found)\n\n"
                     "Files with members written under numbered names (\"name (2).ext\"), as other members have the "
                     "same names:\n%1/in/appended.tar (1 member)")
                 .arg(m_dir->path()));
    QCOMPARE(Tree(Out() + "/APPENDED.TAR"), Files({{"a.txt", "new a\n"}, {"a (2).txt", "old a\n"}, {"b.txt", "b\n"}}));
  }
};

WIZARD_TEST_MAIN(MeetingNamesTest)
#include "meeting_names_test.moc"
