// The RAR block walk, shared by the preview and the repair.
//
// 1. Open the source (and, for the repair, create the output and write the
//    fixed 20-byte marker and main header).
// 2. Read the marker and the 13-byte main header at the scan start S. A
//    main header moves the walk to its end, where the first block header is
//    held; without one, the walk holds the 7 bytes at S and searches from
//    there.
// 3. While a held header has a type from 0x74 to 0x7a, test the block as a
//    file header. A block that passes is listed (preview) or copied with its
//    packed data (repair), and the walk follows it to the next header.
// 4. Otherwise step one byte and hold the 7 bytes there; progress goes out
//    every 1000 positions.
//
// Nothing is decoded and no CRC is checked. Bytes past the end of the source
// count as zero in every test and every copy. The one-byte step reads
// through a window, never a seek and read per byte: the positions examined,
// the bytes written and the messages sent are those of the plain walk.
#include "engines/rar.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "engines/little_endian.h"
#include "platform/file.h"
#include "platform/path_text.h"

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
// Held headers of these types are examined; only a file header can pass.
constexpr unsigned char kFirstExaminedType = 0x74;
constexpr unsigned char kLastExaminedType = 0x7a;
constexpr std::uint16_t kLargeFileFlag = 0x100;
// Fixed part of a file header, without and with the two high size words.
constexpr std::uint16_t kFileHeaderFixedSize = 32;
constexpr std::uint16_t kLargeFileHeaderFixedSize = 40;
constexpr std::uint16_t kMaxNameSize = 512;
// The repair copies no header longer than this.
constexpr std::uint16_t kMaxCopiedHeaderSize = 1024;
constexpr std::int64_t kProgressStep = 1000;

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
    f.nameSize = ReadLE16(h + 26);
    f.highPackSize = ReadLE32(h + 32);
    return f;
  }
  bool large() const { return (flags & kLargeFileFlag) != 0; }
  std::uint64_t packedLength() const {
    return large() ? (static_cast<std::uint64_t>(highPackSize) << 32 | packSize) : packSize;
  }
};

// A read-only view of the source through one buffer. At() hands out up to
// 64 KiB of bytes at any position; bytes past the end of the source read as
// zero. A small source gets a buffer little larger than itself.
class SourceWindow {
 public:
  static constexpr std::size_t kMaxRequest = 65536;

  SourceWindow(File& file, std::int64_t length)
      : m_file(file), m_length(length),
        m_span(static_cast<std::size_t>(std::min<std::int64_t>(kChunkSize, length) + 2 * kMaxRequest)),
        m_buffer(m_span) {}

  const unsigned char* At(std::int64_t position, std::size_t count) {
    if (!m_loaded || position < m_base ||
        position + static_cast<std::int64_t>(count) > m_base + static_cast<std::int64_t>(m_span))
      Fill(position);
    return m_buffer.data() + (position - m_base);
  }

 private:
  void Fill(std::int64_t position) {
    std::size_t got = 0;
    if (position < m_length) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(m_span), m_length - position));
      m_file.Seek(position, File::begin);
      got = m_file.Read(m_buffer.data(), want);
    }
    std::memset(m_buffer.data() + got, 0, m_span - got);
    m_base = position;
    m_loaded = true;
  }

  File& m_file;
  const std::int64_t m_length;
  const std::size_t m_span;
  std::vector<unsigned char> m_buffer;
  std::int64_t m_base = 0;
  bool m_loaded = false;
};

// The preview's name: the NAME_SIZE bytes that end 5 bytes before the end of
// the header (the name field when a 5-byte extended time follows it), or,
// when the first of them is zero, the last NAME_SIZE bytes of the header
// (the name field when the header ends with it). A header too short for
// either gets the part of its name field that it holds. The narrow text
// ends at its first zero byte.
std::wstring NameFromHeader(const unsigned char* header, std::uint16_t headSize, std::uint16_t nameSize) {
  const auto* bytes = reinterpret_cast<const char*>(header);
  if (headSize >= nameSize + 5) {
    const char* first = bytes + (headSize - nameSize - 5);
    if (nameSize > 0 && first[0] != 0) return platform::NarrowName(first, nameSize);
    return platform::NarrowName(bytes + (headSize - nameSize), nameSize);
  }
  return platform::NarrowName(bytes + kFileHeaderFixedSize, headSize - kFileHeaderFixedSize);
}

}  // namespace

