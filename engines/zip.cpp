// ZIP local-header scan: PreviewArchive and CollectEntries.
//
// 1. First pass: read the scan range in 1 MiB chunks and test every offset
//    at which a whole local header fits in the chunk (0 to 1,048,545) for
//    the signature 50 4B 03 04. A hit that passes the candidate test is
//    recorded and the scan jumps over its compressed data (name and extra
//    lengths not added; a zip64 marker size is no size); a chunk the jump
//    leaves is ended, and chunks wholly inside member data are never read.
//    A rejected hit skips 30 bytes.
// 2. The rest of the range after the last chunk (the tail, which is all of
//    a file below 1 MiB) is searched without any test: every signature is
//    recorded and skipped by 4 bytes.
// 3. Second pass: read the header at every recorded position again, take
//    its sizes (from the header, from the 16 bytes before the next recorded
//    header when a descriptor is announced, or from a zip64 block; a zip64
//    member streamed with zeros in its block from the zip64 descriptor that
//    ends at the next recorded header, or for the last header the first
//    signed one after its data that fits it) and make one entry per header
//    whose name lies inside the file.
//
// The byte-wise search jumps between hits with memchr; the positions tested,
// the progress messages and the stop polls are those of a byte-by-byte walk:
// every multiple of 10,000 passed sends its position and is followed by a
// poll of the running flag.
#include "engines/zip.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engines/member_path.h"
#include "engines/zip_records.h"
#include "platform/path_text.h"

using namespace zip_records;

namespace {

// Last offset in a chunk at which a candidate is tested: the whole header
// must lie inside the chunk.
constexpr std::int64_t kLastChunkOffset = kChunkSize - kLocalHeaderSize - 1;
constexpr std::int64_t kProgressInterval = 10000;

// The first offset in [from, last] at which the signature starts, or
// last + 1. `buffer` holds at least last + 4 bytes.
std::int64_t FindSignature(const unsigned char* buffer, std::int64_t from, std::int64_t last) {
  while (from <= last) {
    const void* hit = std::memchr(buffer + from, 0x50, static_cast<std::size_t>(last - from + 1));
    if (!hit) break;
    const std::int64_t at = static_cast<const unsigned char*>(hit) - buffer;
    if (IsLocalSignature(buffer + at)) return at;
    from = at + 1;
  }
  return last + 1;
}

// Reads up to `count` bytes at `position`; the part not read is zero.
std::size_t ReadAt(platform::File& file, std::int64_t position, unsigned char* buffer, std::size_t count) {
  file.Seek(position, platform::File::begin);
  const std::size_t got = file.Read(buffer, count);
  if (got < count) std::memset(buffer + got, 0, count - got);
  return got;
}

}  // namespace

bool Zip::PreviewArchive(std::wstring archivePath) { return ScanArchive(archivePath, true); }

bool Zip::CollectEntries(std::wstring archivePath) { return ScanArchive(archivePath, false); }

bool Zip::CreateFolderPath(std::wstring rel, std::wstring& base) { return ::CreateFolderPath(std::move(rel), base); }

bool Zip::ScanArchive(const std::wstring& archivePath, bool listEntries) {
  try {
    m_entries.clear();
    ScanBuffer chunk;
    std::int64_t fileLength = 0;
    if (!OpenAndFindHeaders(archivePath, chunk, fileLength)) return false;
    chunk.Release();
    MakeEntries(fileLength, listEntries);
    m_archiveFile.Close();
    SendProgressPos(1000);
    return true;
  } catch (const std::exception&) {
    m_archiveFile.Close();
    ShowAbortMessage();
    return false;
  }
}

bool Zip::OpenAndFindHeaders(const std::wstring& archivePath, ScanBuffer& chunk, std::int64_t& fileLength) {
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
  const ScanRange range = ResolveScanRange(m_nRangeStart, m_nRangeEnd, fileLength);
  m_archiveFile.Seek(range.start, platform::File::begin);
  if (!chunk.Allocate(static_cast<std::size_t>(kChunkSize))) {
    m_archiveFile.Close();
    return false;
  }
  SendProgressRange();
  FindLocalHeaders(range, fileLength, chunk);
  return true;
}

