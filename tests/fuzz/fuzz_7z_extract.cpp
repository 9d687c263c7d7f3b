// Fuzz target: open a 7z archive from arbitrary bytes and extract its
// members through one folder cache, as the preview does, past members that
// fail; then through the member stream, as the repair does, which must give
// the same members with the same bytes wherever the cache could hold the
// folder. Memory comes from an allocator that refuses blocks above 256 MiB.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "engines/crc32.h"
#include "engines/sevenz/sz_archive.h"
#include "platform/running_flag.h"
#include "tests/fuzz/fuzz_7z_common.h"

using fuzz_7z::kCapped;

namespace {

// Enough members to reach every folder of a small archive.
constexpr std::uint32_t kMaxMembers = 64;
// Folders the two ways are compared on, and the bytes streamed per input.
constexpr std::uint64_t kComparedFolder = std::uint64_t{64} << 20;
constexpr std::uint64_t kMaxStreamed = std::uint64_t{256} << 20;

struct Given {
  bool whole = false;
  std::uint32_t crc = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::SetRunning(1);
  CBufInStream stream(data, size);
  CSzArEx db;
  SzArEx_Init(&db);
  if (SzArEx_Open(&db, &stream, &kCapped, &kCapped) == SZ_OK) {
    std::uint32_t blockIndex = kSzNoFolder;
    Byte* outBuffer = nullptr;
    std::size_t outBufferSize = 0;
    volatile Byte sink = 0;
    std::vector<Given> cached;
    for (std::uint32_t i = 0; i < db.db.NumFiles && i < kMaxMembers; ++i) {
      cached.emplace_back();
      if (db.db.Files[i].IsDir) continue;
      std::size_t offset = 0, processed = 0;
      // As the engine does, a member that fails is passed over and the next
      // one tried, from the same cache.
      if (SzArEx_Extract(&db, &stream, i, &blockIndex, &outBuffer, &outBufferSize, &offset, &processed, &kCapped,
                         &kCapped) != SZ_OK)
        continue;
      // Touch the member's first and last byte: they must lie in the buffer.
      if (processed != 0) sink = sink ^ outBuffer[offset] ^ outBuffer[offset + processed - 1];
      cached.back() = Given{true, Crc32(outBuffer + offset, processed)};
    }
    kCapped.Free(nullptr, outBuffer);

    std::uint64_t streamed = 0;
    SzMemberStream members(&db, &stream, &kCapped);
    for (std::uint32_t i = 0; i < cached.size() && streamed < kMaxStreamed; ++i) {
      if (db.db.Files[i].IsDir) continue;
      Given g;
      std::uint64_t size = 0;
      g.whole = members.Begin(i, &size) == SZ_OK;
      for (std::span<const Byte> piece; g.whole && streamed < kMaxStreamed;) {
        g.whole = members.Next(&piece) == SZ_OK;
        if (piece.empty()) break;
        streamed += piece.size();
        g.crc = Crc32Update(g.crc, piece.data(), piece.size());
      }
      if (streamed >= kMaxStreamed) break;
      const std::uint32_t folder = db.FileIndexToFolderIndexMap[i];
      const bool compared = folder == kSzNoFolder || SzFolder_GetUnpackSize(&db.db.Folders[folder]) <= kComparedFolder;
      if (compared && (g.whole != cached[i].whole || (g.whole && g.crc != cached[i].crc))) std::abort();
    }
  }
  SzArEx_Free(&db, &kCapped);
  return 0;
}
