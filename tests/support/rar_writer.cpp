/*
 * Builds RAR 1.5 to 2.x archives byte by byte, with stored (uncompressed) members, so tests can
 * read well-formed archives and deliberately broken ones. RarWriter appends blocks in call order
 * to m_bytes. Each block's type, offset, header size and data size go into m_blocks, so a test can
 * find a header, alter it, and call ResealRarHeader to make its CRC match again. MakeRar shows the
 * normal order: Marker, MainHeader, any number of File, then End. Raw appends bytes with no record
 * at all.
 */
#include "tests/support/rar_writer.h"

#include <algorithm>

#include "engines/little_endian.h"
#include "tests/support/checksum.h"

namespace testing_support {

namespace {

// Bits of the 16-bit header flags field; kMainComment is used in the main header, the rest in file
// headers.
constexpr std::uint16_t kLongBlock = 0x8000;
constexpr std::uint16_t kLargeFile = 0x100;
constexpr std::uint16_t kUnicodeName = 0x200;
constexpr std::uint16_t kSalt = 0x400;
constexpr std::uint16_t kExtendedTime = 0x1000;
constexpr std::uint16_t kMainComment = 0x02;
constexpr std::uint16_t kFileComment = 0x08;
constexpr std::uint16_t kPassword = 0x04;
constexpr std::uint32_t kDosTime =
    (44u << 25) | (6u << 21) | (15u << 16) | (12u << 11) | (30u << 5);  // 2024-06-15 12:30

void Put16(std::string& s, std::uint16_t v) {
  unsigned char b[2];
  WriteLE16(b, v);
  s.append(reinterpret_cast<char*>(b), 2);
}
void Put32(std::string& s, std::uint32_t v) {
  unsigned char b[4];
  WriteLE32(b, v);
  s.append(reinterpret_cast<char*>(b), 4);
}

// RAR 1.5 to 2.x's comment block, stored: its fixed 13 bytes (the last two
// the low 16 bits of the comment's CRC-32), then the text. Its own CRC
// covers the fixed bytes from the type on.
std::string CommentBlock(const std::string& text) {
  std::string b;
  // Layout: CRC at 0, type at 2, flags at 3, block size at 5, text size at 7, version at 9, method
  // at 10, and the text's CRC at 11.
  Put16(b, 0);
  b += '\x75';
  Put16(b, 0);
  Put16(b, static_cast<std::uint16_t>(13 + text.size()));
  Put16(b, static_cast<std::uint16_t>(text.size()));
  b += static_cast<char>(15);    // version 1.5
  b += static_cast<char>(0x30);  // stored
  Put16(b, static_cast<std::uint16_t>(Crc32(text)));
  // The block's CRC is written last because it covers the size and text-CRC fields set above; its
  // low 16 bits fill the first two bytes.
  WriteLE16(reinterpret_cast<unsigned char*>(b.data()), static_cast<std::uint16_t>(Crc32(b.substr(2))));
  return b + text;
}

}  // namespace

// A high byte, then groups of four 2-bit codes, each group led by its flag
// byte: 0 a character below 0x100, 1 a low byte under the high byte, 2 a
// whole character, 3 a run over the narrow bytes (length - 2, with bit 0x80
// and a correction byte when each character is narrow byte + correction
// under the high byte).
std::string EncodeRarUnicodeName(const std::string& narrow, const std::u16string& name) {
  // Only one high byte is available, so it is taken from the first character above 0xFF;
  // characters with another high byte fall back to op 2. It is 0 when none exists.
  unsigned high = 0;
  for (char16_t c : name)
    if (c > 0xFF) {
      high = c >> 8;
      break;
    }
  auto narrowAt = [&](std::size_t i) -> unsigned { return static_cast<unsigned char>(narrow[i]); };
  // The run at i whose characters all satisfy `fits`, up to 129 long.
  auto runLength = [&](std::size_t i, auto fits) {
    std::size_t n = 0;
    while (i + n < name.size() && i + n < narrow.size() && n < 129 && fits(i + n)) ++n;
    return n;
  };
  // Each op pairs its 2-bit code with its body bytes; all ops are collected first because the flag
  // byte of each group of four must come before that group's bodies.
  std::vector<std::pair<int, std::string>> ops;
  for (std::size_t i = 0; i < name.size();) {
    // A plain run needs at least 2 characters, because op 3 stores length - 2. For example name
    // u"ab" with narrow "ab" gives one op 3 with body 0, and the whole output is 00 C0 00.
    const std::size_t plain = runLength(i, [&](std::size_t k) { return name[k] == narrowAt(k); });
    if (plain >= 2) {
      ops.push_back({3, std::string(1, static_cast<char>(plain - 2))});
      i += plain;
      continue;
    }
    if (high != 0 && i < narrow.size() && (name[i] >> 8) == high) {
      // The correction is the byte that, added modulo 256 to the narrow byte, gives the
      // character's low byte; the run then keeps every character that this same correction
      // reproduces.
      const unsigned correction = (name[i] - narrowAt(i)) & 0xFF;
      const std::size_t corrected = runLength(i, [&](std::size_t k) {
        return (name[k] >> 8) == high && ((narrowAt(k) + correction) & 0xFF) == (name[k] & 0xFFu);
      });
      if (corrected >= 2) {
        ops.push_back({3, std::string{static_cast<char>(0x80 | (corrected - 2)), static_cast<char>(correction)}});
        i += corrected;
        continue;
      }
    }
    const char16_t c = name[i++];
    if (c <= 0xFF)
      ops.push_back({0, std::string(1, static_cast<char>(c))});
    else if ((c >> 8) == high)
      ops.push_back({1, std::string(1, static_cast<char>(c & 0xFF))});
    else
      ops.push_back({2, std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)}});
  }
  std::string out(1, static_cast<char>(high));
  for (std::size_t g = 0; g < ops.size(); g += 4) {
    unsigned flags = 0;
    std::string body;
    for (std::size_t k = 0; k < 4 && g + k < ops.size(); ++k) {
      // The first op of a group takes the top two bits, so codes 3,0,0,0 give the flag byte 0xC0;
      // a last group with fewer than four ops leaves its low bits zero.
      flags |= static_cast<unsigned>(ops[g + k].first) << (6 - 2 * k);
      body += ops[g + k].second;
    }
    out += static_cast<char>(flags);
    out += body;
  }
  return out;
}

