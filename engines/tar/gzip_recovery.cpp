// Recovery of a damaged .gz into the .tar it held.
//
// 1. The source is read in 1 MiB pieces and raw deflate data decoded into
//    64 KiB pieces that are appended to the output. Wherever decoding
//    starts (the file's start, after a member's trailer, every restart) and
//    the bytes there are a gzip member header (1F 8B 08), the header is
//    skipped field by field, as far as the bytes at hand go, and decoding
//    starts behind it.
// 2. When a deflate stream ends, its 8-byte trailer is passed over and the
//    next member starts there. (Restarting inside the trailer would decode
//    its bytes as garbage and could run past the next member's first block.)
// 3. When decoding fails, the decoder is restarted one byte after the place
//    of failure, then two, and so on, until a restart decodes; decoding goes
//    on from there. A restart counts once it decodes 64 KiB, or at least one
//    TAR block (512 bytes) before it fails or ends: shorter runs are what
//    any byte decodes to for a moment, so a restart landing in a header or
//    in random bytes, whose output would be noise and whose "end" would pass
//    over the real start of the next member, is dropped and the next byte
//    tried. Restarts run to the last byte of the source and always have the
//    next 64 KiB of it in the buffer, so a restart never sees the input end
//    early.
// 4. What a failing decoder call produced before the error is kept, except
//    for a restart that does not count.
// 5. Every place where the output goes on after skipped input is a gap; so
//    is the end of a member whose decoded length is not the one its trailer
//    gives (damage that decodes without an error). The TAR repair of the
//    output uses them (m_recoveredGaps).
// 6. A restart resets the one decoder instead of making a new one.
// 7. Input that could not be read comes as zeros. A decoder that reaches it
//    is held at its first byte, so what it gave before is the data; what it
//    gives from there on, up to its next reset (its window may hold bytes it
//    made of them), is decoded from no data: it starts a gap and is kept as
//    a range the TAR repair never counts as whole (m_recoveredUnreadable).

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "engines/output_writer.h"
#include "engines/source_reader.h"
#include "engines/tar/tar.h"
#include "platform/path_text.h"

namespace {

constexpr std::size_t kInputSize = 1048576;
constexpr std::size_t kOutputSize = 65536;
// Decoder calls whose output is gathered before one write.
constexpr std::size_t kStagedCalls = 16;
// What must be in the buffer after a place where decoding starts: room for
// a member header with its optional texts, and for any restart to fail or
// fill its output before the bytes at hand run out.
constexpr std::size_t kLookAhead = 65536;
constexpr std::size_t kTrailerSize = 8;
// A restart that decodes less than this before it fails or ends is noise.
constexpr std::size_t kLeastCounted = 512;

// Frees the decoder state on every way out.
struct InflateGuard {
  z_stream stream{};
  ~InflateGuard() {
    if (stream.state != nullptr) inflateEnd(&stream);
  }
};

// The name a gzip member header stores (FNAME), when the header at the
// start of `bytes` has one that ends within them; empty otherwise.
std::string StoredName(const unsigned char* bytes, std::size_t n) {
  if (n < 10 || bytes[0] != 0x1F || bytes[1] != 0x8B || bytes[2] != 8 || (bytes[3] & 0x08) == 0) return {};
  std::size_t at = 10;
  if (bytes[3] & 0x04) {
    if (n < 12) return {};
    at += 2 + bytes[10] + 256u * bytes[11];
  }
  const std::size_t from = at;
  while (at < n && bytes[at] != 0) ++at;
  if (at >= n) return {};
  return std::string(reinterpret_cast<const char*>(bytes + from), at - from);
}

// The source's own name less its gzip suffix.
std::wstring NameWithoutGz(const std::wstring& path) {
  const std::size_t slash = path.rfind(platform::kPathSeparator);
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  name.resize(name.size() - tar::GzipSuffixLength(name));
  return name;
}

// The first byte of [from, to) the reader could not read; `to` when none.
std::int64_t FirstUnreadable(const SourceReader& reader, std::int64_t from, std::int64_t to) {
  if (!reader.Unreadable(from, to)) return to;
  // [from, low) reads; [low, high) holds an unreadable byte.
  std::int64_t low = from;
  std::int64_t high = to;
  while (high - low > 1) {
    const std::int64_t middle = low + (high - low) / 2;
    if (reader.Unreadable(low, middle))
      high = middle;
    else
      low = middle;
  }
  return low;
}

}  // namespace

