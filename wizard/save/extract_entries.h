// The member extraction loop of a save: every member an engine has
// collected goes through that engine's own ExtractEntry into the extraction
// folder, with the file progress bar moved member by member. The save
// page's two ExtractEntries variants pick the engines and call this.
//
// Runs on the calling save worker's thread; messages go through `notify`.
#pragma once

#include <string>

#include "engines/engine_frame.h"
#include "platform/notify_window.h"

class Zip;
class tar;

// The engines to visit, in this order; a null one is skipped.
struct ExtractionEngines {
  Zip* zip = nullptr;
  tar* tarEngine = nullptr;
  tar* tarGz = nullptr;
};

// For each engine present: opens its m_archiveFile on `source` unless it is
// already open, sends the range 0..n for its n entries, hands a copy of each
// entry with `folder` to ExtractEntry and sends the member's index as the
// position (a TAR engine ends with position n), then closes the file and
// lets the engine release the folders it held. Returns false at once,
// visiting no further engine, when a source cannot be opened or when
// `folder` stopped being the folder the members went into while they were
// written (it was moved, or replaced by a link); true otherwise. The
// engines' entries are left unchanged; an exception from ExtractEntry
// reaches the caller with the file closed.
//
// `extracted`, when given, counts every member handed over: extracted
// when ExtractEntry succeeded (the engine made the member's own file or
// folders below `folder`), damaged when the engine says the file is not
// whole, lost otherwise; its `numbered` counts the members extracted under
// a numbered name (engines/member_path.h). Every member of an engine whose
// source cannot be opened is lost.
bool ExtractEntries(const ExtractionEngines& engines, const std::wstring& folder, const std::wstring& source,
                    platform::NotifyWindow* notify, RecoveryCount* extracted = nullptr);
