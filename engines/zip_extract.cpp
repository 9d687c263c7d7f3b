// ZIP member extraction: ExtractEntry.
//
// 1. The member path rule (engines/member_path.h) makes the member's folders
//    below the extraction folder and names its file; a folder member ends
//    here. The file is created (an existing one replaced, never through a
//    symbolic link).
// 2. A member whose two sizes are equal is stored: its bytes are copied in
//    1 MiB pieces.
// 3. Any other member is decoded as raw deflate data. A member of 16 KiB or
//    more is read in whole 16 KiB pieces (so the last read also takes bytes
//    that follow the member; the end of the deflate data ends its output),
//    a smaller one in one read with output spaces of its own size.
// 4. Output is appended call by call, as long as it stays within the
//    member's uncompressed size; the first call that would pass it is
//    refused whole, and nothing after it is written.
//
// The compression method, flags and CRC are never consulted. Reads end at
// the end of the source: sizes from a damaged header may be anything up to
// 2^64 - 1. The operation catches its own failures and returns false
// without a message.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "engines/member_path.h"
#include "engines/zip.h"
#include "engines/zip_records.h"

namespace {

constexpr std::size_t kDecodeBufferSize = 16384;

// Owns an inflate stream and ends it on every path.
class InflateStream {
 public:
  InflateStream() {
    std::memset(&m_stream, 0, sizeof m_stream);
    m_active = inflateInit2(&m_stream, -MAX_WBITS) == Z_OK;
  }
  ~InflateStream() { End(); }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;

  z_stream& stream() { return m_stream; }
  // A stream that failed to start or was ended answers every call with an
  // error and produces nothing.
  int Inflate() { return m_active ? inflate(&m_stream, Z_NO_FLUSH) : Z_STREAM_ERROR; }
  void End() {
    if (m_active) inflateEnd(&m_stream);
    m_active = false;
  }

 private:
  z_stream m_stream;
  bool m_active = false;
};

// Decodes the input the stream holds into output spaces of `space` bytes,
// appending each call's output under the size rule.
class MemberDecoder {
 public:
  MemberDecoder(platform::File& output, std::uint64_t uncompressedSize)
      : m_output(output), m_limit(uncompressedSize), m_outputBuffer(kDecodeBufferSize, 0) {}

  void Feed(const unsigned char* input, std::size_t length, std::size_t space) {
    z_stream& s = m_inflate.stream();
    s.next_in = const_cast<Bytef*>(input);
    s.avail_in = static_cast<uInt>(length);
    bool filled;
    do {
      s.next_out = m_outputBuffer.data();
      s.avail_out = static_cast<uInt>(space);
      const int rc = m_inflate.Inflate();
      const std::size_t produced = space - s.avail_out;
      filled = s.avail_out == 0;
      switch (rc) {
        case Z_OK:
          Append(produced);
          break;
        case Z_STREAM_END:
          Append(produced);
          m_finished = true;
          return;
        case Z_DATA_ERROR:
          // The stream stays in its error state: nothing more will come.
          Append(produced);
          m_finished = true;
          return;
        case Z_MEM_ERROR:
          m_inflate.End();
          m_finished = true;
          return;
        default:
          break;
      }
    } while (filled);
  }

  // True once no later input can add output to the file: the deflate data
  // ended, failed, or its output was refused.
  bool Done() const { return m_finished || m_refused; }
  std::uint64_t written() const { return m_written; }

 private:
  void Append(std::size_t produced) {
    if (m_refused || produced == 0) return;
    if (produced > m_limit - m_written) {
      m_refused = true;
      return;
    }
    m_output.Write(m_outputBuffer.data(), produced);
    m_written += produced;
  }

  platform::File& m_output;
  const std::uint64_t m_limit;
  std::vector<unsigned char> m_outputBuffer;
  InflateStream m_inflate;
  std::uint64_t m_written = 0;
  bool m_refused = false;
  bool m_finished = false;
};

}  // namespace

bool Zip::ExtractEntry(ArchiveEntry entry, std::wstring extractFolder) {
  try {
    const MemberPath target = ResolveMemberPath(entry.name, extractFolder);
    if (target.kind == MemberPathKind::kFolder) return true;
    // When no file can be made, the member goes on without one: the first
    // write fails and ends it with false; a member with nothing to write
    // still succeeds.
    platform::File output;
    if (target.kind == MemberPathKind::kFile) {
      (void)output.Open(target.outputPath, platform::File::modeCreate | platform::File::modeReadWrite |
                                               platform::File::modeNoFollow);
    }

    const std::uint64_t compressed = static_cast<std::uint64_t>(entry.compressedSize);
    const std::uint64_t uncompressed = static_cast<std::uint64_t>(entry.uncompressedSize);
    m_archiveFile.Seek(entry.dataOffset, platform::File::begin);
    const std::int64_t sourceLength = m_archiveFile.GetLength();
    const std::uint64_t available =
        entry.dataOffset < sourceLength ? static_cast<std::uint64_t>(sourceLength - entry.dataOffset) : 0;

    if (compressed == uncompressed) {
      // Stored: what the source holds of the member, in 1 MiB pieces.
      std::uint64_t remaining = std::min(compressed, available);
      if (remaining == 0) return true;
      ScanBuffer piece;
      if (!piece.Allocate(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunkSize)))) throw std::bad_alloc();
      while (remaining > 0) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunkSize));
        const std::size_t got = m_archiveFile.Read(piece.data(), size);
        if (got == 0) break;
        if (!IsRunning()) break;
        output.Write(piece.data(), got);
        remaining -= got;
      }
      return true;
    }

    if (compressed == 0) return true;
    std::vector<unsigned char> input(kDecodeBufferSize, 0);
    MemberDecoder decoder(output, uncompressed);
    if (compressed >= kDecodeBufferSize) {
      if (!IsRunning()) return true;
      std::uint64_t fed = 0;
      for (;;) {
        const std::size_t got = m_archiveFile.Read(input.data(), kDecodeBufferSize);
        fed += kDecodeBufferSize;
        // Only the bytes the source gave are decoded; at its end the
        // member's reading ends.
        decoder.Feed(input.data(), got, kDecodeBufferSize);
        if (got < kDecodeBufferSize || decoder.Done()) break;
        if (decoder.written() >= uncompressed || fed >= compressed) break;
      }
    } else {
      const std::size_t size = static_cast<std::size_t>(compressed);
      const std::size_t got = m_archiveFile.Read(input.data(), size);
      decoder.Feed(input.data(), got, size);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
