// The RAR block walk, shared by the preview and the repair.
//
// 1. Open the source (and, for the repair, create the output and write the
//    fixed 20-byte marker and main header).
// 2. Read the marker and the 13-byte main header at the scan start S. A
//    main header moves the walk to its end, where the first block header is
//    held; without one, the walk holds the 7 bytes at S and searches from
//    there.
// 3. While a held header has a type from 0x74 to 0x7a, test the block as a
//    file header. A block of a file header's shape whose own header CRC
//    matches is kept; one whose CRC fails is kept only when a header that
//    checks stands right where its data ends, or the source ends there.
//    A stored member's data is checked against its CRC-32: data that fails
//    it counts as damaged, and data that checks is whole, so it is kept as
//    declared and never searched inside (an archive stored in the archive
//    is one member). When a kept header's data does not end on a header
//    that checks, nor on a damaged one that the header after it confirms,
//    and is not known whole, the next header that checks is searched for
//    from the end of the header, and the member keeps the bytes up to it or
//    up to the end of the source: its header is written with the packed
//    size it now has and a new CRC, and it counts as damaged. A kept block
//    is listed (preview) or copied with its packed data (repair), and the
//    walk follows it to the next header. (A file header of RAR 1.5 to 2.x
//    that holds a comment is checked up to the end of its name, as those
//    versions check it.)
// 4. Otherwise step one byte and hold the 7 bytes there; progress goes out
//    every 1000 positions.
//
// Nothing is decoded, so only stored data is checked against its CRC-32.
// Bytes past the end of the source count as zero in every test; a source
// that turns out shorter than it was when the walk began ends the walk
// where its bytes end.
//
// Speed without changing a result: the source is read through a window,
// never a seek and read per position; the repair gathers its output into
// writes of up to 1 MiB, and blocks that follow each other go out as one
// piece straight from the window; a progress position equal to the last one
// sent is not sent again; and stretches of one-byte steps in which nothing
// can be sent and no block can pass are crossed by a tight search. The
// positions examined, the bytes written and the messages sent are those of
// the plain one-byte walk, less the repeated progress positions.
#include "engines/rar/rar.h"

#include "platform/path_text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "engines/crc32.h"
#include "engines/little_endian.h"
#include "engines/output_writer.h"
#include "engines/rar/rar_scan.h"
#include "engines/source_reader.h"
#include "platform/file.h"

namespace rar_scan {

std::size_t NextCandidatePortable(const unsigned char* p, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (p[i + kTypeOffset] != kFileHeaderType) {
      // Elsewhere than in a run of the type byte, memchr finds the next one.
      const void* hit = std::memchr(p + i + kTypeOffset, kFileHeaderType, count - i);
      if (!hit) return count;
      i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - p) - kTypeOffset;
    }
    if (p[i + kHostOsOffset] <= kMaxHostOs || (p[i + kFlagsHighOffset] & 1) != 0) return i;
  }
  return count;
}

std::size_t NextCandidate(const unsigned char* p, std::size_t count) {
#if defined(__SSE2__)
  const __m128i type = _mm_set1_epi8(static_cast<char>(kFileHeaderType));
  const __m128i maxHost = _mm_set1_epi8(static_cast<char>(kMaxHostOs));
  const __m128i one = _mm_set1_epi8(1);
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i types = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + kTypeOffset));
    const __m128i hosts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + kHostOsOffset));
    const __m128i flags = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + kFlagsHighOffset));
    const __m128i knownHost = _mm_cmpeq_epi8(_mm_max_epu8(hosts, maxHost), maxHost);
    const __m128i large = _mm_cmpeq_epi8(_mm_and_si128(flags, one), one);
    const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(types, type), _mm_or_si128(knownHost, large));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
  return i + NextCandidatePortable(p + i, count - i);
#else
  return NextCandidatePortable(p, count);
#endif
}

}  // namespace rar_scan

