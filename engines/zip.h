// ZIP recovery engine: finds local headers by their signature, lists the
// members, rebuilds an archive from what survives and extracts members.
// One worker thread at a time uses an engine object.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "engines/archive_entry.h"
#include "engines/engine_frame.h"
#include "platform/file.h"

class Zip : public EngineWindow {
 public:
  Zip() = default;
  ~Zip() override = default;

  // Lists every member found (WM_ADD_ENTRY each) and stores them in m_entries.
  bool PreviewArchive(std::wstring archivePath);
  // Fills m_entries without WM_ADD_ENTRY.
  bool CollectEntries(std::wstring archivePath);
  // Writes a rebuilt archive to outputPath; the central directory is built
  // in workingFile first.
  bool RepairArchive(std::wstring sourcePath, std::wstring outputPath, std::wstring workingFile);
  // Extracts one member (found by a scan) from the open m_archiveFile into
  // extractFolder.
  bool ExtractEntry(ArchiveEntry entry, std::wstring extractFolder);

  // Positions of the local headers recorded by the scans, in order found.
  std::vector<std::int64_t> m_headerOffsets;
  std::int64_t m_nRangeStart = 0;
  std::int64_t m_nRangeEnd = 0;
  platform::File m_archiveFile;
  std::list<ArchiveEntry> m_entries;
};
