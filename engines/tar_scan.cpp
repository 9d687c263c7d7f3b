// The TAR header scan, shared by the repair and the member listing.
//
// 1. The range is read in 1 MiB chunks. In a chunk every offset whose 512
//    bytes lie in the chunk and that is below 1 MiB - 512 is tested (header
//    test with the typeflag test, and the magic-letter filter when advance
//    scanning is on).
// 2. An accepted header is handed on, and the scan jumps over its member
//    (header, data, fill). A member that ends beyond the chunk "crosses":
//    the next chunk starts at the 1 MiB step that holds its end and the
//    scan goes on at the member's end there. (Testing the member's last data
//    bytes, as a listing that rescans that chunk from its start would, lets
//    a block that overlaps the next header by a few bytes pass the checksum
//    test and hide that header.)
// 3. A chunk that ends without a crossing leaves the next one to start where
//    its scan stopped, so the last 512 offsets of a chunk are tested as the
//    first ones of the next and no header is seen twice.
// 4. Chunks go on while a whole chunk fits before the end of the range; the
//    rest of the range, however much the chunks fell short of whole MiB
//    steps, is the tail (which also starts at a crossing member's end). The tail tests without the magic-letter filter;
//    the repair moves on by 512 after a header there, the listing by the member's size (so it looks into member data; a
//    header with size 0 moves by 1), and the listing drops the typeflag test.
//
// Progress: one message per accepted header, and one for rejected offsets
// whenever the next position is a multiple of 10,000 (offsets stopped by the
// magic-letter filter excepted).

#include <algorithm>
#include <new>
#include <vector>

#include "engines/tar.h"
#include "engines/tar_header.h"
#include "engines/tar_names.h"

using tar_format::HeaderFinder;
using tar_format::HeaderTest;
using tar_format::kBlockSize;

