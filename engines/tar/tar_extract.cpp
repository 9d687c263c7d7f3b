// Extraction of one TAR member found by a scan.
//
// 1. The member path rule places the member below the extraction folder
//    (never outside it; a name an earlier member took gets a numbered one)
//    and makes its folders; a name ending in '/' is a folder member and
//    ends there.
// 2. The header is read again at the entry's offset; its size field, or the
//    pax size record the listing kept for it, not the entry's copy, says
//    how much data follows the header.
// 3. The data is copied in 1 MiB pieces. What the archive no longer holds
//    is written as zeros, so the file has the member's full size, unless
//    those zeros would be more than the archive's length.
// 4. A sparse member's map is read and checked before any file is made; a
//    map that cannot be read, or that does not fit the member, leaves the
//    member out. Each region is written at its place in the file and the
//    file is given its real size, so the holes read as zeros. A member
//    whose stored data ends early keeps the regions there are and counts
//    as damaged.
// Nothing is reported: a member whose file cannot be made where its name
// says, or cannot be written, is left out, and the result is false. A
// member the archive ends inside, or one the repair that wrote this
// archive had to complete, is marked damaged (m_lastExtractDamaged), as is
// one any byte of which (header, map or data) could not be read: those
// bytes are zeros in the file, never the member's.

#include <algorithm>
#include <new>
#include <vector>

#include "engines/member_path.h"
#include "engines/tar/tar.h"
#include "engines/tar/tar_header.h"
#include "engines/tar/tar_names.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"

namespace {

struct SparseData {
  std::vector<tar_format::SparseRegion> map;
  std::int64_t dataStart = 0;
  std::int64_t realSize = 0;
};

// The regions of a sparse member and where its stored regions start; false
// for a map that cannot be read or does not fit the member.
bool ReadSparseMap(platform::File& archive, std::int64_t headerAt, const unsigned char* header,
                   const tar_format::MemberLayout& layout, SparseData& sparse) {
  using namespace tar_format;
  constexpr std::int64_t kBlock = static_cast<std::int64_t>(kBlockSize);
  sparse.dataStart = headerAt + kBlock;
  std::int64_t dataSize = layout.storedSize;
  switch (layout.sparse) {
    case SparseForm::kNone:
      return false;
    case SparseForm::kOldGnu: {
      sparse.realSize = OldSparseRealSize(header);
      // Entries up to the first without a length; the extension blocks
      // follow the header as long as each says another comes.
      bool ended = false;
      auto take = [&](const unsigned char* entries, std::size_t count) {
        for (std::size_t i = 0; i < count && !ended; ++i) {
          const unsigned char* e = entries + i * 2 * kOldSparseNumberWidth;
          if (e[kOldSparseNumberWidth] == 0) {
            ended = true;
            break;
          }
          const std::int64_t offset = ReadNumericField(e, kOldSparseNumberWidth);
          const std::int64_t length = ReadNumericField(e + kOldSparseNumberWidth, kOldSparseNumberWidth);
          if (offset < 0 || length < 0) return false;
          sparse.map.push_back({offset, length});
        }
        return true;
      };
      if (!take(header + kOldSparseMapOffset, kOldSparseHeaderEntries)) return false;
      bool more = HasSparseMapBlocks(header);
      archive.Seek(sparse.dataStart, platform::File::begin);
      while (more) {
        if (!platform::IsRunning()) return false;
        unsigned char block[kBlockSize];
        if (archive.Read(block, kBlockSize) != kBlockSize) return false;
        sparse.dataStart += kBlock;
        if (!take(block, kOldSparseBlockEntries)) return false;
        more = block[kSparseBlockExtendedOffset] != 0;
      }
      break;
    }
    case SparseForm::kPaxRecords:
      if (!layout.mapReadable) return false;
      sparse.map = layout.map;
      sparse.realSize = layout.realSize;
      break;
    case SparseForm::kPaxInData: {
      if (!layout.mapReadable) return false;
      sparse.realSize = layout.realSize;
      archive.Seek(sparse.dataStart, platform::File::begin);
      std::int64_t read = 0;
      std::int64_t mapBytes = 0;
      const bool readable = ReadDataSparseMap(
          [&](unsigned char* block) {
            if (!platform::IsRunning() || read + kBlock > layout.storedSize) return false;
            read += kBlock;
            return archive.Read(block, kBlockSize) == kBlockSize;
          },
          sparse.map, mapBytes);
      if (!readable) return false;
      sparse.dataStart += mapBytes;
      dataSize -= mapBytes;
      break;
    }
  }
  return SparseMapFits(sparse.map, sparse.realSize, dataSize);
}

enum class SparseWrite { kWhole, kCut, kNoMemory };

// Writes the regions of a sparse member at their places and gives the file
// its real size. Stopped, it keeps what was written.
SparseWrite WriteSparse(platform::File& archive, platform::File& output, const SparseData& sparse) {
  std::vector<unsigned char> piece;
  try {
    piece.resize(static_cast<std::size_t>(kChunkSize));
  } catch (const std::bad_alloc&) {
    return SparseWrite::kNoMemory;
  }
  archive.Seek(sparse.dataStart, platform::File::begin);
  bool cut = false;
  for (const tar_format::SparseRegion& region : sparse.map) {
    // Past a hole the file is extended in one step; the hole reads as zeros.
    output.Seek(region.offset, platform::File::begin);
    for (std::int64_t left = region.length; left > 0 && !cut;) {
      // A stop keeps what was written.
      if (!platform::IsRunning()) return SparseWrite::kWhole;
      const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, kChunkSize));
      const std::size_t got = archive.Read(piece.data(), want);
      output.Write(piece.data(), got);
      left -= static_cast<std::int64_t>(got);
      cut = got < want;
    }
    if (cut) break;
  }
  output.SetLength(sparse.realSize);
  return cut ? SparseWrite::kCut : SparseWrite::kWhole;
}

}  // namespace

