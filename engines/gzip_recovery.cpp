// Recovery of a damaged .gz into the .tar it held.
//
// 1. The source is read in 1 MiB pieces; the first member's header is
//    skipped field by field and its raw deflate data decoded into 64 KiB
//    pieces that are appended to the output.
// 2. When a deflate stream ends, its 8-byte trailer is passed over; a gzip
//    header right after it (the next member) is skipped like the first one
//    and decoding goes on behind it. Anything else there is left to the
//    restarts of step 3. (Restarting inside the trailer would decode its
//    bytes as garbage and could run past the next member's first block.)
// 3. When decoding fails, the decoder is restarted one byte after the place
//    of failure, then two, and so on, until a restart decodes; decoding goes
//    on from there. Restarts run to the last byte of the source, so damage
//    in the last piece (or in a file of at most 1 MiB) is passed over too.
// 4. A restart resets the one decoder instead of making a new one.
// The output is everything that any successful decoder call produced.

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "engines/tar.h"

namespace {

constexpr std::size_t kInputSize = 1048576;
constexpr std::size_t kOutputSize = 65536;
// Decoder calls whose output is gathered before one write.
constexpr std::size_t kStagedCalls = 16;
// What must be in the buffer after a member's deflate data to read its
// trailer and the next member's header (with its optional texts).
constexpr std::size_t kLookAhead = 65536;
constexpr std::size_t kTrailerSize = 8;

// Frees the decoder state on every way out.
struct InflateGuard {
  z_stream stream{};
  ~InflateGuard() {
    if (stream.state != nullptr) inflateEnd(&stream);
  }
};

std::size_t ReadPiece(platform::File& file, unsigned char* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const std::size_t n = file.Read(buffer + done, count - done);
    if (n == 0) break;
    done += n;
  }
  return done;
}

}  // namespace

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
  platform::File source;
  platform::File output;
  if (!OpenSourceAndOutput(source, gzPath, output, tarPath)) return false;
  const std::int64_t length = source.GetLength();
  std::vector<unsigned char> in, out;
  try {
    in.resize(kInputSize);
  } catch (const std::bad_alloc&) {
    source.Close();
    output.Close();
    ShowEmptyFileMessage();
    return false;
  }
  try {
    out.resize(kOutputSize * kStagedCalls);
  } catch (const std::bad_alloc&) {
    return false;
  }

  InflateGuard guard;
  z_stream& zs = guard.stream;
  std::int64_t position = 0;  // bytes of the source read so far
  auto readPiece = [&](unsigned char* into, std::size_t count) {
    const std::size_t got = ReadPiece(source, into, count);
    position += static_cast<std::int64_t>(got);
    return got;
  };
  // Decoded bytes wait in `out` and leave in one write per few calls; each
  // call still gets exactly 64 KiB of room, and what a failing call decoded
  // is dropped.
  std::size_t staged = 0;
  auto flush = [&] {
    if (staged > 0) output.Write(out.data(), staged);
    staged = 0;
  };
  std::size_t n = readPiece(in.data(), in.size());
  if (!InitGzipStream(zs, in.data(), n)) {
    // zlib could not get memory for its state.
    source.Close();
    output.Close();
    ShowAbortMessage();
    return false;
  }
  SkipGzipHeader(zs);
  SendProgressRange();

  bool resyncing = false;
  std::size_t failOffset = 0;  // where decoding failed, in the buffer
  std::size_t k = 0;           // restarts since failOffset
  // Starts the decoder at `offset` of the buffer; false when it cannot be
  // set up (no memory), which ends the recovery.
  auto restartAt = [&](std::size_t offset) { return InitGzipStream(zs, in.data() + offset, n - offset); };
  bool setupFailed = false;

  while (IsRunning()) {
    if (staged + kOutputSize > out.size()) flush();
    zs.next_out = out.data() + staged;
    zs.avail_out = static_cast<uInt>(kOutputSize);
    SendProgressPos(
        length == 0 ? 0
                    : static_cast<std::int64_t>(static_cast<double>(position) * 1000.0 / static_cast<double>(length)));
    const int ret = inflate(&zs, Z_NO_FLUSH);
    if (ret == Z_OK || ret == Z_STREAM_END) {
      if (resyncing) {
        resyncing = false;
        k = 0;
      }
      staged += kOutputSize - zs.avail_out;
      bool refilled = false;
      if (zs.avail_in == 0) {
        n = readPiece(in.data(), in.size());
        if (n == 0) break;
        k = 0;
        zs.next_in = in.data();
        zs.avail_in = static_cast<uInt>(n);
        refilled = true;
      }
      if (ret == Z_STREAM_END) {
        std::size_t endOffset = refilled ? 0 : static_cast<std::size_t>(zs.next_in - in.data());
        // Keep the trailer and a following member header in one piece.
        if (n - endOffset < kLookAhead && position < length) {
          const std::size_t keep = n - endOffset;
          std::memmove(in.data(), in.data() + endOffset, keep);
          n = keep + readPiece(in.data() + keep, in.size() - keep);
          endOffset = 0;
        }
        const std::size_t next = endOffset + kTrailerSize;
        if (next >= n) break;  // nothing after this member
        if (!restartAt(next)) {
          setupFailed = true;
          break;
        }
        // The next member's header is skipped like the first one; anything
        // else after a trailer is left to the restarts.
        if (n - next >= 3 && in[next] == 0x1F && in[next + 1] == 0x8B && in[next + 2] == 8) SkipGzipHeader(zs);
      }
      continue;
    }

    // Decoding failed: restart one byte further each time.
    if (!resyncing) {
      resyncing = true;
      failOffset = n - zs.avail_in;
      k = 0;
      if (zs.avail_in == 0) {
        n = readPiece(in.data(), in.size());
        if (n == 0) break;
        failOffset = 0;
        if (!restartAt(0)) {
          setupFailed = true;
          break;
        }
        continue;
      }
    }
    ++k;
    std::size_t startOffset = failOffset + k;
    if (startOffset >= n) {
      n = readPiece(in.data(), in.size());
      if (n == 0) break;
      failOffset = 0;
      k = 0;
      startOffset = 0;
    }
    if (!restartAt(startOffset)) {
      setupFailed = true;
      break;
    }
  }
  flush();
  if (setupFailed) {
    source.Close();
    output.Close();
    ShowAbortMessage();
    return false;
  }
  SendProgressPos(1000);
  return true;
}
