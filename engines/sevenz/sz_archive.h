// The relaxed 7z archive reader: opens a 7z header database without testing
// the signature, the version or any CRC-32, and hands out a member's bytes by
// decoding the folder (solid block) that holds it.
//
// Every structural test of the format (offsets, sizes, end of file, the
// header's structure and its limits) stays: no header, however damaged, makes
// the reader read outside its buffers. SZ_ERROR_CRC is never returned.
//
// A database and its stream are used by one thread at a time; the reader
// keeps no state outside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engines/sevenz/sz_types.h"

inline constexpr std::uint32_t kSzNoFolder = 0xFFFFFFFFu;

struct CSzFileItem {
  std::uint32_t MTimeLow = 0;
  std::uint32_t MTimeHigh = 0;
  std::uint64_t Size = 0;
  std::uint32_t Crc = 0;
  std::uint32_t Attrib = 0;
  Byte HasStream = 1;
  Byte IsDir = 0;
  Byte IsAnti = 0;
  Byte CrcDefined = 0;
  Byte MTimeDefined = 0;
  Byte AttribDefined = 0;
};

struct CSzAr {
  std::vector<std::uint64_t> PackSizes;
  std::vector<Byte> PackCRCsDefined;
  std::vector<std::uint32_t> PackCRCs;
  std::vector<CSzFolder> Folders;
  std::vector<CSzFileItem> Files;
  std::uint32_t NumPackStreams = 0;
  std::uint32_t NumFolders = 0;
  std::uint32_t NumFiles = 0;
};

struct CSzArEx {
  CSzAr db;
  std::uint64_t startPosAfterHeader = 0;
  std::uint64_t dataPos = 0;
  std::vector<std::uint32_t> FolderStartPackStreamIndex;
  std::vector<std::uint64_t> PackStreamStartPositions;
  std::vector<std::uint32_t> FolderStartFileIndex;
  std::vector<std::uint32_t> FileIndexToFolderIndexMap;
  std::vector<std::size_t> FileNameOffsets;  // in UTF-16 units, one per file plus one
  std::vector<Byte> FileNames;               // UTF-16LE, each name ended by a 0 unit

  // Where the next file of a folder starts in the folder's output, kept
  // from one extraction to the next: files are asked for in order, so each
  // offset costs one addition.
  struct OffsetCursor {
    std::uint32_t folder = 0xFFFFFFFFu;
    std::uint32_t nextFile = 0;
    std::uint64_t offset = 0;
  };
  mutable OffsetCursor offsetCursor;
};

// Windows attribute bits the engine reads.
inline constexpr std::uint32_t kSzAttribReadOnly = 0x01;
inline constexpr std::uint32_t kSzAttribDirectory = 0x10;

void SzArEx_Init(CSzArEx* p);
void SzArEx_Free(CSzArEx* p, const ISzAlloc* alloc);

// Reads the database from `inStream`, positioned at the start header. When
// the start header does not lead to a database with files, the database is
// looked for another way: behind a signature found further on (up to
// 16 MiB past the position), at the end of the file by the start header's
// size and CRC, or by a search back through the file's last 4 MiB. Of what
// these find, an archive stored inside another found database's pack
// streams, or one found further on that stops short of the file's end, is
// never taken for the file's own; of the rest, the database whose pack
// streams end where its header begins comes first, then the one that spans
// the most of the file. The database's tables come from the main
// allocator, scratch memory from the temporary one. A failed open leaves
// the database empty and gives the start header's own result.
SRes SzArEx_Open(CSzArEx* p, ILookInStream* inStream, const ISzAlloc* allocMain, const ISzAlloc* allocTemp);

// Length of file `fileIndex`'s name in UTF-16 units, the ending 0 unit
// included; copies that many units into `dest` when it is not null.
std::size_t SzArEx_GetFileNameUtf16(const CSzArEx* p, std::size_t fileIndex, std::uint16_t* dest);

// Makes the folder cache (*blockIndex, *outBuffer, *outBufferSize) hold the
// decoded output of the folder that contains `fileIndex` and sets *offset and
// *outSizeProcessed to where the file lies in it. The cache starts as
// (kSzNoFolder, nullptr, 0); its buffer belongs to `allocMain` and is freed
// by the caller through it. A folder is decoded once, when the cache does
// not hold it yet; *outBufferSize is the part of its output that decoded
// soundly. When the decoder fails part way that part is kept: a file wholly
// inside it gives SZ_OK with its bytes, a file beyond it an error (the
// decoder's own the first time, SZ_ERROR_DATA later), and the folder is not
// decoded again for its other files. A folder the decoder does not accept
// (SZ_ERROR_UNSUPPORTED) or whose output and decoding would not fit in the
// memory the machine has (SZ_ERROR_MEM) is refused before anything is
// allocated for it.
SRes SzArEx_Extract(const CSzArEx* p, ILookInStream* inStream, std::uint32_t fileIndex, std::uint32_t* blockIndex,
                    Byte** outBuffer, std::size_t* outBufferSize, std::size_t* offset, std::size_t* outSizeProcessed,
                    const ISzAlloc* allocMain, const ISzAlloc* allocTemp);

class SzFolderStream;

// Members' bytes decoded as they are written: SzArEx_Extract's results
// without holding a folder's output, for one pass over the files in order.
//
// Rules:
//   1. Begin(file) says whether the file's bytes can be read and how many
//      there are (*size: what SzArEx_Extract gives as outSizeProcessed).
//      A file without data gives SZ_OK and 0 bytes. A folder the decoder
//      refuses, a file outside its folder's output, or one that lies
//      beyond where its folder's output stopped being sound gives an error
//      (SZ_ERROR_PROGRESS: the running flag was cleared while the folder
//      was decoded up to the file), and nothing is read for it.
//   2. Next hands out the file's bytes in order, a view valid until the
//      next call; an empty view with SZ_OK ends the file. An error says the
//      file is not whole: its folder's output stopped being sound inside
//      it. A file is given whole exactly when SzArEx_Extract gives it SZ_OK.
//   3. Files are best asked for in order: each folder is then decoded once,
//      front to back, a file's bytes skipped when not read. A file that
//      lies before what its folder has handed out starts the folder over.
//   4. The memory is the decoder's of one folder (its dictionary and a few
//      MiB); BCJ2 folders are held whole, as SzArEx_Extract holds them.
class SzMemberStream {
 public:
  SzMemberStream(const CSzArEx* db, ILookInStream* inStream, const ISzAlloc* allocTemp);
  ~SzMemberStream();
  SzMemberStream(const SzMemberStream&) = delete;
  SzMemberStream& operator=(const SzMemberStream&) = delete;

  SRes Begin(std::uint32_t fileIndex, std::uint64_t* size);
  SRes Next(std::span<const Byte>* piece);

 private:
  SRes OpenFolder(std::uint32_t folderIndex);

  const CSzArEx* m_db;
  ILookInStream* m_stream;
  const ISzAlloc* m_alloc;
  std::uint32_t m_folderIndex = kSzNoFolder;
  std::unique_ptr<SzFolderStream> m_folder;
  SRes m_refused = SZ_OK;  // why the folder cannot be read at all
  // The next file of the folder and where it starts, as SzArEx_Extract
  // counts.
  std::uint32_t m_nextFile = 0;
  std::uint64_t m_nextOffset = 0;
  std::uint64_t m_left = 0;  // bytes of the current file not yet handed out
};
