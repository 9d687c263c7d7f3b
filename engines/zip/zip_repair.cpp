// ZIP rebuild: RepairArchive.
//
// 1. Create the output and the working file, open the source.
// 2. First pass of the scan (engines/zip/zip.cpp): record every local header.
//    The rebuild runs behind it: after each chunk, the members whose next
//    header is known are rebuilt while what the pass looked at is still at
//    hand. A streamed member whose sizes need the search of the rest of the
//    file waits, with every member after it, for the end of the first pass;
//    so does the last member. The output is the same as when the rebuild
//    follows the whole first pass.
// 3. Rebuild: for each recorded header that names a member, take the
//    CRC, sizes and name as the second pass of the scan does
//    (engines/zip/zip_members.cpp), copy local header, name, extra field, data
//    and descriptor to the output unchanged but for the CRC, sizes, name
//    and zip64 block, and write a central directory header for it to the
//    working file. Empty files and folders are members like any other.
//    Left out (and counted as lost): a streamed member whose sizes could
//    not be found, a member of which no data byte survives, a name of more
//    than 1024 bytes with control characters in it (such a name is noise
//    that looks like a header). A longer name that reads as a path is kept.
//    A member cut short by the end of the file keeps what survives: its
//    headers give the bytes written as its compressed size (and, when
//    stored, as its uncompressed size), so the archive stays well formed and
//    only that member fails its CRC test; it is counted damaged, as is a
//    streamed member whose descriptor is lost, unless its data checks out
//    against its header's CRC. A member with flag bit 3 is followed by its
//    own descriptor when the source holds one that repeats its CRC and
//    sizes in the form its headers now announce, else by one written from
//    them.
//    A member any byte of which could not be read (its local header, name,
//    extra field, data or the descriptor taken from the source) is written
//    all the same, those bytes as zeros, and counted damaged: it is never
//    taken for whole. The scan goes on behind unreadable bytes as behind
//    any damage.
//    The name written is the one the preview lists, with flag bit 11 when it
//    is UTF-8 beyond ASCII. Of a damaged extra field only the whole blocks
//    before the first block that runs past the field are written. Zip64
//    blocks are written from the sizes chosen: a member that had one, or
//    whose sizes need one, gets both sizes in it and the marker in both
//    headers' 32-bit fields.
// 4. End records after the central directory: the end of central directory
//    record, preceded by the zip64 end record and locator when a zip64
//    member was copied or when a count, size or offset does not fit its
//    classic field.
// 5. Append the central directory to the output.
//
// Progress: the first pass's positions stand for the members rebuilt behind
// it; each member rebuilt after it sends its place among the recorded
// headers.
//
// A stop ends both passes; the member being copied is taken back, and steps
// 4 and 5 still run, so the output is always a complete archive of the
// members written, also of those rebuilt before a stop in the first pass.
// Data is copied in 1 MiB pieces and never decoded (but for the length of a
// member whose descriptor is lost). The central directory is held in memory
// up to m_centralMemoryLimit bytes (zip.h) and moves to the working file when
// it outgrows that, so memory stays bounded whatever the archive holds. The
// output and the working file are written through buffers, the source read
// through a window.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "engines/crc32.h"
#include "engines/output_writer.h"
#include "engines/zip/zip.h"
#include "engines/zip/zip_members.h"
#include "engines/zip/zip_records.h"
#include "platform/path_text.h"

using namespace zip_records;

namespace {

// The central directory as it grows: in 1 MiB blocks in memory while it
// stays within the limit, which spares writing it to the working file and
// reading it back; beyond the limit all of it goes to the working file and
// grows there.
class CentralDirectory {
 public:
  CentralDirectory(OutputWriter& working, std::size_t limit) : m_working(working), m_limit(limit) {}

