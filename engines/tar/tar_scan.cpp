// The TAR header scan, shared by the repair and the member listing.
//
// 1. The range is read in 1 MiB chunks. In a chunk every offset whose 512
//    bytes lie in the chunk and that is below 1 MiB - 512 is tested (header
//    test with the typeflag test, and the magic-letter filter when advance
//    scanning is on).
// 2. An accepted header is handed on, and the scan jumps over its member
//    (header, the sparse-map blocks of an old GNU sparse header, data,
//    fill). The data's length is that of a pax size record where the pax
//    header right before the member, or a global one, has one. A member
//    that ends beyond the chunk "crosses": the next chunk starts at the
//    1 MiB step that holds its end and the scan goes on at the member's end
//    there. (Testing the member's last data bytes, as a listing that rescans
//    that chunk from its start would, lets a block that overlaps the next
//    header by a few bytes pass the checksum test and hide that header.)
// 3. A chunk that ends without a crossing leaves the next one to start where
//    its scan stopped, so the last 512 offsets of a chunk are tested as the
//    first ones of the next and no header is seen twice. A chunk that reads
//    short (the file shrank while it was read) is the last one.
// 4. Chunks go on while a whole chunk fits before the end of the range; the
//    rest of the range, however much the chunks fell short of whole MiB
//    steps, is the tail (which also starts at a crossing member's end). The
//    tail tests without the magic-letter filter; the repair moves on by 512
//    after a header there, the listing by the member's size (so it looks
//    into member data; a header with size 0 moves by 1), and the listing
//    drops the typeflag test. A member that is whole is passed over in the
//    tail too: all of it lies in the range, and a header, zeros up to the
//    end of the range (the blocks that end an archive) or the end of the
//    range follows it. Its header's checksum vouches for its size, so a
//    header inside its data is part of that data (a .tar stored in the
//    .tar), not a member; the data of a member that is not whole is still
//    searched for the headers that damage moved into it.
// 5. The repair of a recovered gzip stream passes over whole members in the
//    tail as in the chunks, and a member that runs across a gap (a place
//    where the recovery skipped damaged input) ends at the gap: the bytes
//    after it are not that member's, and the next header may follow at once.
//
// Progress: one message per accepted header, and one for rejected offsets
// whenever the next position is a multiple of 10,000 (offsets stopped by the
// magic-letter filter excepted).

#include <algorithm>
#include <vector>

#include "engines/source_reader.h"
#include "engines/tar/tar.h"
#include "engines/tar/tar_header.h"
#include "engines/tar/tar_names.h"

using tar_format::HeaderFinder;
using tar_format::HeaderTest;
using tar_format::kBlockSize;

namespace {

// The last offset tested in a chunk is one below this.
constexpr std::int64_t kBlock = static_cast<std::int64_t>(kBlockSize);
constexpr std::int64_t kChunkScanLimit = kChunkSize - kBlock;

// Offsets in [0, limit) whose 512 bytes lie in the `n` bytes read.
std::size_t TestableEnd(std::size_t n, std::int64_t limit) {
  if (n < kBlockSize) return 0;
  return std::min(n - kBlockSize + 1, static_cast<std::size_t>(limit));
}

}  // namespace

void tar::OnHeader(ScanKind kind, bool postEntries, std::int64_t position, const std::wstring& name,
                   const tar_format::MemberLayout& layout) {
  if (kind == ScanKind::kRepair) {
    m_headerOffsets.push_back(position);
    return;
  }
  // Long-name and pax entries give the next member its name; they are not members.
  if (name.empty()) return;
  ArchiveEntry entry;
  entry.name = name;
  entry.compressedSize = 0;
  entry.uncompressedSize = layout.realSize;
  entry.dataOffset = position;
  // The extraction finds the header again at dataOffset, but not the pax
  // records before it.
  if (layout.fromPax) m_paxLayouts[position] = layout;
  m_entries.push_back(entry);
  if (postEntries) SendEntry(entry);
}