std::size_t tar::GzipSuffixLength(const std::wstring& name) {
  for (const std::wstring_view suffix : {L".gzip", L".gz", L"-gz", L".z", L"-z", L"_z"}) {
    // A name that is nothing but the suffix keeps it.
    if (name.size() <= suffix.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < suffix.size() && same; ++i) {
      wchar_t c = name[name.size() - suffix.size() + i];
      if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
      same = c == suffix[i];
    }
    if (same) return suffix.size();
  }
  return 0;
}

bool tar::InitGzipStream(z_stream_s& stream, const unsigned char* start, std::size_t count) {
  if (stream.state != nullptr) {
    // Same results as a fresh decoder: a reset forgets the window contents.
    if (inflateReset(&stream) != Z_OK) return false;
  } else {
    stream = z_stream{};
    if (s_decoderAlloc != nullptr) {
      stream.zalloc = s_decoderAlloc;
      stream.zfree = [](voidpf, voidpf p) { std::free(p); };
    }
    if (inflateInit2(&stream, -15) != Z_OK) {
      stream = z_stream{};
      return false;
    }
  }
  stream.next_in = const_cast<Bytef*>(start);
  stream.avail_in = static_cast<uInt>(count);
  return true;
}

void tar::SkipGzipHeader(z_stream_s& stream) {
  auto skip = [&stream](std::size_t n) {
    if (n > stream.avail_in) n = stream.avail_in;
    stream.next_in += n;
    stream.avail_in -= static_cast<uInt>(n);
  };
  auto skipText = [&stream]() {
    while (stream.avail_in > 0) {
      const unsigned char c = *stream.next_in++;
      --stream.avail_in;
      if (c == 0) break;
    }
  };
  if (stream.avail_in < 4) {
    skip(10);
    return;
  }
  const unsigned char flags = stream.next_in[3];
  skip(10);
  if (flags & 0x04) {
    std::size_t extra = 0;
    if (stream.avail_in >= 2) extra = stream.next_in[0] + 256u * stream.next_in[1];
    skip(2);
    skip(extra);
  }
  if (flags & 0x08) skipText();
  if (flags & 0x10) skipText();
  if (flags & 0x02) skip(2);
}