  void Write(const void* data, std::size_t count) {
    // The common case, a piece that fits in the block being filled, costs
    // no call.
    if (count == 0) return;
    const std::size_t filled = m_size % kBlockSize;
    if (!m_spilled && filled != 0 && count <= kBlockSize - filled && m_size + count <= m_limit) {
      std::memcpy(m_blocks.back().get() + filled, data, count);
      m_size += count;
      return;
    }
    WriteThrough(data, count);
  }

  // Appends everything written to `output`; `buffer` carries what the
  // working file holds, so a spilled directory of any size needs no more
  // memory than it.
  void AppendTo(OutputWriter& output, platform::File& working, ScanBuffer& buffer) {
    if (!m_spilled) {
      for (std::size_t k = 0; k < m_blocks.size(); ++k)
        output.Write(m_blocks[k].get(), std::min(kBlockSize, m_size - k * kBlockSize));
      return;
    }
    m_working.Flush();
    working.Seek(0, platform::File::begin);
    for (;;) {
      const std::size_t got = working.Read(buffer.data(), buffer.size());
      if (got == 0) break;
      output.Write(buffer.data(), got);
    }
    // A directory read back with holes would name members at wrong places:
    // the output could not be written whole.
    if (working.UnreadableBytes() > 0) throw platform::FileError("the working file could not be read back");
  }

 private:
  static constexpr std::size_t kBlockSize = std::size_t{1} << 20;

  // Write, for every piece the block being filled does not simply take.
  void WriteThrough(const void* data, std::size_t count);

  void Spill() {
    for (std::size_t k = 0; k < m_blocks.size(); ++k) {
      m_working.Write(m_blocks[k].get(), std::min(kBlockSize, m_size - k * kBlockSize));
      m_blocks[k].reset();
    }
    m_blocks.clear();
    m_spilled = true;
  }

  OutputWriter& m_working;
  std::size_t m_limit;
  std::vector<std::unique_ptr<unsigned char[]>> m_blocks;
  std::size_t m_size = 0;
  bool m_spilled = false;
};

void CentralDirectory::WriteThrough(const void* data, std::size_t count) {
  if (!m_spilled && m_size + count > m_limit) Spill();
  if (m_spilled) {
    m_working.Write(data, count);
    m_size += count;
    return;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (count > 0) {
    const std::size_t used = m_size % kBlockSize;
    if (used == 0 && m_size / kBlockSize == m_blocks.size())
      m_blocks.push_back(std::make_unique_for_overwrite<unsigned char[]>(kBlockSize));
    const std::size_t piece = std::min(count, kBlockSize - used);
    std::memcpy(m_blocks[m_size / kBlockSize].get() + used, bytes, piece);
    bytes += piece;
    count -= piece;
    m_size += piece;
  }
}

}  // namespace

struct Zip::RebuildState {
  RebuildState(OutputWriter& working, std::size_t limit) : central(working, limit) {}
  CentralDirectory central;
  std::uint64_t memberCount = 0;
  // Bytes of central directory headers written.
  std::int64_t centralSize = 0;
  // The output's length when the pass ended: where the central directory goes.
  std::int64_t outputLength = 0;
  bool zip64Seen = false;
  std::uint16_t lastVersionNeeded = 0;
  // The recorded header the pass takes next.
  std::size_t next = 0;
  // The member taken next behind the first pass needs every header first.
  bool waiting = false;
};

namespace {

// Members up to this size are copied through the source window; larger
// ones in 1 MiB pieces read straight from the source.
constexpr std::uint64_t kWindowCopyLimit = 262144;

// The version needed to extract that the central directory declares: the
// local header's, except that a stored or deflated member without
// encryption needs no more than 2.0, or 4.5 with a zip64 block. Some writers
// declare more (up to 6.3) for such members, which readers of older versions
// then refuse to read at all.
std::uint16_t VersionNeeded(const LocalHeader& header, bool zip64) {
  constexpr std::uint16_t kEncryptedFlag = 0x0001;
  const std::uint16_t needed = zip64 ? kZip64Version : 20;
  const bool plain = (header.method == 0 || header.method == 8) && (header.flags & kEncryptedFlag) == 0;
  if (plain && header.versionNeeded > needed) return needed;
  return zip64 ? std::max(header.versionNeeded, kZip64Version) : header.versionNeeded;
}

// True when the extra field holds a whole block with the tag.
bool HasBlock(const std::vector<unsigned char>& extra, std::uint16_t tag) {
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    const std::size_t size = ReadLE16(extra.data() + at + 2);
    if (at + 4 + size > extra.size()) return false;
    if (ReadLE16(extra.data() + at) == tag) return true;
    at += 4 + size;
  }
  return false;
}

// True when the extra field is whole blocks, each within the field, and
// nothing else: readers such as python's zipfile refuse a whole archive
// over one block that runs past its field.
bool IsWellFormed(const std::vector<unsigned char>& extra) {
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    const std::size_t size = ReadLE16(extra.data() + at + 2);
    if (at + 4 + size > extra.size()) return false;
    at += 4 + size;
  }
  return at == extra.size();
}

