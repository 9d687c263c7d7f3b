// ZIP member extraction: members written byte-identical, the size and stop
// rules of the decoder, reads bounded by the source, and names that try to
// leave the extraction folder.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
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

// Builds `count` lines of the form "record N;\n" with N = i*7919 % 100003, so the numbers vary
// while the frame repeats; i = 1 gives 7919 and i = 13 gives 102947 % 100003 = 2944.
std::string Lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "record " + std::to_string(i * 7919 % 100003) + ";\n";
  return text;
}

class ZipExtract : public ::testing::Test {
 protected:
  // The running flag must be 1 or extraction stops early. The output folder "OUT.ZIP" sits inside
  // the temporary folder, so any name that escapes it shows up beside it.
  void SetUp() override {
    platform::SetRunning(1);
    m_out = m_dir / "OUT.ZIP";
    fs::create_directory(m_out);
  }
  // Resets the shared running flag so that a later test never inherits a stop or a run by
  // accident.
  void TearDown() override { platform::SetRunning(0); }

  // Writes the archive and opens it as the extraction loop does.
  Zip& Open(const std::string& bytes) {
    // Writes the bytes to src.zip and opens m_archiveFile for reading. ExtractEntry reads member
    // data through that handle, so it must be open before any Extract call.
    WriteFileBytes(m_dir / "src.zip", bytes);
    EXPECT_TRUE(m_zip.m_archiveFile.Open(m_dir.Wide("src.zip"), platform::File::modeRead));
    return m_zip;
  }
  // Every member goes into the one output folder, given as a wide path.
  bool Extract(const ArchiveEntry& e) { return m_zip.ExtractEntry(e, platform::WideFromPath(m_out)); }
  std::string Out(const std::string& name) { return ReadFileBytes(m_out / name); }

  // The temporary folder holds src.zip and OUT.ZIP. m_zip is shared by all steps of a test, so its
  // entries and open file carry over between calls.
  TempDir m_dir;
  fs::path m_out;
  Zip m_zip;
};

}  // namespace

TEST_F(ZipExtract, MembersComeOutByteIdentical) {
  // Covers stored and deflated members, nested folders, a folder, an empty file, data descriptors
  // with and without signature, and zip64. The stored member is 3 MiB plus 10 bytes, so
  // 3*1048576+10 leaves 10 past a 16 KiB multiple, while exact16k.bin is exactly 16384.
  const std::vector<ZipMember> members = {
      {.name = "stored.bin", .data = RandomBytes(3 * 1048576 + 10, 1)},
      {.name = "deep/er/text.txt", .data = Lines(60000), .deflate = true},
      {.name = "small.txt", .data = Lines(300), .deflate = true},
      {.name = "random.bin", .data = RandomBytes(40000, 2), .deflate = true},
      {.name = "exact16k.bin", .data = RandomBytes(16384, 3)},
      {.name = "empty.txt", .data = ""},
      {.name = "folder/", .data = ""},
      {.name = "streamed.txt", .data = Lines(5000), .deflate = true, .descriptor = true},
      {.name = "z64.bin", .data = Lines(3000), .deflate = true, .zip64 = true},
      {.name = "streamed64.txt", .data = Lines(4000), .deflate = true, .descriptor = true, .zip64 = true},
      {.name = "streamed64.bin",
       .data = RandomBytes(20000, 4),
       .descriptor = true,
       .descriptorSignature = false,
       .zip64 = true},
      {.name = "tail.txt", .data = "end"},
  };
  const ZipLayout z = BuildZip(members);
  WriteFileBytes(m_dir / "src.zip", z.bytes);
  ASSERT_TRUE(m_zip.CollectEntries(m_dir.Wide("src.zip")));
  // The folder and the empty file count as entries too, so there is one entry for each member.
  ASSERT_EQ(m_zip.m_entries.size(), members.size());
  ASSERT_TRUE(m_zip.m_archiveFile.Open(m_dir.Wide("src.zip"), platform::File::modeRead));
  // The trace prints the entry's name, so a failure shows which member it came from.
  for (const ArchiveEntry& e : m_zip.m_entries) EXPECT_TRUE(Extract(e)) << platform::NativePath(e.name);
  for (const ZipMember& m : members) {
    SCOPED_TRACE(m.name);
    // Names ending in '/' must come out as folders, not files.
    if (m.name.back() == '/') {
      EXPECT_TRUE(fs::is_directory(m_out / m.name));
    } else {
      EXPECT_EQ(Out(m.name), m.data);
    }
  }
}

