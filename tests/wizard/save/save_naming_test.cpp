// The naming rules of a save, on imagined folders: the outputs, their
// counters, the TAR.GZ ".tar" form, the extraction folder and the 7z output
// folder; and the default existence test on a real folder.
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <set>

#include "app/core/kelvora_app.h"
#include "app/core/unfinished_outputs.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/save/output_naming.h"

namespace {

bool WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The names the journal of unfinished outputs lists.
QStringList JournalEntries() {
  QStringList entries;
  for (const UnfinishedRecord& record : ReadUnfinishedJournal()) entries << QString::fromStdString(record.path);
  return entries;
}

struct NamingCase {
  const char* what;
  std::wstring source;
  int kind;
  bool ownFolder;
  std::set<std::wstring> existing;
  std::wstring outputPath;
  std::wstring writtenPath;
  std::wstring extractionFolder;
};

}  // namespace

class SaveNamingTest : public QObject {
  Q_OBJECT

 private slots:
  void workedExamples() {
    // The destination edit holds /e/out; the extraction box is ticked
    // (only ZIP, TAR and TAR.GZ extract).
    const std::vector<NamingCase> cases = {
        {"nothing exists yet",
         L"/d/in/backup.zip",
         kArchiveZip,
         false,
         {},
         L"/e/out/Rep_BACKUP.ZIP",
         L"/e/out/Rep_BACKUP.ZIP",
         L"/e/out/BACKUP.ZIP"},
        {"output and folder taken",
         L"/d/in/backup.zip",
         kArchiveZip,
         false,
         {L"/e/out/Rep_BACKUP.ZIP", L"/e/out/BACKUP.ZIP"},
         L"/e/out/0Rep_BACKUP.ZIP",
         L"/e/out/0Rep_BACKUP.ZIP",
         L"/e/out/0BACKUP.ZIP"},
        {"independent counters",
         L"/d/in/backup.zip",
         kArchiveZip,
         false,
         {L"/e/out/Rep_BACKUP.ZIP", L"/e/out/0Rep_BACKUP.ZIP", L"/e/out/1Rep_BACKUP.ZIP"},
         L"/e/out/2Rep_BACKUP.ZIP",
         L"/e/out/2Rep_BACKUP.ZIP",
         L"/e/out/BACKUP.ZIP"},
        {"source's own folder: the first folder name is the source itself",
         L"/d/in/backup.zip",
         kArchiveZip,
         true,
         {L"/d/in/backup.zip", L"/d/in/BACKUP.ZIP"},
         L"/d/in/Rep_BACKUP.ZIP",
         L"/d/in/Rep_BACKUP.ZIP",
         L"/d/in/0BACKUP.ZIP"},
        {"TAR.GZ first save",
         L"/d/in/Logs.tar.gz",
         kArchiveTarGz,
         false,
         {},
         L"/e/out/Rep_LOGS.TAR.GZ",
         L"/e/out/Rep_LOGS.TAR.GZ.tar",
         L"/e/out/LOGS.TAR.GZ"},
        {"TAR.GZ second save",
         L"/d/in/Logs.tar.gz",
         kArchiveTarGz,
         false,
         {L"/e/out/Rep_LOGS.TAR.GZ.tar", L"/e/out/LOGS.TAR.GZ"},
         L"/e/out/0Rep_LOGS.TAR.GZ",
         L"/e/out/0Rep_LOGS.TAR.GZ.tar",
         L"/e/out/0LOGS.TAR.GZ"},
        {"TAR.GZ: only the .tar form counts as taken",
         L"/d/in/Logs.tar.gz",
         kArchiveTarGz,
         false,
         {L"/e/out/Rep_LOGS.TAR.GZ"},
         L"/e/out/Rep_LOGS.TAR.GZ",
         L"/e/out/Rep_LOGS.TAR.GZ.tar",
         L"/e/out/LOGS.TAR.GZ"},
        {"7z: an output folder, no extraction",
         L"/d/in/photos.7z",
         kArchive7z,
         false,
         {},
         L"/e/out/Rep_PHOTOS.7Z",
         L"/e/out/Rep_PHOTOS.7Z",
         L""},
        {"7z: an earlier save's folder is taken",
         L"/d/in/photos.7z",
         kArchive7z,
         false,
         {L"/e/out/Rep_PHOTOS.7Z"},
         L"/e/out/0Rep_PHOTOS.7Z",
         L"/e/out/0Rep_PHOTOS.7Z",
         L""},
        {"RAR: no extraction",
         L"/d/in/data.rar",
         kArchiveRar,
         false,
         {},
         L"/e/out/Rep_DATA.RAR",
         L"/e/out/Rep_DATA.RAR",
         L""},
        {"TAR",
         L"/d/in/a.tar",
         kArchiveTar,
         false,
         {L"/e/out/A.TAR"},
         L"/e/out/Rep_A.TAR",
         L"/e/out/Rep_A.TAR",
         L"/e/out/0A.TAR"},
        {"only a to z change case",
         L"/d/in/\u00e4rger.zip",
         kArchiveZip,
         false,
         {},
         L"/e/out/Rep_\u00e4RGER.ZIP",
         L"/e/out/Rep_\u00e4RGER.ZIP",
         L"/e/out/\u00e4RGER.ZIP"},
        {"counters go past 9",
         L"/d/in/x.zip",
         kArchiveZip,
         false,
         {L"/e/out/Rep_X.ZIP", L"/e/out/0Rep_X.ZIP", L"/e/out/1Rep_X.ZIP", L"/e/out/2Rep_X.ZIP", L"/e/out/3Rep_X.ZIP",
          L"/e/out/4Rep_X.ZIP", L"/e/out/5Rep_X.ZIP", L"/e/out/6Rep_X.ZIP", L"/e/out/7Rep_X.ZIP", L"/e/out/8Rep_X.ZIP",
          L"/e/out/9Rep_X.ZIP"},
         L"/e/out/10Rep_X.ZIP",
         L"/e/out/10Rep_X.ZIP",
         L"/e/out/X.ZIP"},
    };
    for (const NamingCase& c : cases) {
      const std::wstring destination = c.ownFolder ? SourceFolder(c.source) : DestinationFromText(L"/e/out");
      std::vector<std::wstring> asked;
      const OutputNames names = NameOutputs(c.source, destination, c.kind, true, [&](const std::wstring& path) {
        asked.push_back(path);
        return c.existing.count(path) != 0;
      });
      const QByteArray what = c.what;
      QVERIFY2(names.outputPath == c.outputPath, what + ": " + QString::fromStdWString(names.outputPath).toUtf8());
      QVERIFY2(names.writtenPath == c.writtenPath, what + ": " + QString::fromStdWString(names.writtenPath).toUtf8());
      QVERIFY2(names.extractionFolder == c.extractionFolder,
               what + ": " + QString::fromStdWString(names.extractionFolder).toUtf8());
      // Every name handed out was asked about and found free.
      for (const std::wstring& chosen : {names.writtenPath, names.extractionFolder}) {
        if (chosen.empty()) continue;
        QVERIFY2(std::find(asked.begin(), asked.end(), chosen) != asked.end(), what);
      }
    }
  }

