// The ZIP rebuild: damaged archives in, archives that standard readers
// accept out, with the surviving members byte-identical.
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

using namespace testing_support;

namespace {

class ZipRepair : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetRunning(1); }
  void TearDown() override { platform::SetRunning(0); }

  // Rebuilds `damaged`; returns the output's path.
  std::string Rebuild(const std::string& damaged, Zip& zip, bool* result = nullptr) {
    WriteFileBytes(m_dir / "damaged.zip", damaged);
    const bool ok =
        zip.RepairArchive(m_dir.Wide("damaged.zip"), m_dir.Wide("Rep_damaged.zip"), m_dir.Wide("Archive.txt"));
    if (result) *result = ok;
    return (m_dir / "Rep_damaged.zip").string();
  }
  std::string Rebuild(const std::string& damaged) {
    Zip zip;
    bool ok = false;
    const std::string out = Rebuild(damaged, zip, &ok);
    EXPECT_TRUE(ok);
    return out;
  }

  TempDir m_dir;
};

std::vector<ZipMember> MixedMembers() {
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " of some text\n";
  return {
      {.name = "readme.txt", .data = "plain stored text\n"},
      {.name = "docs/text.txt", .data = text, .deflate = true},
      {.name = "docs/streamed.txt", .data = text.substr(0, 30000), .deflate = true, .descriptor = true},
      {.name = "raw.bin", .data = RandomBytes(2000, 9), .descriptor = true, .descriptorSignature = false},
      {.name = "large/zip64.bin", .data = RandomBytes(5000, 10), .deflate = true, .zip64 = true},
      {.name = "last.bin", .data = RandomBytes(3000, 11)},
  };
}

std::vector<std::pair<std::string, std::string>> Expect(const std::vector<ZipMember>& members,
                                                        const std::vector<int>& which) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i : which)
    out.push_back({members[static_cast<std::size_t>(i)].name, members[static_cast<std::size_t>(i)].data});
  return out;
}

}  // namespace

