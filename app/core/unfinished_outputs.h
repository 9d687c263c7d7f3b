// Outputs a save has not finished. A save writes each output under a
// working name of its own in the destination (kUnfinishedPrefix and a
// number) and gives it its real name when it ends, so a crash, a kill or a
// logout never leaves a partial output under a name that passes for whole.
// Each working name is noted in a small journal of the user's (in
// $XDG_STATE_HOME, else ~/.local/state) while it exists; the next start
// removes what the journal still lists, and nothing else.
//
// Called from the save workers and, at start-up, from the user-interface
// thread while no save runs; calls are serialised inside.
#pragma once

#include <string>

// The start of every working name a save gives an output.
inline constexpr const wchar_t* kUnfinishedPrefix = L".kelvora-unfinished-";

// The journal file; empty when the user has no folder for it.
std::string UnfinishedJournalPath();
// Notes `path` (a working name just made) in the journal.
void NoteUnfinished(const std::wstring& path);
// Drops `path` from the journal (its output got its real name or went).
void ForgetUnfinished(const std::wstring& path);
// Removes every leftover the journal lists: a file, or a folder with all it
// holds (links removed, never followed), that still stands at a working
// name, belongs to the current user and bears the working prefix; then
// empties the journal. Returns how many leftovers went.
int RemoveUnfinishedLeftovers();
