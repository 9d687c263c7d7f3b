// ZIP recovery engine: finds local headers by their signature, lists the
// members, rebuilds an archive from what survives and extracts members.
//
// The engine never trusts a ZIP file's central directory or end record. One
// worker thread at a time uses an engine object; the operations run on that
// thread and report through m_hNotifyWnd. m_headerOffsets grows with every
// scan or rebuild and is emptied only by callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "engines/archive_entry.h"
#include "engines/engine_frame.h"
#include "platform/file.h"
#include "platform/file_view.h"

class ScanBuffer;
class OutputWriter;
class SourceReader;
namespace zip_records {
struct MemberLayout;
struct MemberPass;
}  // namespace zip_records

class Zip : public EngineWindow {
 public:
  Zip() = default;
  ~Zip() override = default;

  // Lists every member found (WM_ADD_ENTRY each) and stores them in m_entries.
  bool PreviewArchive(std::wstring archivePath);
  // Fills m_entries without WM_ADD_ENTRY.
  bool CollectEntries(std::wstring archivePath);
  // Writes a rebuilt archive to outputPath; the central directory is built
  // in memory, or in workingFile once it outgrows m_centralMemoryLimit. The
  // caller deletes workingFile afterwards.
  bool RepairArchive(std::wstring sourcePath, std::wstring outputPath, std::wstring workingFile);
  // Extracts one member found by this engine's last PreviewArchive or
  // CollectEntries from the open m_archiveFile into extractFolder. False
  // when the member was not extracted: unknown to that scan, stored by a
  // method other than stored or deflated, without sizes or data, or a file
  // that could not be written. Sets m_lastExtractDamaged when the CRC-32 of
  // the file written is not the member's, or when any of the member's bytes
  // could not be read. Sends no messages and shows no box.
  bool ExtractEntry(ArchiveEntry entry, std::wstring extractFolder);
  // The shared member path rule's folder maker (engines/member_path.h).
  bool CreateFolderPath(std::wstring rel, std::wstring& base);

  // Positions of the local headers recorded by the scans, in order found.
  std::vector<std::int64_t> m_headerOffsets;
  std::int64_t m_nRangeStart = 0;
  std::int64_t m_nRangeEnd = 0;
  // The most central directory RepairArchive holds in memory: 128 MiB is
  // that of about two million small members.
  std::size_t m_centralMemoryLimit = std::size_t{128} << 20;
  platform::File m_archiveFile;
  std::list<ArchiveEntry> m_entries;

 private:
  struct RebuildState;

  // PreviewArchive and CollectEntries: the whole run, with or without
  // WM_ADD_ENTRY.
  bool ScanArchive(const std::wstring& archivePath, bool listEntries);
  // Opens archivePath as m_archiveFile and takes its length. False when the
  // run cannot go on; the box is shown and m_archiveFile closed by then.
  bool OpenSource(const std::wstring& archivePath, std::int64_t& fileLength);
  // Sends the progress range and runs FindLocalHeaders over the open
  // m_archiveFile, looking through `view` (the second pass's); `afterChunk`
  // (when set) is called after each chunk. False (m_archiveFile closed, no
  // box) when the reader cannot be had.
  bool FindHeaders(std::int64_t fileLength, const platform::FileView& view, const std::function<void()>& afterChunk);
  // First pass over the scan range of the open m_archiveFile: appends the
  // positions of the local headers found, looking at the source in 1 MiB
  // windows of `reader`.
  void FindLocalHeaders(const ScanRange& range, std::int64_t fileLength, SourceReader& reader,
                        const std::function<void()>& afterChunk);
  // Sends the positions a byte-by-byte advance from `from` to `to` would
  // send (every multiple of 10,000 in (from, to]); false once stopped.
  bool SendAdvanceProgress(std::int64_t from, std::int64_t to, std::int64_t fileLength);
  // Second pass: one entry per recorded header that names a member.
  void MakeEntries(zip_records::MemberPass& pass, bool listEntries);

  // Rebuilds the recorded members from state's next on. While the first
  // pass is still finding headers (pass.headersComplete false), only the
  // members whose next header is known and whose sizes need no search of the
  // rest of the file are taken.
  void RebuildMembers(zip_records::MemberPass& pass, OutputWriter& output, ScanBuffer& buffer, RebuildState& state);
  void WriteEndRecords(RebuildState& state);

  // What the extraction needs of each member the last scan listed, by data
  // offset: how its data is stored, whether any of it can be had, and the
  // CRC-32 its data must have (from its header or its descriptor).
  struct MemberFacts {
    std::int64_t dataOffset = 0;
    std::uint16_t method = 0;
    bool recoverable = false;
    std::uint32_t crc = 0;
    // Its header, name or extra field could not all be read.
    bool unreadable = false;
  };
  std::vector<MemberFacts> m_memberFacts;
  bool m_memberFactsSorted = true;
};
