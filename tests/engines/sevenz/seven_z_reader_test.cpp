// The relaxed 7z reader and its folder decoder, on archives made by 7zz and
// on hand-built headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engines/sevenz/sz_archive.h"
#include "engines/little_endian.h"
#include "engines/sevenz/sz_folder_decode.h"
#include "tests/support/recorders.h"
#include "tests/support/seven_z_builder.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

struct Extracted {
  SRes openResult = SZ_OK;
  SRes extractResult = SZ_OK;  // first failing extraction, else SZ_OK
  std::map<std::string, std::string> files;  // name (UTF-8 for ASCII names) -> bytes
  std::vector<std::string> dirs;
  std::map<std::string, std::uint32_t> attribs;
  std::vector<std::vector<std::uint64_t>> folderMethods;  // coder method ids per folder
};

std::string NarrowName(const CSzArEx& db, std::uint32_t i) {
  std::vector<std::uint16_t> units(SzArEx_GetFileNameUtf16(&db, i, nullptr));
  SzArEx_GetFileNameUtf16(&db, i, units.data());
  std::string out;
  for (std::size_t k = 0; k + 1 < units.size(); ++k) out.push_back(static_cast<char>(units[k]));
  return out;
}

// With `keepGoing`, a member that fails to extract does not end the walk:
// the members after it are still tried.
Extracted OpenAndExtract(const std::string& archive, bool keepGoing = false) {
  Extracted result;
  CBufInStream stream(reinterpret_cast<const Byte*>(archive.data()), archive.size());
  CSzArEx db;
  SzArEx_Init(&db);
  result.openResult = SzArEx_Open(&db, &stream, &g_SzAlloc, &g_SzAlloc);
  if (result.openResult != SZ_OK) {
    EXPECT_EQ(db.db.NumFiles, 0u) << "a failed open leaves an empty database";
    return result;
  }
  for (const CSzFolder& folder : db.db.Folders) {
    result.folderMethods.emplace_back();
    for (const CSzCoderInfo& coder : folder.Coders) result.folderMethods.back().push_back(coder.MethodID);
  }
  std::uint32_t blockIndex = kSzNoFolder;
  Byte* outBuffer = nullptr;
  std::size_t outBufferSize = 0;
  for (std::uint32_t i = 0; i < db.db.NumFiles; ++i) {
    const std::string name = NarrowName(db, i);
    const CSzFileItem& f = db.db.Files[i];
    if (f.AttribDefined) result.attribs[name] = f.Attrib;
    if (f.IsDir) {
      result.dirs.push_back(name);
      continue;
    }
    std::size_t offset = 0, size = 0;
    const SRes res = SzArEx_Extract(&db, &stream, i, &blockIndex, &outBuffer, &outBufferSize, &offset, &size,
                                    &g_SzAlloc, &g_SzAlloc);
    if (res != SZ_OK) {
      if (result.extractResult == SZ_OK) result.extractResult = res;
      if (keepGoing) continue;
      break;
    }
    result.files[name] = std::string(reinterpret_cast<const char*>(outBuffer) + offset, size);
  }
  g_SzAlloc.Free(nullptr, outBuffer);
  SzArEx_Free(&db, &g_SzAlloc);
  return result;
}

// Source files for the 7zz archives: text, random bytes, x86 code, an empty
// file, an empty folder and a nested file.
class SevenZipSources : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of some text\n";
    sources_["text.txt"] = text;
    sources_["random.bin"] = RandomBytes(70000, 7);
    // Real machine code, so the branch filters have calls and jumps to convert.
    std::string code = ReadFileBytes("/usr/bin/7zz");
    sources_["code.bin"] = code.substr(code.size() / 3, 300000);
    sources_["empty.txt"] = "";
    sources_["d/e/f.txt"] = "nested\n";
    fs::create_directories(dir_ / "src" / "d" / "e");
    fs::create_directories(dir_ / "src" / "emptydir");
    for (const auto& [name, bytes] : sources_) WriteFileBytes(dir_ / "src" / name, bytes);
  }

  std::string Make(const std::string& switches, const std::string& inputs = "text.txt random.bin code.bin empty.txt d emptydir") {
    const fs::path archive = Make7zz(dir_ / "src", "a.7z", switches, inputs);
    std::string bytes = ReadFileBytes(archive);
    fs::remove(archive);
    return bytes;
  }

  void ExpectAllMembers(const Extracted& got) {
    ASSERT_EQ(got.openResult, SZ_OK);
    ASSERT_EQ(got.extractResult, SZ_OK);
    for (const auto& [name, bytes] : sources_) {
      ASSERT_TRUE(got.files.count(name)) << name;
      EXPECT_TRUE(got.files.at(name) == bytes) << name << " differs";
    }
    EXPECT_EQ(got.files.size(), sources_.size());
    EXPECT_NE(std::find(got.dirs.begin(), got.dirs.end(), "emptydir"), got.dirs.end());
  }

  TempDir dir_;
  std::map<std::string, std::string> sources_;
};

}  // namespace

