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
// applied at every offset, but rules most offsets out from the classes of
// the bytes at the start of their checksum field, looked at 64 offsets at a
// time: a checksum that can match is a number from 256 (the eight counted
// spaces) to the largest block sum, so its field holds, after white space,
// a sign and zeros, a first significant digit followed by two more, and at
// most six significant digits. Where that holds, the field is read and its
// value compared with bounds of the block's sum taken from 64-byte partial
// sums, and only a value within them costs an exact sum.
#pragma once

#include <array>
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
// Old GNU sparse members: the header's flag says that a block of 21 more
// map entries follows it, and each such block has its own flag for the next.
inline constexpr unsigned char kOldSparseType = 'S';
inline constexpr std::size_t kSparseExtendedOffset = 482;
inline constexpr std::size_t kSparseBlockExtendedOffset = 504;
// Rejected offsets report progress at file positions that are multiples of this.
inline constexpr std::int64_t kProgressStep = 10000;

// An octal text field as the C runtime's strtoul reads it after leading
// white space: optional sign, octal digits up to the first other byte.
// A negative value wraps as a 32-bit unsigned value would.
std::uint64_t ParseOctalField(const unsigned char* field, std::size_t width);
// The member data length of a header block: octal text, or the base-256
// form (first byte 0x80) that writers use for large sizes. Values that
// no file could hold are capped at kMaxMemberSize.
inline constexpr std::int64_t kMaxMemberSize = std::int64_t{1} << 62;
std::int64_t ReadMemberSize(const unsigned char* header);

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

// Fills `block` with the index-th block after a header; false when that
// block is not there whole.
using BlockReader = std::function<bool(std::int64_t index, unsigned char* block)>;
// True for an old GNU sparse header with sparse-map blocks after it.
inline bool HasSparseMapBlocks(const unsigned char* header) {
  return header[kTypeflagOffset] == kOldSparseType && header[kSparseExtendedOffset] != 0;
}
// The sparse-map blocks that follow an old GNU sparse header (0 for any
// other header), as far as `read` finds them.
std::int64_t SparseExtensionBlocks(const unsigned char* header, const BlockReader& read);

// Writes `size` into a header's size field (octal, or base-256 when octal
// cannot hold it) and seals the header with its new checksum.
void RewriteMemberSize(unsigned char* header, std::int64_t size);

// How the byte classes and sums are taken: the SSE2 form (on x86-64) or the
// plain form; both give the same results, and tests run both.
enum class Lanes { kPlain, kVector };
#if defined(__SSE2__)
inline constexpr Lanes kBestLanes = Lanes::kVector;
#else
inline constexpr Lanes kBestLanes = Lanes::kPlain;
#endif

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

  // `buffer` holds `length` bytes from file position `base`.
  HeaderFinder(const unsigned char* buffer, std::size_t length, std::int64_t base, HeaderTest test, ProgressMark mark,
               Lanes lanes = kBestLanes);

  // Searches the offsets [from, to); the 512 bytes at every one of them
  // must be in the buffer. Reads the running flag at the start and at least
  // every 64 KiB of offsets.
  Result Find(std::size_t from, std::size_t to);

 private:
  // Byte classes of the checksum-field bytes of the 64 offsets from `at`,
  // taken as far as they are needed (`have`: the classes taken; digits and
  // zeros are kept by the search itself).
  struct GroupMasks {
    std::size_t at = SIZE_MAX;
    unsigned have = 0;
    std::uint64_t big = 0;     // '4' to '7'
    std::uint64_t prefix = 0;  // 0x09 to 0x30: white space, '+' and '0' among them
  };
  template <Lanes kLanes>
  Result FindWith(std::size_t from, std::size_t to);
  // `d0`, `d1` and `z0`, `z1`: the digit and zero masks of the group and of
  // the one after it.
  template <Lanes kLanes>
  std::uint64_t Candidates(std::size_t group, std::uint64_t d0, std::uint64_t d1, std::uint64_t z0, std::uint64_t z1);
  template <Lanes kLanes>
  Verdict Test(std::size_t offset);
  template <Lanes kLanes>
  std::uint32_t SegmentSum(std::size_t segment);
  bool MarkSkipped(std::size_t offset);

  const unsigned char* m_buffer;
  std::size_t m_length;
  std::int64_t m_base;
  HeaderTest m_test;
  ProgressMark m_mark;
  Lanes m_lanes;
  // The group being searched and the one after it (whose masks the next
  // group takes over).
  std::array<GroupMasks, 2> m_groups;
  unsigned m_hereSlot = 0;
  // Sums of 64-byte segments of the buffer, the segment number beside each.
  static constexpr std::size_t kSegmentsKept = 16;
  std::array<std::uint32_t, kSegmentsKept> m_segmentSums{};
  std::array<std::size_t, kSegmentsKept> m_segmentNumbers;
  // The sum of the seven segments after m_innerSegment.
  std::size_t m_innerSegment = SIZE_MAX;
  std::int64_t m_inner = 0;
};

}  // namespace tar_format
