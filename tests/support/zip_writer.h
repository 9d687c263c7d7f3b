// A small ZIP writer for tests, with the damage the recovery must survive.
// The central directory it writes has the fields the rebuild writes
// (version made by = version needed, external attributes 0x20, no comment),
// so a rebuilt archive can be compared with it byte for byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/checksum.h"
#include "tests/support/recorders.h"

namespace testing_support {

struct ZipMember {
  std::string name;
  std::string data;                 // the member's uncompressed bytes
  bool deflate = false;             // method 8 (raw deflate), else stored
  bool descriptor = false;          // flag bit 3: zero CRC and sizes in the local header, a descriptor after the data
  bool descriptorSignature = true;  // the descriptor starts with 50 4B 07 08
  bool zip64 = false;               // version 45, 0xFFFFFFFF sizes, a zip64 block first in the extra field
                                    // with descriptor: streamed as python's zipfile and Info-ZIP do it: zero CRC,
                                    // zeros in the local zip64 block, a 24-byte zip64 descriptor (20 unsigned)
  bool headerUncompressed = false;  // with descriptor: the local header still carries the uncompressed size
  bool wideDescriptor = false;      // with descriptor: 8-byte sizes in it, though the header has no zip64 block
  std::string extra;                // further extra-field bytes
  std::uint16_t versionNeeded = 20;
};

struct ZipLayout {
  std::string bytes;
  std::vector<std::int64_t> headerOffsets;  // local header of each member
  std::vector<std::int64_t> dataOffsets;    // first data byte of each member
  std::vector<std::string> packed;          // the data as stored in the file
  std::int64_t centralOffset = 0;           // where the central directory starts (= end of the last member)
};

ZipLayout BuildZip(const std::vector<ZipMember>& members, bool withCentralDirectory = true);

// Raw deflate (no zlib header) at the given level.
std::string DeflateRaw(const std::string& data, int level = 6);

// Mutators.
std::string CutAt(const std::string& bytes, std::int64_t length);
std::string ZeroStretch(std::string bytes, std::int64_t offset, std::int64_t length);
std::string WithPrefix(const std::string& prefix, const std::string& bytes);

// A notify target that cuts the source file short when the N-th progress
// position arrives, as another program truncating it while it is read
// would; otherwise records like its base.
class ShrinkingSource : public RecordingNotifyWindow {
 public:
  ShrinkingSource(std::filesystem::path file, int atPosition, std::int64_t length)
      : m_file(std::move(file)), m_atPosition(atPosition), m_length(length) {}
  platform::LRESULT SendMessage(platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) override;

 private:
  std::filesystem::path m_file;
  int m_atPosition;
  std::int64_t m_length;
  int m_seen = 0;
};

// A raw local header as the scan sees it (signature, then the fields).
std::string LocalHeaderBytes(std::uint16_t version, std::uint16_t flags, std::uint32_t compressed,
                             std::uint32_t uncompressed, std::uint16_t nameLength, std::uint16_t extraLength,
                             std::uint32_t crc = 0, std::uint16_t method = 0);

// Runs python's zipfile on `archive`: every name in `expected` must read
// back (CRC checked) with exactly the given bytes; with `exact` the archive
// must list no other name. Returns "" on success, else the error text.
std::string CheckWithPython(const std::string& archive,
                            const std::vector<std::pair<std::string, std::string>>& expected, bool exact = true);

}  // namespace testing_support