namespace {

using platform::File;

// Every repaired file starts with these bytes: the marker block and a main
// header with no flags (its header CRC is that of bytes 9 to 19).
constexpr unsigned char kOutputPrefix[20] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00, 0xCF, 0x90, 0x73,
                                             0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

constexpr int kMarkerSize = 7;
constexpr int kMainHeaderSize = 13;
constexpr int kBaseHeaderSize = 7;
constexpr unsigned char kMainHeaderType = 0x73;
constexpr unsigned char kFileHeaderType = 0x74;
constexpr unsigned char kServiceHeaderType = 0x7a;
constexpr unsigned char kEndBlockType = 0x7b;
// An end block holds at most a data CRC and a volume number after its base
// header; a little room is left for flags of later versions.
constexpr std::uint16_t kMaxEndBlockSize = 32;
// Held headers of these types are examined; only a file header can pass.
constexpr unsigned char kFirstExaminedType = 0x74;
constexpr unsigned char kLastExaminedType = 0x7a;
constexpr std::uint16_t kLargeFileFlag = 0x100;
constexpr std::uint16_t kLongBlockFlag = 0x8000;
constexpr std::uint16_t kUnicodeNameFlag = 0x200;
// A file header of RAR 1.5 to 2.x that holds the member's comment.
constexpr std::uint16_t kFileCommentFlag = 0x08;
// A member continued from the previous volume or in the next one, and one
// whose data is encrypted: FILE_CRC is not that of the packed data here.
constexpr std::uint16_t kSplitBeforeFlag = 0x01;
constexpr std::uint16_t kSplitAfterFlag = 0x02;
constexpr std::uint16_t kPasswordFlag = 0x04;
// The dictionary bits all set: a folder, which has no data to check.
constexpr std::uint16_t kDirectoryMask = 0xE0;
// Fixed part of a file header, without and with the two high size words.
constexpr std::uint16_t kFileHeaderFixedSize = 32;
constexpr std::uint16_t kLargeFileHeaderFixedSize = 40;
constexpr std::uint16_t kMaxNameSize = 512;
// Host systems from MS-DOS (0) to BeOS (5).
constexpr unsigned char kMaxHostOs = 5;
// Packing methods, from storing to best compression.
constexpr unsigned char kFirstMethod = 0x30;
constexpr unsigned char kStoredMethod = 0x30;
constexpr unsigned char kLastMethod = 0x35;
// The repair copies no header longer than this.
constexpr std::uint16_t kMaxCopiedHeaderSize = 1024;
constexpr std::int64_t kProgressStep = 1000;
// Packed data up to this size is copied out of the source window.
constexpr std::int64_t kWindowCopyLimit = 65536 - 64;
// The tight search reads the running flag again after at most this many
// positions.
constexpr std::int64_t kSearchSpan = 262144;
// Blocks handled between two looks at the running flag when no message
// was sent in between.
constexpr int kBlocksBetweenPolls = 4096;

bool IsExaminedType(unsigned char type) {
  return static_cast<unsigned char>(type - kFirstExaminedType) <= kLastExaminedType - kFirstExaminedType;
}

// The fields of a block header read as a file header (40 bytes; the last 8
// only mean something under the large-file flag).
struct FileHeaderFields {
  unsigned char type;
  std::uint16_t flags;
  std::uint16_t headSize;
  std::uint32_t packSize;
  std::uint32_t unpSize;
  unsigned char hostOs;
  std::uint32_t fileCrc;
  unsigned char method;
  std::uint16_t nameSize;
  std::uint32_t highPackSize;