// An extra field: a zip64 block holding `values` first (none: no block),
// then the member's own blocks but its zip64 block, and but its Unicode
// Path block when `dropUnicodePath`. A block that claims more bytes than
// the field holds ends the field: it and what follows it (stray bytes too
// short for a block among them) are left out. The member's blocks are left
// out when the field would outgrow its 16-bit length.
std::vector<unsigned char> ExtraField(const std::vector<unsigned char>& source,
                                      const std::vector<std::uint64_t>& values, bool dropUnicodePath) {
  std::vector<unsigned char> field;
  if (!values.empty()) {
    field.resize(4 + 8 * values.size());
    WriteLE16(field.data(), kZip64BlockTag);
    WriteLE16(field.data() + 2, static_cast<std::uint16_t>(8 * values.size()));
    for (std::size_t k = 0; k < values.size(); ++k) WriteLE64(field.data() + 4 + 8 * k, values[k]);
  }
  std::vector<unsigned char> others;
  std::size_t at = 0;
  while (at + 4 <= source.size()) {
    const std::uint16_t tag = ReadLE16(source.data() + at);
    const std::size_t size = ReadLE16(source.data() + at + 2);
    if (at + 4 + size > source.size()) break;
    if (tag != kZip64BlockTag && !(dropUnicodePath && tag == kUnicodePathTag))
      others.insert(others.end(), source.begin() + static_cast<std::ptrdiff_t>(at),
                    source.begin() + static_cast<std::ptrdiff_t>(at + 4 + size));
    at += 4 + size;
  }
  if (field.size() + others.size() <= 0xFFFF) field.insert(field.end(), others.begin(), others.end());
  return field;
}

void WriteZip64EndRecords(CentralDirectory& working, std::uint16_t version, std::uint64_t count,
                          std::int64_t centralOffset, std::int64_t centralSize) {
  unsigned char record[kZip64EndRecordSize + kZip64LocatorSize] = {};
  unsigned char* end64 = record;
  WriteLE32(end64, kZip64EndRecordSignature);
  WriteLE64(end64 + 4, kZip64EndRecordSize - 12);
  WriteLE16(end64 + 12, version);
  WriteLE16(end64 + 14, version);
  WriteLE64(end64 + 24, count);
  WriteLE64(end64 + 32, count);
  WriteLE64(end64 + 40, static_cast<std::uint64_t>(centralSize));
  WriteLE64(end64 + 48, static_cast<std::uint64_t>(centralOffset));
  unsigned char* locator = record + kZip64EndRecordSize;
  WriteLE32(locator, kZip64LocatorSignature);
  WriteLE64(locator + 8, static_cast<std::uint64_t>(centralOffset + centralSize));
  WriteLE32(locator + 16, 1);
  working.Write(record, sizeof record);
}

}  // namespace

