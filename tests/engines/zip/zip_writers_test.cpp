// Layouts that particular ZIP writers produce: every member is listed with
// its own name and size, extracted byte-identical, and rebuilt into an
// archive that python's zipfile, Info-ZIP unzip and 7-Zip read whole, under
// the same names the preview showed.
#include <gtest/gtest.h>

#include <functional>

#include "engines/zip/zip.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"
#include "tests/support/recorders.h"
#include "tests/support/zip_writer.h"

// Members are written with designated initializers; the fields left out
// keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;  // name (UTF-8), data

std::string Text(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += "entry " + std::to_string(i * 31 % 977) + " of the list\n";
  return text;
}

// An Info-ZIP Unicode Path block: version 1, the CRC-32 of the header's
// name, the name in UTF-8.
std::string UnicodePathBlock(const std::string& headerName, const std::string& utf8Name) {
  std::string block("\x75\x70", 2);
  const std::size_t size = 5 + utf8Name.size();
  block += static_cast<char>(size & 0xFF);
  block += static_cast<char>(size >> 8);
  block += '\x01';
  const std::uint32_t crc = Crc32(headerName);
  for (int k = 0; k < 4; ++k) block += static_cast<char>((crc >> (8 * k)) & 0xFF);
  return block + utf8Name;
}

void Put32At(std::string& bytes, std::int64_t at, std::uint32_t value) {
  for (int k = 0; k < 4; ++k) bytes[static_cast<std::size_t>(at) + k] = static_cast<char>((value >> (8 * k)) & 0xFF);
}

// Prints, one a line, every name of the archive and whether the flag bit 11
// of its local header agrees with its central directory entry.
constexpr const char* kNamesAndFlags = R"(
import struct, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
f = open(sys.argv[1], 'rb')
for i in z.infolist():
    f.seek(i.header_offset)
    flags = struct.unpack('<4sHH', f.read(8))[2]
    print(i.filename, 'same-flag' if (flags & 0x800) == (i.flag_bits & 0x800) else 'local-flag-differs')
)";

class ZipWriters : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetRunning(1); }
  void TearDown() override { platform::SetRunning(0); }

  std::string Run(const std::string& command) {
    std::string out;
    EXPECT_EQ(RunCommand(command, &out), 0) << command << "\n" << out;
    return out;
  }
  // A python script written to the scratch folder, run with `args`.
  std::string Python(const std::string& script, const std::string& args) {
    WriteFileBytes(m_dir / "script.py", script);
    return Run("python3 " + ShellQuote((m_dir / "script.py").string()) + " " + args);
  }

  TempDir m_dir;
};

}  // namespace