  static FileHeaderFields Parse(const unsigned char* h) {
    FileHeaderFields f;
    f.type = h[2];
    f.flags = ReadLE16(h + 3);
    f.headSize = ReadLE16(h + 5);
    f.packSize = ReadLE32(h + 7);
    f.unpSize = ReadLE32(h + 11);
    f.hostOs = h[15];
    f.fileCrc = ReadLE32(h + 16);
    f.method = h[25];
    f.nameSize = ReadLE16(h + 26);
    f.highPackSize = ReadLE32(h + 32);
    return f;
  }
  bool large() const { return (flags & kLargeFileFlag) != 0; }
  std::uint16_t fixedSize() const { return large() ? kLargeFileHeaderFixedSize : kFileHeaderFixedSize; }
  std::uint64_t packedLength() const {
    return large() ? (static_cast<std::uint64_t>(highPackSize) << 32 | packSize) : packSize;
  }
  // A stored member whose FILE_CRC is that of its packed data: whether the
  // data is whole can be known without unpacking anything.
  bool dataCheckable() const {
    return method == kStoredMethod && (flags & (kSplitBeforeFlag | kSplitAfterFlag | kPasswordFlag)) == 0 &&
           (flags & kDirectoryMask) != kDirectoryMask;
  }
};

// The plausibility tests of a file header, the packed length and the
// repair's bound on the header size aside. Every header that passes is at
// least its fixed part long, so every block kept moves the walk on.
bool HasFileHeaderShape(const FileHeaderFields& f) {
  if (f.type != kFileHeaderType) return false;
  if (f.large()) return f.headSize >= kLargeFileHeaderFixedSize && f.headSize <= kMaxCopiedHeaderSize;
  return f.headSize >= kFileHeaderFixedSize && f.nameSize <= kMaxNameSize && f.hostOs <= kMaxHostOs;
}

// A header's own check is only 16 bits wide, and the shape tests leave a
// large-file header little to pass: a header taken on its check alone, with
// no header that checks where its data ends, must also hold what every file
// header of these versions holds: a known host system, a name size in
// bounds, and a packing method from storing (0x30) to best (0x35).
bool HasWholeFileHeaderShape(const FileHeaderFields& f) {
  return HasFileHeaderShape(f) && f.hostOs <= kMaxHostOs && f.nameSize <= kMaxNameSize && f.method >= kFirstMethod &&
         f.method <= kLastMethod;
}

// HasFileHeaderShape on the 40 header bytes at h, reading a field only when
// the tests before it have passed.
inline bool HasFileHeaderShapeAt(const unsigned char* h) {
  if (h[2] != kFileHeaderType) return false;
  const std::uint16_t headSize = ReadLE16(h + 5);
  if ((ReadLE16(h + 3) & kLargeFileFlag) != 0)
    return headSize >= kLargeFileHeaderFixedSize && headSize <= kMaxCopiedHeaderSize;
  return headSize >= kFileHeaderFixedSize && h[15] <= kMaxHostOs && ReadLE16(h + 26) <= kMaxNameSize;
}

// The bytes of a header its own check covers. A file header that holds a
// comment (RAR 1.5 to 2.x put it after the name, inside the header) is
// checked up to the end of its name only; every other header whole.
std::uint16_t CheckedSize(const unsigned char* h, std::uint16_t headSize) {
  if (h[2] != kFileHeaderType || headSize < kFileHeaderFixedSize || (ReadLE16(h + 3) & kFileCommentFlag) == 0)
    return headSize;
  const std::uint32_t fixed =
      (ReadLE16(h + 3) & kLargeFileFlag) != 0 ? kLargeFileHeaderFixedSize : kFileHeaderFixedSize;
  const std::uint32_t nameEnd = fixed + ReadLE16(h + 26);
  return nameEnd <= headSize ? static_cast<std::uint16_t>(nameEnd) : headSize;
}

// A block's own check: the low 16 bits of the CRC-32 of its header from the
// type byte on (up to where CheckedSize says).
std::uint16_t HeaderCrc(const unsigned char* h, std::uint16_t headSize) {
  return static_cast<std::uint16_t>(Crc32(h + 2, CheckedSize(h, headSize) - 2u));
}

bool CrcMatches(const unsigned char* h, std::uint16_t headSize) {
  return headSize >= kBaseHeaderSize && ReadLE16(h) == HeaderCrc(h, headSize);
}

// Whether the type and fields of a header at h make it one that can check:
// a file header or a service header (which has the file header's layout),
// or an end block. Where a block's data ends, only one position is tested:
// a file header's shape is enough there, and any other block type of the
// walk's may stand there too. A search tests every position, and asks more.
bool MayCheck(const unsigned char* h, bool atDataEnd) {
  const unsigned char type = h[2];
  if (type == kFileHeaderType || type == kServiceHeaderType) {
    FileHeaderFields f = FileHeaderFields::Parse(h);
    f.type = kFileHeaderType;
    return atDataEnd ? HasFileHeaderShape(f) : HasWholeFileHeaderShape(f);
  }
  if (type == kEndBlockType) {
    const std::uint16_t headSize = ReadLE16(h + 5);
    return headSize >= kBaseHeaderSize && headSize <= kMaxEndBlockSize && (ReadLE16(h + 3) & kLongBlockFlag) == 0;
  }
  return atDataEnd && IsExaminedType(type) && ReadLE16(h + 5) >= kBaseHeaderSize;
}

// ---- Member names ----------------------------------------------------------

// RAR's encoded Unicode name. `field` is the whole name field: the narrow
// name, a zero byte, then the encoded form, which is a high byte followed by
// groups of four 2-bit codes, each group led by its flag byte (highest bits
// first):
//   0  one byte: a character below 0x100;
//   1  one byte: the low byte of a character whose high byte is the high byte;
//   2  two bytes: a whole character, low byte first;
//   3  a run over the narrow name at the same positions: a length byte L;
//      with bit 0x80 a correction byte C follows and (L & 0x7F) + 2
//      characters are (narrow byte + C) mod 256 under the high byte;
//      otherwise L + 2 characters are the narrow bytes as they are.
// Decoding ends when the encoded bytes run out, after as many characters as
// the field has bytes, or at a zero character. The result is UTF-16.
std::u16string DecodeUnicodeName(const unsigned char* field, std::size_t fieldSize, std::size_t encodedStart) {
  std::u16string out;
  std::size_t at = encodedStart;
  if (at >= fieldSize) return out;
  const auto highByte = static_cast<char16_t>(field[at++] << 8);
  unsigned flags = 0;
  int flagBits = 0;
  // Codes whose bytes the field does not hold end the name.
  auto has = [&](std::size_t count) { return fieldSize - at >= count; };
  while (at < fieldSize && out.size() < fieldSize) {
    if (flagBits == 0) {
      flags = field[at++];
      flagBits = 8;
    }
    flagBits -= 2;
    const unsigned code = (flags >> flagBits) & 3;
    if (code == 0 && has(1)) {
      out += static_cast<char16_t>(field[at++]);
    } else if (code == 1 && has(1)) {
      out += static_cast<char16_t>(highByte | field[at++]);
    } else if (code == 2 && has(2)) {
      out += static_cast<char16_t>(field[at] | field[at + 1] << 8);
      at += 2;
    } else if (code == 3 && has(1) && (field[at] < 0x80 || has(2))) {
      const unsigned length = field[at++];
      const bool corrected = (length & 0x80) != 0;
      const unsigned correction = corrected ? field[at++] : 0;
      for (unsigned n = (length & 0x7F) + 2; n > 0 && out.size() < fieldSize; --n) {
        const unsigned narrow = field[out.size()];
        out += corrected ? static_cast<char16_t>(highByte | ((narrow + correction) & 0xFF))
                         : static_cast<char16_t>(narrow);
      }
    } else {
      break;
    }
  }
  const std::size_t zero = out.find(u'\0');
  if (zero != std::u16string::npos) out.resize(zero);
  return out;
}

std::wstring WideFromUtf16(const std::u16string& s) {
  std::wstring out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      out += static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else {
      // A surrogate without its partner names no character.
      out += static_cast<wchar_t>(c >= 0xD800 && c < 0xE000 ? 0xFFFD : c);
    }
  }
  return out;
}