TEST_F(ZipExtract, MethodSaysHowTheDataIsStored) {
  // A deflated member whose two sizes happen to be equal.
  std::string equal;
  // Appends a growing run of 'a' to the same 300 random bytes until DeflateRaw returns exactly the
  // input's length. The search stops at the first match or after 400 tries, and the assertion
  // below fails if none matched.
  for (std::size_t runs = 0; runs < 400 && equal.empty(); ++runs) {
    const std::string data = RandomBytes(300, 12) + std::string(runs, 'a');
    if (DeflateRaw(data).size() == data.size()) equal = data;
  }
  ASSERT_FALSE(equal.empty());
  const std::string packed = DeflateRaw(equal);
  // A bare local header followed by name and data. Its sizes are the data's length and the stated
  // `size`, and it carries the given method with flags 0.
  auto member = [](const std::string& name, std::uint16_t method, const std::string& data, std::uint32_t size) {
    return LocalHeaderBytes(20, 0, static_cast<std::uint32_t>(data.size()), size,
                            static_cast<std::uint16_t>(name.size()), 0, 0, method) +
           name + data;
  };
  struct Case {
    std::string name;
    std::string bytes;
    bool extracted;
    std::string expected;  // the file's bytes, when extracted
  };
  // Equal sizes under method 8 must still be inflated, so the method decides, not the sizes.
  // Methods 12 and 99 are not extracted and leave no file, yet a folder name is made whatever its
  // method. In cut.bin, bytes 18..25 are the header's two sizes, set to 16 little-endian, and it
  // is the last case, so its data would start at the end of the file.
  const Case cases[] = {
      {"equal.txt", member("equal.txt", 8, packed, static_cast<std::uint32_t>(equal.size())), true, equal},
      {"stored.bin", member("stored.bin", 0, "stored", 6), true, "stored"},
      {"empty.txt", member("empty.txt", 0, "", 0), true, ""},
      {"bzip2.bin", member("bzip2.bin", 12, "BZh9 not decoded", 40), false, ""},
      {"aes.bin", member("aes.bin", 99, "encrypted", 9), false, ""},
      {"folder/", member("folder/", 12, "", 0), true, ""},
      // Streamed, and another header follows at once: no size to be had.
      {"streamed.bin", LocalHeaderBytes(20, 8, 0, 0, 12, 0) + "streamed.bin", false, ""},
      // Its data would start at the end of the file.
      {"cut.bin", member("cut.bin", 0, "", 0).replace(18, 8, std::string("\x10\0\0\0\x10\0\0\0", 8)), false, ""},
  };
  // There is no central directory, only local headers back to back. CollectEntries must find each
  // one by scanning, in file order, which is how the loop below pairs entries with cases.
  std::string archive;
  for (const Case& c : cases) archive += c.bytes;
  WriteFileBytes(m_dir / "src.zip", archive);
  ASSERT_TRUE(m_zip.CollectEntries(m_dir.Wide("src.zip")));
  ASSERT_EQ(m_zip.m_entries.size(), std::size(cases));
  Open(archive);
  auto entry = m_zip.m_entries.begin();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry iterator advances with the case, relying on the scan's order matching the cases'
    // order.
    EXPECT_EQ(Extract(*entry++), c.extracted);
    if (c.name.back() == '/') {
      EXPECT_TRUE(fs::is_directory(m_out / c.name));
    } else if (c.extracted) {
      EXPECT_EQ(Out(c.name), c.expected);
    } else {
      // A member that is not extracted must leave no file behind, not even an empty one.
      EXPECT_FALSE(fs::exists(m_out / c.name));
    }
  }
}

