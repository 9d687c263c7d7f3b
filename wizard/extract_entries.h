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
// position (a TAR engine ends with position n), then closes the file.
// Returns false at once, visiting no further engine, when a source cannot
// be opened; true otherwise. The engines' entries are left unchanged; an
// exception from ExtractEntry reaches the caller with the file closed.
//
// `extracted`, when given, counts every member handed over: extracted when
// ExtractEntry succeeded and the member stands where its name puts it below
// `folder`; lost otherwise (ExtractEntry failed, or its folders could not be
// made and it went elsewhere, or its name gives no file). Every member of an
// engine whose source cannot be opened is lost.
bool ExtractEntries(const ExtractionEngines& engines, const std::wstring& folder, const std::wstring& source,
                    platform::NotifyWindow* notify, RecoveryCount* extracted = nullptr);

// True when a member named `name` stands below `folder` where the member
// path rule puts it: its levels ('/'-separated, empty, "." and ".." levels
// left out) as folders, and its last level as a plain file (a folder for a
// name ending with '/'). Links are not followed.
bool MemberInPlace(const std::wstring& name, const std::wstring& folder);
