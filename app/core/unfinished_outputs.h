// Outputs a save has not finished. A save writes each output under a
// working name of its own in the destination (kUnfinishedPrefix and a
// number) and gives it its real name when it ends, so a crash, a kill or a
// logout never leaves a partial output under a name that passes for whole.
// Until then the real names hold empty placeholders the save made to keep
// them. Each working name and each placeholder is noted in a small journal
// of the user's (in $XDG_STATE_HOME, else ~/.local/state) with the device,
// inode and birth time of what the save made there, while it exists; the
// next start removes what the journal still lists when it is still that
// very file or folder, and nothing else.
//
// The journal is read only when it is a regular file of the current user's,
// opened without following a link and without waiting, and never past
// kUnfinishedJournalLimit bytes; each change replaces it as a whole.
//
// Called from the save workers and, at start-up, from the user-interface
// thread while no save runs; calls are serialised inside.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The start of every working name a save gives an output.
inline constexpr const wchar_t* kUnfinishedPrefix = L".kelvora-unfinished-";
// The most of the journal ever read; a save notes a few names at a time.
inline constexpr std::int64_t kUnfinishedJournalLimit = 1 << 20;

// What a save made at a noted name, and so what the next start may remove
// there.
enum class Unfinished : char {
  kWorkingFile = 'f',    // the output being written: removed
  kWorkingFolder = 'd',  // a folder being filled: removed with all it holds
  kPlaceholderFile = 'p',    // the empty file keeping a real name: removed while empty
  kPlaceholderFolder = 'q',  // the empty folder keeping a real name: removed while empty
};

struct UnfinishedRecord {
  Unfinished kind = Unfinished::kWorkingFile;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // When it was made (nanoseconds since 1970), where the file system keeps
  // that; else 0.
  std::uint64_t bornNs = 0;
  // The native path.
  std::string path;
};

// The journal file; empty when the user has no folder for it.
std::string UnfinishedJournalPath();
// The records the journal holds, as the start-up would read them.
std::vector<UnfinishedRecord> ReadUnfinishedJournal();
// Notes `path` (a name the save has just made, of the kind given) in the
// journal, with the identity of what stands there now. Nothing is noted
// when nothing of that kind stands there.
void NoteUnfinished(const std::wstring& path, Unfinished kind);
// Drops `path` from the journal (its output got its real name or went).
void ForgetUnfinished(const std::wstring& path);
// Removes every leftover the journal lists that is still the very file or
// folder the save made (same device, inode and birth time, the current
// user's, the kind noted; a placeholder only while empty). A working folder
// goes with what it holds: links and special files below it are removed,
// never followed, and no other file system is entered. Then empties the
// journal.
// Returns how many leftovers went.
int RemoveUnfinishedLeftovers();
