// Folder decoding.
//
//   1. Check the folder's shape (coders, bind pairs, pack streams) and work
//      out which pack stream feeds which coder input.
//   2. One- and two-coder folders: stream the single pack stream through
//      one liblzma raw decoder (branch filter first, then LZMA or LZMA2)
//      straight into the output buffer. Copy alone is a plain read; Copy
//      followed by a branch filter is handed to liblzma wrapped as LZMA2
//      uncompressed chunks, since liblzma cannot end a chain with a filter.
//   3. BCJ2 folders: decode the main stream into the tail of the output
//      buffer, the call and jump streams into scratch buffers, read the
//      range-coder stream, then convert in place.
// Every coder must consume its pack stream exactly and fill its output
// exactly; anything else is SZ_ERROR_DATA (input cut short: INPUT_EOF).
// Whatever the result, the count of leading output bytes the coders did
// produce is reported, so a damaged folder still gives what came before the
// damage. A pack stream ends for its coder at its first byte that could not
// be read: the zeros the stream gives there are not the coder's input, and
// what the coder made of the bytes before them is sound.
#include "engines/sevenz/sz_folder_decode.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

constexpr std::size_t kReadPiece = std::size_t{1} << 20;
// liblzma fails on a stream with an end marker when its last few bytes come
// in a call of their own: the tail of a pack stream is handed over whole.
constexpr std::size_t kTailKeep = 64;
constexpr std::uint32_t kMinDictSize = 4096;
constexpr std::size_t kLzma2ChunkMax = 65536;
// Output handed to a chain with a branch filter per call, and per call of
// the second run that finds where a damaged folder's output stops being
// sound.
constexpr std::size_t kFilteredOutPiece = std::size_t{1} << 20;
constexpr std::size_t kFineOutPiece = 4096;

bool IsMainMethod(std::uint64_t id) { return id == k7zMethodCopy || id == k7zMethodLzma || id == k7zMethodLzma2; }

bool IsMainCoder(const CSzCoderInfo& c) { return c.NumInStreams == 1 && c.NumOutStreams == 1 && IsMainMethod(c.MethodID); }

// Releases scratch memory through the allocator it came from.
struct ScratchBuffer {
  const ISzAlloc* alloc = nullptr;
  Byte* data = nullptr;
  std::size_t size = 0;
  ScratchBuffer() = default;
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  ~ScratchBuffer() {
    if (alloc) alloc->Free(nullptr, data);
  }
  SRes Allocate(const ISzAlloc* a, std::uint64_t n) {
    if (n > SIZE_MAX) return SZ_ERROR_MEM;
    alloc = a;
    size = static_cast<std::size_t>(n);
    data = static_cast<Byte*>(a->Alloc(nullptr, size));
    return data == nullptr && size != 0 ? SZ_ERROR_MEM : SZ_OK;
  }
};

void* LzmaAllocThunk(void* opaque, std::size_t nmemb, std::size_t size) {
  if (size != 0 && nmemb > SIZE_MAX / size) return nullptr;
  return static_cast<const ISzAlloc*>(opaque)->Alloc(nullptr, nmemb * size);
}
void LzmaFreeThunk(void* opaque, void* ptr) { static_cast<const ISzAlloc*>(opaque)->Free(nullptr, ptr); }

struct LzmaStreamGuard {
  lzma_stream strm = LZMA_STREAM_INIT;
  ~LzmaStreamGuard() { lzma_end(&strm); }
};

// Where a coder's input comes from: the pack stream's position and size.
struct PackRef {
  std::uint64_t pos = 0;
  std::uint64_t size = 0;
};

// Reads up to `size` bytes into `buf`; *got is fewer only where the source
// ends.
SRes ReadUpTo(ILookInStream* stream, Byte* buf, std::size_t size, std::size_t* got) {
  *got = 0;
  while (*got < size) {
    std::size_t n = size - *got;
    SZ_RINOK(stream->Read(buf + *got, &n));
    if (n == 0) break;
    *got += n;
  }
  return SZ_OK;
}

// Reads a pack stream piece by piece, optionally wrapped as LZMA2
// uncompressed chunks. A piece that meets a byte that could not be read, or
// the end of the source, ends before it, and ends the stream there without
// its end marker: the coder sees its input cut short and still gets the
// bytes before.
class PackReader {
 public:
  PackReader(ILookInStream* stream, PackRef ref, bool wrapLzma2)
      : m_stream(stream), m_left(ref.size), m_pos(ref.pos), m_wrap(wrapLzma2) {}

