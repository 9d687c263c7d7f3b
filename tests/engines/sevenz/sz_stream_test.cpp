// The 7z reader's two streams: the archive file read through the shared
// source reader, and an archive in memory. Whatever the file stream's window
// holds, both give the same bytes, spans and search results.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engines/sevenz/sz_archive.h"
#include "tests/support/recorders.h"
#include "tests/support/seven_z_builder.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Random reads, seeks and spans on both streams over the same bytes: reads
// below and above the size that bypasses the window, spans longer than the
// window, positions past the end and seeks that fail.
TEST(SzStreams, FileStreamAnswersLikeMemory) {
  TempDir dir;
  const std::string bytes = RandomBytes(9 * kMiB + 123, 41);
  WriteFileBytes(dir / "a.bin", bytes);
  CFileInStream file;
  ASSERT_TRUE(file.Open(dir.Wide("a.bin")));
  CBufInStream memory(reinterpret_cast<const Byte*>(bytes.data()), bytes.size());
  const std::size_t sizes[] = {1, 32, 4000, CFileInStream::kDirectRead - 1, CFileInStream::kDirectRead,
                               kMiB + 7, 5 * kMiB};
  std::mt19937 rng(5);
  std::vector<Byte> fromFile, fromMemory;
  for (int step = 0; step < 400; ++step) {
    const std::size_t size = sizes[rng() % std::size(sizes)];
    const std::uint64_t position = rng() % (bytes.size() + kMiB);
    SCOPED_TRACE("step " + std::to_string(step) + ": " + std::to_string(size) + " at " + std::to_string(position));
    switch (rng() % 3) {
      case 0: {
        const ESzSeek origin = static_cast<ESzSeek>(rng() % 3);
        std::int64_t by = static_cast<std::int64_t>(position) - (origin == SZ_SEEK_SET ? 0 : 5 * kMiB);
        std::int64_t byMemory = by;
        ASSERT_EQ(file.Seek(&by, origin), memory.Seek(&byMemory, origin));
        ASSERT_EQ(by, byMemory);
        break;
      }
      case 1: {
        fromFile.assign(size, 1);
        fromMemory.assign(size, 2);
        std::size_t gotFile = size, gotMemory = size;
        ASSERT_EQ(file.Read(fromFile.data(), &gotFile), SZ_OK);
        ASSERT_EQ(memory.Read(fromMemory.data(), &gotMemory), SZ_OK);
        ASSERT_EQ(gotFile, gotMemory);
        ASSERT_TRUE(std::equal(fromFile.begin(), fromFile.begin() + gotFile, fromMemory.begin()));
        break;
      }
      default: {
        std::span<const Byte> spanFile, spanMemory;
        ASSERT_EQ(file.Look(position, size, &spanFile), SZ_OK);
        ASSERT_EQ(memory.Look(position, size, &spanMemory), SZ_OK);
        // The file's span may stop at the window's size, never earlier.
        ASSERT_EQ(spanFile.size(), std::min(spanMemory.size(), kSzLookMax));
        ASSERT_TRUE(std::equal(spanFile.begin(), spanFile.end(), spanMemory.begin()));
      }
    }
  }
}

struct Opened {
  SRes result = SZ_OK;
  std::map<std::u16string, std::string> files;
};

Opened OpenAll(ILookInStream& stream) {
  Opened opened;
  CSzArEx db;
  SzArEx_Init(&db);
  opened.result = SzArEx_Open(&db, &stream, &g_SzAlloc, &g_SzAlloc);
  std::uint32_t blockIndex = kSzNoFolder;
  Byte* out = nullptr;
  std::size_t outSize = 0;
  for (std::uint32_t i = 0; opened.result == SZ_OK && i < db.db.NumFiles; ++i) {
    std::vector<std::uint16_t> units(SzArEx_GetFileNameUtf16(&db, i, nullptr));
    SzArEx_GetFileNameUtf16(&db, i, units.data());
    std::size_t offset = 0, size = 0;
    if (SzArEx_Extract(&db, &stream, i, &blockIndex, &out, &outSize, &offset, &size, &g_SzAlloc, &g_SzAlloc) ==
        SZ_OK)
      opened.files[std::u16string(units.begin(), units.end() - 1)] = std::string(reinterpret_cast<char*>(out) + offset, size);
  }
  g_SzAlloc.Free(nullptr, out);
  SzArEx_Free(&db, &g_SzAlloc);
  return opened;
}