std::uint16_t RarHeaderCrc(const std::string& header) {
  std::size_t checked = header.size();
  const auto* h = reinterpret_cast<const unsigned char*>(header.data());
  // A file header (type 0x74) that carries a comment is checked only up to the end of its name, so
  // the trailing comment block is left out of the CRC.
  if (header.size() >= 32 && h[2] == 0x74 && (ReadLE16(h + 3) & kFileComment) != 0) {
    // The fixed part is 32 bytes, or 40 when the large-file flag adds the two high size words; the
    // name length is read at offset 26. For a 5-byte name that gives 37, and the CRC covers bytes
    // 2 through 36.
    const std::size_t nameEnd = ((ReadLE16(h + 3) & kLargeFile) != 0 ? 40u : 32u) + ReadLE16(h + 26);
    checked = std::min(checked, nameEnd);
  }
  // The CRC starts at byte 2, after the CRC field itself, and keeps only the low 16 bits of the
  // CRC-32.
  return static_cast<std::uint16_t>(Crc32(header.substr(2, checked - 2)));
}

void ResealRarHeader(std::string& archive, std::size_t offset) {
  // The header size is read from the header itself at offset 5, so a test that edited the size
  // field must write it before resealing.
  const std::uint16_t size = ReadLE16(reinterpret_cast<const unsigned char*>(archive.data() + offset + 5));
  const std::uint16_t crc = RarHeaderCrc(archive.substr(offset, size));
  WriteLE16(reinterpret_cast<unsigned char*>(archive.data() + offset), crc);
}

std::string RarWriter::FileHeader(const RarMember& member, std::uint64_t dataSize, std::uint32_t dataCrc,
                                  unsigned char type) {
  std::string name = member.name;
  // The long-block flag is always set because stored data follows the header.
  std::uint16_t flags = kLongBlock;
  if (!member.unicodeName.empty()) {
    name += '\0';
    name += EncodeRarUnicodeName(member.name, member.unicodeName);
  }
  // unicodeFlagOnly sets the flag with no encoded name after the narrow one, which gives a header
  // whose flag and contents disagree.
  if (!member.unicodeName.empty() || member.unicodeFlagOnly) flags |= kUnicodeName;
  if (member.large) flags |= kLargeFile;
  if (member.salt) flags |= kSalt;
  if (member.extendedTime) flags |= kExtendedTime;
  if (!member.comment.empty()) flags |= kFileComment;
  if (member.encrypted) flags |= kPassword;
  std::string h;
  Put16(h, 0);  // CRC, set below
  h += static_cast<char>(type);
  Put16(h, flags);
  Put16(h, 0);  // size, set below
  // The packed and unpacked sizes are equal because the data is stored; both hold the low 32 bits,
  // and the high words follow only when member.large is set.
  Put32(h, static_cast<std::uint32_t>(dataSize));
  Put32(h, static_cast<std::uint32_t>(dataSize));
  h += static_cast<char>(member.hostOs);
  Put32(h, dataCrc);
  Put32(h, kDosTime);
  h += static_cast<char>(member.version);
  h += static_cast<char>(0x30);  // stored
  Put16(h, static_cast<std::uint16_t>(name.size()));
  // Host 3 gets a Unix regular-file mode; any other host gets a DOS-style attribute word.
  Put32(h, member.hostOs == 3 ? 0100644 : 0x20);
  if (member.large) {
    Put32(h, static_cast<std::uint32_t>(dataSize >> 32));
    Put32(h, static_cast<std::uint32_t>(dataSize >> 32));
  }
  h += name;
  if (!member.comment.empty()) h += CommentBlock(member.comment);
  // The salt and extended-time bytes come after the name and any comment, and they count toward
  // the header size.
  if (member.salt) h += "SALTsalt";
  if (member.extendedTime) {
    Put16(h, 0xB000);  // modification time with three more bytes of precision
    h.append(3, '\0');
  }
  // The size is written before the CRC because the CRC covers the size field.
  WriteLE16(reinterpret_cast<unsigned char*>(h.data() + 5), static_cast<std::uint16_t>(h.size()));
  WriteLE16(reinterpret_cast<unsigned char*>(h.data()), RarHeaderCrc(h));
  return h;
}

