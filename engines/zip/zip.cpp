// ZIP local-header scan: PreviewArchive and CollectEntries.
//
// 1. First pass: read the scan range in 1 MiB chunks and test every offset
//    at which a whole local header fits in the chunk (0 to 1,048,545) for
//    the signature 50 4B 03 04. A hit that passes the candidate test is
//    recorded and the scan jumps over its compressed data (name and extra
//    lengths not added; a zip64 marker size is no size); a chunk the jump
//    leaves is ended, and chunks wholly inside member data are never read.
//    A rejected hit (a header without a name among them) skips 30 bytes. A
//    name longer than 1024 bytes passes when it reads as a path (no control
//    character); one that runs past the chunk ends the chunk there, and is
//    tested at the start of the next. A chunk the source no longer holds
//    whole (it has shrunk) ends the pass.
// 2. The rest of the range after the last chunk (the tail, which is all of
//    a file below 1 MiB, and can pass 1 MiB since each chunk that ends
//    without a jump gives back its last 30 bytes) is searched without any
//    test: every signature is recorded and skipped by 4 bytes.
// 3. Second pass: read the header at every recorded position again and take
//    its sizes as engines/zip/zip_members.cpp says (header, zip64 block, the
//    descriptor of a streamed member, or the run of a member whose
//    descriptor is lost); one entry per header that names a member.
//
// The byte-wise search jumps between "PK" pairs (engines/zip/zip_search.h); the
// positions tested, the progress messages and the stop polls are those of a
// byte-by-byte walk: every multiple of 10,000 passed sends its position and
// is followed by a poll of the running flag.
#include "engines/zip/zip.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engines/member_path.h"
#include "engines/zip/zip_members.h"
#include "engines/zip/zip_records.h"
#include "engines/zip/zip_search.h"
#include "platform/path_text.h"

using namespace zip_records;

namespace {

// Last offset in a chunk at which a candidate is tested: the whole header
// must lie inside the chunk.
constexpr std::int64_t kLastChunkOffset = kChunkSize - kLocalHeaderSize - 1;
constexpr std::int64_t kProgressInterval = 10000;
// How far ahead of the walk a chunk's bytes are asked for: the headers of
// small members lie too far apart for the processor to see a stream in them.
constexpr std::int64_t kPrefetchAhead = 4096;

}  // namespace

bool Zip::PreviewArchive(std::wstring archivePath) { return ScanArchive(archivePath, true); }

bool Zip::CollectEntries(std::wstring archivePath) { return ScanArchive(archivePath, false); }

bool Zip::CreateFolderPath(std::wstring rel, std::wstring& base) { return ::CreateFolderPath(std::move(rel), base); }

bool Zip::ScanArchive(const std::wstring& archivePath, bool listEntries) {
  m_unreadableBytes = 0;
  try {
    m_entries.clear();
    m_memberFacts.clear();
    m_memberFactsSorted = true;
    std::int64_t fileLength = 0;
    if (!OpenSource(archivePath, fileLength)) return false;
    MemberPass pass(m_archiveFile, fileLength, m_headerOffsets);
    if (!pass.window.Allocate(static_cast<std::size_t>(kChunkSize))) throw std::bad_alloc();
    if (!FindHeaders(fileLength, pass.window.View(), {})) return false;
    MakeEntries(pass, listEntries);
    // Bytes that could not be read were zeros to the scan, which went on
    // behind them.
    m_unreadableBytes = pass.window.UnreadableBytes();
    m_archiveFile.Close();
    SendProgressPos(1000);
    return true;
  } catch (const std::exception&) {
    if (m_archiveFile.IsOpen()) m_unreadableBytes = m_archiveFile.UnreadableBytes();
    m_archiveFile.Close();
    ShowAbortMessage();
    return false;
  }
}

bool Zip::OpenSource(const std::wstring& archivePath, std::int64_t& fileLength) {
  if (!m_archiveFile.Open(archivePath, platform::File::modeRead)) {
    ShowAbortMessage();
    return false;
  }
  fileLength = m_archiveFile.GetLength();
  if (fileLength < 1) {
    m_archiveFile.Close();
    ShowEmptyFileMessage();
    return false;
  }
  return true;
}

bool Zip::FindHeaders(std::int64_t fileLength, const platform::FileView& view, const std::function<void()>& afterChunk) {
  const ScanRange range = ResolveScanRange(m_nRangeStart, m_nRangeEnd, fileLength);
  SourceReader reader(m_archiveFile, fileLength, {.mapped = true, .view = &view});
  if (!reader.Allocate(static_cast<std::size_t>(kChunkSize))) {
    m_archiveFile.Close();
    return false;
  }
  SendProgressRange();
  FindLocalHeaders(range, fileLength, reader, afterChunk);
  return true;
}

bool Zip::SendAdvanceProgress(std::int64_t from, std::int64_t to, std::int64_t fileLength) {
  for (std::int64_t mark = (from / kProgressInterval + 1) * kProgressInterval; mark <= to; mark += kProgressInterval) {
    SendProgressPos(Thousandths(mark, fileLength));
    if (!IsRunning()) return false;
  }
  return true;
}

