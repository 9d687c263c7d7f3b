#include "tests/support/seven_z_builder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "engines/little_endian.h"
#include "tests/support/recorders.h"

namespace testing_support {

namespace {

void AppendByte(std::string& out, unsigned v) { out.push_back(static_cast<char>(v & 0xFF)); }

void AppendLE32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) AppendByte(out, v >> (8 * i));
}

// Bits most significant first.
std::string BitVector(const std::vector<bool>& bits) {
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
    if (withData.size() > 1) {
      AppendByte(h, 0x09);  // kSize
      for (std::size_t i = 0; i + 1 < withData.size(); ++i) AppendSzNumber(h, withData[i]->data.size());
    }
    AppendByte(h, 0x00);
    AppendByte(h, 0x00);
  }
  AppendByte(h, 0x05);  // kFilesInfo
  AppendSzNumber(h, members.size());
  std::vector<bool> emptyStream, emptyFile;
  bool anyEmpty = false;
  for (const SzMember& m : members) {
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

std::filesystem::path Make7zz(const std::filesystem::path& folder, const std::string& archiveName,
                              const std::string& switches, const std::string& inputs) {
  const std::filesystem::path archive = folder / archiveName;
  std::string output;
  const std::string command = "cd " + ShellQuote(folder.string()) + " && 7zz a -bd -y " + switches + " " +
                              ShellQuote(archiveName) + " " + inputs;
  const int status = RunCommand(command, &output);
  EXPECT_EQ(status, 0) << command << "\n" << output;
  return archive;
}

}  // namespace testing_support