TEST_F(ZipExtract, SizeAndStopRules) {
  const std::string text = Lines(20000);  // deflates to well over 16 KiB
  const std::string packedLarge = DeflateRaw(text);
  const std::string repeated(12000, 'x');  // deflates to a few dozen bytes
  const std::string packedSmall = DeflateRaw(repeated);
  // These bounds are what the cases rely on: the large member must get past the 16 KiB phase and
  // the small one must stay small.
  ASSERT_GT(packedLarge.size(), 16384u);
  ASSERT_LT(packedSmall.size(), 100u);
  const std::string stored = RandomBytes(5000, 4);
  // Source: the large member, the small one, the stored one, then 100 bytes;
  // the scan finds them, and the entries below give them other sizes.
  auto member = [](const std::string& packed, std::size_t size, std::uint16_t method) {
    // The name is the single byte "m", so each data block starts 30 + 1 = 31 bytes after its
    // header.
    return LocalHeaderBytes(20, 0, static_cast<std::uint32_t>(packed.size()), static_cast<std::uint32_t>(size), 1, 0, 0,
                            method) +
           "m" + packed;
  };
  // The 100 zero bytes at the end are what the cases that read past the stored member find before
  // the source ends.
  const std::string source = member(packedLarge, text.size(), 8) + member(packedSmall, repeated.size(), 8) +
                             member(stored, stored.size(), 0) + std::string(100, '\0');
  const std::int64_t nLarge = static_cast<std::int64_t>(packedLarge.size());
  const std::int64_t nSmall = static_cast<std::int64_t>(packedSmall.size());
  // Each member's data lies 31 bytes past the end of the previous member's data. If nLarge were
  // 20000, small would be 31 + 20000 + 31 = 20062.
  const std::int64_t large = 31, small = large + nLarge + 31, storedAt = small + nSmall + 31;
  WriteFileBytes(m_dir / "src.zip", source);
  ASSERT_TRUE(m_zip.CollectEntries(m_dir.Wide("src.zip")));
  ASSERT_EQ(m_zip.m_entries.size(), 3u);
  Open(source);
  // A small member's output spaces are its compressed size: the file ends
  // at the last whole call within the size.
  const std::int64_t smallCut = 1000 / nSmall * nSmall;

  // Offsets and sizes go into a hand-made entry, so each case picks which scanned member it points
  // at and which sizes it claims.
  struct Case {
    const char* name;
    bool running;
    std::int64_t offset, compressed, uncompressed;
    std::string expected;
    bool extracted = true;
  };
  // LLONG_MIN and -1 stand for sizes of 2^63 and 2^64-1. Reading still ends at the source's end,
  // so the stored cases also pick up the trailing 100 zero bytes. When stopped, the 16 KiB phase
  // and the stored copy write an empty file, while the small member is decoded all the same.
  const Case cases[] = {
      {"16 KiB phase", true, large, nLarge, static_cast<std::int64_t>(text.size()), text},
      {"first call past the size gives an empty file", true, large, nLarge, 100, ""},
      {"small member in output spaces of its own size", true, small, nSmall, 12000, repeated},
      {"small member cut at a call boundary", true, small, nSmall, 1000, repeated.substr(0, smallCut)},
      {"stored", true, storedAt, 5000, 5000, stored},
      {"compressed size 0 decodes nothing", true, large, 0, 50, ""},
      {"stopped: 16 KiB phase decodes nothing", false, large, nLarge, static_cast<std::int64_t>(text.size()), ""},
      {"stopped: small member decoded all the same", false, small, nSmall, 12000, repeated},
      {"stopped: stored copy writes nothing", false, storedAt, 5000, 5000, ""},
      {"sizes of 2^63 and more: reads end at the source's end", true, large, LLONG_MIN, LLONG_MAX, text},
      {"stored member cut by the end of the source", true, storedAt, 1 << 30, 1 << 30, stored + std::string(100, '\0')},
      {"stored member of size 2^64-1", true, storedAt, -1, -1, stored + std::string(100, '\0')},
      {"no member the scan found there", true, 1 << 20, 20000, 40000, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag is set for every case because the cases switch between running and stopped.
    platform::SetRunning(c.running ? 1 : 0);
    // Removing the file first makes its existence below show this case's result alone.
    fs::remove(m_out / "m.bin");
    ArchiveEntry e;
    e.name = L"m.bin";
    e.dataOffset = c.offset;
    e.compressedSize = c.compressed;
    e.uncompressedSize = c.uncompressed;
    EXPECT_EQ(Extract(e), c.extracted);
    // This is an ASSERT so that Out never reads a file that is absent.
    ASSERT_EQ(fs::exists(m_out / "m.bin"), c.extracted);
    if (c.extracted) {
      EXPECT_EQ(Out("m.bin"), c.expected);
    }
  }
}

TEST_F(ZipExtract, NamesTryingToLeaveTheFolderWriteNothingOutside) {
  const std::vector<ZipMember> members = {
      {.name = "../x", .data = "one"},         {.name = "/abs", .data = "two"},
      {.name = "a/../../x2", .data = "three"}, {.name = "../../../../../../../../tmp/escape-zip-test", .data = "four"},
      {.name = "/abs/dir/f", .data = "five"},  {.name = "..", .data = "six"},
  };
  // Open both writes the archive and opens it. The scan then needs the file by path, and the
  // handle is opened again after it.
  Open(BuildZip(members).bytes);
  ASSERT_TRUE(m_zip.CollectEntries(m_dir.Wide("src.zip")));
  ASSERT_TRUE(m_zip.m_archiveFile.Open(m_dir.Wide("src.zip"), platform::File::modeRead));
  // Results are ignored here; only where the files land is checked.
  for (const ArchiveEntry& e : m_zip.m_entries) Extract(e);
  // Parent levels are skipped, a leading '/' is only a separator.
  EXPECT_EQ(Out("x"), "one");
  EXPECT_EQ(Out("abs"), "two");
  // The ".." parts are dropped, not resolved, so a/../../x2 lands in a/x2.
  EXPECT_EQ(Out("a/x2"), "three");
  EXPECT_EQ(Out("tmp/escape-zip-test"), "four");
  // This checks the real /tmp: an escape would have made this path.
  EXPECT_FALSE(fs::exists("/tmp/escape-zip-test"));
  // Beside the extraction folder only what the test made.
  std::vector<std::string> beside;
  // Only the top level of the temporary folder is listed. Anything written beside OUT.ZIP would
  // add a name here.
  for (const auto& entry : fs::directory_iterator(m_dir.path())) beside.push_back(entry.path().filename().string());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"OUT.ZIP", "src.zip"}));
}