TEST_F(ZipWriters, MembersComeBackWithTheirBytesAndNames) {
  const std::string stored = RandomBytes(3000, 41);
  const std::string text = Text(900);
  const std::string russian = "\xD1\x82\xD0\xB5\xD1\x81\xD1\x82.txt";  // тест.txt
  struct Case {
    const char* name;
    std::function<std::string()> archive;
    Members members;
  };
  const Case cases[] = {
      {"zip_writer: flag bit 3 with only the uncompressed size in the header, stored",
       [&] {
         return BuildZip({{.name = "s.bin", .data = stored, .descriptor = true, .headerUncompressed = true},
                          {.name = "next.txt", .data = "next"}})
             .bytes;
       },
       {{"s.bin", stored}, {"next.txt", "next"}}},
      {"zip_writer: flag bit 3 with only the uncompressed size in the header, deflated, unsigned descriptor",
       [&] {
         return BuildZip({{.name = "d.txt",
                           .data = text,
                           .deflate = true,
                           .descriptor = true,
                           .descriptorSignature = false,
                           .headerUncompressed = true},
                          {.name = "next.txt", .data = "next"}})
             .bytes;
       },
       {{"d.txt", text}, {"next.txt", "next"}}},
      {"zip_writer: flag bit 3 with only the uncompressed size, the last member",
       [&] {
         return BuildZip(
                    {{.name = "a.txt", .data = "a"},
                     {.name = "d.txt", .data = text, .deflate = true, .descriptor = true, .headerUncompressed = true}})
             .bytes;
       },
       {{"a.txt", "a"}, {"d.txt", text}}},
      {"zip_writer: 24-byte descriptor behind a header without a zip64 block",
       [&] {
         return BuildZip({{.name = "w.txt", .data = text, .deflate = true, .descriptor = true, .wideDescriptor = true},
                          {.name = "next.txt", .data = "next"}})
             .bytes;
       },
       {{"w.txt", text}, {"next.txt", "next"}}},
      {"zip_writer: 24-byte descriptors behind headers without a zip64 block, the last one before the central "
       "directory",
       [&] {
         return BuildZip({{.name = "w1.txt", .data = text, .deflate = true, .descriptor = true, .wideDescriptor = true},
                          {.name = "w2.bin", .data = stored, .descriptor = true, .wideDescriptor = true}})
             .bytes;
       },
       {{"w1.txt", text}, {"w2.bin", stored}}},
      {"zip_writer: 24-byte unsigned descriptor, the last member",
       [&] {
         return BuildZip({{.name = "a.txt", .data = "a"},
                          {.name = "w.bin",
                           .data = stored,
                           .descriptor = true,
                           .descriptorSignature = false,
                           .wideDescriptor = true}})
             .bytes;
       },
       {{"a.txt", "a"}, {"w.bin", stored}}},
      {"Info-ZIP zip: a UTF-8 name without flag bit 11",
       [&] {
         const fs::path tree = m_dir / "tree";
         fs::create_directories(tree);
         WriteFileBytes(tree / russian, text);
         WriteFileBytes(tree / "plain.txt", "plain");
         Run("cd " + ShellQuote(tree.string()) + " && LC_ALL=C.UTF-8 zip -q -X ../info.zip " + ShellQuote(russian) +
             " plain.txt");
         return ReadFileBytes(m_dir / "info.zip");
       },
       {{russian, text}, {"plain.txt", "plain"}}},
      {"python zipfile: the name only in a Unicode Path block",
       [&] {
         Python(
             "import sys, zipfile\n"
             "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
             "    i = zipfile.ZipInfo('_est.txt')\n"
             "    i.extra = bytes.fromhex(sys.argv[2])\n"
             "    z.writestr(i, sys.argv[3])\n",
             ShellQuote((m_dir / "py.zip").string()) + " " + ShellQuote([&] {
               std::string hex;
               for (unsigned char c : UnicodePathBlock("_est.txt", russian)) {
                 static const char* digits = "0123456789abcdef";
                 hex += digits[c >> 4];
                 hex += digits[c & 15];
               }
               return hex;
             }()) +
                 " " + ShellQuote("unicode path"));
         return ReadFileBytes(m_dir / "py.zip");
       },
       {{russian, "unicode path"}}},
      {"zip_writer: a Unicode Path block that no longer speaks for the header's name",
       [&] {
         return BuildZip({{.name = "renamed.txt", .data = "r", .extra = UnicodePathBlock("old.txt", russian)}}).bytes;
       },
       {{"renamed.txt", "r"}}},
      {"zip_writer: extra fields whose last block claims more bytes than they hold, or ends in stray bytes",
       [&] {
         const std::string timestamp("\x55\x54\x05\x00\x03\x10\x32\x54\x76", 9);
         return BuildZip({{.name = "x.txt",
                           .data = text,
                           .deflate = true,
                           .extra = timestamp + std::string("\xAA\xBB\x20\x00xyz", 7)},
                          {.name = "y.bin", .data = stored, .extra = timestamp + std::string("\x01\x00", 2)},
                          {.name = "z.txt", .data = "z", .extra = std::string("\x01\x00\x10\x00", 4)}})
             .bytes;
       },
       {{"x.txt", text}, {"y.bin", stored}, {"z.txt", "z"}}},
      {"zip_writer: a zip64 block whose sizes the 32-bit fields do not announce",
       [&] {
         // Version 45, the uncompressed size in its own field, the
         // compressed one marked; the block holds both.
         ZipLayout z = BuildZip(
             {{.name = "z.txt", .data = text, .deflate = true, .zip64 = true}, {.name = "next.txt", .data = "next"}});
         Put32At(z.bytes, z.headerOffsets[0] + 22, static_cast<std::uint32_t>(text.size()));
         return z.bytes;
       },
       {{"z.txt", text}, {"next.txt", "next"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = m_dir / "source.zip";
    WriteFileBytes(source, c.archive());

    // The preview's names and sizes.
    Zip scan;
    ASSERT_TRUE(scan.CollectEntries(platform::WideFromPath(source)));
    ASSERT_EQ(scan.m_entries.size(), c.members.size());
    auto want = c.members.begin();
    for (const ArchiveEntry& e : scan.m_entries) {
      EXPECT_EQ(platform::NativePath(e.name), want->first);
      EXPECT_EQ(e.uncompressedSize, static_cast<std::int64_t>(want->second.size()));
      ++want;
    }

    // Extraction: the member's bytes under its name, and known whole.
    TempDir folder;
    ASSERT_TRUE(scan.m_archiveFile.Open(platform::WideFromPath(source), platform::File::modeRead));
    for (const ArchiveEntry& e : scan.m_entries) {
      scan.m_lastExtractDamaged = true;
      EXPECT_TRUE(scan.ExtractEntry(e, folder.Wide()));
      EXPECT_FALSE(scan.m_lastExtractDamaged) << platform::NativePath(e.name);
    }
    scan.m_archiveFile.Close();
    for (const auto& [name, data] : c.members) EXPECT_EQ(ReadFileBytes(folder / name), data) << name;

    // The rebuilt archive, read by three readers.
    Zip repair;
    const fs::path rebuilt = m_dir / "Rep_source.zip";
    ASSERT_TRUE(repair.RepairArchive(platform::WideFromPath(source), platform::WideFromPath(rebuilt),
                                     m_dir.Wide("Archive.txt")));
    EXPECT_EQ(repair.m_recovery.recovered, static_cast<std::int64_t>(c.members.size()));
    EXPECT_EQ(repair.m_recovery.damaged, 0);
    EXPECT_EQ(CheckWithPython(rebuilt.string(), c.members), "");
    std::string namesAndFlags;
    std::string unzipNames;
    for (const auto& m : c.members) {
      namesAndFlags += m.first + " same-flag\n";
      unzipNames += m.first + "\n";
    }
    EXPECT_EQ(Python(kNamesAndFlags, ShellQuote(rebuilt.string())), namesAndFlags);
    EXPECT_EQ(Run("LC_ALL=C.UTF-8 unzip -Z1 " + ShellQuote(rebuilt.string())), unzipNames);
    Run("unzip -tq " + ShellQuote(rebuilt.string()));
    Run("7zz t " + ShellQuote(rebuilt.string()));
  }
}
