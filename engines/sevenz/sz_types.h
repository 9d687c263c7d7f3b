// Result codes, the allocator interface and the input stream the 7z reader
// and its folder decoder share.
//
// The stream reads exactly what is asked (no look-ahead). A stream is used
// by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

#define SZ_RINOK(x)           \
  do {                        \
    const SRes sz_res_ = (x); \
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

class ILookInStream {
 public:
  virtual ~ILookInStream() = default;
  // Reads up to *size bytes; *size becomes the count read (0 at the end).
  virtual SRes Read(void* buf, std::size_t* size) = 0;
  // Moves by *pos from `origin`; *pos becomes the new absolute position.
  virtual SRes Seek(std::int64_t* pos, ESzSeek origin) = 0;
};

SRes LookInStream_SeekTo(ILookInStream* stream, std::uint64_t offset);
// Reads exactly `size` bytes; `errorType` when the stream ends first.
SRes LookInStream_Read2(ILookInStream* stream, void* buf, std::size_t size, SRes errorType);
SRes LookInStream_Read(ILookInStream* stream, void* buf, std::size_t size);

// The archive file, read through platform::File. Read and seek failures of
// the file become SZ_ERROR_READ.
class CFileInStream : public ILookInStream {
 public:
  bool Open(const std::wstring& path) { return m_file.Open(path, platform::File::modeRead); }
  void Close() { m_file.Close(); }
  SRes Read(void* buf, std::size_t* size) override;
  SRes Seek(std::int64_t* pos, ESzSeek origin) override;

 private:
  platform::File m_file;
};

// An archive held in memory (tests and fuzz targets).
class CBufInStream : public ILookInStream {
 public:
  CBufInStream(const Byte* data, std::size_t size) : m_data(data), m_size(size) {}
  SRes Read(void* buf, std::size_t* size) override;
  SRes Seek(std::int64_t* pos, ESzSeek origin) override;

 private:
  const Byte* m_data;
  std::size_t m_size;
  std::uint64_t m_pos = 0;
};