  void withoutExtraction() {
    const OutputNames names =
        NameOutputs(L"/d/in/backup.zip", L"/e/out/", kArchiveZip, false, [](const std::wstring&) { return false; });
    QVERIFY(names.extractionFolder.empty());
    QVERIFY(names.outputPath == L"/e/out/Rep_BACKUP.ZIP");
  }

  void baseNamesAndFolders() {
    QVERIFY(MakeOutputBaseName(L"/D/In/Backup.Zip") == L"BACKUP.ZIP");
    QVERIFY(MakeOutputBaseName(L"/d/in/BACKUP.ZIP") == L"BACKUP.ZIP");
    QVERIFY(MakeOutputBaseName(L"/d/in/mix-1_\u00df.tar.gz") == L"MIX-1_\u00df.TAR.GZ");
    // No separator, no name: the output becomes destination + "Rep_".
    QVERIFY(MakeOutputBaseName(L"backup.zip").empty());
    QVERIFY(MakeOutputBaseName(L"/d/in/").empty());
    QVERIFY(NameOutputs(L"backup.zip", L"/e/out/", kArchiveRar, false, [](const std::wstring&) {
              return false;
            }).outputPath == L"/e/out/Rep_");

    QVERIFY(DestinationFromText(L"/e/out") == L"/e/out/");
    QVERIFY(DestinationFromText(L"/e/out/") == L"/e/out/");
    QVERIFY(SourceFolder(L"/d/in/backup.zip") == L"/d/in/");
    QVERIFY(SourceFolder(L"backup.zip").empty());
    QVERIFY(WorkingFilePath(L"/tmp/vorArvTmpVor/") == L"/tmp/vorArvTmpVor/Archive.txt");
  }

