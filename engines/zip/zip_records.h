// The ZIP records as the Zip engine reads and writes them. Internal to the
// engine's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "engines/crc32.h"
#include "engines/little_endian.h"
#include "engines/zip/zip_search.h"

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
// Info-ZIP's Unicode Path block: version 1, the CRC-32 of the header's name
// bytes, then the name in UTF-8.
inline constexpr std::uint16_t kUnicodePathTag = 0x7075;
inline constexpr std::uint16_t kZip64Version = 45;
inline constexpr std::uint16_t kDescriptorFlag = 0x0008;
// General-purpose flag bit 11: the name (and comment) are UTF-8.
inline constexpr std::uint16_t kUtf8NameFlag = 0x0800;
// Longest name a candidate header may have whatever its bytes; a longer
// one must read as a path (NameReadsAsPath).
inline constexpr std::uint16_t kNameLimit = 1024;
// The marker a 32-bit field holds when its value is in a zip64 block.
inline constexpr std::uint32_t kZip64Marker32 = 0xFFFFFFFF;
inline constexpr std::uint16_t kZip64Marker16 = 0xFFFF;

using zip_search::IsLocalSignature;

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
  // The first pass's test of a signature hit. A header without a name
  // names no member: nothing could be listed, extracted or restored from it.
  // A name longer than kNameLimit passes only when NameReadsAsPath says so
  // of its bytes.
  bool PassesCandidateTest() const { return PassesFieldTest() && nameLength <= kNameLimit; }
  bool PassesFieldTest() const {
    return versionNeeded < 0x8000 && flags < 0x8000 && extraLength < 0x8000 && nameLength > 0;
  }
  bool HasDescriptor() const { return (flags & kDescriptorFlag) != 0; }
};

// True when a name's bytes hold no control character: a path of any
// length does not, a run of a thousand bytes of other data almost never.
inline bool NameReadsAsPath(const unsigned char* name, std::size_t length) {
  for (std::size_t k = 0; k < length; ++k)
    if (name[k] < 0x20) return false;
  return true;
}

// Where the local header keeps the CRC and the two sizes.
inline constexpr std::size_t kLocalCrcOffset = 14;
inline constexpr std::size_t kLocalCompressedOffset = 18;
inline constexpr std::size_t kLocalUncompressedOffset = 22;

// The values a zip64 extended-information block gives: uncompressed size
// first, then compressed size. A value the block does not hold whole (its
// data, bounded by its own size and by the extra field, is shorter) is
// absent.
struct Zip64Sizes {
  bool isZip64Block = false;
  bool hasUncompressed = false;
  bool hasCompressed = false;
  std::uint64_t uncompressed = 0;
  std::uint64_t compressed = 0;
  // Where the block's data starts in the extra field.
  std::size_t dataOffset = 0;
};

// The zip64 block of an extra field, wherever it stands among the blocks;
// the walk ends at a block that claims more bytes than the field holds.
inline Zip64Sizes ReadZip64Block(const unsigned char* extra, std::size_t extraLength) {
  Zip64Sizes z;
  std::size_t at = 0;
  while (at + 4 <= extraLength) {
    std::size_t available = extraLength - at - 4;
    const std::size_t declared = ReadLE16(extra + at + 2);
    if (ReadLE16(extra + at) == kZip64BlockTag) {
      z.isZip64Block = true;
      z.dataOffset = at + 4;
      if (declared < available) available = declared;
      if (available >= 8) {
        z.hasUncompressed = true;
        z.uncompressed = ReadLE64(extra + at + 4);
      }
      if (available >= 16) {
        z.hasCompressed = true;
        z.compressed = ReadLE64(extra + at + 12);
      }
      return z;
    }
    if (declared > available) break;
    at += 4 + declared;
  }
  return z;
}

// A data descriptor: an optional signature 50 4B 07 08, the CRC-32, the
// compressed size and the uncompressed size. The sizes take 8 bytes each
// when the member has a zip64 block, else 4.
struct Descriptor {
  bool found = false;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::int64_t length = 0;  // 12 or 16; 20 or 24 with 8-byte sizes
};

inline std::int64_t DescriptorLength(bool zip64, bool signature) { return (zip64 ? 20 : 12) + (signature ? 4 : 0); }

