// ZIP rebuild: RepairArchive.
//
// 1. Create the output and the working file, open the source.
// 2. First pass of the scan (engines/zip.cpp): record every local header.
// 3. Rebuild pass: for each recorded header, take the CRC and sizes (from
//    the header, from the data descriptor that ends at the next recorded
//    header, or from a zip64 block; a streamed zip64 member from its zip64
//    descriptor, which also fills its zip64 block), copy local header,
//    name, extra field, data and descriptor to the output unchanged but for
//    the CRC and sizes, and write a central directory header for it to the
//    working file. Members that would copy nothing (folders, empty files)
//    are left out.
// 4. End records into the working file: the end of central directory record,
//    preceded by the zip64 end record and locator when a zip64 member was
//    copied or when a count, size or offset does not fit its classic field.
// 5. Append the working file to the output.
//
// A stop ends the rebuild pass; steps 4 and 5 still run, so the output is
// always a complete archive of the members written. Data is copied in 1 MiB
// pieces and never decoded; the central directory grows in the working file,
// not in memory.
#include <algorithm>
#include <cstring>
#include <new>

#include "engines/zip.h"
#include "engines/zip_records.h"

using namespace zip_records;

struct Zip::RebuildState {
  std::uint64_t memberCount = 0;
  // Bytes of central directory headers in the working file.
  std::int64_t centralSize = 0;
  // The output's length, which is where the next member goes.
  std::int64_t outputLength = 0;
  bool zip64Seen = false;
  std::uint16_t lastVersionNeeded = 0;
};

