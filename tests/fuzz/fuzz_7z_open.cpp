// Fuzz target: the 7z header database read from arbitrary bytes, then every
// name. The allocator refuses blocks above 256 MiB as a low-memory machine
// would, so a header that asks for more ends in SZ_ERROR_MEM.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engines/sevenz/sz_archive.h"
#include "tests/fuzz/fuzz_7z_common.h"

using fuzz_7z::kCapped;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CBufInStream stream(data, size);
  CSzArEx db;
  SzArEx_Init(&db);
  if (SzArEx_Open(&db, &stream, &kCapped, &kCapped) == SZ_OK) {
    std::vector<std::uint16_t> name;
    for (std::uint32_t i = 0; i < db.db.NumFiles; ++i) {
      name.resize(SzArEx_GetFileNameUtf16(&db, i, nullptr));
      SzArEx_GetFileNameUtf16(&db, i, name.data());
    }
  }
  SzArEx_Free(&db, &kCapped);
  return 0;
}
