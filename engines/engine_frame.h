// What the four engines share: the base that stands where the engines'
// window class stood (it holds the notify window and shows the engines'
// message boxes), the scan range rule, progress in thousandths and the two
// engine messages.
//
// An engine operation runs entirely on the calling worker thread. An engine
// needs only m_hNotifyWnd and platform::IsRunning() from outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "engines/archive_entry.h"
#include "engines/member_path.h"
#include "platform/message_box.h"
#include "platform/notify_window.h"
#include "platform/running_flag.h"

using platform::IsRunning;
using platform::WM_ADD_ENTRY;
using platform::WM_PROGRESS_POS;
using platform::WM_PROGRESS_RANGE;

inline constexpr const wchar_t* kAbortMessage =
    L"Recovery process aborted, please select another file to continue recovery process.";
inline constexpr const wchar_t* kEmptyFileMessage =
    L"File size is zero, select another file to continue recovery process.";

// Scan and copy piece size.
inline constexpr std::int64_t kChunkSize = 1048576;

// What the last RepairArchive wrote: members written whole, members
// written but known not to be whole (cut short by the end of the file, or
// data that fails its own check), and members found that the run could not
// write (damaged beyond use, a method out of scope, a size that could not be
// found). The first few names of the damaged and the lost ones are kept for
// the user's report. Each RepairArchive starts it anew.
struct RecoveryCount {
  static constexpr std::size_t kNamesKept = 10;

  std::int64_t recovered = 0;
  std::int64_t damaged = 0;
  std::int64_t lost = 0;
  std::vector<std::wstring> damagedNames;
  std::vector<std::wstring> lostNames;
  // Of the members written, those written under a numbered name because
  // another member's name meets theirs on disk (engines/member_path.h).
  std::int64_t numbered = 0;

  void Reset() { *this = RecoveryCount(); }
  void AddRecovered() { ++recovered; }
  void AddDamaged(const std::wstring& name) {
    ++damaged;
    if (damagedNames.size() < kNamesKept) damagedNames.push_back(name);
  }
  void AddLost(const std::wstring& name) {
    ++lost;
    if (lostNames.size() < kNamesKept) lostNames.push_back(name);
  }
  // Members written, whole or not.
  std::int64_t written() const { return recovered + damaged; }
  std::int64_t found() const { return recovered + damaged + lost; }
};

class EngineWindow {
 public:
  EngineWindow() = default;
  virtual ~EngineWindow() = default;
  EngineWindow(const EngineWindow&) = delete;
  EngineWindow& operator=(const EngineWindow&) = delete;

  // Receiver of the engine's messages; stored by the caller before each run.
  platform::NotifyWindow* m_hNotifyWnd = nullptr;
  // Filled by RepairArchive; read by the save workers afterwards.
  RecoveryCount m_recovery;
  // Bytes of the source the last operation could not read (read errors
  // that stayed after the retries, pages lost while it was read), given to
  // the engine as zeros; set by every operation.
  std::int64_t m_unreadableBytes = 0;
  // Set by every ExtractEntry that wrote its member: true when the file
  // written is known not to be the member's whole data (cut short, or its
  // data failed the member's own check).
  bool m_lastExtractDamaged = false;
  // Set by every ExtractEntry that wrote its member: true when its file was
  // given a numbered name, as another member's name meets its own on disk.
  bool m_lastExtractNumbered = false;
  // The folders the current extraction writes into, held open from the
  // extraction folder down (engines/member_path.h). ExtractEntry binds it to
  // the folder it is given.
  MemberFolders m_memberFolders;

  // Lets go of the folder the last extraction wrote into. False when its
  // name stopped leading to that folder while the extraction ran (it was
  // moved, or replaced by a link): the members from then on were not
  // written.
  bool EndExtraction() { return m_memberFolders.Release(); }

  // A box with no owner window, on the calling thread.
  int MessageBox(const std::wstring& text, const std::wstring& caption, unsigned type) const {
    return platform::ShowMessageBox(text, caption, type);
  }
  // "Recovery process aborted, ..." with the window title and the information icon.
  void ShowAbortMessage() const { MessageBox(kAbortMessage, platform::kWindowTitle, platform::MB_ICONINFORMATION); }
  // "File size is zero, ..." with the default caption and no icon.
  void ShowEmptyFileMessage() const { MessageBox(kEmptyFileMessage, std::wstring(), platform::MB_OK); }

 protected:
  void Send(platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) const {
    platform::SendMessage(m_hNotifyWnd, message, wParam, lParam);
  }
  void SendProgressRange() const { Send(WM_PROGRESS_RANGE, 0, 1000); }
  void SendProgressPos(std::int64_t position) const {
    // The low 32 bits are the message's position.
    Send(WM_PROGRESS_POS, static_cast<platform::WPARAM>(static_cast<std::uint32_t>(position)), 0);
  }
  void SendEntry(const ArchiveEntry& entry) const { Send(WM_ADD_ENTRY, reinterpret_cast<platform::WPARAM>(&entry), 0); }
  // Before the first member an ExtractEntry places in a newly bound
  // extraction folder: plans the names of all of `entries` (each keyed by
  // its data offset), so that names meeting on disk are given as the
  // header of engines/member_path.h says.
  template <class Entries>
  void PlanExtraction(const Entries& entries) {
    if (m_memberFolders.HasPlan()) return;
    std::vector<MemberFolders::PlannedMember> members;
    try {
      members.reserve(entries.size());
      for (const ArchiveEntry& entry : entries) members.emplace_back(entry.dataOffset, entry.name);
    } catch (const std::bad_alloc&) {
      members.clear();
    }
    m_memberFolders.PlanNames(members);
  }
};

// done / total * 1000 in double precision, the division first, truncated
// toward zero. A total of 0 gives 0.
inline std::int64_t Thousandths(std::int64_t done, std::int64_t total) {
  if (total == 0) return 0;
  return static_cast<std::int64_t>(static_cast<double>(done) / static_cast<double>(total) * 1000.0);
}

// The byte range a scan covers, from the engine's range members and the
// file's length F: start S and end E (the scan covers E - S bytes).
struct ScanRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t size() const { return end - start; }
};

inline ScanRange ResolveScanRange(std::int64_t rangeStart, std::int64_t rangeEnd, std::int64_t fileLength) {
  ScanRange r;
  r.start = rangeStart >= 0 && rangeStart <= fileLength ? rangeStart : 0;
  r.end = rangeEnd > 0 && rangeEnd > rangeStart && rangeEnd <= fileLength ? rangeEnd : fileLength;
  if (r.end < r.start) r.end = r.start;
  return r;
}