// A member's name: the NAME_SIZE bytes after the fixed header (or the part of
// them the header holds). With the Unicode flag, the encoded form after a
// zero byte gives the name, and a field without a zero byte is UTF-8;
// otherwise the 8-bit name ends at its first zero byte. The separators that
// RAR stores as '\' are shown as '/'.
std::wstring MemberName(const unsigned char* header, const FileHeaderFields& f) {
  const std::uint16_t fixed = f.fixedSize();
  const std::size_t held = f.headSize > fixed ? f.headSize - fixed : 0;
  const std::size_t size = std::min<std::size_t>(f.nameSize, held);
  const unsigned char* field = header + fixed;
  const auto* zero = static_cast<const unsigned char*>(std::memchr(field, 0, size));
  const std::size_t narrowSize = zero ? static_cast<std::size_t>(zero - field) : size;
  std::wstring name;
  if ((f.flags & kUnicodeNameFlag) != 0 && zero) name = WideFromUtf16(DecodeUnicodeName(field, size, narrowSize + 1));
  if (name.empty()) name = platform::NameFromUtf8OrBytes(reinterpret_cast<const char*>(field), narrowSize);
  std::replace(name.begin(), name.end(), L'\\', L'/');
  return name;
}

// ---- Reading and writing ---------------------------------------------------

// The source is read through a SourceReader whose window is zeros past the
// end: At() hands out up to this many bytes at any position. A small source
// gets a window little larger than itself.
constexpr std::size_t kMaxRequest = 65536;

std::size_t WindowSpan(std::int64_t length) {
  return static_cast<std::size_t>(std::min<std::int64_t>(kChunkSize, length) + 2 * kMaxRequest);
}

// The repair's output is written in pieces of up to 1 MiB: small writes are
// gathered, one of 64 KiB or more goes out as it is. After a failed write
// nothing is held any more, so no byte is written twice; what is still held
// when the writer goes away (an exception ends the walk) is written then, as
// far as it can be, so the output keeps everything the walk wrote.
OutputWriter::Options OutputOptions() {
  OutputWriter::Options options;
  options.capacity = static_cast<std::size_t>(kChunkSize);
  options.directFrom = 65536;
  options.onFailure = OutputWriter::OnFailure::kDrop;
  return options;
}

}  // namespace

// One run of the walk over an open source. The repair passes its output;
// the preview passes none.
class RarBlockWalk {
 public:
  RarBlockWalk(rar& engine, File& source, std::int64_t length, ScanRange range, OutputWriter* output)
      : m_engine(engine),
        m_length(length),
        m_range(range),
        m_output(output),
        m_window(source, length, SourceReader::Options{.zerosPastEnd = true, .directFrom = 1}) {
    if (!m_window.Allocate(WindowSpan(length))) throw std::bad_alloc();
  }

  // Reads the marker and the main header and places the walk at the first
  // block header.
  void Start() {
    const std::int64_t s = m_range.start;
    const unsigned char* main = m_window.At(s + kMarkerSize, kMainHeaderSize);
    if (main[2] == kMainHeaderType) {
      // A main header shorter than its own fields still ends after them, and
      // its long-block flag is not followed: whatever lies between its end
      // and the first file block is crossed by the one-byte search.
      const std::int64_t headSize = std::max<std::int64_t>(ReadLE16(main + 5), kMainHeaderSize);
      m_position = s + kMarkerSize + headSize;
    } else {
      // Without a recognisable main header nothing is known about the start:
      // the search covers every position from S, so a file block right after
      // a damaged main header is still found.
      m_position = s;
    }
    m_heldType = m_window.At(m_position, kBaseHeaderSize)[2];
    m_engine.SendProgressRange();
    PollRunning();
  }

  void Run() {
    if (m_position >= Limit() || !Running()) return;
    for (;;) {
      if (!ExamineBlocks()) return;
      if (m_output && !Running()) return;
      std::int64_t from = m_position;
      if (Running() && from + 1 >= m_quietFrom) {
        // Steps to positions below quietEnd send nothing (their progress
        // positions are the last one sent) and, while the flag is up, only a
        // block that passes makes them differ from a plain step.
        const std::int64_t quietEnd = std::min({Limit(), m_quietTo - 1, from + 1 + kSearchSpan});
        if (from + 1 < quietEnd) {
          const std::int64_t found = FindPassingBlock(from + 1, quietEnd);
          PollRunning();
          if (found < quietEnd) {
            if (!StepTo(found)) return;
            continue;
          }
          from = quietEnd - 1;
        }
      }
      // A stopped walk makes one step more, as the plain walk does.
      if (!StepTo(Running() ? NextStop(from) : from + 1)) return;
    }
  }

  // The last progress position goes out at the end, unless it was the last
  // one sent.
  void Finish() { SendPos(1000); }

 private:
  // The walk goes on while P + 7 < E, E being where the source's bytes end
  // when it has shrunk below the range's end.
  std::int64_t Limit() const { return std::min(m_range.end, m_window.End()) - kBaseHeaderSize; }

  // The flag as last read. It is read again after every message sent (a
  // receiver may clear it), during every data copy, after every search
  // stretch and every few thousand blocks, so a stop from another thread is
  // seen within microseconds.
  bool Running() {
    if (--m_pollCountdown <= 0) PollRunning();
    return m_running;
  }
  void PollRunning() {
    m_running = IsRunning() != 0;
    m_pollCountdown = kBlocksBetweenPolls;
  }

  // What the walk makes of a block whose header has a file header's shape.
  struct BlockPlan {
    bool keep = false;
    // A stop came while the block's data was searched: nothing is kept.
    bool stopped = false;
    // Kept, but not known to be whole: its header failed its own check, its
    // data was cut short, or it is stored and its data fails its CRC-32.
    bool damaged = false;
    // A stored member whose data's CRC-32 is still to be compared, as it
    // is copied: one that fails it is counted damaged.
    bool checkData = false;
    // The packed data kept: from the end of the header up to here.
    std::int64_t dataEnd = 0;
  };

