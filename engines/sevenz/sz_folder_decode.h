// The folder decoder under the 7z reader: decodes one folder (solid block)
// from its pack streams into a buffer of the folder's unpack size.
//
// Accepted folder shapes, by method:
//   - one coder: Copy, LZMA or LZMA2, fed by the folder's single pack stream;
//   - two coders: one of those, then the x86 (BCJ) or ARM branch filter fed
//     by its output;
//   - four coders: three of those, then BCJ2, whose main, call and jump
//     inputs are fed by the three coders and whose range-coder input is the
//     fourth pack stream (the bind pairs and pack streams decide which coder
//     feeds which input).
// Anything else is SZ_ERROR_UNSUPPORTED. LZMA, LZMA2 and the two branch
// filters run on liblzma; Copy and BCJ2 are our own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "engines/sevenz/sz_types.h"

// Method ids as the archive stores them (big-endian).
inline constexpr std::uint64_t k7zMethodCopy = 0x00;
inline constexpr std::uint64_t k7zMethodLzma = 0x030101;
inline constexpr std::uint64_t k7zMethodLzma2 = 0x21;
inline constexpr std::uint64_t k7zMethodBcj = 0x03030103;
inline constexpr std::uint64_t k7zMethodArm = 0x03030501;
inline constexpr std::uint64_t k7zMethodBcj2 = 0x0303011B;

// True (SZ_OK) when the decoder accepts the folder's shape and methods;
// SZ_ERROR_UNSUPPORTED otherwise. Nothing is read.
SRes SzFolder_Check(const CSzFolder* folder);

// Memory a decode of the folder takes beside its output buffer
// (dictionaries, scratch streams, input pieces). `packSizes` as for
// SzFolder_Decode. 0 for a folder SzFolder_Check refuses.
std::uint64_t SzFolder_DecodeMemory(const CSzFolder* folder, const std::uint64_t* packSizes);

// `packSizes` points at the folder's first pack stream size (the folder's
// NumPackStreams sizes follow); `startPos` is the absolute position of its
// first pack stream. The pack streams lie one after another.
// *outProcessed (when given) is the count of leading output bytes that the
// coders produced, also on failure: a damaged folder keeps what decoded
// before the damage was met.
SRes SzFolder_Decode(const CSzFolder* folder, const std::uint64_t* packSizes, ILookInStream* inStream,
                     std::uint64_t startPos, Byte* outBuffer, std::size_t outSize, const ISzAlloc* allocTemp,
                     std::size_t* outProcessed = nullptr);

// A folder's output decoded as it is read, in order, so that a folder of
// any size takes the memory of its dictionary and a few MiB.
//
// Rules:
//   1. Open checks the folder (shape, methods, the memory its decoding
//      takes) and reads nothing; a refused folder gives SZ_ERROR_UNSUPPORTED
//      or SZ_ERROR_MEM and can be read no further.
//   2. Read hands out the next bytes of the output that are sound: exactly
//      the leading bytes SzFolder_Decode reports as produced, short of the
//      folder's last byte until the decoding has ended as it should. So a
//      folder cut by damage gives the bytes before the damage and then its
//      error (the decoder's own); one that fails with its whole output made
//      keeps back its last byte. A view is valid until the next call; an
//      empty view with SZ_OK is the end of the output.
//   3. Copy, LZMA and LZMA2 folders, with or without a branch filter, are
//      decoded a piece at a time: the dictionary, 1 MiB of input and 1 MiB
//      of output. A branch filter's failing piece is found again, as by
//      SzFolder_Decode, by a second run in small pieces. BCJ2 folders, and
//      folders of at most 1 MiB, are decoded whole into memory first (the
//      folder below 4 GiB and fitting in the memory free, else
//      SZ_ERROR_MEM).
//   4. The stream is read through `inStream`, which nothing else may move
//      between two calls of one folder's reading.
class SzFolderStream {
 public:
  SzFolderStream();
  ~SzFolderStream();
  SzFolderStream(const SzFolderStream&) = delete;
  SzFolderStream& operator=(const SzFolderStream&) = delete;

  // `packSizes` and `startPos` as for SzFolder_Decode; `folder` and
  // `packSizes` stay valid while the stream is used.
  SRes Open(const CSzFolder* folder, const std::uint64_t* packSizes, ILookInStream* inStream, std::uint64_t startPos,
            const ISzAlloc* allocTemp);
  // Up to `max` next sound bytes into *piece (see rule 2).
  SRes Read(std::size_t max, std::span<const Byte>* piece);
  // How many bytes Read has handed out.
  std::uint64_t Position() const;
  std::uint64_t OutSize() const;

  class Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

// The BCJ2 branch converter over whole buffers. `mainStream` may lie at the
// end of `out` (the output is written at or before where it is read).
// *outProcessed (when given) is the count of output bytes written, also on
// failure.
SRes Bcj2_Decode(const Byte* mainStream, std::size_t mainSize, const Byte* callStream, std::size_t callSize,
                 const Byte* jumpStream, std::size_t jumpSize, const Byte* rcStream, std::size_t rcSize, Byte* out,
                 std::size_t outSize, std::size_t* outProcessed = nullptr);