bool tar::RecoverGzipToTar(std::wstring gzPath, std::wstring tarPath) {
  m_unreadableBytes = 0;
  m_recoveredGaps.clear();
  m_recoveredUnreadable.clear();
  m_recoveredWhole = false;
  m_recoveredFromGzip = false;
  m_plainName = NameWithoutGz(gzPath);
  platform::File source;
  platform::File output;
  if (!OpenSourceAndOutput(source, gzPath, output, tarPath)) return false;
  const std::int64_t length = source.GetLength();
  // The source window, and the decoder's output gathered for one write per
  // few calls.
  SourceReader reader(source);
  if (!reader.Allocate(kInputSize)) {
    source.Close();
    output.Close();
    ShowEmptyFileMessage();
    return false;
  }
  std::vector<unsigned char> piece;
  OutputWriter::Options gathering;
  gathering.capacity = kOutputSize * kStagedCalls;
  gathering.onFailure = OutputWriter::OnFailure::kDrop;
  OutputWriter writer(output, gathering);
  try {
    piece.resize(kOutputSize);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!writer.Allocate()) return false;

  // The window holds n bytes of the source from file offset bufferStart.
  const unsigned char* in = nullptr;
  std::int64_t bufferStart = 0;
  std::size_t n = 0;
  bool sourceEnded = false;
  // Moves the window to start at in[from], the bytes from there on kept.
  auto refillFrom = [&](std::size_t from) {
    bufferStart += static_cast<std::int64_t>(from);
    in = reader.Fetch(bufferStart, reader.capacity(), n, reader.capacity());
    // A short read is the end of the source (or of what is left of it).
    if (n < reader.capacity()) sourceEnded = true;
  };

  InflateGuard guard;
  z_stream& zs = guard.stream;
  // The stream decodes real data: it started behind a member header or at
  // the file's start, or it has decoded enough to count.
  bool trusted = false;
  // Where the output of the member being decoded began, when decoding
  // started at its header (-1 otherwise).
  std::int64_t memberStart = -1;
  // Where the current restart began (file offset), while restarting.
  std::int64_t restartAt = 0;
  bool resyncing = false;
  bool gapPending = false;
  // The last data decoded ended a member whose trailer agrees with it.
  bool endedWhole = false;
  // The decoder has reached input that could not be read (step 7), and
  // where in the output what it gave from there begins (-1: nothing yet).
  bool tainted = false;
  std::int64_t taintedFrom = -1;
  auto endTaint = [&] {
    if (taintedFrom >= 0 && writer.length() > taintedFrom)
      m_recoveredUnreadable.emplace_back(taintedFrom, writer.length());
    tainted = false;
    taintedFrom = -1;
  };
  // Starts decoding at file offset `at`, behind a member header when one is
  // there. 1: started; 0: no byte left; -1: no memory for the decoder.
  auto startAt = [&](std::int64_t at) {
    endTaint();
    while (at >= bufferStart + static_cast<std::int64_t>(n) ||
           (at + static_cast<std::int64_t>(kLookAhead) > bufferStart + static_cast<std::int64_t>(n) && !sourceEnded)) {
      if (sourceEnded) return 0;
      refillFrom(std::min(n, static_cast<std::size_t>(at - bufferStart)));
    }
    const std::size_t offset = static_cast<std::size_t>(at - bufferStart);
    if (!InitGzipStream(zs, in + offset, n - offset)) return -1;
    trusted = false;
    memberStart = -1;
    if (n - offset >= 3 && in[offset] == 0x1F && in[offset + 1] == 0x8B && in[offset + 2] == 8) {
      SkipGzipHeader(zs);
      trusted = true;
      memberStart = writer.length();
    }
    return 1;
  };
  // The data length a member's trailer gives (modulo 2^32), when the
  // trailer at file offset `at` is there.
  auto trailerLength = [&](std::int64_t at) -> std::int64_t {
    const std::int64_t end = at + static_cast<std::int64_t>(kTrailerSize);
    if (end > bufferStart + static_cast<std::int64_t>(n) && !sourceEnded)
      refillFrom(static_cast<std::size_t>(at - bufferStart));
    if (end > bufferStart + static_cast<std::int64_t>(n)) return -1;
    const unsigned char* t = in + (at - bufferStart) + 4;
    return static_cast<std::int64_t>(t[0] | t[1] << 8 | t[2] << 16 | static_cast<std::uint32_t>(t[3]) << 24);
  };

  refillFrom(0);
  m_recoveredFromGzip = n >= 3 && in[0] == 0x1F && in[1] == 0x8B && in[2] == 8;
  const std::string storedName = StoredName(in, n);
  // Only the last part of a stored name: it names a file, not a place.
  if (!storedName.empty()) {
    const std::wstring name = platform::NameFromUtf8OrBytes(storedName.substr(storedName.find_last_of("/\\") + 1));
    if (!name.empty()) m_plainName = name;
  }
  // The file's start counts as real data only behind a member header; any
  // other first byte is where the restarts begin.
  int started = startAt(0);
  if (started == 0) {
    // An empty source: one decoder call finds nothing, as for any input.
    started = InitGzipStream(zs, in, 0) ? 1 : -1;
  }
  if (started > 0 && !trusted) resyncing = true;
  if (started < 0) {
    m_unreadableBytes = reader.UnreadableBytes();
    source.Close();
    output.Close();
    ShowAbortMessage();
    return false;
  }
  SendProgressRange();

  // A failure that ends the run leaves what is gathered unwritten, as a
  // failed write does.
  try {
    while (started > 0 && IsRunning()) {
      // Each decoder call gets exactly 64 KiB of room; what counts goes to
      // the writer.
      zs.next_out = piece.data();
      zs.avail_out = static_cast<uInt>(kOutputSize);
      const std::int64_t position = bufferStart + static_cast<std::int64_t>(n);
      SendProgressPos(length == 0 ? 0
                                  : static_cast<std::int64_t>(static_cast<double>(position) * 1000.0 /
                                                              static_cast<double>(length)));
      // A decoder of real data is held at the first byte that could not be
      // read: its output up to there is the data's.
      const std::int64_t inputAt = bufferStart + (zs.next_in - in);
      uInt withheld = 0;
      if (!tainted && zs.avail_in > 0 && reader.UnreadableBytes() > 0) {
        const std::int64_t inputEnd = inputAt + static_cast<std::int64_t>(zs.avail_in);
        const std::int64_t unreadable = trusted ? FirstUnreadable(reader, inputAt, inputEnd) : inputEnd;
        if (unreadable == inputAt)
          tainted = true;
        else
          withheld = static_cast<uInt>(inputEnd - unreadable);
        zs.avail_in -= withheld;
      }
      const int ret = inflate(&zs, Z_NO_FLUSH);
      zs.avail_in += withheld;
      const std::size_t produced = kOutputSize - zs.avail_out;
      const bool counts = trusted || ret == Z_OK || produced >= kLeastCounted;
      const std::int64_t stoppedAt = bufferStart + (zs.next_in - in);
      // A restart is not held (its first bytes are no data yet): what it
      // gave is tainted when it read any unreadable byte.
      if (!tainted && !trusted && counts && produced > 0 && reader.UnreadableBytes() > 0 &&
          reader.Unreadable(inputAt, stoppedAt))
        tainted = true;
      if (counts && produced > 0) {
        if (gapPending && writer.length() > 0) m_recoveredGaps.push_back(writer.length());
        gapPending = false;
        if (tainted && taintedFrom < 0) {
          taintedFrom = writer.length();
          if (taintedFrom > 0 && (m_recoveredGaps.empty() || m_recoveredGaps.back() < taintedFrom))
            m_recoveredGaps.push_back(taintedFrom);
        }
        writer.Write(piece.data(), produced);
      }

      if (counts && produced > 0) endedWhole = false;
      if (counts && ret == Z_OK) {
        trusted = true;
        resyncing = false;
        if (zs.avail_in == 0) {
          if (sourceEnded) break;
          refillFrom(n);
          if (n == 0) break;
          zs.next_in = const_cast<Bytef*>(in);
          zs.avail_in = static_cast<uInt>(n);
        }
        continue;
      }
      if (counts && ret == Z_STREAM_END) {
        resyncing = false;
        // Damage that decodes without an error can still change the length
        // of what a member gives: the output after it no longer lines up.
        if (memberStart >= 0) {
          const std::int64_t decoded = writer.length() - memberStart;
          const std::int64_t expected = trailerLength(stoppedAt);
          if (expected >= 0 && (decoded & 0xFFFFFFFF) != expected) gapPending = true;
          endedWhole = expected >= 0 && (decoded & 0xFFFFFFFF) == expected;
        }
        // Past the trailer: the next member, or what the restarts make of it.
        started = startAt(stoppedAt + static_cast<std::int64_t>(kTrailerSize));
        if (started > 0 && !trusted) {
          resyncing = true;
          restartAt = stoppedAt + static_cast<std::int64_t>(kTrailerSize);
          gapPending = true;
        }
        continue;
      }

      // Decoding failed (or a restart did not count): restart one byte
      // further each time.
      if (counts) endedWhole = false;
      gapPending = true;
      if (counts || !resyncing) {
        // Real data ended here: the restarts begin after the failing place.
        resyncing = true;
        restartAt = stoppedAt;
      }
      ++restartAt;
      started = startAt(restartAt);
    }
    endTaint();
    writer.Flush();
  } catch (...) {
    m_unreadableBytes = reader.UnreadableBytes();
    writer.Discard();
    throw;
  }
  m_unreadableBytes = reader.UnreadableBytes();
  m_recoveredWhole = endedWhole && m_recoveredGaps.empty() && m_unreadableBytes == 0 && IsRunning();
  if (started < 0) {
    source.Close();
    output.Close();
    ShowAbortMessage();
    return false;
  }
  SendProgressPos(1000);
  return true;
}