  // Examines held headers while they carry an examined type: a block that
  // is kept is handled and followed to the next header. Returns false when a
  // stop during a data copy or search ends the walk.
  bool ExamineBlocks() {
    while (IsExaminedType(m_heldType) && Running()) {
      const std::int64_t blockStart = m_position;
      if (m_output && blockStart >= m_quietFrom && CopyQuietRun()) {
        if (m_position + kBaseHeaderSize >= m_length) return true;
        continue;
      }
      SendPosAt(blockStart);
      const FileHeaderFields f = FileHeaderFields::Parse(m_window.At(blockStart, kLargeFileHeaderFixedSize));
      if (!HasFileHeaderShape(f)) return true;
      // The plan reads where the data ends; the header is kept aside so that
      // the window need not come back for it.
      const unsigned char* header = m_window.At(blockStart, f.headSize);
      m_header.assign(header, header + f.headSize);
      const BlockPlan plan = Plan(f, blockStart);
      if (plan.stopped) {
        if (m_output) m_engine.m_recovery.AddLost(HeaderName(f));
        return false;
      }
      if (!plan.keep) return true;
      if (m_output && f.headSize > kMaxCopiedHeaderSize) {
        // Listed by the preview, but its header is too long to copy.
        m_engine.m_recovery.AddLost(HeaderName(f));
        return true;
      }
      bool stopped = false;
      const std::int64_t next =
          m_output ? CopyBlock(f, blockStart, plan, &stopped) : ListBlock(f, blockStart, plan, &stopped);
      if (stopped) return false;
      m_position = next;
      if (m_position + kBaseHeaderSize >= m_length) return true;
      m_heldType = m_window.At(m_position, kBaseHeaderSize)[2];
    }
    return true;
  }

  // A header that fails its own check is kept only where the walk confirms
  // it: its data ends where a header that checks stands, or where the source
  // ends. Random bytes give such a header every few hundred megabytes, and a
  // chance header's data must never swallow the blocks that follow.
  //
  // A header that checks is kept whatever follows it. A stored member's data
  // is checked against its CRC-32: data that checks is whole, so its member
  // keeps it as declared and is never searched inside (an archive stored in
  // the archive is one member); data that fails it counts as damaged. When
  // no header that checks stands where the data ends, the header there may
  // itself be damaged: one that the header after it confirms (as the walk
  // would keep it) marks the end as well. Otherwise the data lost or gained
  // bytes, or the source ends inside it: such a header must hold every
  // file-header field in bounds (its 16-bit check alone is passed by chance
  // every few GB), and unless its data is known whole the next header that
  // checks is searched for from the end of this header on, so that one
  // damaged member never hides the next. The member keeps the bytes up to
  // there (or up to the end of the source). No header found before the
  // declared end leaves the member as it stands (trailing bytes that are
  // not a block follow it).
  BlockPlan Plan(const FileHeaderFields& f, std::int64_t blockStart) {
    BlockPlan plan;
    const std::int64_t dataStart = blockStart + f.headSize;
    const std::uint64_t packed = f.packedLength();
    const bool fits =
        packed < static_cast<std::uint64_t>(m_length) && dataStart + static_cast<std::int64_t>(packed) <= m_length;
    const std::int64_t declaredEnd = fits ? dataStart + static_cast<std::int64_t>(packed) : m_length;
    const bool checks = blockStart == m_checkedAt || CrcMatchesAt(blockStart, f.headSize);
    if (!checks && !fits) return plan;
    const bool endConfirmed = fits && (declaredEnd == m_length || HeaderChecksAt(declaredEnd, true));
    plan.dataEnd = declaredEnd;
    if (!checks) {
      plan.keep = plan.damaged = endConfirmed;
      return plan;
    }
    if (endConfirmed) {
      plan.keep = true;
      plan.checkData = f.dataCheckable();
      return plan;
    }
    if (!HasWholeFileHeaderShape(f)) return plan;
    plan.keep = true;
    // Whatever reads the data sees a stop first.
    if (dataStart < declaredEnd) {
      PollRunning();
      if (!m_running) {
        plan.stopped = true;
        return plan;
      }
    }
    if (fits && f.dataCheckable()) {
      const std::uint32_t crc = DataCrcAt(dataStart, declaredEnd, &plan.stopped);
      if (plan.stopped || crc == f.fileCrc) return plan;
      plan.damaged = true;
    }
    if (fits && DamagedHeaderConfirmedAt(declaredEnd)) return plan;
    const std::int64_t found = FindCheckingHeader(dataStart, declaredEnd, &plan.stopped);
    if (found < declaredEnd || !fits) {
      plan.damaged = true;
      plan.dataEnd = found;
    }
    return plan;
  }