// Archives the searches find: behind other bytes, with the signature where
// the file stream's spans meet, and with a start header that leads nowhere
// in an archive longer than the window, so the header is searched for in
// the file's end. The file opens as its bytes in memory do, every member
// whole.
TEST(SzStreams, SearchesFindTheSameThroughAFile) {
  TempDir dir;
  const std::vector<SzMember> small = {{u"a.txt", "alpha\n"}, {u"b.bin", RandomBytes(70000, 3)}};
  const std::vector<SzMember> large = {{u"big.bin", RandomBytes(6 * kMiB, 4)}, {u"c.txt", "gamma\n"}};
  // 7zz packs the header only when it is not tiny: a few more names.
  std::vector<SzMember> packedMembers = {large[0]};
  std::string inputs = "big.bin";
  for (int i = 1; i <= 8; ++i) {
    const std::string name = "n" + std::to_string(i) + ".txt";
    packedMembers.push_back({std::u16string(name.begin(), name.end()), "note " + std::to_string(i) + "\n"});
    inputs += " " + name;
  }
  fs::create_directories(dir / "src");
  for (const SzMember& m : packedMembers)
    WriteFileBytes(dir / "src" / std::string(m.name.begin(), m.name.end()), m.data);
  std::string packedHeader = ReadFileBytes(Make7zz(dir / "src", "p.7z", "-m0=Copy -mhc=on", inputs));
  ASSERT_EQ(static_cast<unsigned char>(packedHeader[32 + SzNextHeaderOffset(packedHeader)]), 0x17u);
  std::string copyArchive = BuildSzCopyArchive(large);
  for (std::string* archive : {&packedHeader, &copyArchive}) {
    const std::string noise = RandomBytes(32, 8);
    archive->replace(0, 32, noise);
  }
  // The first span starts one byte in and holds kSzLookMax bytes; the next
  // starts five bytes before its end, where a signature cut by it begins.
  const std::size_t spanEnd = 1 + kSzLookMax;
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<SzMember> members;
  };
  const Case cases[] = {
      {"signature cut by the first span", RandomBytes(spanEnd - 3, 1) + BuildSzCopyArchive(small), small},
      {"signature ending the first span", RandomBytes(spanEnd - 6, 1) + BuildSzCopyArchive(small), small},
      {"signature starting the second span", RandomBytes(spanEnd - 5, 1) + BuildSzCopyArchive(small), small},
      {"signature cut by the second span", RandomBytes(2 * spanEnd - 9, 1) + BuildSzCopyArchive(small), small},
      {"plain header searched for", copyArchive, large},
      {"packed header searched for", packedHeader, packedMembers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(dir / "a.7z", c.bytes);
    CFileInStream file;
    ASSERT_TRUE(file.Open(dir.Wide("a.7z")));
    CBufInStream memory(reinterpret_cast<const Byte*>(c.bytes.data()), c.bytes.size());
    const Opened fromFile = OpenAll(file);
    const Opened fromMemory = OpenAll(memory);
    ASSERT_EQ(fromFile.result, SZ_OK);
    ASSERT_EQ(fromMemory.result, SZ_OK);
    EXPECT_EQ(fromFile.files.size(), c.members.size());
    for (const SzMember& m : c.members) {
      ASSERT_TRUE(fromFile.files.count(m.name));
      EXPECT_TRUE(fromFile.files.at(m.name) == m.data);
      EXPECT_TRUE(fromMemory.files.at(m.name) == m.data);
    }
  }
}

}  // namespace
