// Small 7z archives for the tests: a writer of stored (Copy) archives with a
// plain header, so names, attributes and header fields can be chosen freely,
// helpers that run 7zz, and mutators for the start header.
#pragma once

#include "tests/support/checksum.h"
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct SzMember {
  std::u16string name;
  std::string data;
  bool isDir = false;
  bool emptyFile = false;  // a file without data (ignored for directories)
  bool hasAttrib = false;
  std::uint32_t attrib = 0;
};

// The 7z variable-length number.
void AppendSzNumber(std::string& out, std::uint64_t value);

// A whole 7z file around `nextHeader`, with `packed` between the start
// header and the next header; the start header's CRCs are correct.
std::string WrapSzArchive(const std::string& packed, const std::string& nextHeader);

// The next header of a solid Copy archive of `members` (their data packed
// one after another as the one pack stream).
std::string BuildSzCopyHeader(const std::vector<SzMember>& members);
// A complete archive of that header and its data.
std::string BuildSzCopyArchive(const std::vector<SzMember>& members);
// The concatenated data of the members, as packed by BuildSzCopyArchive.
std::string SzPackedData(const std::vector<SzMember>& members);

// Start header fields.
std::uint64_t SzNextHeaderOffset(const std::string& archive);
std::uint64_t SzNextHeaderSize(const std::string& archive);
// Recomputes the start header's own CRC (after a change to bytes 12..31).
void ResealSzStartHeader(std::string& archive);

// Where the packed bytes of the folder that holds member `name` lie in
// `archive` (absolute offset, length), as the reader finds them.
struct SzByteRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};
SzByteRange SzFolderPackRange(const std::string& archive, const std::string& name);

// A plain-header archive of one file per folder, with every CRC in its
// substreams section, rewritten without that section.
std::string WithoutSzSubStreams(const std::string& archive);

// Text that compresses about 3:1, the same for the same seed.
std::string SzTextBytes(std::size_t size, std::uint32_t seed);

// Runs `7zz a <switches> archive <inputs>` in `folder`; returns the archive
// path. Fails the current test when 7zz fails.
std::filesystem::path Make7zz(const std::filesystem::path& folder, const std::string& archiveName,
                              const std::string& switches, const std::string& inputs);


}  // namespace testing_support
