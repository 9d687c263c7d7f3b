// ZIP recovery engine: finds local headers by their signature, lists the
// members, rebuilds an archive from what survives and extracts members.
//
// The engine never trusts a ZIP file's central directory or end record. One
// worker thread at a time uses an engine object; the operations run on that
// thread and report through m_hNotifyWnd. m_headerOffsets grows with every
// scan or rebuild and is emptied only by callers.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "engines/archive_entry.h"
#include "engines/engine_frame.h"
#include "platform/file.h"

class ScanBuffer;
namespace zip_records {
struct LocalHeader;
struct Zip64Descriptor;
}

class Zip : public EngineWindow {
 public:
  Zip() = default;
  ~Zip() override = default;

  // Lists every member found (WM_ADD_ENTRY each) and stores them in m_entries.
  bool PreviewArchive(std::wstring archivePath);
  // Fills m_entries without WM_ADD_ENTRY.
  bool CollectEntries(std::wstring archivePath);
  // Writes a rebuilt archive to outputPath; the central directory is built
  // in workingFile first. The caller deletes workingFile afterwards.
  bool RepairArchive(std::wstring sourcePath, std::wstring outputPath, std::wstring workingFile);
  // Extracts one member (found by a scan) from the open m_archiveFile into
  // extractFolder. Sends no messages and shows no box.
  bool ExtractEntry(ArchiveEntry entry, std::wstring extractFolder);
  // The shared member path rule's folder maker (engines/member_path.h).
  bool CreateFolderPath(std::wstring rel, std::wstring& base);

  // Positions of the local headers recorded by the scans, in order found.
  std::vector<std::int64_t> m_headerOffsets;
  std::int64_t m_nRangeStart = 0;
  std::int64_t m_nRangeEnd = 0;
  platform::File m_archiveFile;
  std::list<ArchiveEntry> m_entries;

 private:
  struct RebuildState;

  // PreviewArchive and CollectEntries: the whole run, with or without
  // WM_ADD_ENTRY.
  bool ScanArchive(const std::wstring& archivePath, bool listEntries);
  // The opening the scan and the rebuild share: opens archivePath as
  // m_archiveFile, allocates `chunk` (1 MiB), sends the progress range and
  // runs FindLocalHeaders. False when the run cannot go on; the box (if any)
  // is shown and m_archiveFile is closed by then.
  bool OpenAndFindHeaders(const std::wstring& archivePath, ScanBuffer& chunk, std::int64_t& fileLength);
  // First pass over the scan range of the open m_archiveFile: appends the
  // positions of the local headers found. `chunk` is the 1 MiB scan buffer.
  void FindLocalHeaders(const ScanRange& range, std::int64_t fileLength, ScanBuffer& chunk);
  // Sends the positions a byte-by-byte advance from `from` to `to` would
  // send (every multiple of 10,000 in (from, to]); false once stopped.
  bool SendAdvanceProgress(std::int64_t from, std::int64_t to, std::int64_t fileLength);
  // The zip64 descriptor of a streamed member whose data starts at
  // dataStart, when the 24 bytes before the next recorded header hold one
  // that fits the member (zip_records::MatchZip64Descriptor).
  zip_records::Zip64Descriptor ReadStreamedDescriptor(std::int64_t dataStart, std::int64_t next);
  // The same for the last recorded header, which has no next one: the first
  // zip64 descriptor with its signature after dataStart whose compressed
  // size is its distance from dataStart. Reads the rest of the file.
  zip_records::Zip64Descriptor FindLastZip64Descriptor(std::int64_t dataStart, std::int64_t fileLength);
  // The zip64 descriptor of the streamed member recorded at index i whose
  // data starts at dataStart: ReadStreamedDescriptor, or for the last
  // recorded header FindLastZip64Descriptor.
  zip_records::Zip64Descriptor FindStreamedDescriptor(std::int64_t i, std::int64_t dataStart, std::int64_t fileLength);
  // A descriptor announced by flag bit 3 of a header with zero sizes is
  // taken to be the 16 bytes that end at the next recorded header. Reads
  // those bytes for the header recorded at index i into `descriptor`; false
  // when the header announces none, is the last one, or the bytes do not lie
  // in the file (a next position less than 16 bytes into it).
  bool ReadAnnouncedDescriptor(std::int64_t i, const zip_records::LocalHeader& header, std::int64_t fileLength,
                               unsigned char* descriptor);
  // Second pass: one entry per recorded header whose name lies in the file.
  void MakeEntries(std::int64_t fileLength, bool listEntries);

  void RebuildMembers(std::int64_t fileLength, platform::File& output, platform::File& working,
                      ScanBuffer& buffer, RebuildState& state);
  void WriteEndRecords(platform::File& working, RebuildState& state);
  void AppendWorkingFile(platform::File& output, platform::File& working, ScanBuffer& buffer);
};