// One run of the walk over an open source. The repair passes its output;
// the preview passes none.
class RarBlockWalk {
 public:
  RarBlockWalk(const rar& engine, File& source, std::int64_t length, ScanRange range, File* output)
      : m_engine(engine), m_source(source), m_length(length), m_range(range), m_output(output),
        m_window(source, length) {}

  // Reads the marker and the main header and places the walk at the first
  // block header.
  void Start(const std::function<void()>& sendRange) {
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
    sendRange();
  }

  // Blocks copied whole to the output.
  std::int64_t Copied() const { return m_copied; }

  void Run() {
    const std::int64_t limit = m_range.end - kBaseHeaderSize;  // P + 7 < E
    if (m_position >= limit || !IsRunning()) return;
    for (;;) {
      if (!ExamineBlocks()) return;
      if (m_output && !IsRunning()) return;
      m_position = NextStop(m_position, limit);
      if (m_position % kProgressStep == 0) SendPos(Thousandths(m_position + 1, m_length));
      if (m_position >= limit || !IsRunning()) return;
      m_heldType = m_window.At(m_position, kBaseHeaderSize)[2];
    }
  }

 private:
  // Examines held headers while they carry an examined type: a block that
  // passes is handled and followed to the next header. Returns false when a
  // stop during a data copy ends the walk.
  bool ExamineBlocks() {
    while (IsExaminedType(m_heldType) && IsRunning()) {
      const std::int64_t blockStart = m_position;
      SendPos(Thousandths(blockStart, m_length));
      const FileHeaderFields f = FileHeaderFields::Parse(m_window.At(blockStart, kLargeFileHeaderFixedSize));
      if (!Accepted(f)) return true;
      bool stopped = false;
      const std::int64_t next = m_output ? CopyBlock(f, blockStart, &stopped) : ListBlock(f, blockStart, &stopped);
      if (stopped) return false;
      if (m_output) ++m_copied;
      m_position = next;
      if (m_position + kBaseHeaderSize >= m_length) return true;
      m_heldType = m_window.At(m_position, kBaseHeaderSize)[2];
    }
    return true;
  }

  // The plausibility tests of a file header. Every accepted header is at
  // least its fixed part long, so every accepted block moves the walk on.
  bool Accepted(const FileHeaderFields& f) const {
    if (f.type != kFileHeaderType) return false;
    // The packed length is unsigned and must fit in the source.
    if (f.packedLength() >= static_cast<std::uint64_t>(m_length)) return false;
    if (f.large()) return f.headSize >= kLargeFileHeaderFixedSize && f.headSize <= kMaxCopiedHeaderSize;
    if (f.headSize < kFileHeaderFixedSize || f.nameSize > kMaxNameSize) return false;
    if (f.hostOs < 1 || f.hostOs > 5) return false;
    return !m_output || f.headSize <= kMaxCopiedHeaderSize;
  }

  // Repair: the header and the packed data, unchanged, zeros standing for
  // bytes past the end of the source. Returns the position after the data.
  std::int64_t CopyBlock(const FileHeaderFields& f, std::int64_t blockStart, bool* stopped) {
    if (!f.large()) SendPos(Thousandths(m_position + 1, m_length));
    m_output->Write(m_window.At(blockStart, f.headSize), f.headSize);
    const std::int64_t dataStart = blockStart + f.headSize;
    const auto packed = static_cast<std::int64_t>(f.packedLength());
    if (packed > 0) {
      if (m_piece.empty()) m_piece.resize(static_cast<std::size_t>(kChunkSize));
      m_source.Seek(dataStart, File::begin);
      for (std::int64_t done = 0; done < packed;) {
        const auto piece = static_cast<std::size_t>(std::min(kChunkSize, packed - done));
        const std::size_t got = dataStart + done < m_length ? m_source.Read(m_piece.data(), piece) : 0;
        if (got < piece) std::memset(m_piece.data() + got, 0, piece - got);
        if (!IsRunning()) {
          *stopped = true;
          return dataStart + done;
        }
        m_output->Write(m_piece.data(), piece);
        done += static_cast<std::int64_t>(piece);
      }
    }
    return dataStart + packed;
  }