  // The CRC-32 of the source's bytes in [from, to), read in pieces past the
  // window. A stop ends the reading and sets *stopped.
  std::uint32_t DataCrcAt(std::int64_t from, std::int64_t to, bool* stopped) {
    std::uint32_t crc = 0;
    if (to - from <= kWindowCopyLimit) {
      const auto size = static_cast<std::size_t>(to - from);
      return Crc32Update(crc, m_window.At(from, size), size);
    }
    if (m_piece.empty()) m_piece.resize(static_cast<std::size_t>(kChunkSize));
    for (std::int64_t at = from; at < to;) {
      const auto piece = static_cast<std::size_t>(std::min(kChunkSize, to - at));
      m_window.Read(at, m_piece.data(), piece, 0);
      PollRunning();
      if (!m_running) {
        *stopped = true;
        return crc;
      }
      crc = Crc32Update(crc, m_piece.data(), piece);
      at += static_cast<std::int64_t>(piece);
    }
    return crc;
  }

  // Whether a file header that fails its own check stands at q and the walk
  // would keep it: its data ends where a header that checks stands, or
  // where the source ends.
  bool DamagedHeaderConfirmedAt(std::int64_t q) {
    const FileHeaderFields next = FileHeaderFields::Parse(m_window.At(q, kLargeFileHeaderFixedSize));
    if (!HasFileHeaderShape(next)) return false;
    const std::uint64_t packed = next.packedLength();
    const std::int64_t nextData = q + next.headSize;
    if (packed >= static_cast<std::uint64_t>(m_length) || nextData + static_cast<std::int64_t>(packed) > m_length)
      return false;
    const std::int64_t nextEnd = nextData + static_cast<std::int64_t>(packed);
    return nextEnd == m_length || HeaderChecksAt(nextEnd, true);
  }

  // Whether the header at `at` is whole in the source and matches its own
  // check.
  bool CrcMatchesAt(std::int64_t at, std::uint16_t headSize) {
    return at + headSize <= m_window.End() && CrcMatches(m_window.At(at, headSize), headSize);
  }

  // A header that checks at q: one of the kinds MayCheck allows, whole in the
  // source, matching its own check.
  bool HeaderChecksAt(std::int64_t q, bool atDataEnd) {
    const unsigned char* h = m_window.At(q, kLargeFileHeaderFixedSize);
    if (!MayCheck(h, atDataEnd)) return false;
    if (!CrcMatchesAt(q, ReadLE16(h + 5))) return false;
    // The walk examines this header next as a rule; its check is not made twice.
    m_checkedAt = q;
    return true;
  }

  // The first position in [from, to) where a header that checks stands, or
  // `to`. A stop ends the search with `to` and sets *stopped.
  std::int64_t FindCheckingHeader(std::int64_t from, std::int64_t to, bool* stopped) {
    constexpr std::int64_t kStretch = static_cast<std::int64_t>(kMaxRequest);
    for (std::int64_t q = from; q < to;) {
      PollRunning();
      if (!m_running) {
        *stopped = true;
        return to;
      }
      const auto count = static_cast<std::size_t>(std::min(to, q + kStretch) - q);
      const unsigned char* types = m_window.At(q + 2, count);
      std::size_t i = 0;
      while (i < count && types[i] != kFileHeaderType && types[i] != kServiceHeaderType && types[i] != kEndBlockType)
        ++i;
      q += static_cast<std::int64_t>(i);
      if (i == count) continue;
      if (HeaderChecksAt(q, false)) return q;
      ++q;
    }
    return to;
  }

  // The name in the header kept aside for the block under examination.
  std::wstring HeaderName(const FileHeaderFields& f) const { return MemberName(m_header.data(), f); }

  // Repair: blocks back to back from P on that check, end where the next
  // one that checks begins (or where the source ends), send nothing (their
  // progress positions are the last one sent) and lie in the window with
  // their data, copied as one piece straight from the window, as the general
  // path would copy them one by one. Leaves the walk after the last of them,
  // holding the next header; false when not even the first one qualifies.
  bool CopyQuietRun() {
    const std::int64_t start = m_position;
    const unsigned char* base = m_window.At(start, kMaxRequest);
    const std::size_t available = m_window.HeldFrom(start);
    const std::int64_t viewEnd = start + static_cast<std::int64_t>(available);
    std::int64_t p = start;
    std::int64_t blocks = 0;
    // A block with bytes that could not be read is left to the general
    // path, which counts it as damaged.
    const bool unreadableHere = m_window.Unreadable(start, viewEnd);
    while (p + 1 < m_quietTo && p + kLargeFileHeaderFixedSize <= viewEnd) {
      const unsigned char* h = base + (p - start);
      const FileHeaderFields f = FileHeaderFields::Parse(h);
      if (f.large() || !HasFileHeaderShape(f) || f.headSize > kMaxCopiedHeaderSize) break;
      const std::int64_t end = p + f.headSize + f.packSize;
      if (end + kLargeFileHeaderFixedSize > viewEnd || end > m_length) break;
      if (p != m_checkedAt && !CrcMatches(h, f.headSize)) break;
      // A stored member whose data fails its CRC-32 is counted damaged, by
      // the general path. (Empty data has the CRC 0.)
      if (f.dataCheckable() && Crc32Update(0, h + f.headSize, f.packSize) != f.fileCrc)
        break;
      if (end != m_length) {
        const unsigned char* next = base + (end - start);
        const std::uint16_t nextSize = ReadLE16(next + 5);
        if (end + nextSize > viewEnd || end + nextSize > m_window.End() || !MayCheck(next, true) ||
            !CrcMatches(next, nextSize))
          break;
        m_checkedAt = end;
      }
      if (end > m_window.End() || (unreadableHere && m_window.Unreadable(p, end))) break;
      p = end;
      ++blocks;
      if (p + kBaseHeaderSize >= m_length) break;
    }
    if (blocks == 0) return false;
    m_output->Write(base, static_cast<std::size_t>(p - start));
    m_engine.m_recovery.recovered += blocks;
    m_pollCountdown -= static_cast<int>(std::min<std::int64_t>(blocks, kBlocksBetweenPolls));
    m_position = p;
    m_heldType = base[p - start + 2];
    return true;
  }

