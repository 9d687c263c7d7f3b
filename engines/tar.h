// TAR recovery engine (with the gzip recovery of a .tar.gz): recognises
// headers by their checksum, copies them with their data, lists, collects
// and extracts members.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "engines/archive_entry.h"
#include "engines/engine_frame.h"
#include "platform/file.h"

class tar : public EngineWindow {
 public:
  tar() = default;
  ~tar() override = default;

  bool RepairArchive(std::wstring sourcePath, std::wstring outputPath);
  bool PreviewArchive(std::wstring tarPath);
  bool CollectEntries(std::wstring tarPath);
  bool ExtractEntry(ArchiveEntry entry, std::wstring extractFolder);
  // Decodes what survives of a .gz into a .tar file.
  bool RecoverGzipToTar(std::wstring gzPath, std::wstring tarPath);

  std::int64_t m_nRangeStart = 0;
  std::int64_t m_nRangeEnd = 0;
  // 1 switches the magic-letter filter on; set by every caller before a scan.
  unsigned char m_bAdvanceScan = 0;
  std::vector<std::int64_t> m_headerOffsets;
  platform::File m_archiveFile;
  std::list<ArchiveEntry> m_entries;
};