TEST_F(ZipExtract, NoFileNoWrite) {
  const ZipLayout z = BuildZip({{.name = "m", .data = "0123"}});
  WriteFileBytes(m_dir / "src.zip", z.bytes);
  ASSERT_TRUE(m_zip.CollectEntries(m_dir.Wide("src.zip")));
  Open(z.bytes);
  // The folder "taken" already holds the path the member "taken" would be written to.
  fs::create_directory(m_out / "taken");
  fs::create_directory(m_dir / "elsewhere");
  WriteFileBytes(m_dir / "elsewhere" / "target", "keep");
  // The link inside the output folder points at a file outside it. Its content "keep" must
  // survive.
  fs::create_symlink(m_dir / "elsewhere" / "target", m_out / "link");
  struct Case {
    const char* name;
    const wchar_t* member;
    std::int64_t size;
    bool result;
  };
  const Case cases[] = {
      {"output path is a folder, data to write", L"taken", 4, false},
      // No file of its own, so not extracted, even with nothing to write.
      {"output path is a folder, nothing to write", L"taken", 0, false},
      {"name ending in a parent level", L"a/..", 4, false},
      {"symbolic link in the way is replaced, never written through", L"link", 4, true},
      {"folder member reads nothing", L"new/", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveEntry e;
    e.name = c.member;
    // Every case reads the data of member "m", whose four bytes are "0123".
    e.dataOffset = z.dataOffsets[0];
    e.compressedSize = e.uncompressedSize = c.size;
    EXPECT_EQ(Extract(e), c.result);
  }
  EXPECT_EQ(ReadFileBytes(m_dir / "elsewhere" / "target"), "keep");
  // symlink_status does not follow links, so a regular file here means the link itself was
  // replaced.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(m_out / "link")));
  EXPECT_TRUE(fs::is_directory(m_out / "new"));
  // Not open: the first read fails, and that is a failure, not a crash.
  m_zip.m_archiveFile.Close();
  ArchiveEntry e;
  e.name = L"c.bin";
  e.dataOffset = z.dataOffsets[0];
  e.compressedSize = e.uncompressedSize = 4;
  EXPECT_FALSE(m_zip.ExtractEntry(e, platform::WideFromPath(m_out)));
}

TEST_F(ZipExtract, AFileThatIsNotTheWholeMemberIsReportedDamaged) {
  // The file keeps what survives; the CRC-32 of what was written, against
  // the member's own from its header or its descriptor, says whether it is
  // whole.
  const std::string stored = RandomBytes(20000, 31);
  const std::string text = Lines(4000);
  // Builds the archive only when the case runs, applying `damage` to the written bytes.
  auto second = [](const std::vector<ZipMember>& members, const std::function<std::string(const ZipLayout&)>& damage) {
    return [members, damage] { return damage(BuildZip(members)); };
  };
  // A whole first member comes before the tested one, so the tested member is always second.
  const ZipMember head = {.name = "head.txt", .data = "head"};
  struct Case {
    const char* name;
    std::function<std::string()> archive;
    std::string expected;  // the second member's file
    bool damaged;
  };
  const Case cases[] = {
      {"stored, whole", second({head, {.name = "m", .data = stored}}, [](const ZipLayout& z) { return z.bytes; }),
       stored, false},
      {"deflated, whole",
       second({head, {.name = "m", .data = text, .deflate = true}}, [](const ZipLayout& z) { return z.bytes; }), text,
       false},
      {"streamed, the CRC from the descriptor",
       second({head, {.name = "m", .data = text, .deflate = true, .descriptor = true}},
              [](const ZipLayout& z) { return z.bytes; }),
       text, false},
      {"empty file", second({head, {.name = "m", .data = ""}}, [](const ZipLayout& z) { return z.bytes; }), "", false},
      {"stored, cut by the end of the file",
       second({head, {.name = "m", .data = stored}},
              [](const ZipLayout& z) { return CutAt(z.bytes, z.dataOffsets[1] + 5000); }),
       stored.substr(0, 5000), true},
      {"stored, 4 KiB zeroed",
       second({head, {.name = "m", .data = stored}},
              [](const ZipLayout& z) { return ZeroStretch(z.bytes, z.dataOffsets[1] + 8192, 4096); }),
       ZeroStretch(stored, 8192, 4096), true},
      {"deflated, cut by the end of the file",
       second({head, {.name = "m", .data = text, .deflate = true}},
              [](const ZipLayout& z) { return CutAt(z.bytes, z.dataOffsets[1] + 2000); }),
       "", true},
      {"streamed, a byte of the data changed",
       second({head, {.name = "m", .data = stored, .descriptor = true}},
              [](const ZipLayout& z) {
                std::string b = z.bytes;
                // Flips one bit in the 101st data byte, leaving the sizes alone so that only the
                // CRC-32 can tell.
                b[static_cast<std::size_t>(z.dataOffsets[1] + 100)] ^= 0x20;
                return b;
              }),
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.archive();
    WriteFileBytes(m_dir / "src.zip", bytes);
    // A fresh Zip and folder for each case, so no entries, handle or damage flag carry over from
    // the previous case.
    Zip zip;
    ASSERT_TRUE(zip.CollectEntries(m_dir.Wide("src.zip")));
    ASSERT_EQ(zip.m_entries.size(), 2u);
    ASSERT_TRUE(zip.m_archiveFile.Open(m_dir.Wide("src.zip"), platform::File::modeRead));
    TempDir folder;
    EXPECT_TRUE(zip.ExtractEntry(zip.m_entries.front(), folder.Wide()));
    EXPECT_FALSE(zip.m_lastExtractDamaged);
    // The flag is preset to the opposite of the expected value, so the check below proves that
    // ExtractEntry set it.
    zip.m_lastExtractDamaged = !c.damaged;
    EXPECT_TRUE(zip.ExtractEntry(zip.m_entries.back(), folder.Wide()));
    EXPECT_EQ(zip.m_lastExtractDamaged, c.damaged);
    // What survives stays.
    if (!c.expected.empty()) {
      EXPECT_EQ(ReadFileBytes(folder / "m"), c.expected);
    }
    EXPECT_TRUE(fs::exists(folder / "m"));
  }
}

// A member the job stopped in the middle of is kept as far as it was
// written, and never reported whole.
TEST_F(ZipExtract, AMemberTheStopCutIsReportedDamaged) {
  const std::string stored = RandomBytes(20000, 32);
  const std::string text = Lines(20000);  // deflates to well over 16 KiB
  // The same stop is tried on a stored member and on a deflated one larger than 16 KiB once
  // packed.
  for (const bool deflate : {false, true}) {
    SCOPED_TRACE(deflate ? "deflated" : "stored");
    WriteFileBytes(m_dir / "src.zip",
                   BuildZip({{.name = "m", .data = deflate ? text : stored, .deflate = deflate}}).bytes);
    Zip zip;
    ASSERT_TRUE(zip.CollectEntries(m_dir.Wide("src.zip")));
    ASSERT_EQ(zip.m_entries.size(), 1u);
    ASSERT_TRUE(zip.m_archiveFile.Open(m_dir.Wide("src.zip"), platform::File::modeRead));
    TempDir folder;
    // The flag is cleared only around this call and restored at once, so the rest of the loop runs
    // normally.
    platform::SetRunning(0);
    zip.ExtractEntry(zip.m_entries.front(), folder.Wide());
    platform::SetRunning(1);
    EXPECT_TRUE(zip.m_lastExtractDamaged);
    // The stop may leave no file at all. If there is one, it must be shorter than the member.
    if (fs::exists(folder / "m")) {
      EXPECT_LT(ReadFileBytes(folder / "m").size(), (deflate ? text : stored).size());
    }
  }
}