namespace {

// The last offset tested in a chunk is one below this.
constexpr std::int64_t kChunkScanLimit = kChunkSize - static_cast<std::int64_t>(kBlockSize);

// A scan buffer; empty when it cannot be allocated.
std::vector<unsigned char> TryAllocate(std::size_t size) {
  try {
    return std::vector<unsigned char>(size);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

// Reads up to `count` bytes; fewer only at the end of the file.
std::size_t ReadFully(platform::File& file, unsigned char* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const std::size_t n = file.Read(buffer + done, count - done);
    if (n == 0) break;
    done += n;
  }
  return done;
}

// Offsets in [0, limit) whose 512 bytes lie in the `n` bytes read.
std::size_t TestableEnd(std::size_t n, std::int64_t limit) {
  if (n < kBlockSize) return 0;
  return std::min(n - kBlockSize + 1, static_cast<std::size_t>(limit));
}

}  // namespace

void tar::OnHeader(ScanKind kind, bool postEntries, std::int64_t position, const unsigned char* header) {
  if (kind == ScanKind::kRepair) {
    m_headerOffsets.push_back(position);
    return;
  }
  ArchiveEntry entry;
  // Long-name and pax entries give the next member its name; they are not members.
  entry.name = m_memberNames.NameOf(position, header, m_archiveFile);
  if (entry.name.empty()) return;
  entry.compressedSize = 0;
  entry.uncompressedSize = ReadMemberSize(header);
  entry.dataOffset = position;
  m_entries.push_back(entry);
  if (postEntries) SendEntry(entry);
}

bool tar::ScanHeaders(platform::File& file, ScanKind kind, bool postEntries) {
  const std::int64_t fileLength = file.GetLength();
  const ScanRange range = ResolveScanRange(m_nRangeStart, m_nRangeEnd, fileLength);
  const std::int64_t rangeEnd = range.end;

  SendProgressRange();
  std::vector<unsigned char> chunk = TryAllocate(static_cast<std::size_t>(kChunkSize));
  if (chunk.empty()) return false;
  SendProgressRange();

  auto progress = [&](std::int64_t position) {
    SendProgressPos(Thousandths(position, fileLength));
    return IsRunning() != 0;
  };

  const HeaderTest chunkTest{m_bAdvanceScan == 1, true};
  std::int64_t position = range.start;
  std::int64_t firstOffset = 0;
  bool stopped = false;
  while (!stopped && position + kChunkSize <= rangeEnd) {
    if (!IsRunning()) break;
    const std::int64_t chunkStart = position;
    file.Seek(chunkStart, platform::File::begin);
    const std::size_t got = ReadFully(file, chunk.data(), chunk.size());
    const std::size_t end = TestableEnd(got, kChunkScanLimit);
    HeaderFinder finder(chunk.data(), chunkStart, chunkTest, progress);

    std::int64_t o = firstOffset;
    firstOffset = 0;
    bool crossed = false;
    while (o < static_cast<std::int64_t>(end)) {
      const HeaderFinder::Result r = finder.Find(static_cast<std::size_t>(o), end);
      if (r.status == HeaderFinder::Status::kStopped) {
        stopped = true;
        break;
      }
      if (r.status == HeaderFinder::Status::kEnd) {
        o = static_cast<std::int64_t>(end);
        break;
      }
      o = static_cast<std::int64_t>(r.offset);
      const unsigned char* header = chunk.data() + r.offset;
      const std::int64_t memberEnd =
          o + static_cast<std::int64_t>(kBlockSize) + tar_format::PaddedSize(ReadMemberSize(header));
      OnHeader(kind, postEntries, chunkStart + o, header);
      // The member's end is compared with the range's end as counted from
      // the chunk's start; in later chunks a member running past the end is
      // therefore taken as crossing, which moves the scan past the end too.
      if (memberEnd > kChunkSize && memberEnd < rangeEnd) {
        const std::int64_t steps = memberEnd / kChunkSize;
        position = chunkStart + steps * kChunkSize;
        firstOffset = memberEnd % kChunkSize;
        crossed = true;
        if (!progress(position)) stopped = true;
        break;
      }
      o = memberEnd;
      if (!progress(chunkStart + o)) {
        stopped = true;
        break;
      }
    }
    if (!crossed) position = chunkStart + o;
  }
  chunk = {};

  // The tail: whatever the chunks left of the range.
  const std::int64_t tailStart = position;
  if (stopped || !IsRunning() || tailStart >= rangeEnd) return true;
  const std::int64_t tailLength = rangeEnd - tailStart;
  std::vector<unsigned char> tail = TryAllocate(static_cast<std::size_t>(tailLength));
  if (tail.empty()) return true;
  file.Seek(tailStart, platform::File::begin);
  const std::size_t got = ReadFully(file, tail.data(), tail.size());
  const std::size_t end = TestableEnd(got, tailLength);
  const HeaderTest tailTest{false, kind == ScanKind::kRepair};
  HeaderFinder finder(tail.data(), tailStart, tailTest, progress);
  // After a crossing into the tail, the scan goes on at the member's end.
  std::size_t t = static_cast<std::size_t>(firstOffset);
  while (t < end) {
    const HeaderFinder::Result r = finder.Find(t, end);
    if (r.status != HeaderFinder::Status::kFound) break;
    t = r.offset;
    const unsigned char* header = tail.data() + t;
    OnHeader(kind, postEntries, tailStart + static_cast<std::int64_t>(t), header);
    if (kind == ScanKind::kRepair) {
      t += kBlockSize;
      continue;
    }
    // The listing resumes inside the member, counted from its header, but
    // never inside the header block just taken: the block one byte on
    // drops the header's first byte, reads the checksum without its
    // leading zero and counts the typeflag '0' as the space that the
    // checksum's leading '0' was, so after an empty member whose successor
    // opens with the same byte it passes the checksum and would list a
    // phantom member under the name less its first letter.
    const std::int64_t size = ReadMemberSize(header);
    const std::int64_t next = static_cast<std::int64_t>(t) + std::max<std::int64_t>(size, kBlockSize);
    if (!progress(tailStart + next) || next >= static_cast<std::int64_t>(end)) break;
    t = static_cast<std::size_t>(next);
  }
  return true;
}

bool tar::OpenSourceAndOutput(platform::File& source, const std::wstring& sourcePath, platform::File& output,
                              const std::wstring& outputPath) const {
  if (!source.Open(sourcePath, platform::File::modeRead)) {
    ShowAbortMessage();
    return false;
  }
  if (!output.Open(outputPath, platform::File::modeCreate | platform::File::modeReadWrite)) {
    source.Close();
    ShowAbortMessage();
    return false;
  }
  return true;
}

bool tar::RepairArchive(std::wstring sourcePath, std::wstring outputPath) {
  m_recovery.Reset();
  platform::File source;
  platform::File output;
  if (!OpenSourceAndOutput(source, sourcePath, output, outputPath)) return false;
  if (source.GetLength() < 1) {
    source.Close();
    output.Close();
    ShowEmptyFileMessage();
    return false;
  }
  if (!ScanHeaders(source, ScanKind::kRepair, false)) return false;

  // Copy every recognised header with its data and fill. Data the source no
  // longer holds is written as zeros, so a cut member keeps its full size.
  std::vector<unsigned char> piece = TryAllocate(static_cast<std::size_t>(kChunkSize));
  const std::size_t count = m_headerOffsets.size();
  bool stopped = false;
  for (std::size_t i = 0; i < count && !stopped && IsRunning(); ++i) {
    SendProgressPos(static_cast<std::int64_t>(i * 1000 / count));
    unsigned char header[kBlockSize] = {};
    source.Seek(m_headerOffsets[i], platform::File::begin);
    ReadFully(source, header, kBlockSize);
    const std::int64_t size = ReadMemberSize(header);
    const std::int64_t fill = tar_format::PaddedSize(size) - size;
    output.Write(header, kBlockSize);
    if (piece.empty()) continue;

    std::int64_t left = size;
    while (left > 0) {
      if (!IsRunning()) {
        stopped = true;
        break;
      }
      const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, kChunkSize));
      const std::size_t got = ReadFully(source, piece.data(), want);
      output.Write(piece.data(), got);
      left -= static_cast<std::int64_t>(got);
      if (got < want) {
        // The source ends inside this member: the rest is zeros. The file
        // is extended in one step rather than written piece by piece.
        const std::int64_t newLength = output.GetPosition() + left;
        output.SetLength(newLength);
        output.Seek(newLength, platform::File::begin);
        left = 0;
      }
    }
    if (stopped || !IsRunning()) break;
    if (fill > 0) {
      const unsigned char zeros[kBlockSize] = {};
      output.Write(zeros, static_cast<std::size_t>(fill));
    }
    m_recovery.AddRecovered();
  }
  SendProgressPos(1000);
  return true;
}

bool tar::ListMembers(const std::wstring& tarPath, bool postEntries) {
  m_entries.clear();
  m_memberNames.Reset();
  if (!m_archiveFile.Open(tarPath, platform::File::modeRead)) {
    ShowAbortMessage();
    return false;
  }
  if (m_archiveFile.GetLength() < 1) {
    m_archiveFile.Close();
    ShowEmptyFileMessage();
    return false;
  }
  if (!ScanHeaders(m_archiveFile, ScanKind::kList, postEntries)) {
    m_archiveFile.Close();
    return true;
  }
  SendProgressPos(1000);
  m_archiveFile.Close();
  return true;
}

bool tar::PreviewArchive(std::wstring tarPath) { return ListMembers(tarPath, true); }

bool tar::CollectEntries(std::wstring tarPath) { return ListMembers(tarPath, false); }