bool Zip::RepairArchive(std::wstring sourcePath, std::wstring outputPath, std::wstring workingFile) {
  m_recovery.Reset();
  m_unreadableBytes = 0;
  platform::File output;
  platform::File working;
  OutputWriter outputBuffer(output, {.capacity = OutputWriter::kCachedCapacity});
  OutputWriter workingBuffer(working);
  try {
    if (!output.Open(outputPath, platform::File::modeCreate | platform::File::modeReadWrite)) {
      ShowAbortMessage();
      return false;
    }
    if (!working.Open(workingFile, platform::File::modeCreate | platform::File::modeReadWrite)) {
      ShowAbortMessage();
      return false;
    }
    std::int64_t fileLength = 0;
    if (!OpenSource(sourcePath, fileLength)) return false;
    MemberPass pass(m_archiveFile, fileLength, m_headerOffsets);
    ScanBuffer buffer;
    if (!buffer.Allocate(static_cast<std::size_t>(kChunkSize)) ||
        !pass.window.Allocate(static_cast<std::size_t>(kChunkSize)) || !outputBuffer.Allocate() ||
        !workingBuffer.Allocate())
      throw std::bad_alloc();
    RebuildState state(workingBuffer, m_centralMemoryLimit);
    // The members are rebuilt behind the first pass, while what it looked
    // at is still at hand; the rest once it has every header.
    pass.headersComplete = false;
    if (!FindHeaders(fileLength, pass.window.View(), [&] { RebuildMembers(pass, outputBuffer, buffer, state); }))
      return false;
    pass.headersComplete = true;
    RebuildMembers(pass, outputBuffer, buffer, state);
    WriteEndRecords(state);
    state.central.AppendTo(outputBuffer, working, buffer);
    outputBuffer.Flush();
    output.Close();
    working.Close();
    SendProgressPos(1000);
    m_unreadableBytes = pass.window.UnreadableBytes();
    m_archiveFile.Close();
    return true;
  } catch (const std::exception&) {
    if (m_archiveFile.IsOpen()) m_unreadableBytes = m_archiveFile.UnreadableBytes();
    // What was written stays: the buffers are handed to their files if they
    // still can be.
    for (OutputWriter* b : {&outputBuffer, &workingBuffer}) {
      try {
        b->Flush();
      } catch (const std::exception&) {
        // Tried once; what the file refused is not offered to it again.
        b->Discard();
      }
    }
    m_archiveFile.Close();
    ShowAbortMessage();
    return false;
  }
}

