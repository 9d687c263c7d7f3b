// The ZIP records as the Zip engine reads and writes them. Internal to the
// engine's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "engines/little_endian.h"

// The scan and copy buffers. Their bytes are not set on allocation: every
// use fills what it reads, so a large buffer costs nothing until used.
class ScanBuffer {
 public:
  // False when the memory cannot be had.
  bool Allocate(std::size_t size) {
    m_data.reset(new (std::nothrow) unsigned char[size]);
    m_size = m_data ? size : 0;
    return m_data != nullptr;
  }
  void Release() {
    m_data.reset();
    m_size = 0;
  }
  unsigned char* data() { return m_data.get(); }
  std::size_t size() const { return m_size; }

 private:
  std::unique_ptr<unsigned char[]> m_data;
  std::size_t m_size = 0;
};

namespace zip_records {

inline constexpr std::int64_t kLocalHeaderSize = 30;
inline constexpr std::int64_t kCentralHeaderSize = 46;
inline constexpr std::int64_t kDescriptorSize = 16;
inline constexpr std::int64_t kZip64DescriptorSize = 24;
inline constexpr std::int64_t kZip64EndRecordSize = 56;
inline constexpr std::int64_t kZip64LocatorSize = 20;
inline constexpr std::int64_t kEndRecordSize = 22;

inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034B50;
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014B50;
inline constexpr std::uint32_t kZip64EndRecordSignature = 0x06064B50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
inline constexpr std::uint32_t kEndRecordSignature = 0x06054B50;
inline constexpr std::uint32_t kDescriptorSignature = 0x08074B50;

inline constexpr std::uint16_t kZip64BlockTag = 0x0001;
inline constexpr std::uint16_t kZip64Version = 45;
inline constexpr std::uint16_t kDescriptorFlag = 0x0008;
// General-purpose flag bit 11: the name (and comment) are UTF-8.
inline constexpr std::uint16_t kUtf8NameFlag = 0x0800;
// Longest name the rebuild copies (the scan accepts one byte more).
inline constexpr std::uint16_t kNameLimit = 1024;
// The marker a 32-bit field holds when its value is in a zip64 block.
inline constexpr std::uint32_t kZip64Marker32 = 0xFFFFFFFF;
inline constexpr std::uint16_t kZip64Marker16 = 0xFFFF;

inline bool IsLocalSignature(const unsigned char* p) {
  return p[0] == 0x50 && p[1] == 0x4B && p[2] == 0x03 && p[3] == 0x04;
}

// Local file header (30 bytes).
struct LocalHeader {
  std::uint16_t versionNeeded = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t modTime = 0;
  std::uint16_t modDate = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressedSize = 0;
  std::uint32_t uncompressedSize = 0;
  std::uint16_t nameLength = 0;
  std::uint16_t extraLength = 0;

  static LocalHeader Parse(const unsigned char* p) {
    LocalHeader h;
    h.versionNeeded = ReadLE16(p + 4);
    h.flags = ReadLE16(p + 6);
    h.method = ReadLE16(p + 8);
    h.modTime = ReadLE16(p + 10);
    h.modDate = ReadLE16(p + 12);
    h.crc = ReadLE32(p + 14);
    h.compressedSize = ReadLE32(p + 18);
    h.uncompressedSize = ReadLE32(p + 22);
    h.nameLength = ReadLE16(p + 26);
    h.extraLength = ReadLE16(p + 28);
    return h;
  }
  // The first pass's test of a signature hit.
  bool PassesCandidateTest() const {
    return versionNeeded < 0x8000 && flags < 0x8000 && extraLength < 0x8000 && nameLength <= kNameLimit;
  }
  bool HasDescriptor() const { return (flags & kDescriptorFlag) != 0; }
};

// Where the local header keeps the CRC and the two sizes.
inline constexpr std::size_t kLocalCrcOffset = 14;
inline constexpr std::size_t kLocalCompressedOffset = 18;
inline constexpr std::size_t kLocalUncompressedOffset = 22;

// The values the first block of an extra field gives when it is a zip64
// block: uncompressed size first, then compressed size. A value the block
// does not hold whole (its data, bounded by its own size and by the extra
// field, is shorter) is absent.
struct Zip64Sizes {
  bool isZip64Block = false;
  bool hasUncompressed = false;
  bool hasCompressed = false;
  std::uint64_t uncompressed = 0;
  std::uint64_t compressed = 0;
};

inline Zip64Sizes ReadZip64Block(const unsigned char* extra, std::size_t extraLength) {
  Zip64Sizes z;
  if (extraLength < 4 || ReadLE16(extra) != kZip64BlockTag) return z;
  z.isZip64Block = true;
  std::size_t available = extraLength - 4;
  const std::size_t declared = ReadLE16(extra + 2);
  if (declared < available) available = declared;
  if (available >= 8) {
    z.hasUncompressed = true;
    z.uncompressed = ReadLE64(extra + 4);
  }
  if (available >= 16) {
    z.hasCompressed = true;
    z.compressed = ReadLE64(extra + 12);
  }
  return z;
}

// A writer that streams a zip64 member cannot go back to fill in its sizes:
// it leaves zeros in the zip64 block and puts the CRC and the sizes in a
// zip64 data descriptor after the data (an optional signature 50 4B 07 08,
// the CRC-32, the 8-byte compressed size, the 8-byte uncompressed size).
inline bool IsStreamedZip64(const LocalHeader& header, const Zip64Sizes& block) {
  return header.HasDescriptor() && block.hasUncompressed && block.hasCompressed && block.uncompressed == 0 &&
         block.compressed == 0;
}

struct Zip64Descriptor {
  bool found = false;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::int64_t length = 0;  // 24 with the signature, 20 without
};

// Reads the 24 bytes that end at `next` (the next recorded header) as the
// zip64 descriptor of a streamed member whose data starts at `dataStart`.
// They are taken only when the compressed size they give is exactly the
// distance from the data start to the descriptor: a 64-bit value that no
// stray bytes match by chance, and the one test that holds for every
// member a streaming writer produced.
inline Zip64Descriptor MatchZip64Descriptor(const unsigned char* window, std::int64_t dataStart, std::int64_t next) {
  Zip64Descriptor d;
  const std::uint64_t compressed = ReadLE64(window + 8);
  const bool signature = ReadLE32(window) == kDescriptorSignature;
  const std::int64_t withSignature = next - kZip64DescriptorSize - dataStart;
  const std::int64_t withoutSignature = withSignature + 4;
  if (signature && withSignature >= 0 && compressed == static_cast<std::uint64_t>(withSignature)) {
    d.length = kZip64DescriptorSize;
  } else if (withoutSignature >= 0 && compressed == static_cast<std::uint64_t>(withoutSignature)) {
    d.length = kZip64DescriptorSize - 4;
  } else {
    return d;
  }
  d.found = true;
  d.crc = ReadLE32(window + 4);
  d.compressed = compressed;
  d.uncompressed = ReadLE64(window + 16);
  return d;
}

}  // namespace zip_records
