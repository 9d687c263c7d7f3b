/*
 * Turns what a save recorded about one file into that file's outcome, and into the words the
 * closing boxes and the page's state label show. DecideFileOutcome ranks a file as stopped,
 * failed, partial or completed, and SaveOutcomeMessage and SaveOutcomeState word an outcome.
 * RecoveryDetails builds full paragraphs, and RecoveryNote builds the short note in brackets on a
 * file's line in a list. Both check the same things in the same order: a replaced source ends the
 * text at once; then come a change during the save, unreadable bytes, a write failure or nothing
 * found, and then lost and damaged members. NoteWriteFailure copies the platform's last write
 * error into the file record, and both texts read that copy.
 */
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app/core/kelvora_app.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "wizard/frame/gui_message_box.h"
#include "wizard/frame/unreadable_text.h"
#include "wizard/save/save_workers.h"

namespace {

// At most this many names of members that could not be recovered are given
// in a closing message; the rest are counted.
constexpr std::size_t kLostNamesShown = 5;
// At most this many outputs are named as kept after a stop.
constexpr int kKeptLinesShown = 15;

// "N of M members could not be <verb>:" and the first names, or nothing
// when no member was lost.
QString LostLines(const RecoveryCount& count, const char* verb) {
  // No lost member gives an empty string, so callers leave the paragraph out. The closing count is
  // lost minus the names shown, so it also covers lost members with no recorded name. Example:
  // lost 3 with one name gives that name, then "... and 2 more.".
  if (count.lost == 0) return {};
  QString text = QString("%1 of %2 members could not be %3:").arg(count.lost).arg(count.found()).arg(verb);
  std::size_t shown = 0;
  for (; shown < count.lostNames.size() && shown < kLostNamesShown; ++shown) {
    text += "\n" + BoxQuotedName(count.lostNames[shown]);
  }
  if (count.lost > static_cast<std::int64_t>(shown)) {
    text += QString("\n... and %1 more.").arg(count.lost - static_cast<std::int64_t>(shown));
  }
  return text;
}

// "N of M members are damaged:" and the first names of the members written
// but known not to be whole, or nothing when there are none.
QString DamagedLines(const RecoveryCount& count) {
  // Works like LostLines but for damaged members. With 8 damaged and 8 names, five names are
  // shown, then "... and 3 more.".
  if (count.damaged == 0) return {};
  QString text = QString("%1 of %2 members are damaged:").arg(count.damaged).arg(count.found());
  std::size_t shown = 0;
  for (; shown < count.damagedNames.size() && shown < kLostNamesShown; ++shown) {
    text += "\n" + BoxQuotedName(count.damagedNames[shown]);
  }
  if (count.damaged > static_cast<std::int64_t>(shown)) {
    text += QString("\n... and %1 more.").arg(count.damaged - static_cast<std::int64_t>(shown));
  }
  return text;
}

// True only when neither the output nor the extraction saw any member. Together with
// NothingRecovered, this chooses the "no member found" wording over lines about lost members.
bool NothingFound(const FileRecovery& file) { return file.output.found() == 0 && file.extraction.found() == 0; }

}  // namespace

// The order sets precedence. A stop outranks everything, so a file cut short by Stop never counts
// as failed. A failed step, or nothing recovered, is a failure even when members were found. After
// that, any lost member or any unreadable byte makes the file partial.
SaveOutcome DecideFileOutcome(const FileRecovery& file, bool stopped) {
  if (stopped) return SaveOutcome::kStopped;
  if (!file.stepsSucceeded || file.NothingRecovered()) return SaveOutcome::kFailed;
  // Bytes that could not be read may have held members that were never
  // seen: what came back is not all the file held.
  return file.SomethingLost() || file.unreadableBytes > 0 ? SaveOutcome::kPartial : SaveOutcome::kCompleted;
}