  SRes Start() { return LookInStream_SeekTo(m_stream, m_pos); }

  bool Done() const { return m_left == 0 && m_endWritten; }

  // Fills `buf` (capacity kReadPiece + kTailKeep + 4) with the next piece.
  SRes Next(Byte* buf, std::size_t* size) {
    *size = 0;
    if (!m_wrap) {
      const std::size_t n = m_left <= kReadPiece + kTailKeep ? static_cast<std::size_t>(m_left) : kReadPiece;
      std::size_t got = 0;
      SZ_RINOK(ReadUpTo(m_stream, buf, n, &got));
      m_left -= n;
      m_endWritten = true;
      *size = Readable(n, got);
      return SZ_OK;
    }
    std::size_t out = 0;
    while (m_left != 0 && out + 3 + kLzma2ChunkMax <= kReadPiece) {
      const std::size_t asked = static_cast<std::size_t>(std::min<std::uint64_t>(m_left, kLzma2ChunkMax));
      std::size_t got = 0;
      SZ_RINOK(ReadUpTo(m_stream, buf + out + 3, asked, &got));
      m_left -= asked;
      const std::size_t n = Readable(asked, got);
      if (n == 0) break;
      buf[out] = m_firstChunk ? 0x01 : 0x02;  // uncompressed; the first resets the dictionary
      buf[out + 1] = static_cast<Byte>((n - 1) >> 8);
      buf[out + 2] = static_cast<Byte>(n - 1);
      m_firstChunk = false;
      out += 3 + n;
    }
    if (m_left == 0 && !m_endWritten) {
      buf[out++] = 0x00;
      m_endWritten = true;
    }
    *size = out;
    return SZ_OK;
  }

 private:
  // How many of the `got` bytes just read at m_pos (of `asked`) can be
  // given to the coder; fewer than asked ends the stream.
  std::size_t Readable(std::size_t asked, std::size_t got) {
    const std::uint64_t readable = m_stream->ReadableUntil(m_pos, m_pos + got) - m_pos;
    m_pos += got;
    if (readable == asked) return asked;
    m_left = 0;
    m_endWritten = true;
    return static_cast<std::size_t>(readable);
  }

  ILookInStream* m_stream;
  std::uint64_t m_left;
  // Where the next piece is read.
  std::uint64_t m_pos;
  bool m_wrap;
  bool m_firstChunk = true;
  bool m_endWritten = false;
};

// Runs `filters` over the pack stream into out[0, outSize). *produced is
// the count of output bytes that came out sound, also when the run fails:
// what the decoder gave before it met the damage. A branch filter converts
// its output only at the end of a call that succeeds, so with one
// (`piece` below outSize) the output is handed out `piece` bytes a call and
// a failing call's piece is not counted.
SRes RunLzmaChain(lzma_filter* filters, std::size_t piece, ILookInStream* stream, PackRef ref, bool wrapLzma2,
                  Byte* out, std::size_t outSize, const ISzAlloc* allocTemp, std::size_t* produced) {
  const bool hasFilter = piece < outSize;
  *produced = 0;
  lzma_allocator allocator{LzmaAllocThunk, LzmaFreeThunk, const_cast<ISzAlloc*>(allocTemp)};
  LzmaStreamGuard guard;
  lzma_stream& strm = guard.strm;
  strm.allocator = &allocator;
  const lzma_ret initRet = lzma_raw_decoder(&strm, filters);
  if (initRet == LZMA_MEM_ERROR) return SZ_ERROR_MEM;
  if (initRet != LZMA_OK) return SZ_ERROR_UNSUPPORTED;

  ScratchBuffer input;
  SZ_RINOK(input.Allocate(allocTemp, kReadPiece + kTailKeep + 4));
  PackReader reader(stream, ref, wrapLzma2);
  SZ_RINOK(reader.Start());
  std::size_t done = 0;
  for (;;) {
    if (strm.avail_in == 0 && !reader.Done()) {
      std::size_t n = 0;
      SZ_RINOK(reader.Next(input.data, &n));
      strm.next_in = input.data;
      strm.avail_in = n;
    }
    strm.next_out = out + done;
    strm.avail_out = std::min(piece, outSize - done);
    const lzma_ret ret = lzma_code(&strm, LZMA_RUN);
    const std::size_t reached = static_cast<std::size_t>(strm.next_out - out);
    if (ret == LZMA_OK || ret == LZMA_STREAM_END || !hasFilter) done = reached;
    *produced = done;
    if (ret == LZMA_STREAM_END) break;
    if (ret == LZMA_MEM_ERROR || ret == LZMA_MEMLIMIT_ERROR) return SZ_ERROR_MEM;
    if (ret == LZMA_OPTIONS_ERROR) return SZ_ERROR_UNSUPPORTED;
    if (ret != LZMA_OK) return SZ_ERROR_DATA;  // damaged data, or input or output used up early
  }
  // The coder must use its pack stream whole and fill the output exactly: a
  // wrong unpack size shows here.
  if (done != outSize || strm.avail_in != 0 || !reader.Done()) return SZ_ERROR_DATA;
  return SZ_OK;
}

