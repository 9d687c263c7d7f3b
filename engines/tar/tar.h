// TAR recovery engine (with the gzip recovery of a .tar.gz): recognises
// headers by their checksum, copies them with their data, lists, collects
// and extracts members.
//
// Every operation runs on the calling worker thread and polls
// platform::IsRunning(); messages go synchronously to m_hNotifyWnd. File
// failures (platform::FileError) are not caught here: they reach the worker.
// The source and output files of an operation are closed on every return;
// m_archiveFile is open only while a scan runs or while the extraction loop
// feeds ExtractEntry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "engines/archive_entry.h"
#include "engines/engine_frame.h"
#include "engines/tar/tar_names.h"
#include "platform/file.h"
#include "platform/file_view.h"

struct z_stream_s;

class tar : public EngineWindow {
 public:
  tar() = default;
  ~tar() override = default;

  // Writes every recognised header of the source, each followed by its data
  // and its fill to a multiple of 512 (an old GNU sparse header with the
  // blocks of its sparse map). The caller empties m_headerOffsets first.
  // A member cut short by the end of the source is completed with zeros to
  // its full size when the zeros needed are no more than the source's
  // length; otherwise it is written shorter, with the bytes there are, and
  // its header's size and checksum say so. A member whose output cannot be
  // written is left out and the copy goes on with the next. m_recovery
  // counts the members written whole, those written but cut short
  // (damaged) and those left out. The output never passes twice the
  // source's length plus the two zero blocks it always ends with: a member
  // that would is written without its zero completion, or left out. A stop
  // keeps every member written whole before it. When a member could not be
  // written, the first such write failure is thrown at the end
  // (platform::FileError), the output and m_recovery kept; any other
  // failure is thrown with m_recovery counting what was found.
  bool RepairArchive(std::wstring sourcePath, std::wstring outputPath);
  // Lists the members of a .tar: stores them in m_entries and posts each,
  // under the names and sizes they extract to (a sparse member's real ones).
  bool PreviewArchive(std::wstring tarPath);
  // As PreviewArchive, without posting.
  bool CollectEntries(std::wstring tarPath);
  // Writes one stored member below extractFolder, reading m_archiveFile
  // (opened by the caller). Never writes outside extractFolder. False when
  // the member's file cannot be made at the place its name gives (a level
  // of it is a file, say) or could not be written (it is removed again);
  // true otherwise, also after a stop.
  bool ExtractEntry(ArchiveEntry entry, std::wstring extractFolder);
  // Decodes what survives of a .gz into a .tar file, restarting the decoder
  // byte by byte past damage.
  bool RecoverGzipToTar(std::wstring gzPath, std::wstring tarPath);
  // A .tar.gz's repaired .tar: RecoverGzipToTar into `workingFile` (replaced,
  // and removed again at the end), then the repair of that stream into
  // `tarPath`. Where the recovery skipped damaged input, the member running
  // across that place is cut there and the repair looks for the next header
  // right after it; elsewhere it passes over whole members, so a healthy
  // stream comes back as it was. The .tar ends with the two zero blocks
  // that close a TAR (also when nothing could be decoded). m_bAdvanceScan
  // as for RepairArchive.
  //
  // A stop during the decoding keeps every member of the part decoded
  // before it. A stream that holds no TAR header at all is a plain .gz:
  // `tarPath` then gets the decoded data as it is, m_plainData is set and
  // m_recovery counts that one member (damaged when the decoding skipped
  // input or the data ends before its member's end). The working folder
  // vanishing under the run throws platform::FileError.
  bool RepairGzipArchive(std::wstring gzPath, std::wstring tarPath, std::wstring workingFile);
  // The preview of a .tar.gz: lists what RepairGzipArchive writes into
  // `tarPath` (the repaired stream), or a plain .gz's data as one member
  // under m_plainName.
  bool PreviewGzipArchive(std::wstring gzPath, std::wstring tarPath, std::wstring workingFile);

  // A plain .gz's data (`dataPath`, as RepairGzipArchive wrote it) as its
  // one member below extractFolder, under m_plainName by the member path
  // rule. False when it cannot be made or written there.
  bool ExtractPlainData(std::wstring dataPath, std::wstring extractFolder);

  // After RepairGzipArchive: the source was a plain .gz (see above), its
  // data's name (the name its gzip header stores, else the source's name
  // without ".gz") and length.
  bool m_plainData = false;
  // The length of the data the last RepairGzipArchive decoded; -1 when it
  // ended before its decoding did (a file that could not be opened).
  std::int64_t m_decodedLength = 0;
  std::wstring m_plainName;
  std::int64_t m_plainSize = 0;

  // The length of the suffix that marks `name` as gzip-compressed (".gz",
  // ".gzip", ".z", "-gz", "-z", "_z", in any case), or 0. A plain .gz's data
  // is named after its source without it.
  static std::size_t GzipSuffixLength(const std::wstring& name);

  // The shared member folder rule (see engines/member_path.h).
  bool CreateFolderPath(std::wstring rel, std::wstring& base);