// plural picks the "files" or "file" wording. nothingSaved only matters for a failure, where it
// picks between "Nothing was saved" and a warning that output may be incomplete.
QString SaveOutcomeMessage(SaveOutcome outcome, bool plural, bool nothingSaved) {
  switch (outcome) {
    case SaveOutcome::kCompleted:
      return plural ? "Saving process for selected files has been completed successfully."
                    : "Saving process for selected file has been completed successfully.";
    case SaveOutcome::kPartial:
      return plural ? "Saving process for selected files has been completed with errors."
                    : "Saving process for selected file has been completed with errors.";
    case SaveOutcome::kStopped:
      return plural ? "Saving process for selected files was stopped. What was written before the stop has been kept."
                    : "Saving process for selected file was stopped. What was written before the stop has been kept.";
    case SaveOutcome::kFailed:
    default:
      if (nothingSaved) {
        return plural ? "Saving process for selected files could not be completed. Nothing was saved."
                      : "Saving process for selected file could not be completed. Nothing was saved.";
      }
      return plural ? "Saving process for selected files could not be completed. Some output may be missing or "
                      "incomplete."
                    : "Saving process for selected file could not be completed. Some output may be missing or "
                      "incomplete.";
  }
}

QString SaveOutcomeState(SaveOutcome outcome) {
  switch (outcome) {
    case SaveOutcome::kCompleted:
      return "Saving process completed.";
    case SaveOutcome::kPartial:
      return "Saving process completed with errors.";
    case SaveOutcome::kStopped:
      return "Saving process stopped.";
    case SaveOutcome::kFailed:
    default:
      return "Saving process failed.";
  }
}

// Several errno values share one wording: full disk and exhausted quota, permission codes, and a
// missing folder or missing path part. Any other value falls back to the C library's text, in
// lower case.
QString WriteFailureReason(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return "the disk is full";
    case EFBIG:
      return "the file grew larger than the disk or the system allows";
    case EROFS:
      return "the disk is read-only";
    case EACCES:
    case EPERM:
      return "there is no permission to write there";
    case ENAMETOOLONG:
      return "the name is too long";
    case ENOENT:
    case ENOTDIR:
      return "the folder no longer exists";
    default:
      return QString::fromLocal8Bit(std::strerror(error)).toLower();
  }
}

// A trailing slash is cut from the folder except when the folder is the single "/". Example:
// "/mnt/out/" is shown as "/mnt/out". An empty folder leaves out the " in ..." part.
QString WriteFailureLine(int error, const std::string& path) {
  const QString folder = QString::fromStdWString(SourceFolder(platform::WideFromUtf8(path)));
  const QString where =
      folder.isEmpty() ? QString()
                       : " in " + BoxQuotedName(folder.size() > 1 && folder.endsWith('/') ? folder.chopped(1) : folder);
  return QString("The output could not be written%1: %2.").arg(where, WriteFailureReason(error));
}

// Only the first error is kept. A record that already holds an error, or a platform with no last
// error, leaves the record unchanged.
void NoteWriteFailure(FileRecovery& file) {
  if (file.writeError != 0 || platform::LastWriteError() == 0) return;
  file.writeError = platform::LastWriteError();
  file.writePath = platform::LastWriteErrorPath();
}

// When nothing was found and there is no write error, the text ends there with no lost or damaged
// lines. A write error still lets those lines follow.
QString RecoveryDetails(const FileRecovery& file) {
  if (file.sourceReplaced) {
    return "The file is no longer the one that was previewed: it was changed or replaced since. Preview it again "
           "to save it.";
  }
  QStringList parts;
  if (file.sourceChangedDuringSave) {
    parts << "The file was changed or replaced while it was being saved: what was written may not match it.";
  }
  if (file.unreadableBytes > 0) {
    parts << UnreadablePart(file.unreadableBytes) + "; members in that part are missing or damaged.";
  }
  if (file.writeError != 0) {
    parts << WriteFailureLine(file.writeError, file.writePath);
  } else if (file.NothingRecovered() && NothingFound(file)) {
    parts << (file.unreadableBytes > 0 ? "No member could be found in the part of the file that could be read."
                                       : "No member could be found in the file.");
    return parts.join("\n\n");
  }
  if (const QString lines = LostLines(file.output, "recovered"); !lines.isEmpty()) parts << lines;
  if (const QString lines = LostLines(file.extraction, "extracted"); !lines.isEmpty()) parts << lines;
  // A member damaged in the output is usually the same one in the folder:
  // name it once.
  if (const QString lines = DamagedLines(file.output.damaged > 0 ? file.output : file.extraction); !lines.isEmpty()) {
    parts << lines;
  }
  return parts.join("\n\n");
}

