// ZIP member extraction: ExtractEntry.
//
// 1. The member is looked up among those the last scan listed: its local
//    header's method says how its data is stored. A member the scan did not
//    list, one whose sizes could not be found, one with no data left, and
//    one stored by a method other than 0 (stored) or 8 (deflated) is not
//    extracted: no file, and the result is false.
// 2. The member path rule (engines/member_path.h) makes the member's folders
//    below the extraction folder and names its file; a folder member ends
//    here. The file is created new, never through a symbolic link; a member
//    that gets no file is not extracted (false).
// 3. A stored member's bytes are copied in 1 MiB pieces.
// 4. A deflated member is decoded as raw deflate data. A member of 16 KiB or
//    more is read in whole 16 KiB pieces (so the last read also takes bytes
//    that follow the member; the end of the deflate data ends its output),
//    a smaller one in one read with output spaces of its own size.
// 5. Output is appended call by call, as long as it stays within the
//    member's uncompressed size; the first call that would pass it is
//    refused whole, and nothing after it is written.
// 6. The CRC-32 of what was written is compared with the member's (from its
//    header or its descriptor): a file that differs, cut short or decoded
//    from damaged data, stays as written and is reported damaged through
//    m_lastExtractDamaged. So is a member any byte of which could not be
//    read (its header, name and extra field by the scan, its data here):
//    those bytes were zeros, never the member's, whatever the CRC says.
//
// Flags are never consulted. Reads end at the end of the source:
// sizes from a damaged header may be anything up to 2^64 - 1. The operation
// catches its own failures and returns false without a message; a member
// whose file could not be written whole is removed.
#include <algorithm>
#include <cstring>
#include <new>

#include "engines/crc32.h"
#include "engines/member_path.h"
#include "engines/zip/zip.h"
#include "engines/zip/zip_inflate.h"
#include "engines/zip/zip_records.h"

namespace {

constexpr std::size_t kDecodeBufferSize = 16384;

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
  std::uint32_t crc() const { return m_crc; }

 private:
  void Append(std::size_t produced) {
    if (m_refused || produced == 0) return;
    if (produced > m_limit - m_written) {
      m_refused = true;
      return;
    }
    m_output.Write(m_outputBuffer.data(), produced);
    m_crc = Crc32Update(m_crc, m_outputBuffer.data(), produced);
    m_written += produced;
  }

  platform::File& m_output;
  const std::uint64_t m_limit;
  std::vector<unsigned char> m_outputBuffer;
  InflateStream m_inflate;
  std::uint64_t m_written = 0;
  std::uint32_t m_crc = 0;
  bool m_refused = false;
  bool m_finished = false;
};

}  // namespace

bool Zip::ExtractEntry(ArchiveEntry entry, std::wstring extractFolder) {
  m_lastExtractDamaged = false;
  m_lastExtractNumbered = false;
  // What the source met so far in this extraction, however the member ends.
  struct NoteUnreadable {
    Zip& zip;
    ~NoteUnreadable() {
      if (zip.m_archiveFile.IsOpen()) zip.m_unreadableBytes = zip.m_archiveFile.UnreadableBytes();
    }
  } note{*this};
  MemberFolders::Target target;
  platform::File output;
  try {
    constexpr std::uint16_t kStored = 0;
    constexpr std::uint16_t kDeflated = 8;
    if (!m_memberFactsSorted) {
      std::stable_sort(m_memberFacts.begin(), m_memberFacts.end(),
                       [](const MemberFacts& a, const MemberFacts& b) { return a.dataOffset < b.dataOffset; });
      m_memberFactsSorted = true;
    }
    const auto facts =
        std::lower_bound(m_memberFacts.begin(), m_memberFacts.end(), entry.dataOffset,
                         [](const MemberFacts& f, std::int64_t offset) { return f.dataOffset < offset; });
    if (facts == m_memberFacts.end() || facts->dataOffset != entry.dataOffset) return false;
    // A folder member is only its folders, whatever its header says.
    const bool folder = entry.name.size() > 1 && entry.name.back() == L'/';
    if (!folder && (!facts->recoverable || (facts->method != kStored && facts->method != kDeflated))) return false;

    if (!m_memberFolders.Bind(extractFolder)) return false;
    PlanExtraction(m_entries);
    target = m_memberFolders.Place(entry.name, entry.dataOffset);
    if (target.kind == MemberPathKind::kFolder) return true;
    // From here on the file written is whole only when its CRC-32 is the
    // member's.
    const std::uint32_t expectedCrc = facts->crc;
    const bool headerUnreadable = facts->unreadable;
    const std::uint64_t dataSpan = std::min(static_cast<std::uint64_t>(entry.compressedSize),
                                            static_cast<std::uint64_t>(INT64_MAX - entry.dataOffset));
    const std::int64_t dataEnd = entry.dataOffset + static_cast<std::int64_t>(dataSpan);
    auto finished = [this, expectedCrc, headerUnreadable, &entry, dataEnd](std::uint32_t crc) {
      m_lastExtractDamaged =
          crc != expectedCrc || headerUnreadable || m_archiveFile.ReadFailedIn(entry.dataOffset, dataEnd);
      return true;
    };
    // A member without a file of its own is not extracted, whatever it holds.
    if (!m_memberFolders.CreateFile(target, output)) return false;
    m_lastExtractNumbered = target.numbered;

    const std::uint64_t compressed = static_cast<std::uint64_t>(entry.compressedSize);
    const std::uint64_t uncompressed = static_cast<std::uint64_t>(entry.uncompressedSize);
    // An empty member is its file alone: the source is not asked.
    if (compressed == 0 && m_archiveFile.IsOpen()) return finished(0);
    m_archiveFile.Seek(entry.dataOffset, platform::File::begin);
    const std::int64_t sourceLength = m_archiveFile.GetLength();
    const std::uint64_t available =
        entry.dataOffset < sourceLength ? static_cast<std::uint64_t>(sourceLength - entry.dataOffset) : 0;

    if (facts->method == kStored) {
      // Stored: what the source holds of the member, in 1 MiB pieces.
      std::uint64_t remaining = std::min(compressed, available);
      std::uint32_t crc = 0;
      if (remaining == 0) return finished(crc);
      ScanBuffer piece;
      if (!piece.Allocate(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunkSize))))
        throw std::bad_alloc();
      while (remaining > 0) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunkSize));
        const std::size_t got = m_archiveFile.Read(piece.data(), size);
        if (got == 0) break;
        if (!IsRunning()) break;
        output.Write(piece.data(), got);
        crc = Crc32Update(crc, piece.data(), got);
        remaining -= got;
      }
      return finished(crc);
    }

    if (compressed == 0) return finished(0);
    std::vector<unsigned char> input(kDecodeBufferSize, 0);
    MemberDecoder decoder(output, uncompressed);
    if (compressed >= kDecodeBufferSize) {
      if (!IsRunning()) return finished(decoder.crc());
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
    return finished(decoder.crc());
  } catch (const std::exception&) {
    // A file the system refused to take whole (a full disk, a size limit)
    // is not left under the member's name looking like the member.
    if (output.WriteFailed()) MemberFolders::RemoveFile(target, output);
    return false;
  }
}