lzma_vli FilterIdOf(std::uint64_t methodId) {
  if (methodId == k7zMethodBcj) return LZMA_FILTER_X86;
  if (methodId == k7zMethodArm) return LZMA_FILTER_ARM;
  return LZMA_VLI_UNKNOWN;
}

// Copies the pack stream as it is; *produced counts the bytes read, up to
// the first that could not be read.
SRes CopyPackStream(ILookInStream* stream, PackRef ref, Byte* out, std::size_t outSize, std::size_t* produced) {
  SZ_RINOK(LookInStream_SeekTo(stream, ref.pos));
  while (*produced < outSize) {
    std::size_t n = std::min(outSize - *produced, kReadPiece);
    SZ_RINOK(stream->Read(out + *produced, &n));
    if (n == 0) return SZ_ERROR_INPUT_EOF;
    const std::uint64_t at = ref.pos + *produced;
    const std::uint64_t readable = stream->ReadableUntil(at, at + n) - at;
    *produced += static_cast<std::size_t>(readable);
    if (readable < n) return SZ_ERROR_DATA;
  }
  return SZ_OK;
}

// Decodes one main coder (Copy, LZMA, LZMA2), optionally followed by a
// branch filter (`filterId`, LZMA_VLI_UNKNOWN for none). *produced is the
// count of leading output bytes written, whatever the result.
SRes DecodeMainCoder(const CSzCoderInfo& coder, lzma_vli filterId, ILookInStream* stream, PackRef ref, Byte* out,
                     std::size_t outSize, const ISzAlloc* allocTemp, std::size_t* produced) {
  *produced = 0;
  lzma_allocator allocator{LzmaAllocThunk, LzmaFreeThunk, const_cast<ISzAlloc*>(allocTemp)};
  lzma_options_lzma lzmaOptions{};
  lzma_filter filters[3];
  std::size_t n = 0;
  if (filterId != LZMA_VLI_UNKNOWN) filters[n++] = lzma_filter{filterId, nullptr};
  bool wrap = false;

  if (coder.MethodID == k7zMethodCopy) {
    if (ref.size != outSize) return SZ_ERROR_DATA;
    if (filterId == LZMA_VLI_UNKNOWN) return CopyPackStream(stream, ref, out, outSize, produced);
    if (lzma_lzma_preset(&lzmaOptions, 0)) return SZ_ERROR_UNSUPPORTED;
    lzmaOptions.dict_size = kMinDictSize;
    filters[n++] = lzma_filter{LZMA_FILTER_LZMA2, &lzmaOptions};
    wrap = true;
  } else {
    const bool isLzma = coder.MethodID == k7zMethodLzma;
    if (isLzma && coder.Props.size() < 5) return SZ_ERROR_UNSUPPORTED;
    if (!isLzma && coder.Props.size() < 1) return SZ_ERROR_UNSUPPORTED;
    lzma_filter main{isLzma ? LZMA_FILTER_LZMA1EXT : LZMA_FILTER_LZMA2, nullptr};
    // lc + lp above 4 is refused here by liblzma: SZ_ERROR_UNSUPPORTED.
    const lzma_ret ret = lzma_properties_decode(&main, &allocator, coder.Props.data(), isLzma ? 5 : 1);
    if (ret == LZMA_MEM_ERROR) return SZ_ERROR_MEM;
    if (ret != LZMA_OK) return SZ_ERROR_UNSUPPORTED;
    lzmaOptions = *static_cast<lzma_options_lzma*>(main.options);
    allocator.free(allocator.opaque, main.options);
    // The properties decoder leaves these uninitialised. LZMA streams in 7z
    // archives end at the known size, some also with an end marker.
    lzmaOptions.ext_flags = isLzma ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    lzma_set_ext_size(lzmaOptions, isLzma ? static_cast<std::uint64_t>(outSize) : 0);
    // A dictionary larger than the whole output gives the same output.
    const std::uint64_t cap = std::max<std::uint64_t>(outSize, kMinDictSize);
    if (lzmaOptions.dict_size > cap) lzmaOptions.dict_size = static_cast<std::uint32_t>(cap);
    filters[n++] = lzma_filter{main.id, &lzmaOptions};
  }
  filters[n] = lzma_filter{LZMA_VLI_UNKNOWN, nullptr};
  if (filterId == LZMA_VLI_UNKNOWN)
    return RunLzmaChain(filters, SIZE_MAX, stream, ref, wrap, out, outSize, allocTemp, produced);
  // With a branch filter, large pieces keep the decoding fast; when it
  // fails, a second run in small pieces finds how far its output is sound.
  const SRes res = RunLzmaChain(filters, kFilteredOutPiece, stream, ref, wrap, out, outSize, allocTemp, produced);
  if (res == SZ_OK || res == SZ_ERROR_MEM || res == SZ_ERROR_UNSUPPORTED) return res;
  std::size_t fine = 0;
  RunLzmaChain(filters, kFineOutPiece, stream, ref, wrap, out, outSize, allocTemp, &fine);
  *produced = std::max(*produced, fine);
  return res;
}