void Zip::RebuildMembers(MemberPass& pass, OutputWriter& output, ScanBuffer& buffer, RebuildState& state) {
  CentralDirectory& working = state.central;
  const std::size_t count = m_headerOffsets.size();
  const std::int64_t fileLength = pass.fileLength;
  // Behind the first pass, while it is still finding headers.
  const bool ahead = !pass.headersComplete;
  if (ahead && state.waiting) return;
  for (; state.next < count; ++state.next) {
    const std::size_t i = state.next;
    // Ahead of the first pass, a member is taken once its next header is known.
    if (ahead && i + 1 >= count) return;
    state.outputLength = output.length();
    if (!IsRunning()) return;
    if (!ahead) SendProgressPos(Thousandths(static_cast<std::int64_t>(i), static_cast<std::int64_t>(count)));
    const MemberLayout member = pass.Resolve(i);
    if (member.waitsForHeaders) {
      state.waiting = true;
      return;
    }
    // A stop during the search for its descriptor leaves its sizes unsure.
    if (member.needsSearch && !IsRunning()) return;
    if (member.isHeader) state.lastVersionNeeded = member.header.versionNeeded;
    if (!member.isMember) continue;
    const LocalHeader& header = member.header;
    const std::vector<unsigned char>& name = pass.name;
    const std::vector<unsigned char>& extra = pass.extra;
    // Only a member lost or damaged is named in the count; the name is made
    // then, not for every member.
    const auto shownName = [&] { return MemberName(member, name); };
    // A name of more than 1024 bytes that holds control characters is
    // that of no real member (the tail of the first pass records headers
    // untested): nothing is written for it.
    const bool nameOfNoMember = header.nameLength > kNameLimit && !NameReadsAsPath(name.data(), name.size());
    if (nameOfNoMember || !member.sizesFound) {
      m_recovery.AddLost(shownName());
      continue;
    }

    // What the source holds of the data. A member cut short by the end of
    // the file keeps what lies before it, but never reaches into the next
    // recorded header.
    const std::int64_t dataStart = member.dataStart;
    std::uint64_t compressed = member.compressed;
    std::uint64_t uncompressed = member.uncompressed;
    bool cut = false;
    if (compressed > static_cast<std::uint64_t>(fileLength - dataStart)) {
      cut = true;
      std::int64_t end = fileLength;
      if (i + 1 < count) {
        const std::int64_t next = m_headerOffsets[i + 1];
        end = next < dataStart ? dataStart : std::min(end, next);
      }
      compressed = static_cast<std::uint64_t>(end - dataStart);
      if (compressed == 0) {
        m_recovery.AddLost(shownName());
        continue;
      }
      if (header.method == 0) uncompressed = compressed;
    }

    // The name is the one the preview lists. Readers take a name without
    // flag bit 11 for code page 437, so a UTF-8 name beyond ASCII says what
    // it is.
    const std::span<const unsigned char> outName =
        member.unicodeName.empty()
            ? std::span<const unsigned char>(name)
            : std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(member.unicodeName.data()),
                                             member.unicodeName.size());
    const bool plainAscii = IsPlainAscii(outName.data(), outName.size());
    std::uint16_t flags = header.flags;
    if (!plainAscii && IsValidUtf8(outName.data(), outName.size())) flags |= kUtf8NameFlag;

    // Zip64 fields are written from the sizes chosen, never copied: a member
    // that had a zip64 block keeps one, and one whose sizes do not fit 32
    // bits gets one. Its 32-bit size fields then hold the marker in both
    // headers, and the block both sizes, as every reader expects. A member
    // with a zip64 block keeps its own CRC field (a streaming writer's 0,
    // the CRC being in the descriptor).
    const bool zip64 = member.block.isZip64Block || compressed >= kZip64Marker32 || uncompressed >= kZip64Marker32;
    // A Unicode Path block is left out: its name is now the header's, or it
    // no longer speaks for the header's name and readers warn about it.
    // A damaged extra field keeps only its whole blocks.
    const bool unicodePath = HasBlock(extra, kUnicodePathTag);
    const bool rewrite = zip64 || unicodePath || !IsWellFormed(extra);
    std::vector<unsigned char> rewrittenExtra;
    if (rewrite)
      rewrittenExtra =
          ExtraField(extra, zip64 ? std::vector<std::uint64_t>{uncompressed, compressed} : std::vector<std::uint64_t>{},
                     unicodePath);
    const std::vector<unsigned char>& outExtra = rewrite ? rewrittenExtra : extra;
    const std::uint32_t compressed32 = zip64 ? kZip64Marker32 : static_cast<std::uint32_t>(compressed);
    const std::uint32_t uncompressed32 = zip64 ? kZip64Marker32 : static_cast<std::uint32_t>(uncompressed);
    unsigned char local[kLocalHeaderSize];
    std::memcpy(local, member.raw, sizeof local);
    if (zip64 && header.versionNeeded < kZip64Version) WriteLE16(local + 4, kZip64Version);
    WriteLE16(local + 6, flags);
    if (!member.block.isZip64Block) WriteLE32(local + kLocalCrcOffset, member.crc);
    WriteLE32(local + kLocalCompressedOffset, compressed32);
    WriteLE32(local + kLocalUncompressedOffset, uncompressed32);
    WriteLE16(local + 26, static_cast<std::uint16_t>(outName.size()));
    WriteLE16(local + 28, static_cast<std::uint16_t>(outExtra.size()));
    if (zip64) state.zip64Seen = true;

    const std::int64_t localHeaderOffset = output.length();
    output.Write(local, sizeof local);
    output.Write(outName.data(), outName.size());
    output.Write(outExtra.data(), outExtra.size());

    // Data. A source that yields less than it held when the pass began has
    // shrunk: the member is taken back and counted as lost. The stored data
    // of a member whose sizes were guessed is checked against its CRC on the
    // way.
    const bool checkStored = member.guessed && header.method == 0;
    std::uint32_t storedCrc = 0;
    bool stopped = false;
    bool shrunk = false;
    if (compressed <= kWindowCopyLimit) {
      std::size_t available = 0;
      const unsigned char* bytes =
          pass.window.Fetch(dataStart, static_cast<std::size_t>(compressed), available, pass.window.capacity());
      shrunk = available < compressed;
      if (!shrunk) {
        output.Write(bytes, available);
        if (checkStored) storedCrc = Crc32(bytes, available);
      }
    } else {
      m_archiveFile.Seek(dataStart, platform::File::begin);
      std::uint64_t remaining = compressed;
      while (remaining > 0 && !shrunk) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunkSize));
        shrunk = m_archiveFile.Read(buffer.data(), piece) < piece;
        if (!IsRunning()) {
          stopped = true;
          break;
        }
        if (!shrunk) {
          output.Write(buffer.data(), piece);
          if (checkStored)
            storedCrc = Crc32Update(storedCrc, buffer.data(), piece);
        }
        remaining -= piece;
      }
    }
    if (stopped || shrunk) {
      output.Truncate(localHeaderOffset);
      if (stopped) return;
      m_recovery.AddLost(shownName());
      continue;
    }

    // The member's bytes the source gave: header to data end, and its own
    // descriptor when that is copied.
    std::int64_t sourceEnd = dataStart + static_cast<std::int64_t>(compressed);
    if (header.HasDescriptor()) {
      // The source's own descriptor when it says what the headers say, in
      // the form the headers announce; else one written from them.
      unsigned char written[kZip64DescriptorSize];
      Descriptor d;
      if (!cut) {
        std::size_t available = 0;
        const unsigned char* bytes =
            pass.window.Fetch(dataStart + static_cast<std::int64_t>(compressed),
                              static_cast<std::size_t>(kZip64DescriptorSize), available, pass.window.capacity());
        d = MatchDescriptorAt(bytes, available, zip64, member.crc, compressed, uncompressed);
        if (d.found) {
          std::memcpy(written, bytes, static_cast<std::size_t>(d.length));
          sourceEnd += d.length;
        }
      }
      if (!d.found) {
        d.length = DescriptorLength(zip64, true);
        WriteLE32(written, kDescriptorSignature);
        WriteLE32(written + 4, member.crc);
        if (zip64) {
          WriteLE64(written + 8, compressed);
          WriteLE64(written + 16, uncompressed);
        } else {
          WriteLE32(written + 8, static_cast<std::uint32_t>(compressed));
          WriteLE32(written + 12, static_cast<std::uint32_t>(uncompressed));
        }
      }
      output.Write(written, static_cast<std::size_t>(d.length));
    }

    // Central directory header, with the fields the local header now holds;
    // a local header at 4 GiB or beyond adds its offset to the zip64 block.
    std::vector<unsigned char> largeOffsetExtra;
    const std::vector<unsigned char>* centralExtra = &outExtra;
    std::uint32_t offset32 = static_cast<std::uint32_t>(localHeaderOffset);
    if (localHeaderOffset >= kZip64Marker32) {
      const auto offset = static_cast<std::uint64_t>(localHeaderOffset);
      largeOffsetExtra = ExtraField(
          outExtra,
          zip64 ? std::vector<std::uint64_t>{uncompressed, compressed, offset} : std::vector<std::uint64_t>{offset},
          false);
      centralExtra = &largeOffsetExtra;
      offset32 = kZip64Marker32;
    }
    unsigned char central[kCentralHeaderSize] = {};
    WriteLE32(central, kCentralHeaderSignature);
    // Info-ZIP's unzip reads the name of an entry made on MS-DOS as code
    // page 437 even when flag bit 11 says UTF-8; made on NTFS, whose
    // attributes are those of MS-DOS, it reads it as the flag says.
    constexpr std::uint16_t kMadeOnNtfs = 11 << 8;
    const bool utf8Beyond = (flags & kUtf8NameFlag) != 0 && !plainAscii;
    const std::uint16_t version = ReadLE16(local + 4);
    WriteLE16(central + 4, utf8Beyond ? static_cast<std::uint16_t>((version & 0xFF) | kMadeOnNtfs) : version);
    WriteLE16(central + 6, VersionNeeded(header, zip64));
    WriteLE16(central + 8, flags);
    WriteLE16(central + 10, header.method);
    WriteLE16(central + 12, header.modTime);
    WriteLE16(central + 14, header.modDate);
    WriteLE32(central + 16, member.crc);
    WriteLE32(central + 20, compressed32);
    WriteLE32(central + 24, uncompressed32);
    WriteLE16(central + 28, static_cast<std::uint16_t>(outName.size()));
    WriteLE16(central + 30, static_cast<std::uint16_t>(centralExtra->size()));
    WriteLE32(central + 38, 0x00000020);
    WriteLE32(central + 42, offset32);
    working.Write(central, sizeof central);
    working.Write(outName.data(), outName.size());
    working.Write(centralExtra->data(), centralExtra->size());
    state.centralSize += kCentralHeaderSize + static_cast<std::int64_t>(outName.size() + centralExtra->size());
    ++state.memberCount;
    // Written, but not whole: cut by the end of the file, or sizes guessed
    // for data that does not check out against the CRC.
    const bool unverified =
        member.guessed && !(header.method == 8 ? member.guessedWhole : checkStored && storedCrc == member.crc);
    if (cut || unverified || pass.window.Unreadable(member.offset, sourceEnd))
      m_recovery.AddDamaged(shownName());
    else
      m_recovery.AddRecovered();
  }
  state.outputLength = output.length();
}