bool tar::ScanHeaders(platform::File& file, ScanKind kind, bool postEntries, const std::vector<std::int64_t>& gaps,
                      const HeaderCopy& copy, const platform::FileView* view) {
  const std::int64_t fileLength = file.GetLength();
  const ScanRange range = ResolveScanRange(m_nRangeStart, m_nRangeEnd, fileLength);
  const std::int64_t rangeEnd = range.end;
  const ScanKind recordAs = kind == ScanKind::kList ? ScanKind::kList : ScanKind::kRepair;

  SendProgressRange();
  SourceReader reader(file, fileLength, {.mapped = true, .view = view});
  // Bytes that could not be read are zeros to the scan, which goes on
  // behind them as behind any damage; what it met is told however it ends.
  struct NoteUnreadable {
    tar& engine;
    const SourceReader& reader;
    ~NoteUnreadable() { engine.m_unreadableBytes = reader.UnreadableBytes(); }
  } note{*this, reader};
  if (!reader.Allocate(static_cast<std::size_t>(kChunkSize))) return false;
  SendProgressRange();

  auto progress = [&](std::int64_t position) {
    SendProgressPos(Thousandths(position, fileLength));
    return IsRunning() != 0;
  };
  // Where the scan goes on after the header at `position` (in the bytes
  // `buffer` holds from `bufferStart`): past the whole member, or at the
  // first gap inside it.
  auto memberEnd = [&](std::int64_t position, const unsigned char* header, std::int64_t dataSize,
                       const unsigned char* buffer, std::int64_t bufferStart, std::size_t bufferLength) {
    const auto gap = std::upper_bound(gaps.begin(), gaps.end(), position);
    const std::int64_t limit = gap == gaps.end() ? rangeEnd : std::min(*gap, rangeEnd);
    const std::int64_t block = static_cast<std::int64_t>(kBlockSize);
    std::int64_t blocks = 0;
    if (tar_format::HasSparseMapBlocks(header)) {
      blocks = tar_format::SparseExtensionBlocks(header, [&](std::int64_t index, unsigned char* into) {
        const std::int64_t at = position + (index + 1) * block;
        if (at + block > limit) return false;
        if (at >= bufferStart && at + block <= bufferStart + static_cast<std::int64_t>(bufferLength)) {
          std::copy_n(buffer + (at - bufferStart), kBlockSize, into);
          return true;
        }
        file.Seek(at, platform::File::begin);
        return file.Read(into, kBlockSize) == kBlockSize;
      });
    }
    const std::int64_t end = position + (blocks + 1) * block + tar_format::PaddedSize(dataSize);
    return gap != gaps.end() && *gap < end ? *gap : end;
  };

  // What each header is, with the extension entries before it: a pax size
  // record decides how far its member reaches.
  m_memberNames.Reset();
  std::wstring name;
  auto describe = [&](std::int64_t at, const unsigned char* header) {
    tar_format::MemberLayout layout;
    if (kind == ScanKind::kList)
      name = m_memberNames.NameOf(at, header, file, &layout);
    else
      layout = m_memberNames.LayoutOf(at, header, file);
    return layout;
  };

  const HeaderTest chunkTest{m_bAdvanceScan == 1, true};
  std::int64_t position = range.start;
  std::int64_t firstOffset = 0;
  bool stopped = false;
  bool sourceEnded = false;
  while (!stopped && !sourceEnded && position + kChunkSize <= rangeEnd) {
    if (!IsRunning()) break;
    const std::int64_t chunkStart = position;
    std::size_t got = 0;
    const unsigned char* const chunk =
        reader.Fetch(chunkStart, static_cast<std::size_t>(kChunkSize), got, static_cast<std::size_t>(kChunkSize));
    // A whole chunk was there when the scan began: a short read means the
    // file has shrunk, and nothing lies beyond what this read returned.
    sourceEnded = got < static_cast<std::size_t>(kChunkSize);
    const std::size_t end = TestableEnd(got, kChunkScanLimit);
    HeaderFinder finder(chunk, got, chunkStart, chunkTest, progress);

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
      const unsigned char* header = chunk + r.offset;
      const tar_format::MemberLayout layout = describe(chunkStart + o, header);
      const std::int64_t next = memberEnd(chunkStart + o, header, layout.storedSize, chunk, chunkStart, got);
      OnHeader(recordAs, postEntries, chunkStart + o, name, layout);
      if (copy) copy(chunkStart + o, layout.storedSize, chunk, chunkStart, got);
      // The member's end, counted from the chunk's start, is compared with
      // the range's end; in later chunks a member running past the end is
      // therefore taken as crossing, which moves the scan past the end too.
      const std::int64_t stop = next - chunkStart;
      if (stop > kChunkSize && stop < rangeEnd) {
        const std::int64_t steps = stop / kChunkSize;
        position = chunkStart + steps * kChunkSize;
        firstOffset = stop % kChunkSize;
        crossed = true;
        if (!progress(position)) stopped = true;
        break;
      }
      o = stop;
      if (!progress(chunkStart + o)) {
        stopped = true;
        break;
      }
    }
    if (!crossed) position = chunkStart + o;
  }

  // The tail: whatever the chunks left of the range.
  const std::int64_t tailStart = position;
  if (stopped || sourceEnded || !IsRunning() || tailStart >= rangeEnd) return true;
  // Less than a chunk: the reader holds all of it.
  const std::int64_t tailLength = rangeEnd - tailStart;
  std::size_t got = 0;
  const unsigned char* const tail =
      reader.Fetch(tailStart, static_cast<std::size_t>(tailLength), got, static_cast<std::size_t>(tailLength));
  const std::size_t end = TestableEnd(got, tailLength);
  const HeaderTest tailTest{false, kind != ScanKind::kList};
  HeaderFinder finder(tail, got, tailStart, tailTest, progress);
  // True when a member ending at `next` (counted from the tail's start) is
  // whole, as step 4 says.
  const auto endsWhole = [&](std::int64_t next) {
    const auto held = static_cast<std::int64_t>(got);
    if (next > held) return false;
    if (next == held) return tailStart + held == rangeEnd;
    if (next + kBlock <= held && tar_format::TestHeader(tail + next, {}) == tar_format::Verdict::kAccepted) return true;
    return tailStart + held == rangeEnd &&
           std::all_of(tail + next, tail + held, [](unsigned char b) { return b == 0; });
  };
  // After a crossing into the tail, the scan goes on at the member's end.
  std::size_t t = static_cast<std::size_t>(firstOffset);
  while (t < end) {
    const HeaderFinder::Result r = finder.Find(t, end);
    if (r.status != HeaderFinder::Status::kFound) break;
    t = r.offset;
    const unsigned char* header = tail + t;
    const std::int64_t at = tailStart + static_cast<std::int64_t>(t);
    const tar_format::MemberLayout layout = describe(at, header);
    if (kind == ScanKind::kRecoveredRepair) {
      const std::int64_t next = memberEnd(at, header, layout.storedSize, tail, tailStart, got) - tailStart;
      OnHeader(recordAs, postEntries, at, name, layout);
      if (copy) copy(at, layout.storedSize, tail, tailStart, got);
      if (!progress(tailStart + next) || next >= static_cast<std::int64_t>(end)) break;
      t = static_cast<std::size_t>(next);
      continue;
    }
    OnHeader(recordAs, postEntries, at, name, layout);
    if (copy) copy(at, layout.storedSize, tail, tailStart, got);
    const std::int64_t stop = memberEnd(at, header, layout.storedSize, tail, tailStart, got) - tailStart;
    if (endsWhole(stop)) {
      if (!progress(tailStart + stop) || stop >= static_cast<std::int64_t>(end)) break;
      t = static_cast<std::size_t>(stop);
      continue;
    }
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
    const std::int64_t next = static_cast<std::int64_t>(t) + std::max<std::int64_t>(layout.storedSize, kBlockSize);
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

bool tar::ListMembers(const std::wstring& tarPath, bool postEntries) {
  m_unreadableBytes = 0;
  m_entries.clear();
  m_paxLayouts.clear();
  m_listedRepairedOutput = !m_repairedOutput.empty() && tarPath == m_repairedOutput;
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
