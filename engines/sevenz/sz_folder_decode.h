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

// The BCJ2 branch converter over whole buffers. `mainStream` may lie at the
// end of `out` (the output is written at or before where it is read).
// *outProcessed (when given) is the count of output bytes written, also on
// failure.
SRes Bcj2_Decode(const Byte* mainStream, std::size_t mainSize, const Byte* callStream, std::size_t callSize,
                 const Byte* jumpStream, std::size_t jumpSize, const Byte* rcStream, std::size_t rcSize, Byte* out,
                 std::size_t outSize, std::size_t* outProcessed = nullptr);
