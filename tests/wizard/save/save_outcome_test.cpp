// How the save of one file is judged and told, from counts set directly:
// its outcome, the details of its closing box and its line in a batch's
// lists.
#include <QTest>
#include <cerrno>

#include "tests/wizard/support/user_texts.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/save/save_workers.h"

// Registering FileRecovery and SaveOutcome as metatypes lets QTest::addColumn and QFETCH carry
// them as columns of the data-driven rows below.
Q_DECLARE_METATYPE(FileRecovery)
Q_DECLARE_METATYPE(SaveOutcome)

namespace {

// Counted fills only the output count: `recovered` whole members, then one damaged entry per name
// in `damaged` and one lost entry per name in `lost`. The extraction count stays empty. Example:
// Counted(1, {"big.bin"}, {}) makes 2 members with 1 damaged, which the rows expect told as "1 of
// 2 members are damaged".
FileRecovery Counted(int recovered, const QStringList& damaged, const QStringList& lost) {
  FileRecovery file;
  for (int i = 0; i < recovered; ++i) file.output.AddRecovered();
  for (const QString& name : damaged) file.output.AddDamaged(name.toStdWString());
  for (const QString& name : lost) file.output.AddLost(name.toStdWString());
  return file;
}

// Unreadable takes the record by value and returns the changed copy, so it nests around Counted.
FileRecovery Unreadable(FileRecovery file, std::int64_t bytes) {
  file.unreadableBytes = bytes;
  return file;
}

// WriteFailed clears stepsSucceeded, stores the errno value and sets a path inside /out. The
// expected texts name only the folder "/out", never the file, and take their cause from the errno
// value.
FileRecovery WriteFailed(FileRecovery file, int error) {
  file.stepsSucceeded = false;
  file.writeError = error;
  file.writePath = "/out/.kelvora-unfinished-0";
  return file;
}

}  // namespace

class SaveOutcomeTest : public QObject {
  Q_OBJECT

 private slots:
  // How much could not be read, as the closing box gives it: never less
  // than it was.
  void unreadableAmounts_data() {
    // Traced from the rows: below 1024 the amount stays in bytes, with "byte" for exactly 1. Below
    // a MB it is whole KB rounded up, so 4097 gives 5 KB and 1048575 gives 1024 KB. From a MB up
    // it has one decimal rounded up and drops ".0": 1536 KB gives 1.5 MB, and 1 GB plus 4096 bytes
    // gives 1.1 GB.
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("line");
    QTest::newRow("one byte") << qint64(1) << "1 byte of the file could not be read";
    QTest::newRow("under a KB") << qint64(1023) << "1023 bytes of the file could not be read";
    QTest::newRow("one sector") << qint64(4096) << "4 KB of the file could not be read";
    QTest::newRow("a sector and a byte") << qint64(4097) << "5 KB of the file could not be read";
    QTest::newRow("a byte under a MB") << qint64(1024 * 1024 - 1) << "1024 KB of the file could not be read";
    QTest::newRow("one MB") << qint64(1024 * 1024) << "1 MB of the file could not be read";
    QTest::newRow("a MB and a half") << qint64(1536 * 1024) << "1.5 MB of the file could not be read";
    QTest::newRow("a GB and a sector") << (qint64(1) << 30) + 4096 << "1.1 GB of the file could not be read";
  }

  void unreadableAmounts() {
    QFETCH(qint64, bytes);
    QFETCH(QString, line);
    // With one whole member and nothing else wrong, the note holds only the unreadable line, so
    // each row tests the amount alone.
    QCOMPARE(RecoveryNote(Unreadable(Counted(1, {}, {}), bytes)), line);
  }

