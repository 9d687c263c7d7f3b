// Byte searches of the Zip engine: where the next "PK" pair lies, and what
// follows it. Every ZIP record starts with 'P' 'K' and two bytes that name
// it; in random data a pair turns up once in 64 KiB, so finding pairs first
// and testing the two bytes after them touches almost nothing but the search.
//
// The SSE2 path (always there on x86-64), the AVX2 path (taken when the
// processor has it) and the portable path give the same answers; the tests
// compare them with each other and with a plain walk.
#pragma once

#include <cstdint>

namespace zip_search {

// The first offset in [from, last] at which `buffer` holds 'P' followed by
// 'K', or last + 1. The buffer holds at least last + 2 bytes.
std::int64_t FindPairPortable(const unsigned char* buffer, std::int64_t from, std::int64_t last);
#if defined(__SSE2__)
std::int64_t FindPairSse2(const unsigned char* buffer, std::int64_t from, std::int64_t last);
#endif

inline std::int64_t FindPair(const unsigned char* buffer, std::int64_t from, std::int64_t last) {
#if defined(__SSE2__)
  return FindPairSse2(buffer, from, last);
#else
  return FindPairPortable(buffer, from, last);
#endif
}

inline bool IsLocalSignature(const unsigned char* p) {
  return p[0] == 0x50 && p[1] == 0x4B && p[2] == 0x03 && p[3] == 0x04;
}

// A record signature: local header (3 4), central header (1 2), end record
// (5 6), zip64 end record (6 6) or data descriptor (7 8) after "PK".
inline bool IsRecordSignature(const unsigned char* p) {
  if (p[0] != 0x50 || p[1] != 0x4B) return false;
  switch (p[2]) {
    case 1:
      return p[3] == 2;
    case 3:
      return p[3] == 4;
    case 5:
      return p[3] == 6;
    case 6:
      return p[3] == 6;
    case 7:
      return p[3] == 8;
    default:
      return false;
  }
}

// The first offset in [from, last] at which the local-header signature
// starts, or last + 1. The buffer holds at least last + 4 bytes.
std::int64_t FindLocalSignature(const unsigned char* buffer, std::int64_t from, std::int64_t last);
std::int64_t FindLocalSignaturePortable(const unsigned char* buffer, std::int64_t from, std::int64_t last);
#if defined(__SSE2__)
std::int64_t FindLocalSignatureSse2(const unsigned char* buffer, std::int64_t from, std::int64_t last);
#endif
#if defined(__x86_64__) || defined(__i386__)
#define ZIP_SEARCH_HAS_AVX2_PATH 1
// Only where HasAvx2() says so.
std::int64_t FindLocalSignatureAvx2(const unsigned char* buffer, std::int64_t from, std::int64_t last);
bool HasAvx2();
#endif

}  // namespace zip_search