int PackStreamFor(const CSzFolder& f, std::uint32_t inIndex) {
  for (std::uint32_t k = 0; k < f.NumPackStreams; ++k)
    if (f.PackStreams[k] == inIndex) return static_cast<int>(k);
  return -1;
}

bool FolderTablesConsistent(const CSzFolder& f) {
  return f.Coders.size() == f.NumCoders && f.BindPairs.size() == f.NumBindPairs &&
         f.PackStreams.size() == f.NumPackStreams && f.UnpackSizes.size() == SzFolder_GetNumOutStreams(&f);
}

// Which coder or pack stream feeds each BCJ2 input, and which pack stream
// feeds each main coder.
struct Bcj2Layout {
  int sourceCoder[4] = {-1, -1, -1, -1};
  int sourcePack[4] = {-1, -1, -1, -1};
  int coderPack[3] = {-1, -1, -1};
};

SRes Bcj2LayoutOf(const CSzFolder& f, Bcj2Layout* layout) {
  for (std::uint32_t c = 0; c < 3; ++c)
    if (!IsMainCoder(f.Coders[c])) return SZ_ERROR_UNSUPPORTED;
  const CSzCoderInfo& bcj2 = f.Coders[3];
  if (bcj2.MethodID != k7zMethodBcj2 || bcj2.NumInStreams != 4 || bcj2.NumOutStreams != 1 || f.NumPackStreams != 4 ||
      f.NumBindPairs != 3)
    return SZ_ERROR_UNSUPPORTED;
  // The BCJ2 output (out stream 3) is the folder's; each main coder's output
  // feeds one BCJ2 input; the fourth BCJ2 input and the main coders' inputs
  // are pack streams.
  if (SzFolder_FindBindPairForOutStream(&f, 3) >= 0) return SZ_ERROR_UNSUPPORTED;
  bool coderUsed[3] = {false, false, false};
  for (std::uint32_t j = 0; j < 4; ++j) {
    const int bp = SzFolder_FindBindPairForInStream(&f, 3 + j);
    if (bp >= 0) {
      const std::uint32_t outIndex = f.BindPairs[bp].OutIndex;
      if (outIndex > 2 || coderUsed[outIndex]) return SZ_ERROR_UNSUPPORTED;
      coderUsed[outIndex] = true;
      layout->sourceCoder[j] = static_cast<int>(outIndex);
    } else {
      layout->sourcePack[j] = PackStreamFor(f, 3 + j);
      if (layout->sourcePack[j] < 0) return SZ_ERROR_UNSUPPORTED;
    }
  }
  for (std::uint32_t c = 0; c < 3; ++c) {
    if (!coderUsed[c] || SzFolder_FindBindPairForInStream(&f, c) >= 0) return SZ_ERROR_UNSUPPORTED;
    layout->coderPack[c] = PackStreamFor(f, c);
    if (layout->coderPack[c] < 0) return SZ_ERROR_UNSUPPORTED;
  }
  return SZ_OK;
}