  void realFolder() {
    QTemporaryDir dir(TestTempRoot() + "/naming-XXXXXX");
    QVERIFY(dir.isValid());
    const QString out = dir.path();
    QVERIFY(QDir(out).mkpath("Rep_A.ZIP"));  // a folder takes the name too
    QFile file(out + "/0Rep_A.ZIP");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // A link to nothing still takes its name: writing through it would
    // create a file elsewhere.
    QVERIFY(::symlink("/nonexistent/target", (out + "/1Rep_A.ZIP").toLocal8Bit().constData()) == 0);
    QVERIFY(QDir(out).mkpath("A.ZIP"));

    const OutputNames names = NameOutputs(L"/src/a.zip", DestinationFromText(out.toStdWString()), kArchiveZip, true);
    QCOMPARE(QString::fromStdWString(names.outputPath), out + "/2Rep_A.ZIP");
    QCOMPARE(QString::fromStdWString(names.extractionFolder), out + "/0A.ZIP");

    QVERIFY(IsExistingFolder(out.toStdWString()));
    QVERIFY(!IsExistingFolder((out + "/0Rep_A.ZIP").toStdWString()));
    QVERIFY(!IsExistingFolder((out + "/missing").toStdWString()));
    QVERIFY(!IsExistingFolder(L""));
  }

  // The name found free is taken by the time the save makes it (the free
  // test is made to miss what stands there): the save passes over it to the
  // next name and never writes into what it did not make.
  void claimPassesOverNamesTakenMeanwhile() {
    const auto neverSeen = [](const std::wstring&) { return false; };
    for (const int kind : {int(kArchiveZip), int(kArchive7z)}) {
      QTemporaryDir dir(TestTempRoot() + "/claim-XXXXXX");
      const QString out = dir.path();
      QVERIFY(WriteFile(out + "/victim", "precious"));
      // The output names: a link, a hard link, a FIFO; the extraction
      // folder's: a link to a folder of someone else's.
      QVERIFY(::symlink((out + "/victim").toLocal8Bit().constData(), (out + "/Rep_A.ZIP").toLocal8Bit().constData()) ==
              0);
      QVERIFY(::link((out + "/victim").toLocal8Bit().constData(), (out + "/0Rep_A.ZIP").toLocal8Bit().constData()) ==
              0);
      QVERIFY(::mkfifo((out + "/1Rep_A.ZIP").toLocal8Bit().constData(), 0666) == 0);
      QVERIFY(QDir(out).mkpath("elsewhere"));
      QVERIFY(::symlink((out + "/elsewhere").toLocal8Bit().constData(), (out + "/A.ZIP").toLocal8Bit().constData()) ==
              0);
      const std::wstring destination = DestinationFromText(out.toStdWString());
      {
        const OutputClaim claim(L"/src/a.zip", destination, kind, true, neverSeen);
        const OutputNames& names = claim.Names();
        QCOMPARE(QString::fromStdWString(names.writtenPath), out + "/2Rep_A.ZIP");
        const QFileInfo made(out + "/2Rep_A.ZIP");
        QVERIFY(made.exists() && !made.isSymLink());
        QCOMPARE(made.isDir(), kind == kArchive7z);
        if (kind == kArchiveZip) {
          QCOMPARE(QString::fromStdWString(names.extractionFolder), out + "/0A.ZIP");
          QVERIFY(QFileInfo(out + "/0A.ZIP").isDir() && !QFileInfo(out + "/0A.ZIP").isSymLink());
          QVERIFY(!claim.ExtractionFolderFailed());
        } else {
          QVERIFY(names.extractionFolder.empty());
        }
      }
      QCOMPARE(ReadAll(out + "/victim"), QByteArray("precious"));
      QVERIFY(QDir(out + "/elsewhere").isEmpty());
      QVERIFY2(!QFileInfo::exists(out + "/2Rep_A.ZIP"), "an output no engine wrote is not left behind");
    }
  }

