// Shared by the 7z fuzz targets: an allocator that refuses blocks above
// 256 MiB as a low-memory machine would, so a header that asks for more
// ends in SZ_ERROR_MEM instead of taking the fuzzer's memory.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "engines/sevenz/sz_archive.h"

namespace fuzz_7z {

inline void* CappedAlloc(void*, std::size_t size) {
  if (size == 0 || size > (std::size_t{256} << 20)) return nullptr;
  return std::malloc(size);
}
inline void CappedFree(void*, void* address) { std::free(address); }
inline const ISzAlloc kCapped = {CappedAlloc, CappedFree};

}  // namespace fuzz_7z