SRes CheckShape(const CSzFolder& f) {
  if (!FolderTablesConsistent(f) || f.NumCoders < 1 || f.NumCoders > 4 || f.NumPackStreams > 4)
    return SZ_ERROR_UNSUPPORTED;
  const CSzCoderInfo& first = f.Coders[0];
  if (f.NumCoders == 1) {
    if (!IsMainCoder(first) || f.NumPackStreams != 1 || f.PackStreams[0] != 0 || f.NumBindPairs != 0)
      return SZ_ERROR_UNSUPPORTED;
    return SZ_OK;
  }
  if (f.NumCoders == 2) {
    const CSzCoderInfo& filter = f.Coders[1];
    if (!IsMainCoder(first) || FilterIdOf(filter.MethodID) == LZMA_VLI_UNKNOWN || filter.NumInStreams != 1 ||
        filter.NumOutStreams != 1 || f.NumPackStreams != 1 || f.PackStreams[0] != 0 || f.NumBindPairs != 1 ||
        f.BindPairs[0].InIndex != 1 || f.BindPairs[0].OutIndex != 0)
      return SZ_ERROR_UNSUPPORTED;
    return SZ_OK;
  }
  if (f.NumCoders == 4) {
    Bcj2Layout layout;
    return Bcj2LayoutOf(f, &layout);
  }
  return SZ_ERROR_UNSUPPORTED;
}

// The dictionary a main coder's properties ask for; 0 for Copy.
std::uint64_t DictionaryOf(const CSzCoderInfo& coder) {
  if (coder.MethodID == k7zMethodLzma && coder.Props.size() >= 5)
    return static_cast<std::uint64_t>(coder.Props[1]) | static_cast<std::uint64_t>(coder.Props[2]) << 8 |
           static_cast<std::uint64_t>(coder.Props[3]) << 16 | static_cast<std::uint64_t>(coder.Props[4]) << 24;
  if (coder.MethodID == k7zMethodLzma2 && !coder.Props.empty()) {
    const unsigned b = coder.Props[0];
    if (b >= 40) return 0xFFFFFFFFu;
    return static_cast<std::uint64_t>(2 | (b & 1)) << (b / 2 + 11);
  }
  return 0;
}

// Memory one run of a main coder takes beside its output: its dictionary
// (never larger than its output), its state and its input piece.
std::uint64_t MainCoderMemory(const CSzCoderInfo& coder, std::uint64_t outSize) {
  const std::uint64_t dictionary = std::min(DictionaryOf(coder), std::max<std::uint64_t>(outSize, kMinDictSize));
  return dictionary + (std::uint64_t{2} << 20);
}

SRes DecodeBcj2Folder(const CSzFolder& f, const PackRef* packs, ILookInStream* stream, Byte* out, std::size_t outSize,
                      const ISzAlloc* allocTemp, std::size_t* produced) {
  Bcj2Layout layout;
  SZ_RINOK(Bcj2LayoutOf(f, &layout));

  // The main stream goes to the output's tail; the others to scratch. A
  // stream that fails part way keeps the part that decoded: the conversion
  // then runs as far as every stream it needs reaches.
  ScratchBuffer scratch[4];
  Byte* data[4] = {};
  std::size_t sizes[4] = {};
  SRes firstError = SZ_OK;
  for (std::uint32_t j = 0; j < 4; ++j) {
    const std::uint64_t size =
        layout.sourceCoder[j] >= 0 ? f.UnpackSizes[layout.sourceCoder[j]] : packs[layout.sourcePack[j]].size;
    std::size_t capacity = 0;
    if (j == 0) {
      if (size > outSize) return SZ_ERROR_DATA;
      capacity = static_cast<std::size_t>(size);
      data[0] = out + (outSize - capacity);
    } else {
      SZ_RINOK(scratch[j].Allocate(allocTemp, size));
      data[j] = scratch[j].data;
      capacity = scratch[j].size;
    }
    SRes res;
    if (layout.sourceCoder[j] >= 0) {
      const int c = layout.sourceCoder[j];
      res = DecodeMainCoder(f.Coders[c], LZMA_VLI_UNKNOWN, stream, packs[layout.coderPack[c]], data[j], capacity,
                            allocTemp, &sizes[j]);
    } else {
      res = CopyPackStream(stream, packs[layout.sourcePack[j]], data[j], capacity, &sizes[j]);
    }
    if (res == SZ_ERROR_MEM) return res;
    if (firstError == SZ_OK) firstError = res;
  }
  const SRes res = Bcj2_Decode(data[0], sizes[0], data[1], sizes[1], data[2], sizes[2], data[3], sizes[3], out,
                               outSize, produced);
  return firstError != SZ_OK ? firstError : res;
}

}  // namespace