// Gives at most two lines per file, the kept output and the kept folder; the folder line uses the
// singular wording for exactly one extracted member.
QStringList KeptLines(const FileRecovery& file) {
  QStringList lines;
  if (!file.keptOutput.empty()) lines << QString::fromStdWString(file.keptOutput);
  if (!file.keptFolder.empty()) {
    const std::int64_t extracted = file.extraction.written();
    lines << QString::fromStdWString(file.keptFolder) +
                 (extracted == 1 ? QString(" (1 member extracted)") : QString(" (%1 members extracted)").arg(extracted));
  }
  return lines;
}

// An empty list gives "Nothing had been written yet.". Example: 18 lines show the first 15, then
// "... and 3 more.".
QString KeptParagraph(const QStringList& lines) {
  if (lines.isEmpty()) return "Nothing had been written yet.";
  QString text = "Kept:";
  for (int i = 0; i < lines.size() && i < kKeptLinesShown; ++i) text += "\n" + lines[i];
  if (lines.size() > kKeptLinesShown) text += QString("\n... and %1 more.").arg(lines.size() - kKeptLinesShown);
  return text;
}

// Follows the same checks as RecoveryDetails, but as short clauses joined by "; ". A replaced
// source gives only its own clause.
QString RecoveryNote(const FileRecovery& file) {
  if (file.sourceReplaced) return "changed since it was previewed";
  QStringList parts;
  if (file.sourceChangedDuringSave) {
    parts << "the file was changed or replaced while it was being saved: what was written may not match it";
  }
  if (file.unreadableBytes > 0) parts << UnreadablePart(file.unreadableBytes);
  if (file.writeError != 0) {
    parts << "could not be written: " + WriteFailureReason(file.writeError);
  } else if (file.NothingRecovered() && NothingFound(file)) {
    parts << (file.unreadableBytes > 0 ? "no member found in the rest" : "no member found");
    return parts.join("; ");
  }
  if (file.output.lost > 0) {
    parts << QString("%1 of %2 members could not be recovered").arg(file.output.lost).arg(file.output.found());
  }
  if (file.extraction.lost > 0) {
    parts << QString("%1 of %2 members could not be extracted").arg(file.extraction.lost).arg(file.extraction.found());
  }
  const RecoveryCount& damaged = file.output.damaged > 0 ? file.output : file.extraction;
  if (damaged.damaged > 0) parts << QString("%1 of %2 members are damaged").arg(damaged.damaged).arg(damaged.found());
  return parts.join("; ");
}

// Adds numbered members from the output and from the extraction. The multiple save names a file
// for this only when the sum is above zero and its outputs were kept.
std::int64_t NumberedMembers(const FileRecovery& file) { return file.output.numbered + file.extraction.numbered; }

// Zero or a negative count gives an empty string, so no line is shown.
QString NumberedMembersLine(std::int64_t numbered) {
  if (numbered <= 0) return {};
  if (numbered == 1) {
    return "1 member was written under a numbered name (\"name (2).ext\"), as another member has the same name.";
  }
  return QString(
             "%1 members were written under numbered names (\"name (2).ext\"), as other members have the same "
             "names.")
      .arg(numbered);
}