TEST_F(ZipRepair, DamagedArchivesRoundTripThroughStandardReaders) {
  const std::vector<ZipMember> members = MixedMembers();
  const ZipLayout z = BuildZip(members);
  struct Case {
    const char* name;
    std::string damaged;
    std::vector<int> intact;  // members that must read back byte-identical
    bool allIntact;           // no other member is listed; unzip -t passes
  };
  const Case cases[] = {
      {"intact archive", z.bytes, {0, 1, 2, 3, 4, 5}, true},
      // The last member's data then ends exactly at the end of the file.
      {"central directory cut off", CutAt(z.bytes, z.centralOffset), {0, 1, 2, 3, 4, 5}, true},
      {"cut in the middle of a member", CutAt(z.bytes, z.dataOffsets[1] + 1000), {0}, false},
      {"junk prefix", WithPrefix(std::string(777, 'j'), z.bytes), {0, 1, 2, 3, 4, 5}, true},
      {"zeroed stretch inside one member", ZeroStretch(z.bytes, z.dataOffsets[1] + 500, 300), {0, 2, 3, 4, 5}, false},
      {"cut inside the last member", CutAt(z.bytes, z.centralOffset - 1), {0, 1, 2, 3, 4}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Rebuild(c.damaged);
    EXPECT_EQ(CheckWithPython(out, Expect(members, c.intact), c.allIntact), "");
    if (c.allIntact) {
      std::string log;
      EXPECT_EQ(RunCommand("unzip -t " + ShellQuote(out), &log), 0) << log;
    }
  }
}

TEST_F(ZipRepair, SmallArchiveIsRebuiltByteForByte) {
  // Without descriptors the rebuilt archive is exactly what a writer with
  // the rebuild's central-directory fields makes, zip64 records included.
  const std::vector<ZipMember> members = {
      {.name = "a.txt", .data = "alpha"},
      {.name = "b/c.txt", .data = std::string(10000, 'c'), .deflate = true},
      {.name = "z64.bin", .data = RandomBytes(300, 2), .zip64 = true, .extra = std::string("\x55\x54\x05\0\1abcd", 9)},
      {.name = "d.txt", .data = "delta", .extra = std::string("\x55\x54\x01\0\1", 5)},
  };
  const ZipLayout z = BuildZip(members);
  Zip zip;
  RecordingNotifyWindow window;
  zip.m_hNotifyWnd = &window;
  const std::string out = Rebuild(CutAt(z.bytes, z.centralOffset), zip);
  EXPECT_EQ(ReadFileBytes(out), z.bytes);
  EXPECT_EQ(zip.m_headerOffsets, z.headerOffsets);
  // Range, first pass, one position per recorded header, 1000; no entries.
  EXPECT_EQ(window.messages.front().id, platform::WM_PROGRESS_RANGE);
  const std::vector<std::int64_t> positions = window.Positions();
  ASSERT_GE(positions.size(), 5u);
  EXPECT_EQ(std::vector<std::int64_t>(positions.end() - 5, positions.end()),
            (std::vector<std::int64_t>{0, 250, 500, 750, 1000}));
  EXPECT_EQ(window.Count(platform::WM_ADD_ENTRY), 0);
}

// Members of a few MiB: small and large, stored and deflated, some streamed,
// with chunk edges inside headers, names and data.
std::vector<ZipMember> ManyChunksOfMembers(bool streamed) {
  std::vector<ZipMember> members;
  for (int i = 0; i < 800; ++i) {
    ZipMember m{.name = "m" + std::to_string(i) + ".bin",
                .data = RandomBytes(static_cast<std::size_t>(300 + (i * 7919) % 8000), static_cast<std::uint32_t>(i))};
    if (i % 5 == 1) m.data = std::string(m.data.size(), 'a' + i % 26), m.deflate = true;
    if (streamed && i % 3 == 0) m.descriptor = true;
    if (i == 300) m.data = RandomBytes(1536 * 1024, 7);
    members.push_back(m);
  }
  return members;
}

TEST_F(ZipRepair, MembersRebuiltBehindTheFirstPassAreThoseItFinds) {
  // The rebuild takes each member as soon as the first pass has found the
  // header after it; across chunk edges no member is missed, doubled or
  // moved. A streamed member whose descriptor is lost needs every header
  // first: the members after it wait for the end of the first pass.
  {
    SCOPED_TRACE("no descriptors: byte for byte what a writer makes");
    const ZipLayout z = BuildZip(ManyChunksOfMembers(false));
    ASSERT_GT(z.bytes.size(), 3u << 20);
    Zip zip;
    const std::string out = Rebuild(CutAt(z.bytes, z.centralOffset), zip);
    EXPECT_TRUE(ReadFileBytes(out) == z.bytes);
    EXPECT_EQ(zip.m_recovery.recovered, 800);
  }
  struct Case {
    const char* name;
    int lostDescriptor;  // the member whose descriptor is overwritten, or -1
  };
  for (const Case& c : {Case{"streamed members throughout", -1}, Case{"an early descriptor lost", 3},
                        Case{"a descriptor lost in the second chunk", 402}}) {
    SCOPED_TRACE(c.name);
    const std::vector<ZipMember> members = ManyChunksOfMembers(true);
    ZipLayout z = BuildZip(members, false);
    std::vector<int> whole;
    for (int i = 0; i < 800; ++i)
      if (i != c.lostDescriptor) whole.push_back(i);
    if (c.lostDescriptor >= 0) {
      const auto k = static_cast<std::size_t>(c.lostDescriptor);
      z.bytes.replace(static_cast<std::size_t>(z.dataOffsets[k]) + z.packed[k].size(), 16, std::string(16, 'x'));
    }
    Zip zip;
    const std::string out = Rebuild(z.bytes, zip);
    EXPECT_EQ(CheckWithPython(out, Expect(members, whole), false), "");
    std::string names;
    ASSERT_EQ(RunCommand("python3 -c \"import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))\" " +
                             ShellQuote(out),
                         &names),
              0);
    EXPECT_EQ(names, "800\n");
    EXPECT_EQ(zip.m_recovery.recovered, static_cast<std::int64_t>(whole.size()));
    EXPECT_EQ(zip.m_recovery.damaged, c.lostDescriptor >= 0 ? 1 : 0);
  }
}

TEST_F(ZipRepair, StopDuringTheFirstPassKeepsTheMembersRebuiltBehindIt) {
  const std::vector<ZipMember> members = ManyChunksOfMembers(false);
  const ZipLayout z = BuildZip(members, false);
  Zip zip;
  RecordingNotifyWindow window;
  // Well into the third chunk of the first pass (a message per header, one
  // per 10,000 bytes).
  window.stopAfterPositions = 700;
  zip.m_hNotifyWnd = &window;
  bool ok = false;
  const std::string out = Rebuild(z.bytes, zip, &ok);
  EXPECT_TRUE(ok);
  const auto kept = static_cast<int>(zip.m_recovery.recovered);
  EXPECT_GT(kept, 300);
  EXPECT_LT(kept, 700);
  std::vector<int> first(static_cast<std::size_t>(kept));
  for (int i = 0; i < kept; ++i) first[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(CheckWithPython(out, Expect(members, first)), "");
  EXPECT_EQ(window.Positions().back(), 1000);
}

TEST_F(ZipRepair, WhatIsKeptAndWhatIsCountedLost) {
  struct Case {
    const char* name;
    std::function<std::string()> damaged;
    std::vector<std::string> readable;  // read back whole by python's zipfile
    std::vector<std::string> listed;    // every member of the rebuilt archive
    std::vector<std::wstring> lost;
    std::vector<std::wstring> notWhole = {};  // written, but not known whole
  };
  // 120 folder levels: a path of 5,388 bytes.
  std::string longName;
  for (int level = 1; level <= 120; ++level)
    longName += "d" + std::to_string(1000 + level).substr(1) + std::string(39, 'x') + "/";
  longName += std::string(108, 'f');
  const Case cases[] = {
      {"no local header at all: just the end record",
       [] { return RandomBytes(5000, 1).replace(0, 2, "PK"); },
       {},
       {},
       {}},
      {"folders and empty files are members",
       [] {
         return BuildZip({{.name = "dir/", .data = ""}, {.name = "empty.txt", .data = ""}, {.name = "x", .data = "x"}})
             .bytes;
       },
       {"dir/", "empty.txt", "x"},
       {"dir/", "empty.txt", "x"},
       {}},
      {"a streamed empty file",
       [] {
         return BuildZip({{.name = "e", .data = "", .descriptor = true}, {.name = "x", .data = "x"}}).bytes;
       },
       {"e", "x"},
       {"e", "x"},
       {}},
      {"descriptor that does not fit: the data runs to the next signature",
       [] {
         std::string f =
             LocalHeaderBytes(20, 8, 0, 0, 1, 0) + "s" + "data" + std::string("PK\7\x08\1\0\0\0\5\0\0\0\4\0\0\0", 16);
         return f + BuildZip({{.name = "y", .data = "y"}}).bytes;
       },
       {"y"},
       {"s", "y"},
       {},
       {L"s"}},
      {"descriptor lost, but the deflate data ends and checks against the header's CRC",
       [] {
         return LocalHeaderBytes(20, 8, 0, 0, 1, 0, Crc32("w"), 8) + "w" + DeflateRaw("w") + "junk" +
                BuildZip({{.name = "y", .data = "y"}}).bytes;
       },
       {"w", "y"},
       {"w", "y"},
       {}},
      {"descriptor lost, stored data that checks against the header's CRC",
       [] {
         return LocalHeaderBytes(20, 8, 0, 0, 1, 0, Crc32("w")) + "w" + "w" +
                BuildZip({{.name = "y", .data = "y"}}).bytes;
       },
       {"w", "y"},
       {"w", "y"},
       {}},
      {"streamed member with nothing before the next header",
       [] { return LocalHeaderBytes(20, 8, 0, 0, 1, 0) + "g" + BuildZip({{.name = "y", .data = "y"}}).bytes; },
       {"y"},
       {"y"},
       {L"g"}},
      {"a path of 5,388 bytes",
       [longName] {
         return BuildZip({{.name = longName, .data = longName}, {.name = "y", .data = "y"}}, false).bytes;
       },
       {longName, "y"},
       {longName, "y"},
       {}},
      {"a name of 1025 bytes with a control character: noise, not a member",
       [] {
         return BuildZip({{.name = std::string(1024, 'n') + "\x01", .data = "n"}, {.name = "y", .data = "y"}}).bytes;
       },
       {"y"},
       {"y"},
       {std::wstring(1024, L'n') + L"\x01"}},
      {"cut right after the header of a member with data",
       [] {
         return CutAt(BuildZip({{.name = "y", .data = "y"}, {.name = "c", .data = "cut"}}, false).bytes, 63);
       },
       {"y"},
       {"y"},
       {L"c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Zip zip;
    const std::string out = Rebuild(c.damaged(), zip);
    std::vector<std::pair<std::string, std::string>> want;
    for (const std::string& n : c.readable)
      want.push_back({n, n.back() == '/' || n == "empty.txt" || n == "e" ? "" : n});
    EXPECT_EQ(CheckWithPython(out, want, false), "");
    std::string names;
    EXPECT_EQ(RunCommand("python3 -c \"import sys, zipfile; print(*zipfile.ZipFile(sys.argv[1]).namelist())\" " +
                             ShellQuote(out),
                         &names),
              0);
    std::string expectedNames;
    for (const std::string& n : c.listed) expectedNames += (expectedNames.empty() ? "" : " ") + n;
    EXPECT_EQ(names, expectedNames + "\n");
    EXPECT_EQ(zip.m_recovery.recovered, static_cast<std::int64_t>(c.listed.size() - c.notWhole.size()));
    EXPECT_EQ(zip.m_recovery.lost, static_cast<std::int64_t>(c.lost.size()));
    EXPECT_EQ(zip.m_recovery.lostNames, c.lost);
    EXPECT_EQ(zip.m_recovery.damagedNames, c.notWhole);
  }
  // A new run starts a new count.
  Zip zip;
  Rebuild(LocalHeaderBytes(20, 8, 0, 0, 1, 0) + "g" + BuildZip({{.name = "y", .data = "y"}}).bytes, zip);
  EXPECT_EQ(zip.m_recovery.lost, 1);
  zip.m_headerOffsets.clear();
  Rebuild(BuildZip({{.name = "y", .data = "y"}}).bytes, zip);
  EXPECT_EQ(zip.m_recovery.recovered, 1);
  EXPECT_EQ(zip.m_recovery.lost, 0);
}

TEST_F(ZipRepair, APathOfThousandsOfBytesIsListedAndKeptWhereverItsHeaderLies) {
  std::string path;
  for (int level = 1; level <= 120; ++level) path += "level" + std::to_string(level) + std::string(30, 'p') + "/";
  path += "file.txt";
  const std::string data = "deep file\n";
  constexpr std::int64_t kMiB = 1048576;
  // Where the header of the deep member lies: in the tail (the whole file is
  // less than 1 MiB), in the middle of the first chunk, and so close to its
  // end that the name runs into the next chunk.
  for (const std::int64_t headerAt : {std::int64_t{2000}, kMiB / 2, kMiB - 3000}) {
    SCOPED_TRACE(headerAt);
    const std::int64_t padAt = 30 + 7;
    const std::string pad = RandomBytes(static_cast<std::size_t>(headerAt - padAt), 3);
    const std::string tailPad = headerAt > 2000 ? RandomBytes(static_cast<std::size_t>(kMiB), 4) : "t";
    const std::vector<ZipMember> members = {
        {.name = "pad.bin", .data = pad}, {.name = path, .data = data}, {.name = "tail.bin", .data = tailPad}};
    const ZipLayout z = BuildZip(members);
    ASSERT_EQ(z.headerOffsets[1], headerAt);

    Zip scan;
    WriteFileBytes(m_dir / "deep.zip", z.bytes);
    ASSERT_TRUE(scan.CollectEntries(m_dir.Wide("deep.zip")));
    ASSERT_EQ(scan.m_entries.size(), 3u);
    EXPECT_EQ(platform::NativePath(std::next(scan.m_entries.begin())->name), path);

    Zip zip;
    const std::string out = Rebuild(z.bytes, zip);
    EXPECT_EQ(zip.m_recovery.recovered, 3);
    EXPECT_EQ(zip.m_recovery.lost, 0);
    EXPECT_EQ(CheckWithPython(out, {{"pad.bin", pad}, {path, data}, {"tail.bin", tailPad}}), "");
    std::string tested;
    // Info-ZIP unzip cuts names beyond 4 KiB short, and says so.
    EXPECT_EQ(RunCommand("7zz t " + ShellQuote(out), &tested), 0) << tested;
  }
}

TEST_F(ZipRepair, CutMemberKeepsWhatSurvives) {
  // The headers of a member cut by the end of the file give the bytes
  // written: the archive stays well formed, and only that member fails its
  // CRC test; it is counted damaged, not recovered. A member cut short never
  // reaches into the next recorded header.
  const std::string stored = RandomBytes(5000, 21);
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "text line " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    ZipMember member;
    bool streamedTail;  // the member's descriptor is cut off too
  };
  const Case cases[] = {
      {"stored", {.name = "cut.bin", .data = stored}, false},
      {"deflated", {.name = "cut.txt", .data = text, .deflate = true}, false},
      {"streamed, stored", {.name = "cut.bin", .data = stored, .descriptor = true}, true},
      {"streamed, deflated", {.name = "cut.txt", .data = text, .deflate = true, .descriptor = true}, true},
      {"zip64, stored", {.name = "cut.bin", .data = stored, .zip64 = true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ZipLayout z = BuildZip({{.name = "whole.txt", .data = "whole"}, c.member}, false);
    const std::int64_t kept = static_cast<std::int64_t>(z.packed[1].size()) / 2;
    Zip zip;
    const std::string out = Rebuild(CutAt(z.bytes, z.dataOffsets[1] + kept), zip);
    EXPECT_EQ(zip.m_recovery.recovered, 1);
    EXPECT_EQ(zip.m_recovery.damagedNames, std::vector<std::wstring>{platform::WideFromUtf8(c.member.name)});
    std::string log;
    EXPECT_EQ(RunCommand("unzip -t " + ShellQuote(out), &log), 2) << log;
    EXPECT_NE(log.find("whole.txt                OK"), std::string::npos) << log;
    EXPECT_EQ(log.find("overlapped"), std::string::npos) << log;
    EXPECT_EQ(log.find("bad zipfile offset"), std::string::npos) << log;
    // The central directory says what was written.
    TempDir scripts;
    WriteFileBytes(scripts / "sizes.py",
                   "import sys, zipfile\n"
                   "i = zipfile.ZipFile(sys.argv[1]).getinfo(sys.argv[2])\n"
                   "print(i.compress_size, i.file_size)\n");
    ASSERT_EQ(RunCommand("python3 " + ShellQuote((scripts / "sizes.py").string()) + " " + ShellQuote(out) + " " +
                             c.member.name,
                         &log),
              0)
        << log;
    const bool stored = !c.member.deflate;
    const std::int64_t unpacked = stored ? kept : static_cast<std::int64_t>(text.size());
    if (c.streamedTail && !stored) {
      // The size of what the surviving deflate data decodes to.
      EXPECT_EQ(log.substr(0, log.find(' ')), std::to_string(kept));
    } else {
      EXPECT_EQ(log, std::to_string(kept) + " " + std::to_string(unpacked) + "\n");
    }
    EXPECT_EQ(CheckWithPython(out, {{"whole.txt", "whole"}}, false), "");
  }
}

TEST_F(ZipRepair, DescriptorValuesGoIntoTheLocalHeader) {
  const ZipLayout z =
      BuildZip({{.name = "s.txt", .data = "streamed data", .descriptor = true}, {.name = "n.txt", .data = "next"}});
  const std::string out = ReadFileBytes(Rebuild(CutAt(z.bytes, z.centralOffset)));
  // CRC, sizes from the descriptor; flag bit 3 kept; the 16 descriptor
  // bytes follow the data.
  const std::string header = LocalHeaderBytes(20, 8, 13, 13, 5, 0, Crc32("streamed data"));
  EXPECT_EQ(out.substr(0, 30), header);
  EXPECT_EQ(out.substr(35, 13 + 16), z.bytes.substr(35, 13 + 16));
}

TEST_F(ZipRepair, StreamedZip64MembersAreRebuiltWhole) {
  // The rebuild copies their data and descriptors and puts the descriptor's
  // sizes into the zip64 block: the output is what a seekable writer with
  // the rebuild's fields would have made, descriptors kept.
  const std::vector<ZipMember> members = {
      {.name = "a.txt", .data = "alpha"},
      {.name = "s1.txt", .data = std::string(20000, 's') + "end", .deflate = true, .descriptor = true, .zip64 = true},
      {.name = "s2.bin", .data = RandomBytes(3000, 3), .descriptor = true, .descriptorSignature = false, .zip64 = true},
      {.name = "n.txt", .data = "next"},
  };
  const ZipLayout z = BuildZip(members);
  std::string expected = z.bytes;
  for (std::size_t i : {1u, 2u}) {
    const std::size_t block = static_cast<std::size_t>(z.headerOffsets[i] + 30 + members[i].name.size());
    const std::size_t central = z.bytes.find(members[i].name, static_cast<std::size_t>(z.centralOffset));
    expected.replace(block, 20, z.bytes.substr(central + members[i].name.size(), 20));
  }
  for (const std::string& damaged : {z.bytes, CutAt(z.bytes, z.centralOffset)}) {
    Zip zip;
    const std::string out = Rebuild(damaged, zip);
    EXPECT_EQ(ReadFileBytes(out), expected);
    EXPECT_EQ(CheckWithPython(out, Expect(members, {0, 1, 2, 3})), "");
    std::string log;
    EXPECT_EQ(RunCommand("unzip -t " + ShellQuote(out), &log), 0) << log;
    // The output no longer needs the descriptors to be read, so even its
    // last such member is found whole.
    Zip again;
    ASSERT_TRUE(again.CollectEntries(platform::WideFromUtf8(out)));
    ASSERT_EQ(again.m_entries.size(), 4u);
    EXPECT_EQ(std::next(again.m_entries.begin())->compressedSize, static_cast<std::int64_t>(z.packed[1].size()));
  }
}

TEST_F(ZipRepair, StreamedZip64ArchiveFromPython) {
  // python's zipfile streams to an unseekable file as described above,
  // the last member's descriptor followed by the central directory.
  TempDir scripts;
  WriteFileBytes(scripts / "stream.py",
                 "import io, sys, zipfile\n"
                 "class Pipe(io.RawIOBase):\n"
                 "    def __init__(self, f): self.f = f\n"
                 "    def writable(self): return True\n"
                 "    def write(self, b): return self.f.write(b)\n"
                 "data = [b'line %d\\n' % i * 3 for i in range(5000)]\n"
                 "with open(sys.argv[1], 'wb') as out, zipfile.ZipFile(Pipe(out), 'w') as z:\n"
                 "    for i, method in enumerate([zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED]):\n"
                 "        info = zipfile.ZipInfo('m%d.txt' % i)\n"
                 "        info.compress_type = method\n"
                 "        with z.open(info, 'w', force_zip64=True) as f: f.write(b''.join(data[i::3]))\n");
  const std::string source = (m_dir / "streamed.zip").string();
  std::string log;
  ASSERT_EQ(RunCommand("python3 " + ShellQuote((scripts / "stream.py").string()) + " " + ShellQuote(source), &log), 0)
      << log;
  const std::string bytes = ReadFileBytes(source);
  std::string lines[3];
  for (int i = 0; i < 5000; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    lines[i % 3] += line + line + line;
  }
  Zip zip;
  const std::string out = Rebuild(bytes, zip);
  EXPECT_EQ(CheckWithPython(out, {{"m0.txt", lines[0]}, {"m1.txt", lines[1]}, {"m2.txt", lines[2]}}), "");
  EXPECT_EQ(RunCommand("unzip -t " + ShellQuote(out), &log), 0) << log;
  // Extraction from the source: the entries' sizes lead to whole members.
  Zip scan;
  ASSERT_TRUE(scan.CollectEntries(platform::WideFromUtf8(source)));
  ASSERT_EQ(scan.m_entries.size(), 3u);
  ASSERT_TRUE(scan.m_archiveFile.Open(platform::WideFromUtf8(source), platform::File::modeRead));
  TempDir folder;
  int i = 0;
  for (const ArchiveEntry& e : scan.m_entries) {
    EXPECT_TRUE(scan.ExtractEntry(e, folder.Wide()));
    EXPECT_EQ(ReadFileBytes(folder / platform::NativePath(e.name)), lines[i++]);
  }
}

TEST_F(ZipRepair, CentralDirectoryStaysInMemoryUpToItsLimitAndMovesToTheWorkingFileBeyond) {
  // More than one MiB of central directory, so it spans several blocks.
  std::vector<ZipMember> members;
  for (int i = 0; i < 25000; ++i) {
    std::string number = std::to_string(100000 + i);
    members.push_back({.name = "folder/member-" + number + ".txt", .data = number});
  }
  const ZipLayout z = BuildZip(members);
  // The central directory and the end records: all that goes after the members.
  const std::size_t tail = z.bytes.size() - static_cast<std::size_t>(z.centralOffset);
  ASSERT_GT(tail, std::size_t{1} << 20);
  struct Case {
    const char* name;
    std::size_t limit;
    bool spilled;
  };
  const Case cases[] = {
      {"the default limit", Zip().m_centralMemoryLimit, false},
      {"a limit it just fits", tail, false},
      {"one byte short: the end record moves it", tail - 1, true},
      {"a limit passed after the first block", (std::size_t{1} << 20) + 100, true},
      {"no memory at all", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Zip zip;
    zip.m_centralMemoryLimit = c.limit;
    bool ok = false;
    const std::string out = Rebuild(CutAt(z.bytes, z.centralOffset), zip, &ok);
    EXPECT_TRUE(ok);
    // Compared as a whole; megabytes of bytes would drown a failure.
    const std::string rebuilt = ReadFileBytes(out);
    EXPECT_EQ(rebuilt.size(), z.bytes.size());
    EXPECT_TRUE(rebuilt == z.bytes);
    EXPECT_EQ(zip.m_recovery.recovered, static_cast<std::int64_t>(members.size()));
    // In memory, the working file is never written; moved, it holds all of it.
    const std::string working = ReadFileBytes(m_dir / "Archive.txt");
    EXPECT_EQ(working.size(), c.spilled ? tail : 0);
    EXPECT_TRUE(working == (c.spilled ? z.bytes.substr(z.bytes.size() - tail) : ""));
  }
}

TEST_F(ZipRepair, MoreThan65535MembersUseZip64EndRecords) {
  std::vector<ZipMember> members;
  const int count = 70000;
  for (int i = 0; i < count; ++i) members.push_back({.name = "f" + std::to_string(i), .data = "d"});
  const ZipLayout z = BuildZip(members, false);
  const std::string out = Rebuild(z.bytes);
  TempDir scripts;
  WriteFileBytes(scripts / "count.py",
                 "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                 "print(len(z.namelist()), z.read('f69999'), z.testzip())\n");
  std::string log;
  ASSERT_EQ(RunCommand("python3 " + ShellQuote((scripts / "count.py").string()) + " " + ShellQuote(out), &log), 0)
      << log;
  EXPECT_EQ(log, "70000 b'd' None\n");
  EXPECT_EQ(RunCommand("unzip -tqq " + ShellQuote(out), &log), 0) << log;
}

TEST_F(ZipRepair, StopAndShrinkingSourceStillFinishTheArchive) {
  // A stop ends the pass: a member copied in one piece is finished, one
  // copied piece by piece is taken back. A source cut short by another
  // program while it is read ends the pass too: the member whose data it
  // no longer holds is taken back and counted lost, and the members after
  // it are no longer there. Either way the archive holds what was written.
  std::vector<ZipMember> members = MixedMembers();
  members.insert(members.begin() + 3, {.name = "big.bin", .data = RandomBytes(3 * 1048576, 12)});
  const ZipLayout z = BuildZip(members, false);
  // The first pass's positions, then one per recorded header.
  Zip probe;
  RecordingNotifyWindow counter;
  probe.m_hNotifyWnd = &counter;
  Rebuild(z.bytes, probe);
  const int firstPass = static_cast<int>(counter.Positions().size()) - static_cast<int>(members.size()) - 1;

  struct Case {
    const char* name;
    int stopAt;    // 0: no stop
    int shrinkAt;  // 0: no shrink
    std::vector<int> written;
    std::vector<std::wstring> lost;
  };
  const Case cases[] = {
      {"stop at a small member", firstPass + 3, 0, {0, 1, 2}, {}},
      {"stop at a member copied piece by piece", firstPass + 4, 0, {0, 1, 2}, {}},
      {"source cut inside a member's data", 0, firstPass + 4, {0, 1, 2}, {L"big.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SetRunning(1);
    Zip zip;
    ShrinkingSource window(m_dir / "damaged.zip", c.shrinkAt, z.dataOffsets[3] + 1048576 + 10);
    window.stopAfterPositions = c.stopAt;
    zip.m_hNotifyWnd = &window;
    bool ok = false;
    const std::string out = Rebuild(z.bytes, zip, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(window.Positions().back(), 1000);
    EXPECT_EQ(CheckWithPython(out, Expect(members, c.written)), "");
    std::string log;
    EXPECT_EQ(RunCommand("unzip -t " + ShellQuote(out), &log), 0) << log;
    EXPECT_EQ(zip.m_recovery.recovered, static_cast<std::int64_t>(c.written.size()));
    EXPECT_EQ(zip.m_recovery.lostNames, c.lost);
  }
}

TEST_F(ZipRepair, StopWhileALastStreamedMemberIsSizedWritesNoGuess) {
  // The last streamed member's sizes come from a search through the rest of
  // the file; a stop there leaves them unsure, and the member is not written.
  const std::vector<ZipMember> members = {
      {.name = "a.txt", .data = "alpha", .descriptor = true},
      {.name = "b.txt", .data = std::string(5000, 'b'), .deflate = true, .descriptor = true},
  };
  const ZipLayout z = BuildZip(members, false);
  Zip probe;
  RecordingNotifyWindow counter;
  probe.m_hNotifyWnd = &counter;
  Rebuild(z.bytes, probe);
  const int firstPass = static_cast<int>(counter.Positions().size()) - static_cast<int>(members.size()) - 1;

  Zip zip;
  RecordingNotifyWindow window;
  window.stopAfterPositions = firstPass + 2;
  zip.m_hNotifyWnd = &window;
  const std::string out = Rebuild(z.bytes, zip);
  EXPECT_EQ(CheckWithPython(out, Expect(members, {0})), "");
  EXPECT_EQ(zip.m_recovery.recovered, 1);
  EXPECT_EQ(zip.m_recovery.lost, 0);
}

TEST_F(ZipRepair, FailuresShowTheRightBoxes) {
  RecordingMessageBoxes boxes;
  Zip zip;
  RecordingNotifyWindow window;
  zip.m_hNotifyWnd = &window;
  // Output cannot be created.
  EXPECT_FALSE(zip.RepairArchive(m_dir.Wide("src.zip"), m_dir.Wide("no/such/out.zip"), m_dir.Wide("w.txt")));
  // Source missing: output and working file stay, empty.
  EXPECT_FALSE(zip.RepairArchive(m_dir.Wide("src.zip"), m_dir.Wide("out.zip"), m_dir.Wide("w.txt")));
  EXPECT_TRUE(std::filesystem::exists(m_dir / "out.zip"));
  // Empty source.
  WriteFileBytes(m_dir / "src.zip", "");
  EXPECT_FALSE(zip.RepairArchive(m_dir.Wide("src.zip"), m_dir.Wide("out.zip"), m_dir.Wide("w.txt")));
  const auto b = boxes.Boxes();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].type, platform::MB_ICONINFORMATION);
  EXPECT_EQ(b[1].type, platform::MB_ICONINFORMATION);
  EXPECT_EQ(b[2].text, L"File size is zero, select another file to continue recovery process.");
  EXPECT_TRUE(window.messages.empty());
}