  // Repair: the header and the packed data the plan keeps, zeros standing
  // for bytes the source lost while it was read. A header whose data was
  // cut short gets the packed size it now has; every header written anew
  // gets its own check, so that readers take the member and the blocks after
  // it. A block with bytes that could not be read, or past where the source
  // turned out to end, holds zeros that are not its own: it counts as
  // damaged. Returns the position after the data.
  std::int64_t CopyBlock(const FileHeaderFields& f, std::int64_t blockStart, const BlockPlan& plan, bool* stopped) {
    if (!f.large()) SendPosAt(m_position + 1);
    const std::int64_t dataStart = blockStart + f.headSize;
    const std::int64_t packed = plan.dataEnd - dataStart;
    if (plan.damaged) {
      std::vector<unsigned char> written(m_header);
      if (static_cast<std::uint64_t>(packed) != f.packedLength()) {
        WriteLE32(written.data() + 7, static_cast<std::uint32_t>(packed));
        if (f.large())
          WriteLE32(written.data() + 32, static_cast<std::uint32_t>(static_cast<std::uint64_t>(packed) >> 32));
      }
      WriteLE16(written.data(), HeaderCrc(written.data(), f.headSize));
      m_output->Write(written.data(), written.size());
    } else {
      m_output->Write(m_header.data(), f.headSize);
    }
    std::uint32_t crc = 0;
    if (packed > 0 && packed <= kWindowCopyLimit) {
      // One piece, read through the window.
      const unsigned char* data = m_window.At(dataStart, static_cast<std::size_t>(packed));
      if (!Running()) return StoppedAt(f, dataStart, stopped);
      m_output->Write(data, static_cast<std::size_t>(packed));
      if (plan.checkData) crc = Crc32Update(crc, data, static_cast<std::size_t>(packed));
    } else if (packed > 0) {
      // Piece by piece straight from the file, past the window.
      if (m_piece.empty()) m_piece.resize(static_cast<std::size_t>(kChunkSize));
      for (std::int64_t done = 0; done < packed;) {
        const auto piece = static_cast<std::size_t>(std::min(kChunkSize, packed - done));
        const std::int64_t at = dataStart + done;
        m_window.Read(at, m_piece.data(), piece, 0);
        PollRunning();
        if (!m_running) return StoppedAt(f, at, stopped);
        m_output->Write(m_piece.data(), piece);
        if (plan.checkData) crc = Crc32Update(crc, m_piece.data(), piece);
        done += static_cast<std::int64_t>(piece);
      }
    }
    if (plan.damaged || (plan.checkData && crc != f.fileCrc) || plan.dataEnd > m_window.End() ||
        m_window.Unreadable(blockStart, plan.dataEnd))
      m_engine.m_recovery.AddDamaged(HeaderName(f));
    else
      m_engine.m_recovery.AddRecovered();
    return plan.dataEnd;
  }

  // A stop in the middle of a copy: the block is found but not written whole.
  std::int64_t StoppedAt(const FileHeaderFields& f, std::int64_t position, bool* stopped) {
    m_engine.m_recovery.AddLost(HeaderName(f));
    *stopped = true;
    return position;
  }

  // Preview: one row for a block without the large-file flag, with the
  // sizes its header declares; the packed data the plan keeps is passed
  // over unread.
  std::int64_t ListBlock(const FileHeaderFields& f, std::int64_t blockStart, const BlockPlan& plan, bool* stopped) {
    const std::int64_t dataStart = blockStart + f.headSize;
    const std::int64_t packed = plan.dataEnd - dataStart;
    if (f.large()) {
      // Passed over piece by piece like a copy; a stop ends the walk.
      for (std::int64_t left = packed; left > 0; left -= kChunkSize) {
        PollRunning();
        if (!m_running) {
          *stopped = true;
          return dataStart + (packed - left);
        }
      }
      return plan.dataEnd;
    }
    ArchiveEntry entry(HeaderName(f));
    entry.compressedSize = f.packSize;
    entry.uncompressedSize = f.unpSize;
    m_engine.SendEntry(entry);
    PollRunning();
    // Whole pieces with a flag test after each (a stop ends them), then the
    // remainder; the walk's own tests see the stop.
    std::int64_t skipped = 0;
    for (std::int64_t whole = packed / kChunkSize; whole > 0; --whole) {
      skipped += kChunkSize;
      PollRunning();
      if (!m_running) break;
    }
    return dataStart + skipped + packed % kChunkSize;
  }

  // The one-byte step to q: progress when q is a multiple of 1000, then the
  // walk's end tests, then the held header at q. False when the walk ends.
  bool StepTo(std::int64_t q) {
    m_position = q;
    if (q % kProgressStep == 0) SendPosAt(q + 1);
    if (q >= Limit() || !Running()) return false;
    m_heldType = m_window.At(q, kBaseHeaderSize)[2];
    return true;
  }