SRes SzFolder_Check(const CSzFolder* folder) { return CheckShape(*folder); }

std::uint64_t SzFolder_DecodeMemory(const CSzFolder* folder, const std::uint64_t* packSizes) {
  const CSzFolder& f = *folder;
  if (CheckShape(f) != SZ_OK) return 0;
  if (f.NumCoders != 4) return MainCoderMemory(f.Coders[0], SzFolder_GetUnpackSize(&f));
  Bcj2Layout layout;
  Bcj2LayoutOf(f, &layout);
  std::uint64_t total = 0;
  for (std::uint32_t j = 0; j < 4; ++j) {
    const int c = layout.sourceCoder[j];
    // The main stream (input 0) is decoded into the output itself.
    if (j != 0) total += c >= 0 ? f.UnpackSizes[c] : packSizes[layout.sourcePack[j]];
    if (c >= 0) total += MainCoderMemory(f.Coders[c], f.UnpackSizes[c]);
  }
  return total;
}

SRes SzFolder_Decode(const CSzFolder* folder, const std::uint64_t* packSizes, ILookInStream* inStream,
                     std::uint64_t startPos, Byte* outBuffer, std::size_t outSize, const ISzAlloc* allocTemp,
                     std::size_t* outProcessed) {
  std::size_t produced = 0;
  if (outProcessed) *outProcessed = 0;
  const CSzFolder& f = *folder;
  SZ_RINOK(CheckShape(f));
  PackRef packs[4];
  std::uint64_t pos = startPos;
  for (std::uint32_t k = 0; k < f.NumPackStreams; ++k) {
    packs[k] = PackRef{pos, packSizes[k]};
    if (pos + packSizes[k] < pos) return SZ_ERROR_DATA;
    pos += packSizes[k];
  }
  SRes res;
  if (f.NumCoders == 4) {
    res = DecodeBcj2Folder(f, packs, inStream, outBuffer, outSize, allocTemp, &produced);
  } else {
    const lzma_vli filterId = f.NumCoders == 2 ? FilterIdOf(f.Coders[1].MethodID) : LZMA_VLI_UNKNOWN;
    res = DecodeMainCoder(f.Coders[0], filterId, inStream, packs[0], outBuffer, outSize, allocTemp, &produced);
  }
  if (outProcessed) *outProcessed = produced;
  return res;
}

// BCJ2 decoding. The main stream holds the code with every converted branch
// reduced to its opcode; a range coder (one adaptive bit per opcode context)
// says whether an E8/E9/Jcc opcode was converted; converted CALL targets
// come from the call stream, JMP and Jcc targets from the jump stream, each
// as a big-endian absolute address that is turned back into a relative one.
namespace {

constexpr unsigned kNumBitModelTotalBits = 11;
constexpr std::uint32_t kBitModelTotal = 1u << kNumBitModelTotalBits;
constexpr unsigned kNumMoveBits = 5;
constexpr std::uint32_t kTopValue = 1u << 24;

class Bcj2RangeDecoder {
 public:
  Bcj2RangeDecoder(const Byte* data, std::size_t size) : m_p(data), m_end(data + size) {}

  bool Init() {
    for (int i = 0; i < 5; ++i) {
      if (m_p == m_end) return false;
      m_code = (m_code << 8) | *m_p++;
    }
    return true;
  }

