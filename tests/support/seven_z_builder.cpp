/*
 * Builds and inspects small 7z archives. BuildSzCopyHeader writes a plain header for one Copy
 * folder whose single pack stream is SzPackedData, the members' bytes one after another.
 * WrapSzArchive puts the 32-byte start header in front, with sizes and CRCs filled in.
 * SzFolderPackRange and WithoutSzSubStreams parse archives with the 7z reader library: one finds a
 * folder's packed bytes, the other drops the substreams CRC section and rewraps the header.
 */
#include "tests/support/seven_z_builder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "engines/little_endian.h"
#include "engines/sevenz/sz_archive.h"
#include "tests/support/recorders.h"

namespace testing_support {

namespace {

void AppendByte(std::string& out, unsigned v) { out.push_back(static_cast<char>(v & 0xFF)); }

void AppendLE32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) AppendByte(out, v >> (8 * i));
}

// Bits most significant first.
std::string BitVector(const std::vector<bool>& bits) {
  // One bit per entry, padded to whole bytes: {true, false, true} gives the single byte 0xA0.
  std::string out((bits.size() + 7) / 8, '\0');
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) out[i / 8] = static_cast<char>(static_cast<unsigned char>(out[i / 8]) | (0x80u >> (i % 8)));
  return out;
}

void AppendProperty(std::string& out, unsigned id, const std::string& data) {
  AppendByte(out, id);
  AppendSzNumber(out, data.size());
  out += data;
}

bool HasData(const SzMember& m) { return !m.isDir && !m.emptyFile; }

}  // namespace

void AppendSzNumber(std::string& out, std::uint64_t value) {
  // First byte: n leading ones, then the value's bits above the n low bytes.
  for (int n = 0; n < 8; ++n) {
    // n is the count of trailing low bytes. The value fits when it is below 2^(7(n+1)), so the
    // bits left above the n low bytes fit under the n leading ones. Example 300: n = 1, first byte
    // 0x80 | (300 >> 8) = 0x81, then 0x2C.
    if (value < (std::uint64_t{1} << (7 * (n + 1)))) {
      const unsigned mask = 0xFF00u >> n;
      AppendByte(out, (mask & 0xFF) | static_cast<unsigned>(value >> (8 * n)));
      for (int i = 0; i < n; ++i) AppendByte(out, static_cast<unsigned>(value >> (8 * i)));
      return;
    }
  }
  AppendByte(out, 0xFF);
  for (int i = 0; i < 8; ++i) AppendByte(out, static_cast<unsigned>(value >> (8 * i)));
}