  // Preview: one row for a block without the large-file flag; the packed
  // data is passed over unread.
  std::int64_t ListBlock(const FileHeaderFields& f, std::int64_t blockStart, bool* stopped) {
    const std::int64_t dataStart = blockStart + f.headSize;
    const auto packed = static_cast<std::int64_t>(f.packedLength());
    if (f.large()) {
      // Passed over piece by piece like a copy; a stop ends the walk.
      for (std::int64_t left = packed; left > 0; left -= kChunkSize) {
        if (!IsRunning()) {
          *stopped = true;
          return dataStart + (packed - left);
        }
      }
      return dataStart + packed;
    }
    ArchiveEntry entry(NameFromHeader(m_window.At(blockStart, f.headSize), f.headSize, f.nameSize));
    entry.compressedSize = f.packSize;
    entry.uncompressedSize = f.unpSize;
    m_engine.SendEntry(entry);
    // Whole pieces with a flag test after each (a stop ends them), then the
    // remainder; the walk's own tests see the stop.
    std::int64_t skipped = 0;
    for (std::int64_t whole = packed / kChunkSize; whole > 0; --whole) {
      skipped += kChunkSize;
      if (!IsRunning()) break;
    }
    return dataStart + skipped + packed % kChunkSize;
  }

  // The next position the one-byte walk stops at after `from`: one whose
  // held type is examined, one where progress is due, or the walk's end.
  std::int64_t NextStop(std::int64_t from, std::int64_t limit) {
    std::int64_t q = from + 1;
    while (q < limit && q % kProgressStep != 0) {
      const std::int64_t end = std::min(limit, (q / kProgressStep + 1) * kProgressStep);
      const auto count = static_cast<std::size_t>(end - q);
      const unsigned char* types = m_window.At(q + 2, count);
      for (std::size_t i = 0; i < count; ++i)
        if (IsExaminedType(types[i])) return q + static_cast<std::int64_t>(i);
      q = end;
    }
    return q;
  }

  // A walk that followed a block past the end of the source stands beyond
  // it; its progress is still at most 1000.
  void SendPos(std::int64_t position) const { m_engine.SendProgressPos(std::min<std::int64_t>(position, 1000)); }

  const rar& m_engine;
  File& m_source;
  const std::int64_t m_length;
  const ScanRange m_range;
  File* m_output;
  SourceWindow m_window;
  std::vector<unsigned char> m_piece;
  std::int64_t m_copied = 0;
  std::int64_t m_position = 0;  // P
  unsigned char m_heldType = 0;
};

bool rar::PreviewArchive(std::wstring archivePath) { return RunWalk(archivePath, nullptr); }

bool rar::RepairArchive(std::wstring sourcePath, std::wstring outputPath) { return RunWalk(sourcePath, &outputPath); }

bool rar::RunWalk(const std::wstring& sourcePath, const std::wstring* outputPath) {
  if (outputPath) m_recovery.Reset();
  try {
    File source;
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
    RarBlockWalk walk(*this, source, length, ResolveScanRange(m_nRangeStart, m_nRangeEnd, length),
                      outputPath ? &output : nullptr);
    walk.Start([this] { SendProgressRange(); });
    walk.Run();
    if (outputPath) m_recovery.recovered = walk.Copied();
    output.Close();
    source.Close();
    SendProgressPos(1000);
    return true;
  } catch (...) {
    // The files were closed as the walk unwound; the output keeps what was
    // written.
    ShowAbortMessage();
    return false;
  }
}