void Zip::FindLocalHeaders(const ScanRange& range, std::int64_t fileLength, SourceReader& reader,
                           const std::function<void()>& afterChunk) {
  const std::int64_t chunkCount = range.size() / kChunkSize;
  std::int64_t chunksDone = 0;
  std::int64_t position = range.start;

  // Chunk phase. A chunk is always read whole: position never runs ahead of
  // range.start + chunksDone MiB while chunks remain.
  while (chunksDone < chunkCount) {
    if (!IsRunning()) return;
    const std::int64_t chunkStart = position;
    // A source that has shrunk since its length was taken ends the pass here,
    // as its end would.
    std::size_t available = 0;
    const unsigned char* const buffer =
        reader.Fetch(chunkStart, static_cast<std::size_t>(kChunkSize), available, static_cast<std::size_t>(kChunkSize));
    if (available < static_cast<std::size_t>(kChunkSize)) return;
    std::int64_t offset = 0;
    bool jumped = false;
    std::int64_t prefetched = 0;
    while (offset <= kLastChunkOffset && !jumped) {
      if (!IsRunning()) return;
      // What the search has passed over is not asked for again.
      prefetched = std::max(prefetched, offset);
      for (; prefetched < std::min<std::int64_t>(offset + kPrefetchAhead, kChunkSize); prefetched += 64)
        __builtin_prefetch(buffer + prefetched);
      if (IsLocalSignature(buffer + offset)) {
        const LocalHeader header = LocalHeader::Parse(buffer + offset);
        const std::int64_t nameEnd = offset + kLocalHeaderSize + header.nameLength;
        const bool longName = !header.PassesCandidateTest() && header.PassesFieldTest();
        if (longName && nameEnd > kChunkSize) {
          // A long name that runs past the chunk is tested whole at the
          // start of the next one (a name fits any chunk).
          break;
        }
        if (header.PassesCandidateTest() ||
            (longName && NameReadsAsPath(buffer + offset + kLocalHeaderSize, header.nameLength))) {
          m_headerOffsets.push_back(chunkStart + offset);
          // 0xFFFFFFFF only says the size is in a zip64 block: jumping by it
          // would pass 4 GiB and lose every member behind this one. Such
          // data is searched like that of a member whose size follows it.
          const std::int64_t packed = header.compressedSize == kZip64Marker32 ? 0 : header.compressedSize;
          const std::int64_t skip = kLocalHeaderSize + packed;
          const std::int64_t steps = (offset + skip) / kChunkSize;
          if (steps == 0) {
            offset += skip;
            position += skip;
          } else {
            // The data runs past this chunk: resume at the start of the
            // 1 MiB step that holds its end.
            jumped = true;
            position = chunkStart + steps * kChunkSize;
            chunksDone += steps;
          }
        } else {
          offset += kLocalHeaderSize;
          position += kLocalHeaderSize;
        }
        SendProgressPos(Thousandths(position, fileLength));
        continue;
      }
      const std::int64_t next = zip_search::FindLocalSignature(buffer, offset + 1, kLastChunkOffset);
      if (!SendAdvanceProgress(position, chunkStart + next, fileLength)) return;
      position = chunkStart + next;
      offset = next;
    }
    if (!jumped) ++chunksDone;
    if (afterChunk) afterChunk();
  }

  // Tail phase: whatever is left of the range, every signature recorded.
  // Each chunk gives back the bytes after its last tested offset, so the
  // tail can be longer than a window: it is searched a window at a time,
  // each starting at the first offset the last one did not test.
  std::int64_t at = position;
  while (range.end - at >= 4) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(range.end - at, kChunkSize));
    const std::int64_t windowStart = at;
    std::size_t available = 0;
    const unsigned char* const tail = reader.Fetch(windowStart, want, available, want);
    const std::int64_t lastOffset = static_cast<std::int64_t>(available) - 4;
    std::int64_t offset = 0;
    while (offset <= lastOffset) {
      if (!IsRunning()) return;
      if (IsLocalSignature(tail + offset)) {
        m_headerOffsets.push_back(windowStart + offset);
        offset += 4;
        SendProgressPos(Thousandths(windowStart + offset, fileLength));
        continue;
      }
      const std::int64_t next = zip_search::FindLocalSignature(tail, offset + 1, lastOffset);
      if (!SendAdvanceProgress(windowStart + offset, windowStart + next, fileLength)) return;
      offset = next;
    }
    // A window cut short has met the end of the source.
    if (available < want) return;
    at = windowStart + std::max<std::int64_t>(offset, 0);
  }
}

void Zip::MakeEntries(MemberPass& pass, bool listEntries) {
  const std::size_t count = m_headerOffsets.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (!IsRunning()) return;
    SendProgressPos(Thousandths(static_cast<std::int64_t>(i), static_cast<std::int64_t>(count)));
    const MemberLayout member = pass.Resolve(i);
    // A stop during the search for its descriptor leaves its sizes unsure.
    if (member.needsSearch && !IsRunning()) return;
    if (!member.isMember) continue;
    const LocalHeader& header = member.header;
    const std::vector<unsigned char>& name = pass.name;

    ArchiveEntry entry;
    if (!name.empty()) entry.name = MemberName(member, name);
    entry.compressedSize = static_cast<std::int64_t>(member.compressed);
    entry.uncompressedSize = static_cast<std::int64_t>(member.uncompressed);
    entry.dataOffset = member.dataStart;
    m_entries.push_back(entry);
    // Nothing can be had of a member without sizes, nor of one with data
    // whose data would start at the end of the file.
    const bool recoverable = member.sizesFound && (member.compressed == 0 || member.dataStart < pass.fileLength);
    if (!m_memberFacts.empty() && m_memberFacts.back().dataOffset > entry.dataOffset) m_memberFactsSorted = false;
    const bool unreadable = pass.window.Unreadable(member.offset, member.dataStart);
    m_memberFacts.push_back({entry.dataOffset, header.method, recoverable, member.crc, unreadable});
    if (listEntries) SendEntry(entry);
  }
}