std::string WrapSzArchive(const std::string& packed, const std::string& nextHeader) {
  std::string out("7z\xBC\xAF\x27\x1C\x00\x04", 8);
  out.append(24, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  // The next header offset counts from the end of the 32-byte start header, so it equals the
  // packed size: the next header sits right after the packed data.
  WriteLE64(p + 12, packed.size());
  WriteLE64(p + 20, nextHeader.size());
  WriteLE32(p + 28, Crc32(nextHeader));
  ResealSzStartHeader(out);
  return out + packed + nextHeader;
}

std::string SzPackedData(const std::vector<SzMember>& members) {
  std::string data;
  for (const SzMember& m : members)
    if (HasData(m)) data += m.data;
  return data;
}

std::string BuildSzCopyHeader(const std::vector<SzMember>& members) {
  std::string h;
  AppendByte(h, 0x01);  // kHeader
  std::vector<const SzMember*> withData;
  for (const SzMember& m : members)
    if (HasData(m)) withData.push_back(&m);
  const std::string packed = SzPackedData(members);
  // With no data member, the streams info is left out and the files info follows kHeader directly.
  if (!withData.empty()) {
    AppendByte(h, 0x04);  // kMainStreamsInfo
    AppendByte(h, 0x06);  // kPackInfo
    AppendSzNumber(h, 0);
    AppendSzNumber(h, 1);
    AppendByte(h, 0x09);  // kSize
    AppendSzNumber(h, packed.size());
    AppendByte(h, 0x00);
    AppendByte(h, 0x07);  // kUnPackInfo
    AppendByte(h, 0x0B);  // kFolder
    AppendSzNumber(h, 1);
    AppendByte(h, 0x00);  // external
    AppendSzNumber(h, 1);  // one coder
    AppendByte(h, 0x01);   // id size 1, simple
    AppendByte(h, 0x00);   // Copy
    AppendByte(h, 0x0C);   // kCodersUnPackSize
    AppendSzNumber(h, packed.size());
    AppendByte(h, 0x00);
    AppendByte(h, 0x08);  // kSubStreamsInfo
    AppendByte(h, 0x0D);  // kNumUnPackStream
    AppendSzNumber(h, withData.size());
    // Sizes are written for all but the last substream, which takes what is left of the folder;
    // with one data member none are written.
    if (withData.size() > 1) {
      AppendByte(h, 0x09);  // kSize
      for (std::size_t i = 0; i + 1 < withData.size(); ++i) AppendSzNumber(h, withData[i]->data.size());
    }
    // These end the substreams info and then the streams info; no CRC digests are written.
    AppendByte(h, 0x00);
    AppendByte(h, 0x00);
  }
  AppendByte(h, 0x05);  // kFilesInfo
  AppendSzNumber(h, members.size());
  std::vector<bool> emptyStream, emptyFile;
  bool anyEmpty = false;
  for (const SzMember& m : members) {
    // The empty-stream vector has a bit per member, the empty-file vector a bit per empty-stream
    // member only. Members dir, file with data, empty file give 101 and 01, that is 0xA0 and 0x40.
    emptyStream.push_back(!HasData(m));
    if (!HasData(m)) {
      anyEmpty = true;
      emptyFile.push_back(!m.isDir);
    }
  }
  if (anyEmpty) {
    AppendProperty(h, 0x0E, BitVector(emptyStream));
    AppendProperty(h, 0x0F, BitVector(emptyFile));
  }
  // The leading zero byte is the external flag. Each name is written as UTF-16 little-endian units
  // with a two-byte zero terminator.
  std::string names(1, '\0');
  for (const SzMember& m : members) {
    for (char16_t c : m.name) {
      AppendByte(names, c);
      AppendByte(names, c >> 8);
    }
    names.append(2, '\0');
  }
  AppendProperty(h, 0x11, names);
  bool anyAttrib = false;
  std::vector<bool> defined;
  for (const SzMember& m : members) {
    defined.push_back(m.hasAttrib);
    anyAttrib = anyAttrib || m.hasAttrib;
  }
  if (anyAttrib) {
    std::string a;
    // A zero byte and the defined vector for all members, then a second zero byte and the 32-bit
    // values of the flagged members only.
    AppendByte(a, 0x00);
    a += BitVector(defined);
    AppendByte(a, 0x00);
    for (const SzMember& m : members)
      if (m.hasAttrib) AppendLE32(a, m.attrib);
    AppendProperty(h, 0x15, a);
  }
  AppendByte(h, 0x00);  // end of files info
  AppendByte(h, 0x00);  // end of header
  return h;
}

std::string BuildSzCopyArchive(const std::vector<SzMember>& members) {
  return WrapSzArchive(SzPackedData(members), BuildSzCopyHeader(members));
}

std::uint64_t SzNextHeaderOffset(const std::string& archive) {
  return ReadLE64(reinterpret_cast<const unsigned char*>(archive.data()) + 12);
}
std::uint64_t SzNextHeaderSize(const std::string& archive) {
  return ReadLE64(reinterpret_cast<const unsigned char*>(archive.data()) + 20);
}

void ResealSzStartHeader(std::string& archive) {
  WriteLE32(reinterpret_cast<unsigned char*>(archive.data()) + 8, Crc32(archive.substr(12, 20)));
}

SzByteRange SzFolderPackRange(const std::string& archive, const std::string& name) {
  SzByteRange range;
  CBufInStream stream(reinterpret_cast<const Byte*>(archive.data()), archive.size());
  CSzArEx db;
  SzArEx_Init(&db);
  EXPECT_EQ(SzArEx_Open(&db, &stream, &g_SzAlloc, &g_SzAlloc), SZ_OK);
  bool found = false;
  for (std::uint32_t i = 0; i < db.db.NumFiles && !found; ++i) {
    std::vector<std::uint16_t> units(SzArEx_GetFileNameUtf16(&db, i, nullptr));
    SzArEx_GetFileNameUtf16(&db, i, units.data());
    std::string narrow;
    // Keeps each UTF-16 unit's low byte and drops the terminating zero, so `name` must be given in
    // that narrowed form.
    for (std::size_t k = 0; k + 1 < units.size(); ++k) narrow.push_back(static_cast<char>(units[k]));
    const std::uint32_t folder = db.FileIndexToFolderIndexMap[i];
    if (narrow != name || folder == kSzNoFolder) continue;
    const std::uint32_t pack = db.FolderStartPackStreamIndex[folder];
    range.offset = db.dataPos + db.PackStreamStartPositions[pack];
    // The range starts at the folder's first pack stream, made absolute by dataPos, and spans all
    // of the folder's pack streams.
    for (std::uint32_t k = 0; k < db.db.Folders[folder].NumPackStreams; ++k) range.size += db.db.PackSizes[pack + k];
    found = true;
  }
  EXPECT_TRUE(found) << name;
  SzArEx_Free(&db, &g_SzAlloc);
  return range;
}

std::string WithoutSzSubStreams(const std::string& archive) {
  CBufInStream stream(reinterpret_cast<const Byte*>(archive.data()), archive.size());
  CSzArEx db;
  SzArEx_Init(&db);
  EXPECT_EQ(SzArEx_Open(&db, &stream, &g_SzAlloc, &g_SzAlloc), SZ_OK);
  const std::size_t numFolders = db.db.NumFolders;
  SzArEx_Free(&db, &g_SzAlloc);

  const std::size_t headerAt = 32 + SzNextHeaderOffset(archive);
  std::string header = archive.substr(headerAt);
  EXPECT_EQ(static_cast<unsigned char>(header[0]), 0x01u) << "a plain header is needed";
  // kSubStreamsInfo, kCRC, all defined, one CRC per folder, kEnd; then the
  // streams info's own kEnd and kFilesInfo.
  const std::size_t at = header.find(std::string("\x00\x08\x0A\x01", 4));
  // 0x08, 0x0A, 0x01, four CRC bytes per folder and the section's kEnd: with 2 folders, 3 + 8 + 1
  // = 12 bytes.
  const std::size_t length = 3 + 4 * numFolders + 1;
  EXPECT_NE(at, std::string::npos);
  if (at == std::string::npos) return archive;
  EXPECT_EQ(header.compare(at + 1 + length - 1, 3, std::string("\x00\x00\x05", 3)), 0);
  // The anchoring zero is kept. WrapSzArchive rewraps the same packed bytes and recomputes the
  // header's size and CRC.
  header.erase(at + 1, length);
  return WrapSzArchive(archive.substr(32, headerAt - 32), header);
}

std::string SzTextBytes(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"archive", "member", "folder", "stream", "header", "record", "offset",
                                       "length",  "value",  "buffer", "window", "repair", "output", "entry"};
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) {
    // Each piece is one of the 14 words and a number below 100000. It is followed by a newline
    // when the draw is a multiple of 9, else a space. The result is cut to exactly size.
    out += kWords[rng() % 14];
    out += std::to_string(rng() % 100000);
    out.push_back(rng() % 9 == 0 ? '\n' : ' ');
  }
  out.resize(size);
  return out;
}

std::filesystem::path Make7zz(const std::filesystem::path& folder, const std::string& archiveName,
                              const std::string& switches, const std::string& inputs) {
  const std::filesystem::path archive = folder / archiveName;
  std::string output;
  // Only the folder and the archive name are quoted. Switches and inputs go in as given, so they
  // may hold several words or patterns.
  const std::string command = "cd " + ShellQuote(folder.string()) + " && 7zz a -bd -y " + switches + " " +
                              ShellQuote(archiveName) + " " + inputs;
  const int status = RunCommand(command, &output);
  EXPECT_EQ(status, 0) << command << "\n" << output;
  return archive;
}

}  // namespace testing_support