  // The next position the one-byte walk stops at after `from`: one whose
  // held type is examined, one where progress is due, or the walk's end.
  std::int64_t NextStop(std::int64_t from) {
    std::int64_t q = from + 1;
    while (q < Limit() && q % kProgressStep != 0) {
      const std::int64_t end = std::min(Limit(), (q / kProgressStep + 1) * kProgressStep);
      const auto count = static_cast<std::size_t>(end - q);
      const unsigned char* types = m_window.At(q + 2, count);
      for (std::size_t i = 0; i < count; ++i)
        if (IsExaminedType(types[i])) return q + static_cast<std::int64_t>(i);
      q = end;
    }
    return q;
  }

  // The first position in [from, end) whose header has a file header's
  // shape, or `end`. Every other position in between is a step the plain
  // walk makes without effect.
  std::int64_t FindPassingBlock(std::int64_t from, std::int64_t end) {
    constexpr std::int64_t kStretch = static_cast<std::int64_t>(kMaxRequest) - kLargeFileHeaderFixedSize;
    for (std::int64_t q = from; q < end;) {
      const std::int64_t stretchEnd = std::min(end, q + kStretch);
      const auto count = static_cast<std::size_t>(stretchEnd - q);
      const unsigned char* p = m_window.At(q, count + kLargeFileHeaderFixedSize);
      for (std::size_t i = 0;; ++i) {
        i += rar_scan::NextCandidate(p + i, count - i);
        if (i >= count) break;
        if (HasFileHeaderShapeAt(p + i)) return q + static_cast<std::int64_t>(i);
      }
      q = stretchEnd;
    }
    return end;
  }

  // Progress for a walk standing at `position`. The step after a block that
  // ends where the source ends stands beyond it; its progress is still at
  // most 1000.
  void SendPosAt(std::int64_t position) {
    if (position >= m_quietFrom && position < m_quietTo) return;
    SendPos(std::min<std::int64_t>(Thousandths(position, m_length), 1000));
  }

  // Sends a progress position unless it is the last one sent, and finds the
  // positions whose progress is that one. (The positions sent do not always
  // grow: a step to a multiple of 1000 sends the progress of the position
  // after it, and an examined block there then sends its own.)
  void SendPos(std::int64_t value) {
    if (value == m_lastProgress) return;
    m_engine.SendProgressPos(value);
    m_lastProgress = value;
    PollRunning();
    m_quietFrom = FirstPositionReaching(value);
    m_quietTo = value >= 1000 ? std::numeric_limits<std::int64_t>::max() : FirstPositionReaching(value + 1);
  }

  // The first position whose progress is at least `value` (at most 1000).
  // Thousandths() never decreases as the position grows: start from the
  // exact quotient and move to the first position that reaches it.
  std::int64_t FirstPositionReaching(std::int64_t value) const {
    auto q = static_cast<std::int64_t>(static_cast<long double>(value) * static_cast<long double>(m_length) / 1000);
    while (q > 0 && Thousandths(q - 1, m_length) >= value) --q;
    while (Thousandths(q, m_length) < value) ++q;
    return q;
  }

  rar& m_engine;
  const std::int64_t m_length;
  const ScanRange m_range;
  OutputWriter* m_output;
  SourceReader m_window;
  std::vector<unsigned char> m_piece;
  // The header of the block under examination.
  std::vector<unsigned char> m_header;
  std::int64_t m_position = 0;  // P
  // The last position where a header was found to check.
  std::int64_t m_checkedAt = -1;
  unsigned char m_heldType = 0;
  bool m_running = true;
  int m_pollCountdown = 0;
  std::int64_t m_lastProgress = -1;
  // The positions whose progress is the last one sent.
  std::int64_t m_quietFrom = 0;
  std::int64_t m_quietTo = 0;
};

bool rar::PreviewArchive(std::wstring archivePath) { return RunWalk(archivePath, nullptr); }

bool rar::RepairArchive(std::wstring sourcePath, std::wstring outputPath) {
  m_recovery.Reset();
  return RunWalk(sourcePath, &outputPath);
}

bool rar::RunWalk(const std::wstring& sourcePath, const std::wstring* outputPath) {
  m_unreadableBytes = 0;
  // The source's record of the bytes it could not read outlasts the walk.
  File source;
  try {
    if (!source.Open(sourcePath, File::modeRead)) {
      ShowAbortMessage();
      return false;
    }
    const std::int64_t length = source.GetLength();
    if (length <= 0) {
      source.Close();
      ShowEmptyFileMessage();
      return false;
    }
    File output;
    if (outputPath) {
      if (!output.Open(*outputPath, File::modeCreate | File::modeReadWrite)) {
        source.Close();
        ShowAbortMessage();
        return false;
      }
      output.Write(kOutputPrefix, sizeof kOutputPrefix);
    }
    {
      OutputWriter buffer(output, OutputOptions());
      RarBlockWalk walk(*this, source, length, ResolveScanRange(m_nRangeStart, m_nRangeEnd, length),
                        outputPath ? &buffer : nullptr);
      walk.Start();
      walk.Run();
      buffer.Flush();
      output.Close();
      m_unreadableBytes = source.UnreadableBytes();
      source.Close();
      walk.Finish();
    }
    return true;
  } catch (...) {
    // The output was closed as the walk unwound and keeps what was written;
    // the source is closed on return.
    m_unreadableBytes = source.UnreadableBytes();
    ShowAbortMessage();
    return false;
  }
}