RarWriter& RarWriter::Marker() {
  // The marker is a fixed 7-byte signature with no CRC to compute, and its block is recorded with
  // type 0x72.
  m_blocks.push_back({0x72, m_bytes.size(), 7, 0});
  m_bytes.append("Rar!\x1A\x07\x00", 7);
  return *this;
}

RarWriter& RarWriter::MainHeader(std::uint16_t flags, const std::string& comment) {
  const std::string block = comment.empty() ? std::string() : CommentBlock(comment);
  if (!comment.empty()) flags |= kMainComment;
  std::string h;
  Put16(h, 0);
  h += '\x73';
  Put16(h, flags);
  // The declared size includes any comment block that follows, but the CRC just below covers only
  // the 13 fixed bytes, because the block is appended after it is computed.
  Put16(h, static_cast<std::uint16_t>(13 + block.size()));
  Put16(h, 0);
  Put32(h, 0);
  WriteLE16(reinterpret_cast<unsigned char*>(h.data()), RarHeaderCrc(h));
  h += block;
  m_blocks.push_back({0x73, m_bytes.size(), h.size(), 0});
  m_bytes += h;
  return *this;
}

RarWriter& RarWriter::File(const RarMember& member) {
  const std::string h = FileHeader(member, member.data.size(), Crc32(member.data));
  m_blocks.push_back({0x74, m_bytes.size(), h.size(), member.data.size()});
  m_bytes += h;
  m_bytes += member.data;
  return *this;
}

RarWriter& RarWriter::Comment(const std::string& text) {
  RarMember cmt;
  cmt.name = "CMT";
  // An old-style archive comment is written as a file-like block of type 0x7a named "CMT", with
  // the text as its stored data.
  const std::string h = FileHeader(cmt, text.size(), Crc32(text), 0x7a);
  m_blocks.push_back({0x7a, m_bytes.size(), h.size(), text.size()});
  m_bytes += h;
  m_bytes += text;
  return *this;
}

RarWriter& RarWriter::End() {
  std::string h;
  Put16(h, 0);
  h += '\x7b';
  // The end block is a 7-byte header with only these fields, and it is sealed like any other
  // header.
  Put16(h, 0x4000);
  Put16(h, 7);
  WriteLE16(reinterpret_cast<unsigned char*>(h.data()), RarHeaderCrc(h));
  m_blocks.push_back({0x7b, m_bytes.size(), h.size(), 0});
  m_bytes += h;
  return *this;
}

// Raw bytes are not recorded in m_blocks, so offsets recorded later still count them but nothing
// describes them.
RarWriter& RarWriter::Raw(const std::string& bytes) {
  m_bytes += bytes;
  return *this;
}

// Offsets in the result point into bytes() as built so far; headers added after the call are not
// included.
std::vector<RarBlock> RarWriter::FileBlocks() const {
  std::vector<RarBlock> out;
  for (const RarBlock& b : m_blocks)
    if (b.type == 0x74) out.push_back(b);
  return out;
}

std::string MakeRar(const std::vector<RarMember>& members) {
  RarWriter w;
  w.Marker().MainHeader();
  for (const RarMember& m : members) w.File(m);
  w.End();
  return w.bytes();
}

// Just the marker and an empty main header, which tests can prepend to other bytes.
std::string RarRepairPrefix() { return RarWriter().Marker().MainHeader().bytes(); }

}  // namespace testing_support