bool Zip::SendAdvanceProgress(std::int64_t from, std::int64_t to, std::int64_t fileLength) {
  for (std::int64_t mark = (from / kProgressInterval + 1) * kProgressInterval; mark <= to;
       mark += kProgressInterval) {
    SendProgressPos(Thousandths(mark, fileLength));
    if (!IsRunning()) return false;
  }
  return true;
}

void Zip::FindLocalHeaders(const ScanRange& range, std::int64_t fileLength, ScanBuffer& chunk) {
  const std::int64_t chunkCount = range.size() / kChunkSize;
  std::int64_t chunksDone = 0;
  std::int64_t position = range.start;
  unsigned char* const buffer = chunk.data();

  // Chunk phase. A chunk is always read whole: position never runs ahead of
  // range.start + chunksDone MiB while chunks remain.
  while (chunksDone < chunkCount) {
    if (!IsRunning()) return;
    const std::int64_t chunkStart = position;
    ReadAt(m_archiveFile, chunkStart, buffer, static_cast<std::size_t>(kChunkSize));
    std::int64_t offset = 0;
    bool jumped = false;
    while (offset <= kLastChunkOffset && !jumped) {
      if (!IsRunning()) return;
      if (IsLocalSignature(buffer + offset)) {
        const LocalHeader header = LocalHeader::Parse(buffer + offset);
        if (header.PassesCandidateTest()) {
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
      const std::int64_t next = FindSignature(buffer, offset + 1, kLastChunkOffset);
      if (!SendAdvanceProgress(position, chunkStart + next, fileLength)) return;
      position = chunkStart + next;
      offset = next;
    }
    if (!jumped) ++chunksDone;
  }

  // Tail phase: whatever is left of the range, every signature recorded.
  const std::int64_t tailLength = range.end - position;
  if (tailLength <= 0) return;
  ScanBuffer tail;
  if (!tail.Allocate(static_cast<std::size_t>(tailLength))) return;
  ReadAt(m_archiveFile, position, tail.data(), tail.size());
  const std::int64_t lastOffset = tailLength - 4;
  std::int64_t offset = 0;
  while (offset <= lastOffset) {
    if (!IsRunning()) return;
    if (IsLocalSignature(tail.data() + offset)) {
      m_headerOffsets.push_back(position + offset);
      offset += 4;
      SendProgressPos(Thousandths(position + offset, fileLength));
      continue;
    }
    const std::int64_t next = FindSignature(tail.data(), offset + 1, lastOffset);
    if (!SendAdvanceProgress(position + offset, position + next, fileLength)) return;
    offset = next;
  }
}

Zip64Descriptor Zip::ReadStreamedDescriptor(std::int64_t dataStart, std::int64_t next) {
  if (next < kZip64DescriptorSize) return {};
  unsigned char window[kZip64DescriptorSize];
  if (ReadAt(m_archiveFile, next - kZip64DescriptorSize, window, sizeof window) < sizeof window) return {};
  return MatchZip64Descriptor(window, dataStart, next);
}

Zip64Descriptor Zip::FindLastZip64Descriptor(std::int64_t dataStart, std::int64_t fileLength) {
  // Pieces overlap by a descriptor's length less one, so a descriptor that
  // straddles two pieces is seen whole in the first.
  constexpr std::int64_t kOverlap = kZip64DescriptorSize - 1;
  std::vector<unsigned char> piece;
  try {
    piece.resize(static_cast<std::size_t>(kChunkSize + kOverlap));
  } catch (const std::bad_alloc&) {
    return {};
  }
  for (std::int64_t from = dataStart; from <= fileLength - kZip64DescriptorSize; from += kChunkSize) {
    if (!IsRunning()) return {};
    const std::int64_t length = std::min<std::int64_t>(kChunkSize + kOverlap, fileLength - from);
    ReadAt(m_archiveFile, from, piece.data(), static_cast<std::size_t>(length));
    const std::int64_t last = std::min<std::int64_t>(kChunkSize, length - kZip64DescriptorSize + 1) - 1;
    for (std::int64_t at = 0; at <= last; ++at) {
      const void* hit = std::memchr(piece.data() + at, 0x50, static_cast<std::size_t>(last - at + 1));
      if (!hit) break;
      at = static_cast<const unsigned char*>(hit) - piece.data();
      if (ReadLE32(piece.data() + at) != kDescriptorSignature) continue;
      const Zip64Descriptor d = MatchZip64Descriptor(piece.data() + at, dataStart, from + at + kZip64DescriptorSize);
      if (d.found && d.length == kZip64DescriptorSize) return d;
    }
  }
  return {};
}

Zip64Descriptor Zip::FindStreamedDescriptor(std::int64_t i, std::int64_t dataStart, std::int64_t fileLength) {
  const auto next = static_cast<std::size_t>(i + 1);
  return next < m_headerOffsets.size() ? ReadStreamedDescriptor(dataStart, m_headerOffsets[next])
                                       : FindLastZip64Descriptor(dataStart, fileLength);
}

bool Zip::ReadAnnouncedDescriptor(std::int64_t i, const LocalHeader& header, std::int64_t fileLength,
                                  unsigned char* descriptor) {
  if (!header.HasDescriptor() || header.compressedSize != 0 || header.uncompressedSize != 0) return false;
  const std::int64_t at = m_headerOffsets[static_cast<std::size_t>(i)];
  const auto next = static_cast<std::size_t>(i + 1);
  if (next >= m_headerOffsets.size() || at + kLocalHeaderSize + 12 >= fileLength) return false;
  // A next position less than 16 bytes into the file has no such bytes.
  if (m_headerOffsets[next] < kDescriptorSize) return false;
  ReadAt(m_archiveFile, m_headerOffsets[next] - kDescriptorSize, descriptor, kDescriptorSize);
  return true;
}

void Zip::MakeEntries(std::int64_t fileLength, bool listEntries) {
  const std::int64_t count = static_cast<std::int64_t>(m_headerOffsets.size());
  std::vector<unsigned char> name;
  std::vector<unsigned char> extra;
  for (std::int64_t i = 0; i < count; ++i) {
    if (!IsRunning()) return;
    SendProgressPos(Thousandths(i, count));
    const std::int64_t at = m_headerOffsets[static_cast<std::size_t>(i)];
    unsigned char raw[kLocalHeaderSize];
    if (ReadAt(m_archiveFile, at, raw, sizeof raw) < sizeof raw || !IsLocalSignature(raw)) continue;
    const LocalHeader header = LocalHeader::Parse(raw);
    std::int64_t compressed = header.compressedSize;
    std::int64_t uncompressed = header.uncompressedSize;

    unsigned char descriptor[kDescriptorSize];
    if (ReadAnnouncedDescriptor(i, header, fileLength, descriptor)) {
      compressed = ReadLE32(descriptor + 8);
      uncompressed = ReadLE32(descriptor + 12);
    }

    if (at + kLocalHeaderSize + header.nameLength >= fileLength) continue;
    try {
      name.resize(header.nameLength);
    } catch (const std::bad_alloc&) {
      continue;
    }
    ReadAt(m_archiveFile, at + kLocalHeaderSize, name.data(), name.size());

    if (header.versionNeeded == kZip64Version &&
        at + kLocalHeaderSize + header.nameLength + header.extraLength < fileLength) {
      extra.resize(header.extraLength);
      ReadAt(m_archiveFile, at + kLocalHeaderSize + header.nameLength, extra.data(), extra.size());
      const Zip64Sizes block = ReadZip64Block(extra.data(), extra.size());
      compressed = header.compressedSize;
      uncompressed = header.uncompressedSize;
      if (block.hasUncompressed) uncompressed = static_cast<std::int64_t>(block.uncompressed);
      if (block.hasCompressed) compressed = static_cast<std::int64_t>(block.compressed);
      if (IsStreamedZip64(header, block)) {
        const std::int64_t dataStart = at + kLocalHeaderSize + header.nameLength + header.extraLength;
        const Zip64Descriptor streamed = FindStreamedDescriptor(i, dataStart, fileLength);
        if (streamed.found) {
          compressed = static_cast<std::int64_t>(streamed.compressed);
          uncompressed = static_cast<std::int64_t>(streamed.uncompressed);
        }
      }
    }

    ArchiveEntry entry;
    if (!name.empty())
      entry.name = platform::ZipName(reinterpret_cast<const char*>(name.data()), name.size(),
                                     (header.flags & kUtf8NameFlag) != 0);
    entry.compressedSize = compressed;
    entry.uncompressedSize = uncompressed;
    entry.dataOffset = at + kLocalHeaderSize + header.nameLength + header.extraLength;
    m_entries.push_back(entry);
    if (listEntries) SendEntry(entry);
  }
}