// The descriptor of the given form whose first byte is `p`.
inline Descriptor ParseDescriptor(const unsigned char* p, bool zip64, bool signature) {
  Descriptor d;
  const unsigned char* fields = signature ? p + 4 : p;
  d.found = true;
  d.crc = ReadLE32(fields);
  d.compressed = zip64 ? ReadLE64(fields + 4) : ReadLE32(fields + 4);
  d.uncompressed = zip64 ? ReadLE64(fields + 12) : ReadLE32(fields + 8);
  d.length = DescriptorLength(zip64, signature);
  return d;
}

// The descriptor of a streamed member whose data starts at dataStart, taken
// to end exactly at `end` (where a record signature or the end of the file
// follows). `bytes` are the bytes before `end` (at most 24), `count` of them.
// A form fits only when its compressed size is exactly its own distance from
// the data start: a test no stray bytes pass by chance, and the one that
// holds for every member a streaming writer produced. The form the member's
// headers announce (8-byte sizes with a zip64 block) is tried first, signed
// before unsigned, then the other: some writers put a zip64 descriptor
// behind a header without the block.
inline Descriptor MatchDescriptorEndingAt(const unsigned char* bytes, std::size_t count, std::int64_t end,
                                          std::int64_t dataStart, bool zip64) {
  for (const bool wide : {zip64, !zip64}) {
    for (const bool signature : {true, false}) {
      const std::int64_t length = DescriptorLength(wide, signature);
      const std::int64_t at = end - length;
      if (static_cast<std::int64_t>(count) < length || at < dataStart) continue;
      const unsigned char* p = bytes + count - length;
      if (signature && ReadLE32(p) != kDescriptorSignature) continue;
      const Descriptor d = ParseDescriptor(p, wide, signature);
      if (d.compressed == static_cast<std::uint64_t>(at - dataStart)) return d;
    }
  }
  return {};
}

// The descriptor that starts at `p` (`count` bytes there) when it repeats
// exactly the given CRC and sizes; signed form first.
inline Descriptor MatchDescriptorAt(const unsigned char* p, std::size_t count, bool zip64, std::uint32_t crc,
                                    std::uint64_t compressed, std::uint64_t uncompressed) {
  for (const bool signature : {true, false}) {
    if (static_cast<std::int64_t>(count) < DescriptorLength(zip64, signature)) continue;
    if (signature && ReadLE32(p) != kDescriptorSignature) continue;
    const Descriptor d = ParseDescriptor(p, zip64, signature);
    if (d.crc == crc && d.compressed == compressed && d.uncompressed == uncompressed) return d;
  }
  return {};
}

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
inline bool IsValidUtf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t more = 0;
    std::uint32_t lowest = 0;
    std::uint32_t value = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1, lowest = 0x80, value = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, lowest = 0x800, value = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, lowest = 0x10000, value = c & 0x07;
    } else {
      return false;
    }
    if (n - i <= more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      value = (value << 6) | (s[i + k] & 0x3F);
    }
    if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value < 0xE000)) return false;
    i += more + 1;
  }
  return true;
}

inline bool IsPlainAscii(const unsigned char* s, std::size_t n) {
  // Eight bytes at a time, then the rest one by one.
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s + i, sizeof word);
    if ((word & 0x8080808080808080ull) != 0) return false;
  }
  for (; i < n; ++i)
    if (s[i] >= 0x80) return false;
  return true;
}

// The name an Info-ZIP Unicode Path block of the extra field gives, as
// UTF-8 bytes: only when the block is whole, of version 1, names something
// valid, and its CRC-32 is that of the header's own name bytes (else the
// header's name was changed after the block was written and the block no
// longer speaks for it). Empty when there is none.
inline std::string UnicodePathName(const unsigned char* extra, std::size_t extraLength, const unsigned char* name,
                                   std::size_t nameLength) {
  std::size_t at = 0;
  while (at + 4 <= extraLength) {
    const std::size_t declared = ReadLE16(extra + at + 2);
    if (declared > extraLength - at - 4) break;
    if (ReadLE16(extra + at) == kUnicodePathTag) {
      const unsigned char* data = extra + at + 4;
      if (declared <= 5 || data[0] != 1) return {};
      const auto nameCrc = Crc32(name, nameLength);
      if (ReadLE32(data + 1) != nameCrc || !IsValidUtf8(data + 5, declared - 5)) return {};
      return std::string(reinterpret_cast<const char*>(data + 5), declared - 5);
    }
    at += 4 + declared;
  }
  return {};
}

}  // namespace zip_records
