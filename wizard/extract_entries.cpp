/*
 * Drives the member-by-member extraction of a save and checks where each member landed.
 * ExtractEntries visits the zip, TAR and TAR.GZ engines in that order through ExtractFrom.
 * ExtractFrom opens the engine's source, reports a progress range, extracts each collected entry
 * and reports each index as the position. MemberInPlace decides whether a written member counts by
 * looking for it on disk. A RecoveryCount, when given, is filled across every engine visited.
 */
#include "wizard/extract_entries.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "engines/tar.h"
#include "engines/zip.h"
#include "platform/path_text.h"

namespace {

// Closes the engine's source file however the loop ends, so no later
// operation finds it open on the wrong file.
class CloseOnExit {
 public:
  // Holds only a reference, so the file must outlive the guard.
  explicit CloseOnExit(platform::File& file) : m_file(file) {}
  ~CloseOnExit() { m_file.Close(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  platform::File& m_file;
};

// Counts above 4294967295 wrap: 4294967296 is sent as 0.
void SendPosition(platform::NotifyWindow* notify, std::uint64_t index) {
  // The message carries the low 32 bits of the counter.
  platform::SendMessage(notify, platform::WM_PROGRESS_POS, static_cast<platform::WPARAM>(static_cast<std::uint32_t>(index)),
                        0);
}

// One engine's members. False when its source cannot be opened.
template <class Engine>
bool ExtractFrom(Engine& engine, bool endWithFullBar, const std::wstring& folder, const std::wstring& source,
                 platform::NotifyWindow* notify, RecoveryCount* extracted) {
  // A file the engine already has open is used as it is, and the guard below still closes it.
  if (!engine.m_archiveFile.IsOpen() && !engine.m_archiveFile.Open(source, platform::File::modeRead)) {
    if (extracted != nullptr) {
      for (const ArchiveEntry& entry : engine.m_entries) extracted->AddLost(entry.name);
    }
    return false;
  }
  // Made only after a successful open, so a failed open returns without a Close.
  CloseOnExit close(engine.m_archiveFile);
  const std::uint64_t count = engine.m_entries.size();
  platform::SendMessage(notify, platform::WM_PROGRESS_RANGE, 0, static_cast<platform::LPARAM>(count));
  std::uint64_t index = 0;
  for (const ArchiveEntry& entry : engine.m_entries) {
    // Each member gets its own copy: the engine may change what it is handed.
    engine.m_lastExtractDamaged = false;
    const bool written = engine.ExtractEntry(ArchiveEntry(entry), folder);
    if (extracted != nullptr) {
      // A member ExtractEntry reports as written still counts as lost when nothing of the right
      // kind stands at its place.
      if (written && MemberInPlace(entry.name, folder)) {
        if (engine.m_lastExtractDamaged) {
          extracted->AddDamaged(entry.name);
        } else {
          extracted->AddRecovered();
        }
      } else {
        extracted->AddLost(entry.name);
      }
    }
    // The index is sent before it grows: three entries send 0, 1, 2, and a TAR engine then sends 3
    // for a full bar.
    SendPosition(notify, index);
    ++index;
  }
  if (endWithFullBar) SendPosition(notify, count);
  return true;
}

}  // namespace

bool MemberInPlace(const std::wstring& name, const std::wstring& folder) {
  const bool folderMember = !name.empty() && name.back() == L'/';
  std::filesystem::path place = platform::FsPath(folder);
  std::wstring last;
  std::size_t i = 0;
  // For "a/./b.txt", "a" becomes a folder level, "." is skipped and "b.txt" is the last level,
  // giving folder/a/b.txt as a regular file; for "d/" only the level "d" is added and a directory
  // is expected.
  while (i < name.size()) {
    const std::size_t end = std::min(name.find(L'/', i), name.size());
    const std::wstring level = name.substr(i, end - i);
    i = end + 1;
    if (end == name.size() && !folderMember) {
      // The file's own name: the rule makes no file for these.
      if (level.empty() || level == L"." || level == L"..") return false;
      last = level;
      break;
    }
    if (level.empty() || level == L"." || level == L"..") continue;
    place /= platform::FsPath(level);
  }
  // An empty name reaches this point with no last level and is not counted.
  if (!folderMember && last.empty()) return false;
  if (!last.empty()) place /= platform::FsPath(last);
  std::error_code ec;
  // symlink_status makes a link at the spot count as neither a file nor a folder.
  const std::filesystem::file_status status = std::filesystem::symlink_status(place, ec);
  if (ec) return false;
  return folderMember ? std::filesystem::is_directory(status) : std::filesystem::is_regular_file(status);
}

bool ExtractEntries(const ExtractionEngines& engines, const std::wstring& folder, const std::wstring& source,
                    platform::NotifyWindow* notify, RecoveryCount* extracted) {
  // A source that cannot be opened stops the visit here, so later engines' members are neither
  // extracted nor counted.
  if (engines.zip != nullptr && !ExtractFrom(*engines.zip, false, folder, source, notify, extracted)) return false;
  if (engines.tarEngine != nullptr && !ExtractFrom(*engines.tarEngine, true, folder, source, notify, extracted)) {
    return false;
  }
  if (engines.tarGz != nullptr && !ExtractFrom(*engines.tarGz, true, folder, source, notify, extracted)) return false;
  return true;
}
