#include "tests/support/rar_writer.h"

#include <algorithm>

#include "engines/little_endian.h"
#include "tests/support/checksum.h"

namespace testing_support {

namespace {

constexpr std::uint16_t kLongBlock = 0x8000;
constexpr std::uint16_t kLargeFile = 0x100;
constexpr std::uint16_t kUnicodeName = 0x200;
constexpr std::uint16_t kExtendedTime = 0x1000;
constexpr std::uint32_t kDosTime = (44u << 25) | (6u << 21) | (15u << 16) | (12u << 11) | (30u << 5);  // 2024-06-15 12:30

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

// RAR's encoded Unicode name: a high byte, then groups of up to four
// characters, each group led by a byte of 2-bit codes. Code 2 stores a
// character whole (low byte, high byte), which every reader decodes.
std::string EncodeUnicodeName(const std::u16string& name) {
  std::string out(1, '\0');
  for (std::size_t i = 0; i < name.size(); i += 4) {
    const std::size_t n = std::min<std::size_t>(4, name.size() - i);
    unsigned char flags = 0;
    for (std::size_t k = 0; k < n; ++k) flags |= static_cast<unsigned char>(2 << (6 - 2 * k));
    out += static_cast<char>(flags);
    for (std::size_t k = 0; k < n; ++k) {
      out += static_cast<char>(name[i + k] & 0xFF);
      out += static_cast<char>(name[i + k] >> 8);
    }
  }
  return out;
}

}  // namespace

std::uint16_t RarHeaderCrc(const std::string& header) { return static_cast<std::uint16_t>(Crc32(header.substr(2))); }

void ResealRarHeader(std::string& archive, std::size_t offset) {
  const std::uint16_t size = ReadLE16(reinterpret_cast<const unsigned char*>(archive.data() + offset + 5));
  const std::uint16_t crc = RarHeaderCrc(archive.substr(offset, size));
  WriteLE16(reinterpret_cast<unsigned char*>(archive.data() + offset), crc);
}

std::string RarWriter::FileHeader(const RarMember& member, std::uint64_t dataSize, std::uint32_t dataCrc,
                                  unsigned char type) {
  std::string name = member.name;
  std::uint16_t flags = kLongBlock;
  if (!member.unicodeName.empty()) {
    name += '\0';
    name += EncodeUnicodeName(member.unicodeName);
    flags |= kUnicodeName;
  }
  if (member.large) flags |= kLargeFile;
  if (member.extendedTime) flags |= kExtendedTime;
  std::string h;
  Put16(h, 0);  // CRC, set below
  h += static_cast<char>(type);
  Put16(h, flags);
  Put16(h, 0);  // size, set below
  Put32(h, static_cast<std::uint32_t>(dataSize));
  Put32(h, static_cast<std::uint32_t>(dataSize));
  h += static_cast<char>(member.hostOs);
  Put32(h, dataCrc);
  Put32(h, kDosTime);
  h += static_cast<char>(29);    // version needed: 2.9
  h += static_cast<char>(0x30);  // stored
  Put16(h, static_cast<std::uint16_t>(name.size()));
  Put32(h, member.hostOs == 3 ? 0100644 : 0x20);
  if (member.large) {
    Put32(h, static_cast<std::uint32_t>(dataSize >> 32));
    Put32(h, static_cast<std::uint32_t>(dataSize >> 32));
  }
  h += name;
  if (member.extendedTime) {
    Put16(h, 0xB000);  // modification time with three more bytes of precision
    h.append(3, '\0');
  }
  WriteLE16(reinterpret_cast<unsigned char*>(h.data() + 5), static_cast<std::uint16_t>(h.size()));
  WriteLE16(reinterpret_cast<unsigned char*>(h.data()), RarHeaderCrc(h));
  return h;
}

RarWriter& RarWriter::Marker() {
  m_blocks.push_back({0x72, m_bytes.size(), 7, 0});
  m_bytes.append("Rar!\x1A\x07\x00", 7);
  return *this;
}

RarWriter& RarWriter::MainHeader(std::uint16_t flags) {
  std::string h;
  Put16(h, 0);
  h += '\x73';
  Put16(h, flags);
  Put16(h, 13);
  Put16(h, 0);
  Put32(h, 0);
  WriteLE16(reinterpret_cast<unsigned char*>(h.data()), RarHeaderCrc(h));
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
  Put16(h, 0x4000);
  Put16(h, 7);
  WriteLE16(reinterpret_cast<unsigned char*>(h.data()), RarHeaderCrc(h));
  m_blocks.push_back({0x7b, m_bytes.size(), h.size(), 0});
  m_bytes += h;
  return *this;
}

RarWriter& RarWriter::Raw(const std::string& bytes) {
  m_bytes += bytes;
  return *this;
}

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

std::string RarRepairPrefix() { return RarWriter().Marker().MainHeader().bytes(); }

}  // namespace testing_support