  // The engines write under working names; the real names hold only the
  // empty file and folder the claim made until the save ends. Then what
  // was written takes the real names, also when it is empty, and a save
  // that keeps nothing leaves nothing. Every working name is in the journal
  // while it exists.
  void claimWritesUnderWorkingNamesUntilTheEnd() {
    for (const bool keep : {true, false}) {
      QTemporaryDir dir(TestTempRoot() + "/claim-XXXXXX");
      const QString out = dir.path();
      const std::wstring destination = DestinationFromText(out.toStdWString());
      {
        OutputClaim claim(L"/src/a.tar", destination, kArchiveTar, true);
        const OutputNames& names = claim.Names();
        QCOMPARE(claim.OutputError(), 0);
        const QString working = QString::fromStdWString(names.workingOutput);
        const QString workingFolder = QString::fromStdWString(names.workingFolder);
        QVERIFY(QFileInfo(working).fileName().startsWith(".kelvora-unfinished-"));
        QVERIFY(QFileInfo(workingFolder).fileName().startsWith(".kelvora-unfinished-"));
        QCOMPARE(QFileInfo(working).path(), out);
        QCOMPARE(JournalEntries(), QStringList({out + "/Rep_A.TAR", working, out + "/A.TAR", workingFolder}));
        // The engine writes; the real names still hold nothing.
        QVERIFY(WriteFile(working, keep ? "written" : ""));
        QCOMPARE(QFileInfo(out + "/Rep_A.TAR").size(), 0);
        QVERIFY(QDir(out + "/A.TAR").isEmpty());
        claim.Finish(keep);
        QCOMPARE(QString::fromStdWString(claim.Names().writtenPath), out + "/Rep_A.TAR");
        QVERIFY(!QFileInfo::exists(working) && !QFileInfo::exists(workingFolder));
        QCOMPARE(JournalEntries(), QStringList());
      }
      QCOMPARE(QFileInfo::exists(out + "/Rep_A.TAR"), keep);
      if (keep) QCOMPARE(ReadAll(out + "/Rep_A.TAR"), QByteArray("written"));
      QCOMPARE(QFileInfo::exists(out + "/A.TAR"), keep);
      QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), keep ? 2 : 0);
    }
  }

  // Someone put a file of their own at the output's real name while the
  // save ran: it is left as it is, and the output takes the next free name.
  void claimNeverReplacesWhatOthersPutAtItsName() {
    QTemporaryDir dir(TestTempRoot() + "/claim-XXXXXX");
    const QString out = dir.path();
    {
      OutputClaim claim(L"/src/a.zip", DestinationFromText(out.toStdWString()), kArchiveZip, false);
      QVERIFY(WriteFile(QString::fromStdWString(claim.Names().workingOutput), "output"));
      QVERIFY(QFile::remove(out + "/Rep_A.ZIP"));
      QVERIFY(WriteFile(out + "/Rep_A.ZIP", "theirs"));
      claim.Finish(true);
      QCOMPARE(QString::fromStdWString(claim.Names().writtenPath), out + "/0Rep_A.ZIP");
    }
    QCOMPARE(ReadAll(out + "/Rep_A.ZIP"), QByteArray("theirs"));
    QCOMPARE(ReadAll(out + "/0Rep_A.ZIP"), QByteArray("output"));
  }

  // The output's name is tested before anything is written: where it
  // cannot be made, the claim says why and makes nothing else.
  void claimSaysWhyTheOutputCannotBeMade() {
    QTemporaryDir dir(TestTempRoot() + "/claim-XXXXXX");
    const QString out = dir.path();
    const OutputClaim missing(L"/src/a.tar", DestinationFromText((out + "/no/such").toStdWString()), kArchiveTar, true);
    QCOMPARE(missing.OutputError(), ENOENT);
    QVERIFY(missing.Names().workingOutput.empty() && missing.Names().extractionFolder.empty());

    const QString longName = QString(250, 'n') + ".zip";
    const OutputClaim tooLong(("/src/" + longName).toStdWString(), DestinationFromText(out.toStdWString()), kArchiveZip,
                              true);
    QCOMPARE(tooLong.OutputError(), ENAMETOOLONG);
    QVERIFY(QDir(out).isEmpty());
  }

  // A later start removes what the journal lists when it is still the very
  // file or folder the save made there: the working names with what they
  // hold, the placeholders while empty. Nothing else goes: not a file of the
  // same form it does not list, not a folder of the user's renamed to a
  // listed name, not a placeholder the user filled, nothing a link leads to.
  void leftoversOfUnfinishedSavesGoAtTheNextStart() {
    QTemporaryDir dir(TestTempRoot() + "/leftover-XXXXXX");
    const QString out = dir.path();
    // As a save killed half-way leaves them, noted in the journal.
    const QString workingFolder = out + "/.kelvora-unfinished-0";
    const QString workingFile = out + "/.kelvora-unfinished-1";
    QVERIFY(QDir().mkpath(workingFolder + "/sub/deeper"));
    QVERIFY(QDir().mkpath(out + "/elsewhere"));
    QVERIFY(WriteFile(out + "/elsewhere/kept.txt", "outside"));
    QVERIFY(::symlink((out + "/elsewhere").toLocal8Bit().constData(),
                      (workingFolder + "/sub/link").toLocal8Bit().constData()) == 0);
    QVERIFY(WriteFile(workingFolder + "/sub/deeper/member.txt", "partial"));
    QVERIFY(WriteFile(workingFile, "partial"));
    NoteUnfinished(workingFolder.toStdWString(), Unfinished::kWorkingFolder);
    NoteUnfinished(workingFile.toStdWString(), Unfinished::kWorkingFile);
    QVERIFY(QDir().mkpath(out + "/Rep_A.7Z"));
    QVERIFY(WriteFile(out + "/Rep_B.ZIP", ""));
    QVERIFY(QDir().mkpath(out + "/B.ZIP"));
    NoteUnfinished((out + "/Rep_A.7Z").toStdWString(), Unfinished::kPlaceholderFolder);
    NoteUnfinished((out + "/Rep_B.ZIP").toStdWString(), Unfinished::kPlaceholderFile);
    NoteUnfinished((out + "/B.ZIP").toStdWString(), Unfinished::kPlaceholderFolder);
    // The user's: a placeholder filled, another holding a file, and a folder
    // renamed to a listed working name after what stood there went.
    QVERIFY(WriteFile(out + "/Rep_C.TAR", ""));
    NoteUnfinished((out + "/Rep_C.TAR").toStdWString(), Unfinished::kPlaceholderFile);
    QVERIFY(WriteFile(out + "/Rep_C.TAR", "the user's"));
    QVERIFY(QDir().mkpath(out + "/C.TAR"));
    NoteUnfinished((out + "/C.TAR").toStdWString(), Unfinished::kPlaceholderFolder);
    QVERIFY(WriteFile(out + "/C.TAR/mine.txt", "the user's"));
    const QString renamed = out + "/.kelvora-unfinished-2";
    QVERIFY(QDir().mkpath(renamed));
    NoteUnfinished(renamed.toStdWString(), Unfinished::kWorkingFolder);
    QVERIFY(QDir().rename(renamed, out + "/moved"));
    QVERIFY(QDir().mkpath(out + "/photos"));
    QVERIFY(WriteFile(out + "/photos/one.jpg", "the user's"));
    QVERIFY(QDir().rename(out + "/photos", renamed));
    QVERIFY(WriteFile(out + "/.kelvora-unfinished-99", "not listed"));
    QCOMPARE(JournalEntries().size(), 8);

    QCOMPARE(RemoveUnfinishedLeftovers(), 5);
    QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name),
             QStringList({".kelvora-unfinished-2", ".kelvora-unfinished-99", "C.TAR", "Rep_C.TAR", "elsewhere", "moved"}));
    QCOMPARE(ReadAll(renamed + "/one.jpg"), QByteArray("the user's"));
    QCOMPARE(ReadAll(out + "/Rep_C.TAR"), QByteArray("the user's"));
    QCOMPARE(ReadAll(out + "/C.TAR/mine.txt"), QByteArray("the user's"));
    QCOMPARE(ReadAll(out + "/elsewhere/kept.txt"), QByteArray("outside"));
    QCOMPARE(ReadAll(out + "/.kelvora-unfinished-99"), QByteArray("not listed"));
    QCOMPARE(JournalEntries(), QStringList());
  }
};

WIZARD_TEST_MAIN(SaveNamingTest)
#include "save_naming_test.moc"
