// 7z recovery engine: reads the header database without signature, version
// or checksum tests and extracts every member it can decode.
#pragma once

#include <list>
#include <string>

#include "engines/archive_entry.h"
#include "engines/engine_frame.h"

class sevenZ : public EngineWindow {
 public:
  sevenZ() = default;
  ~sevenZ() override = default;

  bool PreviewArchive(std::wstring archivePath, std::wstring workingFolder);
  bool RepairArchive(std::wstring archivePath, std::wstring outputRoot);

  std::wstring m_strRootFolder;
  std::list<ArchiveEntry> m_entries;
};
