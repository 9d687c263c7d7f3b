// The TAR header block as the engine reads it, and the header test that
// recognises one anywhere in a damaged file.
//
// A candidate block is accepted when its stored checksum (octal text) is
// above zero and equals the sum of its 512 bytes taken unsigned, with the
// eight checksum bytes counted as spaces. Two optional tests come on top:
// the magic-letter filter (one of ten letters of "ustar" / "GNUtar" at
// bytes 257 to 261; in the chunks only, with advance scanning on) and the
// typeflag test (byte 156 below 0x80).
//
// A block whose name field opens with a zero byte is never a header: no
// writer stores a member without a name, while the block that starts one
// byte before a real header does open with the zero that ends the previous
// member's fill. Writers that end numeric fields with a space (libarchive,
// so bsdtar and macOS tar) give that early block the very checksum of the
// real header: its checksum field reads the space that ends mtime and then
// the real digits, and its sum gains a zero at the front for the zero it
// loses at the end. Taken as a header it would hide the real one a byte on.
//
// HeaderFinder gives the same verdicts and progress marks as TestHeader
// applied at every offset, but passes over most offsets with a vector look
// at the first bytes of the checksum field, and sums a block (moving the
// previous sum where it can) only when the stored value could match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tar_format {

inline constexpr std::size_t kBlockSize = 512;
inline constexpr std::size_t kNameOffset = 0;
inline constexpr std::size_t kNameWidth = 100;
inline constexpr std::size_t kSizeOffset = 124;
inline constexpr std::size_t kSizeWidth = 12;
inline constexpr std::size_t kChksumOffset = 148;
inline constexpr std::size_t kChksumWidth = 8;
inline constexpr std::size_t kTypeflagOffset = 156;
inline constexpr std::size_t kMagicOffset = 257;
inline constexpr unsigned char kLongNameType = 'L';
// Rejected offsets report progress at file positions that are multiples of this.
inline constexpr std::int64_t kProgressStep = 10000;

struct HeaderTest {
  bool magicFilter = false;
  bool typeflagTest = false;
};

enum class Verdict {
  kFiltered,  // stopped by the magic-letter filter (sends no progress)
  kRejected,
  kAccepted,
};

bool PassesMagicFilter(const unsigned char* block);
// The plain test of one 512-byte candidate.
Verdict TestHeader(const unsigned char* block, HeaderTest test);

// Data extent of a member: its size rounded up to a multiple of 512.
inline std::int64_t PaddedSize(std::int64_t size) { return (size + 511) & ~std::int64_t{511}; }

class HeaderFinder {
 public:
  enum class Status { kFound, kEnd, kStopped };
  struct Result {
    Status status;
    std::size_t offset;  // the accepted offset for kFound
  };
  // Called for every rejected offset whose next position (base + offset + 1)
  // is a multiple of kProgressStep and that got past the magic-letter filter;
  // gets that position and returns false to stop the search.
  using ProgressMark = std::function<bool(std::int64_t position)>;

  // `buffer` holds bytes from file position `base`.
  HeaderFinder(const unsigned char* buffer, std::int64_t base, HeaderTest test, ProgressMark mark);

  // Searches the offsets [from, to); the caller guarantees that the 512
  // bytes at every one of them are in the buffer. Reads the running flag
  // at the start and at least every 64 KiB of offsets.
  Result Find(std::size_t from, std::size_t to);

 private:
  Verdict Test(std::size_t offset);
  std::uint32_t BlockSum(std::size_t offset);
  bool MarkSkipped(std::size_t offset);

  const unsigned char* m_buffer;
  std::int64_t m_base;
  HeaderTest m_test;
  ProgressMark m_mark;
  bool m_haveSum = false;
  std::size_t m_sumOffset = 0;
  std::uint32_t m_sum = 0;
};

}  // namespace tar_format