TEST_F(SevenZipSources, EveryAcceptedMethodExtractsByteIdentical) {
  struct Case {
    const char* name;
    const char* switches;
    std::vector<std::uint64_t> methods;  // of the first folder
    std::size_t folders;
  };
  const std::uint64_t lzma = k7zMethodLzma, lzma2 = k7zMethodLzma2, copy = k7zMethodCopy;
  const std::uint64_t bcj = k7zMethodBcj, arm = k7zMethodArm, bcj2 = k7zMethodBcj2;
  const Case cases[] = {
      {"lzma solid", "-m0=LZMA", {lzma}, 1},
      {"lzma with end marker", "-m0=LZMA:eos", {lzma}, 1},
      {"lzma2 solid, plain header", "-m0=LZMA2 -mhc=off", {lzma2}, 1},
      {"lzma2 non-solid", "-m0=LZMA2 -ms=off", {lzma2}, 4},
      {"copy", "-m0=Copy", {copy}, 4},
      {"bcj then lzma", "-m0=BCJ -m1=LZMA", {lzma, bcj}, 1},
      {"arm then lzma2", "-m0=ARM -m1=LZMA2", {lzma2, arm}, 1},
      {"bcj then copy", "-m0=BCJ -m1=Copy", {copy, bcj}, 1},
      {"arm then copy, non-solid", "-m0=ARM -m1=Copy -ms=off", {copy, arm}, 4},
      {"bcj2 default", "-mf=BCJ2", {lzma, lzma, lzma2, bcj2}, 1},
      {"bcj2 with lzma", "-m0=BCJ2 -m1=LZMA -m2=LZMA -m3=LZMA -mb0s0:1 -mb0s1:2 -mb0s2:3", {lzma, lzma, lzma, bcj2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Extracted got = OpenAndExtract(Make(c.switches));
    ExpectAllMembers(got);
    // The archive really has the folder shape the case is about.
    ASSERT_FALSE(got.folderMethods.empty());
    EXPECT_EQ(got.folderMethods[0], c.methods);
    EXPECT_EQ(got.folderMethods.size(), c.folders);
  }
}

TEST_F(SevenZipSources, PackStreamsLongerThanOneReadPiece) {
  // Incompressible data keeps the pack streams above the decoder's read
  // piece, so their ends (and an end marker) fall in a later piece.
  sources_.clear();
  sources_["big.bin"] = RandomBytes(1300000, 11);
  sources_["tail.txt"] = "after the big one\n";
  WriteFileBytes(dir_ / "src" / "big.bin", sources_["big.bin"]);
  WriteFileBytes(dir_ / "src" / "tail.txt", sources_["tail.txt"]);
  for (const char* switches : {"-m0=LZMA:eos", "-m0=LZMA2", "-m0=BCJ -m1=Copy", "-m0=BCJ -m1=LZMA"}) {
    SCOPED_TRACE(switches);
    const Extracted got = OpenAndExtract(Make(switches, "big.bin tail.txt"));
    ASSERT_EQ(got.openResult, SZ_OK);
    ASSERT_EQ(got.extractResult, SZ_OK);
    EXPECT_TRUE(got.files.at("big.bin") == sources_["big.bin"]);
    EXPECT_EQ(got.files.at("tail.txt"), sources_["tail.txt"]);
  }
}

TEST_F(SevenZipSources, DamagedStartHeaderStillOpens) {
  const std::string sound = Make("-m0=LZMA2");
  struct Case {
    const char* name;
    std::size_t at;
    std::size_t count;
  };
  const Case cases[] = {
      {"first 12 bytes zeroed", 0, 12},
      {"start header CRC wrong", 8, 1},
      {"next header CRC wrong", 28, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = sound;
    for (std::size_t i = c.at; i < c.at + c.count; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
    if (c.at == 0) std::fill(damaged.begin(), damaged.begin() + 12, '\0');
    ExpectAllMembers(OpenAndExtract(damaged));
  }
}

TEST_F(SevenZipSources, DamagedPackedHeaderAndMemberCrcsAreNotVerified) {
  // A member's stored bytes changed in a Copy archive: the archive's CRCs no
  // longer match, and the changed bytes are handed out.
  std::string archive = Make("-m0=Copy -mhc=off", "text.txt");
  const std::size_t at = 32 + 10;
  archive[at] = static_cast<char>(archive[at] ^ 0xFF);
  const Extracted got = OpenAndExtract(archive);
  ASSERT_EQ(got.openResult, SZ_OK);
  ASSERT_EQ(got.extractResult, SZ_OK);
  std::string expected = sources_["text.txt"];
  expected[10] = static_cast<char>(expected[10] ^ 0xFF);
  EXPECT_TRUE(got.files.at("text.txt") == expected);

  // The packed header's own folder CRC is wrong: still decoded and parsed.
  std::string packed = Make("-m0=LZMA2 -mhc=on");
  const std::uint64_t headerAt = 32 + SzNextHeaderOffset(packed);
  ASSERT_EQ(static_cast<unsigned char>(packed[headerAt]), 0x17u) << "expected a packed header";
  // The folder CRC is the last 4 bytes before the two closing kEnd ids.
  const std::size_t crcAt = packed.size() - 2 - 4;
  ASSERT_EQ(static_cast<unsigned char>(packed[crcAt - 2]), 0x0Au);
  packed[crcAt] = static_cast<char>(packed[crcAt] ^ 0xFF);
  const Extracted got2 = OpenAndExtract(packed);
  ASSERT_EQ(got2.openResult, SZ_OK);
  EXPECT_TRUE(got2.files.at("text.txt") == sources_["text.txt"]);
}

TEST_F(SevenZipSources, UnsupportedMethodsOpenButDoNotExtract) {
  struct Case {
    const char* name;
    const char* switches;
  };
  // PPMd and BZip2 are not decoded; LZMA with lc + lp above 4 is refused
  // by liblzma.
  const Case cases[] = {
      {"ppmd", "-m0=PPMd"},
      {"bzip2", "-m0=BZip2"},
      {"lzma lc4 lp1", "-m0=LZMA:lc4:lp1"},
      {"deflate", "-m0=Deflate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Extracted got = OpenAndExtract(Make(std::string(c.switches) + " -mhc=off", "text.txt"));
    EXPECT_EQ(got.openResult, SZ_OK);
    EXPECT_EQ(got.extractResult, SZ_ERROR_UNSUPPORTED);
  }
}

TEST_F(SevenZipSources, WrongFolderUnpackSizeIsDamagedData) {
  // The decoder must use up the pack stream exactly and fill exactly the
  // declared size; one byte off either way is SZ_ERROR_DATA.
  for (const char* switches : {"-m0=LZMA -mhc=off", "-m0=LZMA2 -mhc=off", "-m0=BCJ -m1=LZMA -mhc=off"}) {
    const std::string sound = Make(switches, "text.txt");
    std::string size;
    AppendSzNumber(size, sources_["text.txt"].size());
    std::size_t at = sound.rfind("\x0C" + size);
    ASSERT_NE(at, std::string::npos);
    // With a filter the folder's size is the filter's, listed second; the
    // first coder's own size is not used for decoding.
    if (sound.compare(at + 1 + size.size(), size.size(), size) == 0) at += size.size();
    for (const int delta : {-1, 1}) {
      SCOPED_TRACE(std::string(switches) + (delta < 0 ? " one short" : " one over"));
      std::string changed;
      AppendSzNumber(changed, sources_["text.txt"].size() + delta);
      ASSERT_EQ(changed.size(), size.size());
      std::string damaged = sound;
      damaged.replace(at + 1, size.size(), changed);
      const Extracted got = OpenAndExtract(damaged);
      ASSERT_EQ(got.openResult, SZ_OK);
      EXPECT_EQ(got.extractResult, SZ_ERROR_DATA);
    }
  }
}

TEST_F(SevenZipSources, EveryTruncationFailsCleanly) {
  // Cut the archive at every length: the open fails or the members that
  // still decode come out, never anything else.
  const std::string sound = Make("-m0=LZMA2 -mhc=off", "text.txt d");
  for (std::size_t len = 0; len < sound.size(); ++len) {
    const Extracted got = OpenAndExtract(sound.substr(0, len), true);
    // A header that lost only its closing kEnd is still found at the end.
    if (got.openResult == SZ_OK) {
      EXPECT_GE(len, sound.size() - 1) << len;
      for (const auto& [name, bytes] : got.files) EXPECT_TRUE(bytes == sources_.at(name)) << len << " " << name;
      continue;
    }
    if (len < 32) EXPECT_EQ(got.openResult, SZ_ERROR_NO_ARCHIVE) << len;
    else EXPECT_EQ(got.openResult, SZ_ERROR_INPUT_EOF) << len;
  }
  // The packed data cut short below an intact header: the header opens, the
  // members that decode from the bytes left come out whole, the later ones
  // fail to decode.
  const std::uint64_t headerSize = SzNextHeaderSize(sound);
  const std::string header = sound.substr(sound.size() - headerSize);
  const std::string packed = sound.substr(32, sound.size() - 32 - headerSize);
  const Extracted got = OpenAndExtract(WrapSzArchive(packed.substr(0, packed.size() / 2), header), true);
  EXPECT_EQ(got.openResult, SZ_OK);
  EXPECT_NE(got.extractResult, SZ_OK);
  // The folder holds the small d/e/f.txt first, then text.txt.
  ASSERT_EQ(got.files.size(), 1u);
  EXPECT_EQ(got.files.begin()->first, "d/e/f.txt");
  EXPECT_TRUE(got.files.begin()->second == sources_.at("d/e/f.txt"));
}

TEST(SevenZipReader, StructuralErrorsKeepTheirCodes) {
  const std::vector<SzMember> members = {{u"a.txt", "alpha"}, {u"b.txt", "bravo!"}};
  const std::string packed = SzPackedData(members);
  const std::string header = BuildSzCopyHeader(members);

  auto withHeader = [&](const std::string& h) { return WrapSzArchive(packed, h); };
  // The start header's fields in an archive whose header is lost as well:
  // nothing else leads to a database, so the start header's fault stands.
  auto startHeader = [&](std::uint64_t offset, std::uint64_t size) {
    std::string a = WrapSzArchive(packed, header);
    a.resize(a.size() - header.size());
    WriteLE64(reinterpret_cast<unsigned char*>(a.data()) + 12, offset);
    WriteLE64(reinterpret_cast<unsigned char*>(a.data()) + 20, size);
    return a;
  };
  // The offset leads past the end, but the header ends the file with the
  // size and CRC the start header gives: it is read from there.
  std::string pastTheEnd = WrapSzArchive(packed, header);
  WriteLE64(reinterpret_cast<unsigned char*>(pastTheEnd.data()) + 12, packed.size() + 1);
  // kName with an odd count of name bytes.
  std::string oddName = header;
  {
    const std::size_t at = oddName.find(std::string("\x11", 1));
    ASSERT_NE(at, std::string::npos);
    oddName[at + 1] = static_cast<char>(oddName[at + 1] - 1);
    oddName.erase(oddName.size() - 3, 1);  // keep the ids after it in place
  }
  // A member whose size reaches past the folder's output.
  std::string tooLong = header;
  {
    const std::size_t at = tooLong.find(std::string("\x0D\x02\x09\x05", 4));
    ASSERT_NE(at, std::string::npos);
    tooLong[at + 3] = 0x7F;  // a.txt claims 127 bytes of an 11-byte folder
  }
  // Files with data beyond the sizes the streams info gives.
  std::string moreFiles = header;
  {
    const std::size_t at = moreFiles.find(std::string("\x05\x02", 2), 10);
    ASSERT_NE(at, std::string::npos);
    moreFiles[at + 1] = 0x03;
  }
  // 33 coders in a folder.
  std::string manyCoders = header;
  {
    const std::size_t at = manyCoders.find(std::string("\x0B\x01\x00\x01\x01\x00", 6));
    ASSERT_NE(at, std::string::npos);
    std::string coders = "\x21";
    for (int i = 0; i < 33; ++i) coders += std::string("\x01\x00", 2);
    manyCoders.replace(at + 3, 3, coders);
  }
  // A folder that needs more pack streams than the pack info lists.
  std::string missingPack = header;
  {
    const std::size_t at = missingPack.find(std::string("\x06\x00\x01\x09", 4));
    ASSERT_NE(at, std::string::npos);
    missingPack.replace(at, 6, std::string("\x06\x00\x00\x09\x00", 5));
  }

  // Sizes far beyond any machine's memory: a packed header and a folder of
  // 1 TiB, refused before anything of that size is allocated.
  std::string tib;
  AppendSzNumber(tib, std::uint64_t{1} << 40);
  const std::string copyFolderOfTib = std::string("\x07\x0B\x01\x00\x01\x01\x00\x0C", 8) + tib + std::string("\x00", 1);
  const std::string hugePackedHeader =
      std::string("\x17\x06\x00\x01\x09\x05\x00", 7) + copyFolderOfTib + std::string("\x00", 1);
  const std::string hugeFolder = std::string("\x01\x04\x06\x00\x01\x09\x05\x00", 8) + copyFolderOfTib +
                                 std::string("\x00\x05\x01\x11\x05\x00" "b\0\0\0\x00\x00", 12);
  // 2^26 - 1 files declared in a header of a few bytes.
  std::string manyFiles("\x01\x05", 2);
  AppendSzNumber(manyFiles, (1u << 26) - 1);
  manyFiles += std::string("\x0E\x01\xFF\x00\x00", 5);

  struct Case {
    const char* name;
    std::string archive;
    SRes open;
    SRes extract;
  };
  const std::vector<Case> cases = {
      {"sound", withHeader(header), SZ_OK, SZ_OK},
      {"shorter than a start header", std::string(31, '\0'), SZ_ERROR_NO_ARCHIVE, SZ_OK},
      {"empty file", std::string(), SZ_ERROR_NO_ARCHIVE, SZ_OK},
      {"next header size zero", startHeader(0, 0), SZ_OK, SZ_OK},
      {"next header size 2^32", startHeader(0, std::uint64_t{1} << 32), SZ_ERROR_MEM, SZ_OK},
      {"offset and size overflow", startHeader(~std::uint64_t{0} - 4, 16), SZ_ERROR_NO_ARCHIVE, SZ_OK},
      {"next header past the end", startHeader(packed.size() + 1, header.size()), SZ_ERROR_INPUT_EOF, SZ_OK},
      {"next header past the end, header still there", pastTheEnd, SZ_OK, SZ_OK},
      {"first id neither header nor packed", withHeader("\x02" + header.substr(1)), SZ_ERROR_UNSUPPORTED, SZ_OK},
      {"odd name bytes", withHeader(oddName), SZ_ERROR_ARCHIVE, SZ_OK},
      {"member past its folder", withHeader(tooLong), SZ_OK, SZ_ERROR_FAIL},
      {"more files with data than sizes", withHeader(moreFiles), SZ_ERROR_ARCHIVE, SZ_OK},
      {"33 coders", withHeader(manyCoders), SZ_ERROR_UNSUPPORTED, SZ_OK},
      {"folder without its pack stream", withHeader(missingPack), SZ_ERROR_ARCHIVE, SZ_OK},
      {"header ends inside a number", withHeader(header.substr(0, 12)), SZ_ERROR_ARCHIVE, SZ_OK},
      {"files info straight after header", withHeader(std::string("\x01\x00", 2)), SZ_OK, SZ_OK},
      {"packed header of 1 TiB", WrapSzArchive("alpha", hugePackedHeader), SZ_ERROR_MEM, SZ_OK},
      {"folder of 1 TiB", WrapSzArchive("bravo", hugeFolder), SZ_OK, SZ_ERROR_MEM},
      {"more files than the header's bits", withHeader(manyFiles), SZ_ERROR_ARCHIVE, SZ_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Extracted got = OpenAndExtract(c.archive);
    EXPECT_EQ(got.openResult, c.open);
    if (c.open == SZ_OK) {
      EXPECT_EQ(got.extractResult, c.extract);
    }
  }
}

TEST(SevenZipReader, HeaderFieldsAndIndexes) {
  std::vector<SzMember> members = {
      {u"dir", "", true},
      {u"dir/a.txt", "alpha", false, false, true, 0x21},
      {u"empty", "", false, true},
      {u"dir/b.txt", "bravo!", false, false, true, 0x01},
  };
  members[0].hasAttrib = true;
  members[0].attrib = 0x10;
  const std::string archive = BuildSzCopyArchive(members);
  CBufInStream stream(reinterpret_cast<const Byte*>(archive.data()), archive.size());
  CSzArEx db;
  SzArEx_Init(&db);
  ASSERT_EQ(SzArEx_Open(&db, &stream, &g_SzAlloc, &g_SzAlloc), SZ_OK);
  ASSERT_EQ(db.db.NumFiles, 4u);
  EXPECT_EQ(db.dataPos, 32u);
  EXPECT_TRUE(db.db.Files[0].IsDir);
  EXPECT_FALSE(db.db.Files[0].HasStream);
  EXPECT_FALSE(db.db.Files[2].IsDir);
  EXPECT_FALSE(db.db.Files[2].HasStream);
  EXPECT_EQ(db.db.Files[3].Size, 6u);
  EXPECT_EQ(db.db.Files[1].Attrib, 0x21u);
  EXPECT_TRUE(db.db.Files[1].AttribDefined);
  EXPECT_EQ(db.FileIndexToFolderIndexMap[0], kSzNoFolder);
  EXPECT_EQ(db.FileIndexToFolderIndexMap[1], 0u);
  EXPECT_EQ(db.FileIndexToFolderIndexMap[2], 0u) << "an empty file inside an open folder maps to it";
  EXPECT_EQ(db.FolderStartFileIndex[0], 1u);
  EXPECT_EQ(SzArEx_GetFileNameUtf16(&db, 1, nullptr), 10u);

  std::uint32_t blockIndex = kSzNoFolder;
  Byte* out = nullptr;
  std::size_t outSize = 0, offset = 7, size = 7;
  ASSERT_EQ(SzArEx_Extract(&db, &stream, 3, &blockIndex, &out, &outSize, &offset, &size, &g_SzAlloc, &g_SzAlloc),
            SZ_OK);
  EXPECT_EQ(blockIndex, 0u);
  EXPECT_EQ(offset, 5u);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + offset, size), "bravo!");
  // A member outside any folder empties the cache.
  ASSERT_EQ(SzArEx_Extract(&db, &stream, 0, &blockIndex, &out, &outSize, &offset, &size, &g_SzAlloc, &g_SzAlloc),
            SZ_OK);
  EXPECT_EQ(blockIndex, kSzNoFolder);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0u);
  SzArEx_Free(&db, &g_SzAlloc);
  EXPECT_EQ(db.db.NumFiles, 0u);
}

TEST(SevenZipReader, FilesInfoWithoutNamesGivesEmptyNames) {
  const std::vector<SzMember> members = {{u"a.txt", "alpha"}};
  std::string header = BuildSzCopyHeader(members);
  const std::size_t at = header.find(std::string("\x11\x0D\x00", 3));
  ASSERT_NE(at, std::string::npos);
  header.erase(at, 2 + 0x0D);
  const std::string archive = WrapSzArchive(SzPackedData(members), header);
  CBufInStream stream(reinterpret_cast<const Byte*>(archive.data()), archive.size());
  CSzArEx db;
  SzArEx_Init(&db);
  ASSERT_EQ(SzArEx_Open(&db, &stream, &g_SzAlloc, &g_SzAlloc), SZ_OK);
  std::uint16_t unit = 0xFFFF;
  EXPECT_EQ(SzArEx_GetFileNameUtf16(&db, 0, &unit), 1u);
  EXPECT_EQ(unit, 0u);
  SzArEx_Free(&db, &g_SzAlloc);
}

TEST(SevenZipReader, Bcj2RejectsShortStreams) {
  // A converted call whose target is missing from the call stream.
  const Byte main[] = {0x90, 0xE8, 0x00};
  Byte rc[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // decodes "converted"
  Byte out[7];
  EXPECT_EQ(Bcj2_Decode(main, 2, nullptr, 0, nullptr, 0, rc, sizeof rc, out, 6), SZ_ERROR_DATA);
  EXPECT_EQ(Bcj2_Decode(main, 2, nullptr, 0, nullptr, 0, rc, 3, out, 6), SZ_ERROR_DATA);
  const Byte call[] = {0x00, 0x00, 0x10, 0x00};
  ASSERT_EQ(Bcj2_Decode(main, 2, call, 4, nullptr, 0, rc, sizeof rc, out, 6), SZ_OK);
  // Absolute 0x1000 from the end of the 4-byte operand at offset 6.
  EXPECT_EQ(out[2] | out[3] << 8 | out[4] << 16 | out[5] << 24, 0x1000 - 6);
}

TEST(SevenZipReader, FoldersWithoutFilesOrPackStreams) {
  // Two folders: a Copy folder over the one pack stream, and a coder with no
  // input (so no pack stream at all).
  const std::string copyFolder("\x01\x01\x00", 3);
  const std::string inputless("\x01\x11\x00\x00\x01", 5);
  auto header = [](const std::string& folders, const std::string& unpackSizes, const std::string& subStreams,
                   const std::string& names, char numFiles) {
    return std::string("\x01\x04\x06\x00\x01\x09\x05\x00\x07\x0B\x02\x00", 12) + folders + "\x0C" + unpackSizes +
           std::string("\x00", 1) + "\x08" + subStreams + std::string("\x00\x00\x05", 3) + numFiles + "\x11" +
           static_cast<char>(names.size() + 1) + std::string("\x00", 1) + names + std::string("\x00\x00", 2);
  };
  const std::string ab("a\0\0\0b\0\0\0", 8);
  const std::string b("b\0\0\0", 4);
  {
    SCOPED_TRACE("second folder has no pack stream");
    const Extracted got = OpenAndExtract(WrapSzArchive(
        "alpha", header(copyFolder + inputless, "\x05\x03", std::string("\x0D\x01\x01", 3), ab, 2)));
    ASSERT_EQ(got.openResult, SZ_OK);
    EXPECT_EQ(got.files.at("a"), "alpha");
    EXPECT_EQ(got.extractResult, SZ_ERROR_UNSUPPORTED);
  }
  {
    SCOPED_TRACE("first folder holds no file, sizes listed");
    const Extracted got = OpenAndExtract(WrapSzArchive(
        "alpha", header(inputless + copyFolder, "\x03\x05", std::string("\x0D\x00\x01\x09", 4), b, 1)));
    ASSERT_EQ(got.openResult, SZ_OK);
    EXPECT_EQ(got.extractResult, SZ_OK);
    EXPECT_EQ(got.files.at("b"), "alpha");
  }
}

namespace {

// Counts the reads that reach the archive.
class CountingStream : public ILookInStream {
 public:
  explicit CountingStream(const std::string& bytes)
      : m_inner(reinterpret_cast<const Byte*>(bytes.data()), bytes.size()) {}
  SRes Read(void* buf, std::size_t* size) override {
    ++reads;
    return m_inner.Read(buf, size);
  }
  SRes Seek(std::int64_t* pos, ESzSeek origin) override { return m_inner.Seek(pos, origin); }
  SRes Look(std::uint64_t position, std::size_t count, std::span<const Byte>* bytes) override {
    return m_inner.Look(position, count, bytes);
  }
  int reads = 0;

 private:
  CBufInStream m_inner;
};

}  // namespace

TEST_F(SevenZipSources, ArchiveWithoutSubStreamsSection) {
  // Some writers leave out the substreams section when every folder holds
  // one file: each folder is then one stream of the folder's size.
  const std::string archive = WithoutSzSubStreams(Make("-m0=LZMA -ms=off -mhc=off", "text.txt random.bin code.bin"));
  const Extracted got = OpenAndExtract(archive);
  ASSERT_EQ(got.openResult, SZ_OK);
  ASSERT_EQ(got.extractResult, SZ_OK);
  ASSERT_EQ(got.folderMethods.size(), 3u);
  for (const char* name : {"text.txt", "random.bin", "code.bin"}) EXPECT_TRUE(got.files.at(name) == sources_[name]) << name;
}

TEST_F(SevenZipSources, DamagedSolidFolderKeepsWhatDecodedBeforeTheDamage) {
  // Six members in one solid folder; 4 KiB zeroed in the middle of its
  // packed bytes. The members before the damage come out byte for byte, the
  // later ones fail, and the failed folder is never decoded again.
  sources_.clear();
  std::string inputs;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "m" + std::to_string(i) + ".txt";
    sources_[name] = SzTextBytes(30000, 100 + i);
    WriteFileBytes(dir_ / "src" / name, sources_[name]);
    inputs += name + " ";
  }
  for (const char* switches : {"-m0=LZMA2", "-m0=LZMA", "-m0=BCJ -m1=LZMA", "-m0=ARM -m1=LZMA2", "-mf=BCJ2"}) {
    SCOPED_TRACE(switches);
    std::string archive = Make(std::string(switches) + " -ms=on", inputs);
    const SzByteRange pack = SzFolderPackRange(archive, "m0.txt");
    std::fill_n(archive.begin() + static_cast<std::ptrdiff_t>(pack.offset + pack.size / 2 - 2048), 4096, '\0');

    CountingStream stream(archive);
    CSzArEx db;
    SzArEx_Init(&db);
    ASSERT_EQ(SzArEx_Open(&db, &stream, &g_SzAlloc, &g_SzAlloc), SZ_OK);
    ASSERT_EQ(db.db.NumFolders, 1u);
    std::uint32_t blockIndex = kSzNoFolder;
    Byte* out = nullptr;
    std::size_t outSize = 0;
    std::vector<SRes> results;
    int readsAtFirstFailure = -1;
    for (std::uint32_t i = 0; i < db.db.NumFiles; ++i) {
      std::size_t offset = 0, size = 0;
      const SRes res =
          SzArEx_Extract(&db, &stream, i, &blockIndex, &out, &outSize, &offset, &size, &g_SzAlloc, &g_SzAlloc);
      results.push_back(res);
      if (res == SZ_OK) {
        EXPECT_TRUE(std::string(reinterpret_cast<char*>(out) + offset, size) == sources_["m" + std::to_string(i) + ".txt"])
            << "m" << i;
      } else if (readsAtFirstFailure < 0) {
        readsAtFirstFailure = stream.reads;
      }
    }
    EXPECT_EQ(stream.reads, readsAtFirstFailure) << "the failed folder was read again";
    g_SzAlloc.Free(nullptr, out);
    SzArEx_Free(&db, &g_SzAlloc);
    // m0 and m1 lie wholly before the damage; the last member after it.
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(results[0], SZ_OK);
    EXPECT_EQ(results[1], SZ_OK);
    EXPECT_NE(results[5], SZ_OK);
    // Once a member fails, every later one does.
    EXPECT_TRUE(std::is_partitioned(results.begin(), results.end(), [](SRes r) { return r == SZ_OK; }));
  }
}

namespace {

// The 7z variable-length number at `at`; `at` moves past it.
std::uint64_t ReadSzNumber(const std::string& bytes, std::size_t& at) {
  const auto first = static_cast<unsigned char>(bytes.at(at++));
  std::uint64_t value = 0;
  unsigned char mask = 0x80;
  for (int i = 0; i < 8; ++i) {
    if ((first & mask) == 0) return value + (static_cast<std::uint64_t>(first & (mask - 1u)) << (8 * i));
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes.at(at++))) << (8 * i);
    mask >>= 1;
  }
  return value;
}

}  // namespace

TEST_F(SevenZipSources, ArchiveFoundWithoutItsStartHeader) {
  // 7zz archives whose start header is damaged or that stand behind other
  // bytes: every member of a folder the damage leaves whole comes back
  // byte-identical, empty members and folders included.
  struct Method {
    const char* name;
    const char* switches;
  };
  const Method methods[] = {
      {"lzma", "-m0=LZMA -ms=off"},
      {"lzma2 solid", "-m0=LZMA2 -ms=on"},
      {"bcj", "-m0=BCJ -m1=LZMA -ms=off"},
      {"bcj2", "-m0=BCJ2 -m1=LZMA -m2=LZMA -m3=LZMA -mb0s0:1 -mb0s1:2 -mb0s2:3 -ms=off"},
      {"copy, plain header", "-m0=Copy -ms=off -mhc=off"},
  };
  // A real file in front: it holds the signature bytes itself, away from
  // any archive.
  const std::string otherFile = ReadFileBytes("/usr/bin/7zz");
  ASSERT_NE(otherFile.find(std::string("7z\xBC\xAF\x27\x1C", 6)), std::string::npos);
  const std::string junk = RandomBytes(1000, 23);
  const std::string randomStart = RandomBytes(32, 29);

  for (const Method& m : methods) {
    const std::string sound = Make(m.switches);
    const std::size_t headerAt = 32 + SzNextHeaderOffset(sound);
    // The header's own bytes begin at its packed stream when it is packed.
    std::size_t headerDataAt = headerAt;
    if (static_cast<unsigned char>(sound[headerAt]) == 0x17) {
      std::size_t at = headerAt + 2;
      headerDataAt = 32 + ReadSzNumber(sound, at);
    }
    ASSERT_GT(headerDataAt, 4096u + 32u);
    const std::size_t cutAt = headerDataAt - 4096;

    struct Damage {
      const char* name;
      std::string bytes;
      bool onlyBeforeCut;
    };
    std::string zero16 = sound;
    std::fill_n(zero16.begin(), 16, '\0');
    std::string random = sound;
    random.replace(0, 32, randomStart);
    const Damage damages[] = {
        {"first 16 bytes zeroed", zero16, false},
        {"start header random", random, false},
        {"1000 junk bytes in front", junk + sound, false},
        {"4 KiB cut out before the header", sound.substr(0, cutAt) + sound.substr(headerDataAt), true},
        {"appended after another file", otherFile + sound, false},
    };
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::string(m.name) + ", " + d.name);
      const Extracted got = OpenAndExtract(d.bytes, true);
      ASSERT_EQ(got.openResult, SZ_OK);
      if (!d.onlyBeforeCut) {
        EXPECT_EQ(got.files.size() + got.dirs.size(), sources_.size() + 3) << "d, d/e and emptydir";
      }
      std::size_t checked = 0;
      for (const auto& [name, bytes] : sources_) {
        if (d.onlyBeforeCut && !bytes.empty()) {
          const SzByteRange pack = SzFolderPackRange(sound, name);
          if (pack.offset + pack.size > cutAt) continue;
        }
        ++checked;
        ASSERT_TRUE(got.files.count(name)) << name;
        EXPECT_TRUE(got.files.at(name) == bytes) << name << " differs";
      }
      // Non-solid: the cut spares the folders before it; solid: the one
      // folder holds the cut.
      if (std::string(m.name) != "lzma2 solid") {
        EXPECT_GE(checked, d.onlyBeforeCut ? 3u : 5u);
      }
    }
  }
}