  // The header field rules of tar_format (engines/tar/tar_header.h), under
  // the engine's own names.
  static std::uint64_t ParseOctalField(const unsigned char* field, std::size_t width) {
    return tar_format::ParseOctalField(field, width);
  }
  static std::int64_t ReadMemberSize(const unsigned char* header) { return tar_format::ReadMemberSize(header); }
  static constexpr std::int64_t kMaxMemberSize = tar_format::kMaxMemberSize;

  // Raw deflate stream over `count` bytes from `start`. A stream already set
  // up is reset, keeping its allocated state. False when zlib cannot set it
  // up (no memory).
  static bool InitGzipStream(z_stream_s& stream, const unsigned char* start, std::size_t count);
  // Moves the stream's input past the gzip member header at its start,
  // never past the bytes it holds.
  static void SkipGzipHeader(z_stream_s& stream);

  // Memory for the gzip decoder's state (released with free); zlib's own
  // allocator when null. Lets tests see what happens when none is left.
  static inline void* (*s_decoderAlloc)(void* opaque, unsigned items, unsigned size) = nullptr;

  std::int64_t m_nRangeStart = 0;
  std::int64_t m_nRangeEnd = 0;
  // 1 switches the magic-letter filter on; set by every caller before a scan.
  unsigned char m_bAdvanceScan = 0;
  std::vector<std::int64_t> m_headerOffsets;
  platform::File m_archiveFile;
  std::list<ArchiveEntry> m_entries;

 private:
  // Names and layouts of the members a scan finds; reset at its start.
  tar_format::MemberNames m_memberNames;
  // The layouts that pax records gave the members of the last listing, by
  // header position, for ExtractEntry.
  std::map<std::int64_t, tar_format::MemberLayout> m_paxLayouts;
  // kRecoveredRepair: the repair of a recovered gzip stream, which passes
  // over whole members in the tail too and stops a member at a gap.
  enum class ScanKind { kRepair, kList, kRecoveredRepair };
  // The 1 MiB chunk scan and its tail over `file` (positioned anywhere).
  // Calls OnHeader for every header it accepts, in the order found. `gaps`
  // (ascending file offsets) are the places where a recovered stream
  // skipped damaged input. Returns false when the scan buffer cannot be
  // allocated.
  // Called by a repair's scan for every header right after it is recorded,
  // with the member's data length (a pax size record's when there is one)
  // and the bytes the scan holds (`held`, `heldLength` bytes from file
  // offset `heldStart`).
  using HeaderCopy = std::function<void(std::int64_t position, std::int64_t dataSize, const unsigned char* held,
                                        std::int64_t heldStart, std::size_t heldLength)>;
  // `view`: the mapped view of `file` another reader of it already holds
  // (the repair's copier), which outlives the scan; the scan looks through
  // it instead of mapping the file again.
  bool ScanHeaders(platform::File& file, ScanKind kind, bool postEntries, const std::vector<std::int64_t>& gaps = {},
                   const HeaderCopy& copy = {}, const platform::FileView* view = nullptr);
  // The repair (kRepair, or kRecoveredRepair over a stream with `gaps`).
  // `endIsAStop`: a stop ended the stream, so the member it cuts is left
  // out rather than completed.
  bool RepairStream(const std::wstring& sourcePath, const std::wstring& outputPath, ScanKind kind,
                    const std::vector<std::int64_t>& gaps, bool endIsAStop);
  // RepairGzipArchive's second step: the repair of the decoded stream in
  // `workingFile` into `tarPath`, or the plain data it holds.
  bool RepairDecoded(const std::wstring& tarPath, const std::wstring& workingFile);
  // The two zero blocks that end a TAR, after what the output holds.
  static void WriteEndBlocks(platform::File& output);
  // Opens the source for reading and creates (or empties) the output; on
  // failure shows the abort message, closes what was opened and returns false.
  bool OpenSourceAndOutput(platform::File& source, const std::wstring& sourcePath, platform::File& output,
                           const std::wstring& outputPath) const;
  void OnHeader(ScanKind kind, bool postEntries, std::int64_t position, const std::wstring& name,
                const tar_format::MemberLayout& layout);
  bool ListMembers(const std::wstring& tarPath, bool postEntries);

  // Offsets in the output of the last RecoverGzipToTar at which it went on
  // after skipping input (damage, or bytes no restart could decode).
  std::vector<std::int64_t> m_recoveredGaps;
  // Ranges of that output (ascending) decoded from input that could not be
  // read: what the decoder gave there is not the data. Each starts at a gap.
  std::vector<std::pair<std::int64_t, std::int64_t>> m_recoveredUnreadable;
  // The last RecoverGzipToTar decoded every member to its end, skipping no
  // input and with the lengths their trailers give.
  bool m_recoveredWhole = false;
  // The source of the last RecoverGzipToTar starts with a gzip member header.
  bool m_recoveredFromGzip = false;
  // The last repair's output, and the offsets in it of the members written
  // but not whole (ascending): an extraction from that output marks them.
  std::wstring m_repairedOutput;
  std::vector<std::int64_t> m_damagedOffsets;
  // The archive the last listing read is m_repairedOutput.
  bool m_listedRepairedOutput = false;
};
