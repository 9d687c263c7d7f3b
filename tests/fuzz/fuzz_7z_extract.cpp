// Fuzz target: open a 7z archive from arbitrary bytes and extract its
// members through one folder cache, as the engine does, past members that
// fail. Memory comes from an
// allocator that refuses blocks above 256 MiB.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engines/sevenz/sz_archive.h"
#include "tests/fuzz/fuzz_7z_common.h"

using fuzz_7z::kCapped;

namespace {

// Enough members to reach every folder of a small archive.
constexpr std::uint32_t kMaxMembers = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CBufInStream stream(data, size);
  CSzArEx db;
  SzArEx_Init(&db);
  if (SzArEx_Open(&db, &stream, &kCapped, &kCapped) == SZ_OK) {
    std::uint32_t blockIndex = kSzNoFolder;
    Byte* outBuffer = nullptr;
    std::size_t outBufferSize = 0;
    volatile Byte sink = 0;
    for (std::uint32_t i = 0; i < db.db.NumFiles && i < kMaxMembers; ++i) {
      if (db.db.Files[i].IsDir) continue;
      std::size_t offset = 0, processed = 0;
      // As the engine does, a member that fails is passed over and the next
      // one tried, from the same cache.
      if (SzArEx_Extract(&db, &stream, i, &blockIndex, &outBuffer, &outBufferSize, &offset, &processed, &kCapped,
                         &kCapped) != SZ_OK)
        continue;
      // Touch the member's first and last byte: they must lie in the buffer.
      if (processed != 0) sink = sink ^ outBuffer[offset] ^ outBuffer[offset + processed - 1];
    }
    kCapped.Free(nullptr, outBuffer);
  }
  SzArEx_Free(&db, &kCapped);
  return 0;
}