namespace {

// Reads exactly `count` bytes at the file's position; what the file does not
// hold is zero, so a header's declared lengths are always honoured.
void ReadPadded(platform::File& file, unsigned char* buffer, std::size_t count) {
  const std::size_t got = file.Read(buffer, count);
  if (got < count) std::memset(buffer + got, 0, count - got);
}

// The extra field of a central header whose local header lies at 4 GiB or
// beyond: a zip64 block that carries the offset (after the sizes whose
// 32-bit fields hold the zip64 marker), followed by the member's other extra
// blocks. Any zip64 block of the member's own extra field is replaced.
std::vector<unsigned char> CentralExtraForLargeOffset(const std::vector<unsigned char>& localExtra,
                                                      std::uint32_t centralUncompressed,
                                                      std::uint32_t centralCompressed,
                                                      std::uint64_t localHeaderOffset) {
  const Zip64Sizes sizes = ReadZip64Block(localExtra.data(), localExtra.size());
  std::vector<unsigned char> block(4);
  auto append64 = [&block](std::uint64_t value) {
    unsigned char field[8];
    WriteLE64(field, value);
    block.insert(block.end(), field, field + 8);
  };
  if (centralUncompressed == kZip64Marker32) append64(sizes.hasUncompressed ? sizes.uncompressed : kZip64Marker32);
  if (centralCompressed == kZip64Marker32) append64(sizes.hasCompressed ? sizes.compressed : kZip64Marker32);
  append64(localHeaderOffset);
  WriteLE16(block.data(), kZip64BlockTag);
  WriteLE16(block.data() + 2, static_cast<std::uint16_t>(block.size() - 4));

  std::vector<unsigned char> others;
  std::size_t at = 0;
  while (at + 4 <= localExtra.size()) {
    const std::size_t size = ReadLE16(localExtra.data() + at + 2);
    if (at + 4 + size > localExtra.size()) break;
    if (ReadLE16(localExtra.data() + at) != kZip64BlockTag)
      others.insert(others.end(), localExtra.begin() + at, localExtra.begin() + at + 4 + size);
    at += 4 + size;
  }
  if (block.size() + others.size() <= 0xFFFF) block.insert(block.end(), others.begin(), others.end());
  return block;
}

void WriteZip64EndRecords(platform::File& working, std::uint16_t version, std::uint64_t count,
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
  platform::File output;
  platform::File working;
  m_recovery.Reset();
  try {
    if (!output.Open(outputPath, platform::File::modeCreate | platform::File::modeReadWrite)) {
      ShowAbortMessage();
      return false;
    }
    if (!working.Open(workingFile, platform::File::modeCreate | platform::File::modeReadWrite)) {
      ShowAbortMessage();
      return false;
    }
    ScanBuffer buffer;
    std::int64_t fileLength = 0;
    if (!OpenAndFindHeaders(sourcePath, buffer, fileLength)) return false;
    RebuildState state;
    RebuildMembers(fileLength, output, working, buffer, state);
    WriteEndRecords(working, state);
    AppendWorkingFile(output, working, buffer);
    output.Close();
    working.Close();
    SendProgressPos(1000);
    m_archiveFile.Close();
    return true;
  } catch (const std::exception&) {
    m_archiveFile.Close();
    ShowAbortMessage();
    return false;
  }
}

void Zip::RebuildMembers(std::int64_t fileLength, platform::File& output, platform::File& working,
                         ScanBuffer& buffer, RebuildState& state) {
  const std::int64_t count = static_cast<std::int64_t>(m_headerOffsets.size());
  std::vector<unsigned char> name;
  std::vector<unsigned char> extra;
  for (std::int64_t i = 0; i < count; ++i) {
    if (!IsRunning()) return;
    SendProgressPos(Thousandths(i, count));
    const std::int64_t at = m_headerOffsets[static_cast<std::size_t>(i)];
    unsigned char local[kLocalHeaderSize];
    m_archiveFile.Seek(at, platform::File::begin);
    if (m_archiveFile.Read(local, sizeof local) < sizeof local || !IsLocalSignature(local)) continue;
    const LocalHeader header = LocalHeader::Parse(local);
    state.lastVersionNeeded = header.versionNeeded;
    if (header.nameLength >= kNameLimit) continue;
    const bool zip64Path = header.versionNeeded >= kZip64Version;

    std::uint32_t crc = header.crc;
    std::uint32_t compressed32 = header.compressedSize;
    std::uint32_t uncompressed32 = header.uncompressedSize;
    unsigned char descriptor[kDescriptorSize];
    if (ReadAnnouncedDescriptor(i, header, fileLength, descriptor)) {
      const std::uint32_t dCompressed = ReadLE32(descriptor + 8);
      const std::uint32_t dUncompressed = ReadLE32(descriptor + 12);
      if (zip64Path || dCompressed <= dUncompressed) {
        crc = ReadLE32(descriptor + 4);
        compressed32 = dCompressed;
        uncompressed32 = dUncompressed;
      }
    }
    name.resize(header.nameLength);
    extra.resize(header.extraLength);
    m_archiveFile.Seek(at + kLocalHeaderSize, platform::File::begin);
    ReadPadded(m_archiveFile, name.data(), name.size());
    ReadPadded(m_archiveFile, extra.data(), extra.size());
    const std::int64_t dataStart = at + kLocalHeaderSize + header.nameLength + header.extraLength;

    // A streamed zip64 member has its sizes only in the descriptor after its
    // data. Once that descriptor is found, the zip64 block (local and
    // central) is given the sizes a seekable writer would have put there and
    // the central header points to the block, so every reader, this scan
    // included, finds the data; flag bit 3 and the descriptor stay.
    const Zip64Sizes block = ReadZip64Block(extra.data(), extra.size());
    Zip64Descriptor streamed;
    if (zip64Path && IsStreamedZip64(header, block))
      streamed = FindStreamedDescriptor(i, dataStart, fileLength);
    if (streamed.found) {
      crc = streamed.crc;
      compressed32 = kZip64Marker32;
      uncompressed32 = kZip64Marker32;
      WriteLE64(extra.data() + 4, streamed.uncompressed);
      WriteLE64(extra.data() + 12, streamed.compressed);
      if (crc == 0 && streamed.compressed == 0 && streamed.uncompressed == 0) continue;
    } else if (crc == 0 && compressed32 == 0 && uncompressed32 == 0) {
      continue;
    }

    ++state.memberCount;
    m_recovery.AddRecovered();
    const std::int64_t localHeaderOffset = state.outputLength;
    if (!zip64Path) {
      WriteLE32(local + kLocalCrcOffset, crc);
      WriteLE32(local + kLocalCompressedOffset, compressed32);
      WriteLE32(local + kLocalUncompressedOffset, uncompressed32);
    }
    output.Write(local, sizeof local);
    output.Write(name.data(), name.size());
    output.Write(extra.data(), extra.size());
    state.outputLength += kLocalHeaderSize + header.nameLength + header.extraLength;

    std::int64_t compressed = compressed32;
    if (zip64Path) {
      compressed = header.compressedSize;
      if (block.isZip64Block) {
        state.zip64Seen = true;
        // A block too short to hold the compressed size leaves the header's.
        if (block.hasCompressed) compressed = static_cast<std::int64_t>(block.compressed);
      }
      if (streamed.found) compressed = static_cast<std::int64_t>(streamed.compressed);
    }

    // Central directory header; its sizes are the values chosen above.
    const std::vector<unsigned char>* centralExtra = &extra;
    std::vector<unsigned char> largeOffsetExtra;
    std::uint32_t offset32 = static_cast<std::uint32_t>(localHeaderOffset);
    if (localHeaderOffset >= kZip64Marker32) {
      largeOffsetExtra = CentralExtraForLargeOffset(extra, uncompressed32, compressed32,
                                                    static_cast<std::uint64_t>(localHeaderOffset));
      centralExtra = &largeOffsetExtra;
      offset32 = kZip64Marker32;
    }
    unsigned char central[kCentralHeaderSize] = {};
    WriteLE32(central, kCentralHeaderSignature);
    WriteLE16(central + 4, header.versionNeeded);
    WriteLE16(central + 6, header.versionNeeded);
    WriteLE16(central + 8, header.flags);
    WriteLE16(central + 10, header.method);
    WriteLE16(central + 12, header.modTime);
    WriteLE16(central + 14, header.modDate);
    WriteLE32(central + 16, crc);
    WriteLE32(central + 20, compressed32);
    WriteLE32(central + 24, uncompressed32);
    WriteLE16(central + 28, header.nameLength);
    WriteLE16(central + 30, static_cast<std::uint16_t>(centralExtra->size()));
    WriteLE32(central + 38, 0x00000020);
    WriteLE32(central + 42, offset32);
    working.Write(central, sizeof central);
    working.Write(name.data(), name.size());
    working.Write(centralExtra->data(), centralExtra->size());
    state.centralSize += kCentralHeaderSize + header.nameLength + static_cast<std::int64_t>(centralExtra->size());

    // Data: copied when the source holds all of it. Data that ends exactly
    // at the end of the source (an archive cut right after its last member)
    // is whole and is copied.
    std::int64_t sourcePosition = dataStart;
    bool stopped = false;
    if (compressed > 0 && dataStart <= fileLength && compressed <= fileLength - dataStart) {
      m_archiveFile.Seek(dataStart, platform::File::begin);
      std::int64_t remaining = compressed;
      while (remaining > 0) {
        const std::size_t piece = static_cast<std::size_t>(std::min(remaining, kChunkSize));
        const bool wholePiece = piece == static_cast<std::size_t>(kChunkSize);
        if (zip64Path && wholePiece && !IsRunning()) {
          stopped = true;
          break;
        }
        ReadPadded(m_archiveFile, buffer.data(), piece);
        if ((!zip64Path || !wholePiece) && !IsRunning()) {
          stopped = true;
          break;
        }
        output.Write(buffer.data(), piece);
        state.outputLength += static_cast<std::int64_t>(piece);
        remaining -= static_cast<std::int64_t>(piece);
      }
      sourcePosition = dataStart + (compressed - remaining);
    }

    if (stopped) return;
    if (sourcePosition + 12 < fileLength && header.HasDescriptor()) {
      unsigned char descriptor[kZip64DescriptorSize];
      const std::size_t wanted = streamed.found ? static_cast<std::size_t>(streamed.length) : zip64Path ? 12 : 16;
      m_archiveFile.Seek(sourcePosition, platform::File::begin);
      const std::size_t got = m_archiveFile.Read(descriptor, wanted);
      output.Write(descriptor, got);
      state.outputLength += static_cast<std::int64_t>(got);
    }
  }
}

void Zip::WriteEndRecords(platform::File& working, RebuildState& state) {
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

void Zip::AppendWorkingFile(platform::File& output, platform::File& working, ScanBuffer& buffer) {
  // Appended piece by piece, so a central directory of any size needs no
  // more memory than the copy buffer.
  working.Seek(0, platform::File::begin);
  for (;;) {
    const std::size_t got = working.Read(buffer.data(), buffer.size());
    if (got == 0) break;
    output.Write(buffer.data(), got);
  }
}
