// A RAR 4.x writer for tests: stored members (method 0x30) with real header
// and data CRCs, so standard readers (bsdtar) accept what it writes, plus
// the blocks a repair must drop (service header comment, end block) and
// raw bytes for damage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct RarMember {
  RarMember() = default;
  RarMember(std::string memberName, std::string memberData)
      : name(std::move(memberName)), data(std::move(memberData)) {}

  std::string name;  // narrow form, as stored
  std::string data;  // stored as it is
  // When not empty: the Unicode flag is set and the name field holds the
  // narrow form, a zero byte and this name in RAR's encoded form.
  std::u16string unicodeName;
  // The Unicode flag with a name field that is the narrow form alone (UTF-8).
  bool unicodeFlagOnly = false;
  bool large = false;         // large-file flag: high size words after ATTR
  bool salt = false;          // 8 bytes of salt after the name
  bool extendedTime = false;  // 5 bytes of extended time after the name (and salt)
  unsigned char hostOs = 3;   // Unix
  unsigned char version = 29;  // version needed to extract: 2.9
  bool encrypted = false;      // the password flag; the data is stored as given
  // When not empty: a stored comment block after the name, inside the
  // header, as RAR 1.5 to 2.x write a file comment (flag 0x08). The
  // header's CRC then covers it up to the end of the name only.
  std::string comment;
};

// Where a block landed in the archive.
struct RarBlock {
  unsigned char type;
  std::size_t offset;
  std::size_t headerSize;
  std::size_t dataSize;
  std::size_t end() const { return offset + headerSize + dataSize; }
};

class RarWriter {
 public:
  RarWriter& Marker();
  // A 13-byte main header; with a comment, RAR 1.5 to 2.x's comment block
  // follows inside it (flag 0x02), and its CRC covers the 13 bytes only.
  RarWriter& MainHeader(std::uint16_t flags = 0, const std::string& comment = "");
  RarWriter& File(const RarMember& member);
  // A new-style service block "CMT" holding a stored comment.
  RarWriter& Comment(const std::string& text);
  RarWriter& End();
  RarWriter& Raw(const std::string& bytes);

  const std::string& bytes() const { return m_bytes; }
  const std::vector<RarBlock>& blocks() const { return m_blocks; }
  // The file blocks in order.
  std::vector<RarBlock> FileBlocks() const;

  // The header of a stored member whose data has this CRC-32 and length.
  static std::string FileHeader(const RarMember& member, std::uint64_t dataSize, std::uint32_t dataCrc,
                                unsigned char type = 0x74);

 private:
  std::string m_bytes;
  std::vector<RarBlock> m_blocks;
};

// RAR's encoded form of `name` whose narrow form is `narrow`: runs over the
// narrow bytes (plain and corrected under the high byte), one-byte codes and
// two-byte codes, as the archiver chooses them.
std::string EncodeRarUnicodeName(const std::string& narrow, const std::u16string& name);

// Marker, main header, the members, end block.
std::string MakeRar(const std::vector<RarMember>& members);

// The low 16 bits of the CRC-32 of a header from its type byte on (for a
// file header with a comment, up to the end of its name).
std::uint16_t RarHeaderCrc(const std::string& header);
// Writes the header CRC of the block at `offset` again after a change.
void ResealRarHeader(std::string& archive, std::size_t offset);

// The 20 bytes every repaired archive starts with.
std::string RarRepairPrefix();

}  // namespace testing_support
