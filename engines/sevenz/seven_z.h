// 7z recovery engine: reads the header database without signature, version
// or checksum tests and extracts every member it can decode.
//
// Both operations run on the calling worker thread. Members go into a folder
// at the root path (created when missing); member names are taken through
// the shared member path rule, so nothing is made outside that folder.
// No file or buffer outlives an operation.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "engines/archive_entry.h"
#include "engines/engine_frame.h"

struct CSzArEx;

class sevenZ : public EngineWindow {
 public:
  sevenZ() = default;
  ~sevenZ() override = default;

  // Decodes every member, makes an empty placeholder for each file member
  // (and a folder for each directory member) in `workingFolder`, and posts
  // one WM_ADD_ENTRY per file member: its decoded size, or the size the
  // header declares when it does not decode. True when the database was
  // read, the loop was not stopped by the user and at least one entry was
  // posted.
  bool PreviewArchive(std::wstring archivePath, std::wstring workingFolder);
  // Extracts every member that decodes into the folder `outputRoot`; a
  // member that does not is not written. m_recovery counts both, and a
  // member written whose bytes fail its CRC-32 as damaged. True when
  // the database was read, unless the user stopped after a member's file
  // was created.
  bool RepairArchive(std::wstring archivePath, std::wstring outputRoot);

  std::wstring m_strRootFolder;
  std::list<ArchiveEntry> m_entries;

 private:
  enum class Mode { kPreview, kRepair };
  bool Run(Mode mode, const std::wstring& archivePath);
  // Plans the names of the members a repair writes (engines/member_path.h),
  // each keyed by its index in the database.
  void PlanMemberNames(const CSzArEx& db, std::uint32_t numFiles);
};