  // Returns 0 or 1, or -1 when the stream runs out.
  int DecodeBit(std::uint16_t* prob) {
    const std::uint32_t bound = (m_range >> kNumBitModelTotalBits) * *prob;
    int bit;
    if (m_code < bound) {
      m_range = bound;
      *prob = static_cast<std::uint16_t>(*prob + ((kBitModelTotal - *prob) >> kNumMoveBits));
      bit = 0;
    } else {
      m_range -= bound;
      m_code -= bound;
      *prob = static_cast<std::uint16_t>(*prob - (*prob >> kNumMoveBits));
      bit = 1;
    }
    if (m_range < kTopValue) {
      if (m_p == m_end) return -1;
      m_range <<= 8;
      m_code = (m_code << 8) | *m_p++;
    }
    return bit;
  }

 private:
  const Byte* m_p;
  const Byte* m_end;
  std::uint32_t m_range = 0xFFFFFFFFu;
  std::uint32_t m_code = 0;
};

bool IsJump(Byte prev, Byte b) { return (b & 0xFE) == 0xE8 || (prev == 0x0F && (b & 0xF0) == 0x80); }

}  // namespace

namespace {

SRes Bcj2Convert(const Byte* mainStream, std::size_t mainSize, const Byte* callStream, std::size_t callSize,
                 const Byte* jumpStream, std::size_t jumpSize, const Byte* rcStream, std::size_t rcSize, Byte* out,
                 std::size_t outSize, std::size_t& outPos) {
  // Contexts: E8 after each possible previous byte, E9, and Jcc.
  std::uint16_t probs[256 + 2];
  for (std::uint16_t& p : probs) p = kBitModelTotal >> 1;
  Bcj2RangeDecoder rc(rcStream, rcSize);
  if (!rc.Init()) return SZ_ERROR_DATA;
  if (outSize == 0) return SZ_OK;

  std::size_t inPos = 0;
  Byte prev = 0;  // the byte before the current one, for the E8 context and Jcc
  for (;;) {
    // Copy plain bytes up to and including the next branch opcode. The main
    // stream may share the output buffer, but is always read at or after
    // where the output is written.
    bool opcode = false;
    Byte b = 0;
    while (inPos < mainSize && outPos < outSize) {
      b = mainStream[inPos++];
      out[outPos++] = b;
      if (IsJump(prev, b)) {
        opcode = true;
        break;
      }
      prev = b;
    }
    if (!opcode || outPos == outSize) break;

    std::uint16_t* prob = b == 0xE8 ? probs + prev : (b == 0xE9 ? probs + 256 : probs + 257);
    const int bit = rc.DecodeBit(prob);
    if (bit < 0) return SZ_ERROR_DATA;
    if (bit == 0) {
      prev = b;
      continue;
    }
    const Byte* v;
    if (b == 0xE8) {
      if (callSize < 4) return SZ_ERROR_DATA;
      v = callStream;
      callStream += 4;
      callSize -= 4;
    } else {
      if (jumpSize < 4) return SZ_ERROR_DATA;
      v = jumpStream;
      jumpStream += 4;
      jumpSize -= 4;
    }
    const std::uint32_t absolute = static_cast<std::uint32_t>(v[0]) << 24 | static_cast<std::uint32_t>(v[1]) << 16 |
                                   static_cast<std::uint32_t>(v[2]) << 8 | static_cast<std::uint32_t>(v[3]);
    const std::uint32_t dest = absolute - static_cast<std::uint32_t>(outPos + 4);
    for (int i = 0; i < 4 && outPos < outSize; ++i) out[outPos++] = static_cast<Byte>(dest >> (8 * i));
    prev = static_cast<Byte>(dest >> 24);
    if (outPos == outSize) break;
  }
  return outPos == outSize ? SZ_OK : SZ_ERROR_DATA;
}

}  // namespace

SRes Bcj2_Decode(const Byte* mainStream, std::size_t mainSize, const Byte* callStream, std::size_t callSize,
                 const Byte* jumpStream, std::size_t jumpSize, const Byte* rcStream, std::size_t rcSize, Byte* out,
                 std::size_t outSize, std::size_t* outProcessed) {
  std::size_t outPos = 0;
  const SRes res =
      Bcj2Convert(mainStream, mainSize, callStream, callSize, jumpStream, jumpSize, rcStream, rcSize, out, outSize, outPos);
  if (outProcessed) *outProcessed = outPos;
  return res;
}
