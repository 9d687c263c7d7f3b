// How the save of one file is judged and told, from counts set directly:
// its outcome, the details of its closing box and its line in a batch's
// lists.
#include <QTest>
#include <cerrno>

#include "tests/wizard/support/user_texts.h"
#include "tests/wizard/support/wizard_test_support.h"
#include "wizard/save/save_workers.h"

Q_DECLARE_METATYPE(FileRecovery)
Q_DECLARE_METATYPE(SaveOutcome)

namespace {

FileRecovery Counted(int recovered, const QStringList& damaged, const QStringList& lost) {
  FileRecovery file;
  for (int i = 0; i < recovered; ++i) file.output.AddRecovered();
  for (const QString& name : damaged) file.output.AddDamaged(name.toStdWString());
  for (const QString& name : lost) file.output.AddLost(name.toStdWString());
  return file;
}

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
  void judgedAndTold_data() {
    QTest::addColumn<FileRecovery>("file");
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<SaveOutcome>("outcome");
    QTest::addColumn<QString>("details");
    QTest::addColumn<QString>("note");

    QTest::newRow("a member cut short in the output")
        << Counted(1, {"big.bin"}, {}) << false << SaveOutcome::kPartial << "1 of 2 members are damaged:\nbig.bin"
        << "1 of 2 members are damaged";
    FileRecovery extractedDamaged = Counted(2, {}, {});
    extractedDamaged.extraction.AddRecovered();
    extractedDamaged.extraction.AddDamaged(L"notes.bin");
    QTest::newRow("a member failing its check when extracted")
        << extractedDamaged << false << SaveOutcome::kPartial << "1 of 2 members are damaged:\nnotes.bin"
        << "1 of 2 members are damaged";
    QTest::newRow("a damaged member, stopped")
        << Counted(1, {"big.bin"}, {}) << true << SaveOutcome::kStopped << "1 of 2 members are damaged:\nbig.bin"
        << "1 of 2 members are damaged";
    QTest::newRow("disk full before any member")
        << WriteFailed(Counted(0, {}, {}), ENOSPC) << false << SaveOutcome::kFailed
        << "The output could not be written in /out: the disk is full."
        << "could not be written: the disk is full";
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
    FileRecovery replaced;
    replaced.sourceReplaced = true;
    replaced.stepsSucceeded = false;
    QTest::newRow("source replaced since the preview")
        << replaced << false << SaveOutcome::kFailed << QString(user_text::kSourceReplaced)
        << "changed since it was previewed";
    FileRecovery changed = Counted(3, {}, {});
    changed.sourceChangedDuringSave = true;
    changed.stepsSucceeded = false;
    QTest::newRow("source changed during the save")
        << changed << false << SaveOutcome::kFailed << QString(user_text::kSourceChangedDuringSave) << "";
    QTest::newRow("nothing found") << FileRecovery() << false << SaveOutcome::kFailed
                                   << QString(user_text::kNoMemberFound) << "no member found";
  }

  void judgedAndTold() {
    QFETCH(FileRecovery, file);
    QFETCH(bool, stopped);
    QFETCH(SaveOutcome, outcome);
    QFETCH(QString, details);
    QFETCH(QString, note);
    QCOMPARE(DecideFileOutcome(file, stopped), outcome);
    QCOMPARE(RecoveryDetails(file), details);
    QCOMPARE(RecoveryNote(file), note);
  }

  // What a stopped save's box says it kept: the output and the folder of
  // extracted members, each where it stands, or that nothing was written.
  void keptAfterAStop() {
    FileRecovery nothing;
    QCOMPARE(KeptParagraph(KeptLines(nothing)), QString("Nothing had been written yet."));
    FileRecovery both = Counted(4, {}, {});
    both.keptOutput = L"/out/Rep_A.TAR";
    both.keptFolder = L"/out/A.TAR";
    both.extraction.AddRecovered();
    QCOMPARE(KeptParagraph(KeptLines(both)), QString("Kept:\n/out/Rep_A.TAR\n/out/A.TAR (1 member extracted)"));
    FileRecovery folderOnly;
    folderOnly.keptFolder = L"/out/B.ZIP";
    folderOnly.extraction.AddRecovered();
    folderOnly.extraction.AddDamaged(L"b.bin");
    folderOnly.extraction.AddLost(L"c.txt");
    QCOMPARE(KeptLines(folderOnly), QStringList({"/out/B.ZIP (2 members extracted)"}));
    QStringList many;
    for (int i = 0; i < 17; ++i) many << QString("/out/Rep_%1.ZIP").arg(i);
    QCOMPARE(KeptParagraph(many), "Kept:\n" + many.mid(0, 15).join("\n") + "\n... and 2 more.");
  }
};

WIZARD_TEST_MAIN(SaveOutcomeTest)
#include "save_outcome_test.moc"