void Zip::WriteEndRecords(RebuildState& state) {
  CentralDirectory& working = state.central;
  const std::int64_t centralOffset = state.outputLength;
  const std::int64_t centralSize = state.centralSize;
  const bool countTooLarge = state.memberCount >= kZip64Marker16;
  const bool sizeTooLarge = centralSize >= static_cast<std::int64_t>(kZip64Marker32);
  const bool offsetTooLarge = centralOffset >= static_cast<std::int64_t>(kZip64Marker32);
  if (state.zip64Seen || countTooLarge || sizeTooLarge || offsetTooLarge)
    WriteZip64EndRecords(working, state.lastVersionNeeded, state.memberCount, centralOffset, centralSize);

  unsigned char end[kEndRecordSize] = {};
  WriteLE32(end, kEndRecordSignature);
  const std::uint16_t count16 = countTooLarge ? kZip64Marker16 : static_cast<std::uint16_t>(state.memberCount);
  WriteLE16(end + 8, count16);
  WriteLE16(end + 10, count16);
  WriteLE32(end + 12, sizeTooLarge ? kZip64Marker32 : static_cast<std::uint32_t>(centralSize));
  WriteLE32(end + 16, offsetTooLarge ? kZip64Marker32 : static_cast<std::uint32_t>(centralOffset));
  working.Write(end, sizeof end);
}