bool tar::CreateFolderPath(std::wstring rel, std::wstring& base) { return ::CreateFolderPath(std::move(rel), base); }

bool tar::ExtractEntry(ArchiveEntry entry, std::wstring extractFolder) {
  // What the source met so far in this extraction, however the member ends.
  struct NoteUnreadable {
    tar& engine;
    ~NoteUnreadable() {
      if (engine.m_archiveFile.IsOpen()) engine.m_unreadableBytes = engine.m_archiveFile.UnreadableBytes();
    }
  } note{*this};
  if (!IsRunning()) return true;
  if (!m_memberFolders.Bind(extractFolder)) return false;
  PlanExtraction(m_entries);
  MemberFolders::Target target = m_memberFolders.Place(entry.name, entry.dataOffset);
  if (target.kind == MemberPathKind::kFolder) return true;

  unsigned char header[tar_format::kBlockSize] = {};
  m_archiveFile.Seek(entry.dataOffset, platform::File::begin);
  (void)m_archiveFile.Read(header, sizeof header);
  tar_format::MemberLayout layout;
  if (const auto known = m_paxLayouts.find(entry.dataOffset); known != m_paxLayouts.end()) {
    layout = known->second;
  } else {
    layout.storedSize = ReadMemberSize(header);
    if (header[tar_format::kTypeflagOffset] == tar_format::kOldSparseType)
      layout.sparse = tar_format::SparseForm::kOldGnu;
  }
  SparseData sparse;
  if (layout.sparse != tar_format::SparseForm::kNone) {
    try {
      if (!ReadSparseMap(m_archiveFile, entry.dataOffset, header, layout, sparse)) return false;
    } catch (const std::bad_alloc&) {
      // A map too large to hold is one that cannot be read.
      return false;
    }
  }
  if (m_listedRepairedOutput && std::binary_search(m_damagedOffsets.begin(), m_damagedOffsets.end(), entry.dataOffset))
    m_lastExtractDamaged = true;

  platform::File output;
  if (!m_memberFolders.CreateFile(target, output)) return false;
  m_lastExtractNumbered = target.numbered;
  // A file that cannot be written (a full disk, a length the file system
  // refuses) is taken away; the members after it are still extracted.
  auto discard = [&] {
    MemberFolders::RemoveFile(target, output);
    return false;
  };
  // The member's bytes read so far run from its header to where the
  // archive's reads got.
  auto noteUnreadable = [&] {
    if (m_archiveFile.ReadFailedIn(entry.dataOffset, m_archiveFile.GetPosition())) m_lastExtractDamaged = true;
  };
  if (layout.sparse != tar_format::SparseForm::kNone) {
    try {
      const SparseWrite written = WriteSparse(m_archiveFile, output, sparse);
      if (written == SparseWrite::kNoMemory) return discard();
      if (written == SparseWrite::kCut) m_lastExtractDamaged = true;
    } catch (const platform::FileError&) {
      return discard();
    }
    noteUnreadable();
    return true;
  }

  const std::int64_t size = layout.storedSize;
  m_archiveFile.Seek(entry.dataOffset + static_cast<std::int64_t>(tar_format::kBlockSize), platform::File::begin);
  std::vector<unsigned char> piece;
  try {
    piece.resize(static_cast<std::size_t>(std::min<std::int64_t>(size, kChunkSize)));
  } catch (const std::bad_alloc&) {
    return true;
  }
  const std::int64_t archiveLength = m_archiveFile.GetLength();
  std::int64_t left = size;
  while (left > 0 && IsRunning()) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, kChunkSize));
    const std::size_t got = m_archiveFile.Read(piece.data(), want);
    left -= static_cast<std::int64_t>(got);
    try {
      output.Write(piece.data(), got);
      // The archive ends inside the member: the rest is zeros, made by
      // extending the file in one step, when they are no more than the
      // archive's length. A size beyond that is no size the data ever had:
      // the file keeps the bytes there are.
      if (got < want && left <= archiveLength) output.SetLength(output.GetPosition() + left);
    } catch (const platform::FileError&) {
      return discard();
    }
    if (got < want) {
      m_lastExtractDamaged = true;
      left = 0;
    }
  }
  noteUnreadable();
  return true;
}