  // Each row pairs a record and a stop flag with three expectations: DecideFileOutcome's result,
  // the closing box's details and the one-line note for a batch list.
  void judgedAndTold_data() {
    QTest::addColumn<FileRecovery>("file");
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<SaveOutcome>("outcome");
    QTest::addColumn<QString>("details");
    QTest::addColumn<QString>("note");

    QTest::newRow("a member cut short in the output")
        << Counted(1, {"big.bin"}, {}) << false << SaveOutcome::kPartial << "1 of 2 members are damaged:\nbig.bin"
        << "1 of 2 members are damaged";
    // The output count holds two whole members. A member that fails its check while extracting is
    // still told as damaged, out of a total of 2.
    FileRecovery extractedDamaged = Counted(2, {}, {});
    extractedDamaged.extraction.AddRecovered();
    extractedDamaged.extraction.AddDamaged(L"notes.bin");
    QTest::newRow("a member failing its check when extracted")
        << extractedDamaged << false << SaveOutcome::kPartial << "1 of 2 members are damaged:\nnotes.bin"
        << "1 of 2 members are damaged";
    // This is the same record as the first row. Only the stop flag differs, and it turns kPartial
    // into kStopped while both texts stay the same.
    QTest::newRow("a damaged member, stopped")
        << Counted(1, {"big.bin"}, {}) << true << SaveOutcome::kStopped << "1 of 2 members are damaged:\nbig.bin"
        << "1 of 2 members are damaged";
    // A failed write with no member counted is kFailed. The details form is a full sentence naming
    // the folder; the note form is shorter and lowercase.
    QTest::newRow("disk full before any member")
        << WriteFailed(Counted(0, {}, {}), ENOSPC) << false << SaveOutcome::kFailed
        << "The output could not be written in /out: the disk is full."
        << "could not be written: the disk is full";
    // Lost members follow the write error after a blank line in the details and after "; " in the
    // note.
    QTest::newRow("read-only after a member, one lost")
        << WriteFailed(Counted(1, {}, {"big.bin"}), EROFS) << false << SaveOutcome::kFailed
        << "The output could not be written in /out: the disk is read-only.\n\n"
           "1 of 2 members could not be recovered:\nbig.bin"
        << "could not be written: the disk is read-only; 1 of 2 members could not be recovered";
    QTest::newRow("name too long") << WriteFailed(FileRecovery(), ENAMETOOLONG) << false << SaveOutcome::kFailed
                                   << "The output could not be written in /out: the name is too long."
                                   << "could not be written: the name is too long";
    QTest::newRow("folder gone") << WriteFailed(FileRecovery(), ENOENT) << false << SaveOutcome::kFailed
                                 << "The output could not be written in /out: the folder no longer exists."
                                 << "could not be written: the folder no longer exists";
    // A replaced source with failed steps is told only through kSourceReplaced. No count appears
    // in the details.
    FileRecovery replaced;
    replaced.sourceReplaced = true;
    replaced.stepsSucceeded = false;
    QTest::newRow("source replaced since the preview")
        << replaced << false << SaveOutcome::kFailed << QString(user_text::kSourceReplaced)
        << "changed since it was previewed";
    // Three whole members do not save this row: a change during the save makes the outcome
    // kFailed.
    FileRecovery changed = Counted(3, {}, {});
    changed.sourceChangedDuringSave = true;
    changed.stepsSucceeded = false;
    QTest::newRow("source changed during the save")
        << changed << false << SaveOutcome::kFailed << QString(user_text::kSourceChangedDuringSave)
        << "the file was changed or replaced while it was being saved: what was written may not match it";
    // An unreadable part is kPartial, not kFailed, while every member found is whole.
    QTest::newRow("part of the file unreadable, every member found whole")
        << Unreadable(Counted(3, {}, {}), 4096) << false << SaveOutcome::kPartial
        << "4 KB of the file could not be read; members in that part are missing or damaged."
        << "4 KB of the file could not be read";
    // 510 whole, 1 damaged and 1 lost give a total of 512. Lost members are listed before damaged
    // ones in both texts.
    QTest::newRow("part of the file unreadable, a member damaged and one lost")
        << Unreadable(Counted(510, {"m511.bin"}, {"m512.bin"}), 8 * 1024 * 1024) << false << SaveOutcome::kPartial
        << "8 MB of the file could not be read; members in that part are missing or damaged.\n\n"
           "1 of 512 members could not be recovered:\nm512.bin\n\n1 of 512 members are damaged:\nm511.bin"
        << "8 MB of the file could not be read; 1 of 512 members could not be recovered; 1 of 512 members are "
           "damaged";
    // With nothing found, the unreadable amount alone cannot make a partial save: the outcome is
    // kFailed. 64 MB plus one byte rounds up to 64.1 MB.
    QTest::newRow("nothing could be read")
        << Unreadable(FileRecovery(), 64 * 1024 * 1024 + 1) << false << SaveOutcome::kFailed
        << "64.1 MB of the file could not be read; members in that part are missing or damaged.\n\n"
           "No member could be found in the part of the file that could be read."
        << "64.1 MB of the file could not be read; no member found in the rest";
    // When both apply, the change during the save is told first and the unreadable amount second.
    FileRecovery changedAndUnreadable = Unreadable(Counted(2, {}, {}), 6 * 1024 * 1024);
    changedAndUnreadable.sourceChangedDuringSave = true;
    changedAndUnreadable.stepsSucceeded = false;
    QTest::newRow("source cut during the save, its lost part unreadable")
        << changedAndUnreadable << false << SaveOutcome::kFailed
        << QString(user_text::kSourceChangedDuringSave) +
               "\n\n6 MB of the file could not be read; members in that part are missing or damaged."
        << "the file was changed or replaced while it was being saved: what was written may not match it; 6 MB of "
           "the file could not be read";
    // A default FileRecovery counts no member and fails with kNoMemberFound.
    QTest::newRow("nothing found") << FileRecovery() << false << SaveOutcome::kFailed
                                   << QString(user_text::kNoMemberFound) << "no member found";
  }