TEST_F(SevenZipSources, TailOfFalseHeadersIsNotDecodedPlaceByPlace) {
  // A start header that leads nowhere, then a tail of one short packed-header
  // description after another (a stored stream of one byte at the archive's
  // start). None of them ends the file, so none is decoded: a decode reads
  // the stream, and a read for each of tens of thousands of places was a
  // hang on a file.
  const std::string description("\x17\x06\x00\x01\x09\x01\x00\x07\x0B\x01\x00\x01\x01\x00\x0C\x01\x00\x00", 18);
  std::string file(32, '\0');
  file.replace(0, 6, "7z\xBC\xAF\x27\x1C", 6);
  file[7] = 4;
  // The next header said to lie far past the end.
  WriteLE64(reinterpret_cast<Byte*>(file.data()) + 12, std::uint64_t{1} << 40);
  WriteLE64(reinterpret_cast<Byte*>(file.data()) + 20, 10);
  ResealSzStartHeader(file);
  file += std::string(100, 'x');
  for (int i = 0; i < 60000; ++i) file += description;

  CountingStream stream(file);
  CSzArEx db;
  SzArEx_Init(&db);
  EXPECT_NE(SzArEx_Open(&db, &stream, &g_SzAlloc, &g_SzAlloc), SZ_OK);
  SzArEx_Free(&db, &g_SzAlloc);
  EXPECT_LT(stream.reads, 100);
}
