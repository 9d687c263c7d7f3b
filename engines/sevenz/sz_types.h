// Result codes, the allocator interface, the input stream and the folder
// (solid block) description the 7z reader and its folder decoder share.
//
// A stream is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engines/source_reader.h"
#include "platform/file.h"

using Byte = unsigned char;
using SRes = int;

inline constexpr SRes SZ_OK = 0;
inline constexpr SRes SZ_ERROR_DATA = 1;
inline constexpr SRes SZ_ERROR_MEM = 2;
inline constexpr SRes SZ_ERROR_CRC = 3;  // never returned: nothing is verified
inline constexpr SRes SZ_ERROR_UNSUPPORTED = 4;
inline constexpr SRes SZ_ERROR_PARAM = 5;
inline constexpr SRes SZ_ERROR_INPUT_EOF = 6;
inline constexpr SRes SZ_ERROR_OUTPUT_EOF = 7;
inline constexpr SRes SZ_ERROR_READ = 8;
inline constexpr SRes SZ_ERROR_WRITE = 9;
inline constexpr SRes SZ_ERROR_PROGRESS = 10;
inline constexpr SRes SZ_ERROR_FAIL = 11;
inline constexpr SRes SZ_ERROR_THREAD = 12;
inline constexpr SRes SZ_ERROR_ARCHIVE = 16;
inline constexpr SRes SZ_ERROR_NO_ARCHIVE = 17;

#define SZ_RINOK(x)                       \
  do {                                    \
    const SRes sz_res_ = (x);             \
    if (sz_res_ != SZ_OK) return sz_res_; \
  } while (0)

// Allocator pair handed to the reader. Alloc returns nullptr for a size of 0
// or on failure.
struct ISzAlloc {
  void* (*Alloc)(void* p, std::size_t size);
  void (*Free)(void* p, void* address);
};

void* SzAlloc(void* p, std::size_t size);
void SzFree(void* p, void* address);
// The malloc/free pair.
extern const ISzAlloc g_SzAlloc;

enum ESzSeek { SZ_SEEK_SET = 0, SZ_SEEK_CUR = 1, SZ_SEEK_END = 2 };

// The longest span Look hands out whole: the header search looks at the
// archive's last 4 MiB at once.
inline constexpr std::size_t kSzLookMax = std::size_t{4} << 20;

class ILookInStream {
 public:
  virtual ~ILookInStream() = default;
  // Reads up to *size bytes; *size becomes the count read (0 at the end).
  virtual SRes Read(void* buf, std::size_t* size) = 0;
  // Moves by *pos from `origin`; *pos becomes the new absolute position.
  virtual SRes Seek(std::int64_t* pos, ESzSeek origin) = 0;
  // The bytes at `position`, without copying them out: `count` of them, or
  // at least kSzLookMax where count passes it, fewer only where the source
  // ends. The span stays valid until the stream is next used; the read
  // position does not move. A stream that holds no bytes of its own
  // answers SZ_ERROR_UNSUPPORTED; an archive that needs a search (its start
  // header damaged) does not open through such a stream.
  virtual SRes Look(std::uint64_t position, std::size_t count, std::span<const Byte>* bytes) {
    *bytes = {};
    return SZ_ERROR_UNSUPPORTED;
  }
  // The first position in [from, to) of a byte that could not be read when
  // it was read (the stream gave zeros for it), or `to`. Only bytes already
  // read are known.
  virtual std::uint64_t ReadableUntil(std::uint64_t from, std::uint64_t to) const { return to; }
  // How many bytes of the source could not be read so far.
  virtual std::int64_t UnreadableBytes() const { return 0; }
};

SRes LookInStream_SeekTo(ILookInStream* stream, std::uint64_t offset);
// Reads exactly `size` bytes; `errorType` when the stream ends first.
SRes LookInStream_Read2(ILookInStream* stream, void* buf, std::size_t size, SRes errorType);
SRes LookInStream_Read(ILookInStream* stream, void* buf, std::size_t size);

// The archive file, read through a SourceReader: its end is the length
// the file had when opened (or where a read found it shorter). Small reads
// and spans come from the reader's window; a read of kDirectRead bytes or
// more goes to the file straight, so pack streams cost no copy through the
// window. Bytes the file could not read come as zeros and are recorded;
// other read and seek failures of the file become SZ_ERROR_READ.
class CFileInStream : public ILookInStream {
 public:
  // What a small read brings into the window.
  static constexpr std::size_t kReadAhead = std::size_t{1} << 20;
  // Reads this large or larger bypass the window. The folder decoder reads
  // a pack stream in pieces of 1 MiB, or of 64 KiB where a Copy folder with
  // a branch filter is handed to liblzma as LZMA2 chunks: all but a pack
  // stream's last piece go to the file straight.
  static constexpr std::size_t kDirectRead = std::size_t{64} << 10;

  bool Open(const std::wstring& path);
  void Close();
  SRes Read(void* buf, std::size_t* size) override;
  SRes Seek(std::int64_t* pos, ESzSeek origin) override;
  SRes Look(std::uint64_t position, std::size_t count, std::span<const Byte>* bytes) override;
  std::uint64_t ReadableUntil(std::uint64_t from, std::uint64_t to) const override;
  std::int64_t UnreadableBytes() const override;

 private:
  // The bytes from `position` the source still holds, at most `count`.
  std::size_t Held(std::uint64_t position, std::size_t count) const;

  platform::File m_file;
  std::optional<SourceReader> m_reader;  // while the file is open
  std::int64_t m_pos = 0;
};

// An archive held in memory (tests and fuzz targets).
class CBufInStream : public ILookInStream {
 public:
  CBufInStream(const Byte* data, std::size_t size) : m_data(data), m_size(size) {}
  SRes Read(void* buf, std::size_t* size) override;
  SRes Seek(std::int64_t* pos, ESzSeek origin) override;
  SRes Look(std::uint64_t position, std::size_t count, std::span<const Byte>* bytes) override;

 private:
  const Byte* m_data;
  std::size_t m_size;
  std::uint64_t m_pos = 0;
};

struct CSzCoderInfo {
  std::uint32_t NumInStreams = 0;
  std::uint32_t NumOutStreams = 0;
  std::uint64_t MethodID = 0;
  std::vector<Byte> Props;
};

struct CSzBindPair {
  std::uint32_t InIndex = 0;
  std::uint32_t OutIndex = 0;
};

struct CSzFolder {
  std::vector<CSzCoderInfo> Coders;
  std::vector<CSzBindPair> BindPairs;
  std::vector<std::uint32_t> PackStreams;  // in-stream index per pack stream
  std::vector<std::uint64_t> UnpackSizes;  // per out stream, coders in order
  std::uint32_t NumCoders = 0;
  std::uint32_t NumBindPairs = 0;
  std::uint32_t NumPackStreams = 0;
  int UnpackCRCDefined = 0;
  std::uint32_t UnpackCRC = 0;
  std::uint32_t NumUnpackStreams = 0;
};

// Total out streams of the folder's coders.
std::uint32_t SzFolder_GetNumOutStreams(const CSzFolder* folder);
// Index of the out stream that no bind pair consumes, searching from the
// highest down; -1 when every out stream is bound.
int SzFolder_FindBindPairForInStream(const CSzFolder* folder, std::uint32_t inStreamIndex);
int SzFolder_FindBindPairForOutStream(const CSzFolder* folder, std::uint32_t outStreamIndex);
// The folder's unpack size; 0 when every out stream is bound.
std::uint64_t SzFolder_GetUnpackSize(const CSzFolder* folder);