  void judgedAndTold() {
    QFETCH(FileRecovery, file);
    QFETCH(bool, stopped);
    QFETCH(SaveOutcome, outcome);
    QFETCH(QString, details);
    QFETCH(QString, note);
    // Only DecideFileOutcome takes the stop flag; both texts come from the record alone.
    QCOMPARE(DecideFileOutcome(file, stopped), outcome);
    QCOMPARE(RecoveryDetails(file), details);
    QCOMPARE(RecoveryNote(file), note);
  }

  // What a stopped save's box says it kept: the output and the folder of
  // extracted members, each where it stands, or that nothing was written.
  void keptAfterAStop() {
    FileRecovery nothing;
    // With no kept path, the paragraph says that nothing was written, not an empty "Kept:" list.
    QCOMPARE(KeptParagraph(KeptLines(nothing)), QString("Nothing had been written yet."));
    // The output's own count of 4 does not appear. The folder line counts the extraction's
    // members, here 1.
    FileRecovery both = Counted(4, {}, {});
    both.keptOutput = L"/out/Rep_A.TAR";
    both.keptFolder = L"/out/A.TAR";
    both.extraction.AddRecovered();
    QCOMPARE(KeptParagraph(KeptLines(both)), QString("Kept:\n/out/Rep_A.TAR\n/out/A.TAR (1 member extracted)"));
    // Recovered and damaged extracted members are both counted (2), while the lost one is not.
    // With no kept output, only the folder line appears.
    FileRecovery folderOnly;
    folderOnly.keptFolder = L"/out/B.ZIP";
    folderOnly.extraction.AddRecovered();
    folderOnly.extraction.AddDamaged(L"b.bin");
    folderOnly.extraction.AddLost(L"c.txt");
    QCOMPARE(KeptLines(folderOnly), QStringList({"/out/B.ZIP (2 members extracted)"}));
    QStringList many;
    // With 17 paths, the paragraph lists the first 15 and sums up the other 2.
    for (int i = 0; i < 17; ++i) many << QString("/out/Rep_%1.ZIP").arg(i);
    QCOMPARE(KeptParagraph(many), "Kept:\n" + many.mid(0, 15).join("\n") + "\n... and 2 more.");
  }
};

WIZARD_TEST_MAIN(SaveOutcomeTest)
#include "save_outcome_test.moc"
