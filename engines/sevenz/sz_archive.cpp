// The relaxed 7z header reader.
//
// Opening:
//   1. Read the 32-byte start header at the stream's position; take only the
//      next-header offset and size (signature, version and both CRCs are
//      not looked at).
//   2. Check that the next header lies inside the file, read it whole.
//   3. A packed header (kEncodedHeader) is decoded through the folder
//      decoder, its CRC unverified, and replaces the read bytes.
//   4. Parse kHeader: archive properties (skipped), the main streams info,
//      the files info; then build the folder/file indexes.
//   5. When that gives no database with files, the header is looked for
//      another way, each tried in turn:
//      - the signature further in the file (bytes in front of the archive),
//        the archive read from there;
//      - a start header's size and CRC: the header usually ends the file,
//        and the CRC confirms it is there;
//      - a search back from the end of the file for a header that parses,
//        ends the file and whose pack streams lie before it.
//      Each search is bounded, so a file that is no archive costs little.
//      The file may hold other archives, whose start headers and databases
//      are as sound as its own: every way is tried, and what they find is
//      weighed together. A database that lies in another's pack streams is
//      an archive stored in it, and one found further on that ends before
//      the file does lies in the file's own archive: neither is the file's.
//      Of the rest, one whose pack streams end where its header begins, as
//      writers lay an archive out, comes first, then the one that spans the
//      most of the file.
// Every table size is checked against the bytes that have to back it before
// it is allocated, so a damaged header cannot make the reader allocate
// without bound or read past its buffers.
#include "engines/sevenz/sz_archive.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engines/crc32.h"
#include "engines/little_endian.h"
#include "engines/sevenz/sz_folder_decode.h"
#include "platform/memory.h"
#include "platform/running_flag.h"

namespace {

enum : std::uint64_t {
  k7zIdEnd = 0x00,
  k7zIdHeader = 0x01,
  k7zIdArchiveProperties = 0x02,
  k7zIdAdditionalStreamsInfo = 0x03,
  k7zIdMainStreamsInfo = 0x04,
  k7zIdFilesInfo = 0x05,
  k7zIdPackInfo = 0x06,
  k7zIdUnpackInfo = 0x07,
  k7zIdSubStreamsInfo = 0x08,
  k7zIdSize = 0x09,
  k7zIdCRC = 0x0A,
  k7zIdFolder = 0x0B,
  k7zIdCodersUnpackSize = 0x0C,
  k7zIdNumUnpackStream = 0x0D,
  k7zIdEmptyStream = 0x0E,
  k7zIdEmptyFile = 0x0F,
  k7zIdName = 0x11,
  k7zIdMTime = 0x14,
  k7zIdWinAttributes = 0x15,
  k7zIdEncodedHeader = 0x17,
};

constexpr std::uint32_t kNumMax = 1u << 26;  // limit of every count in the header
constexpr std::uint32_t kMaxCoders = 32;
constexpr std::uint32_t kMaxCoderStreams = 32;
constexpr std::size_t kStartHeaderSize = 32;
// What each file costs in the database: its record, its folder and where its
// name starts.
constexpr std::uint64_t kTableBytesPerFile = sizeof(CSzFileItem) + sizeof(std::uint32_t) + sizeof(std::size_t);

// A cursor over a header buffer; every read checks the bytes left.
struct CSzData {
  const Byte* data;
  std::size_t size;
};

SRes SzReadByte(CSzData* sd, Byte* b) {
  if (sd->size == 0) return SZ_ERROR_ARCHIVE;
  sd->size--;
  *b = *sd->data++;
  return SZ_OK;
}

SRes SzReadBytes(CSzData* sd, Byte* out, std::size_t size) {
  if (size > sd->size) return SZ_ERROR_ARCHIVE;
  if (size != 0) std::memcpy(out, sd->data, size);
  sd->data += size;
  sd->size -= size;
  return SZ_OK;
}

SRes SzReadUInt32(CSzData* sd, std::uint32_t* value) {
  if (sd->size < 4) return SZ_ERROR_ARCHIVE;
  *value = ReadLE32(sd->data);
  sd->data += 4;
  sd->size -= 4;
  return SZ_OK;
}

// The format's variable-length number: the leading 1 bits of the first byte
// count the bytes that follow (low bytes first); the first byte's bits below
// them are the value's next higher bits.
SRes SzReadNumber(CSzData* sd, std::uint64_t* value) {
  Byte first = 0;
  SZ_RINOK(SzReadByte(sd, &first));
  Byte mask = 0x80;
  *value = 0;
  for (int i = 0; i < 8; ++i) {
    if ((first & mask) == 0) {
      const std::uint64_t high = first & (mask - 1u);
      *value += high << (8 * i);
      return SZ_OK;
    }
    Byte b = 0;
    SZ_RINOK(SzReadByte(sd, &b));
    *value |= static_cast<std::uint64_t>(b) << (8 * i);
    mask >>= 1;
  }
  return SZ_OK;
}

SRes SzReadCount(CSzData* sd, std::uint32_t* value) {
  std::uint64_t v = 0;
  SZ_RINOK(SzReadNumber(sd, &v));
  if (v >= kNumMax) return SZ_ERROR_UNSUPPORTED;
  *value = static_cast<std::uint32_t>(v);
  return SZ_OK;
}

SRes SzReadID(CSzData* sd, std::uint64_t* value) { return SzReadNumber(sd, value); }

SRes SzSkipDataSize(CSzData* sd, std::uint64_t size) {
  if (size > sd->size) return SZ_ERROR_ARCHIVE;
  sd->size -= static_cast<std::size_t>(size);
  sd->data += size;
  return SZ_OK;
}

SRes SzSkipData(CSzData* sd) {
  std::uint64_t size = 0;
  SZ_RINOK(SzReadNumber(sd, &size));
  return SzSkipDataSize(sd, size);
}

SRes SzReadSwitch(CSzData* sd) {
  Byte external = 0;
  SZ_RINOK(SzReadByte(sd, &external));
  return external == 0 ? SZ_OK : SZ_ERROR_UNSUPPORTED;
}

// Skips properties until `attribute`; kEnd first is a broken header.
SRes SzWaitAttribute(CSzData* sd, std::uint64_t attribute) {
  for (;;) {
    std::uint64_t type = 0;
    SZ_RINOK(SzReadID(sd, &type));
    if (type == attribute) return SZ_OK;
    if (type == k7zIdEnd) return SZ_ERROR_ARCHIVE;
    SZ_RINOK(SzSkipData(sd));
  }
}

// Most significant bit first, one byte per eight items.
SRes SzReadBoolVector(CSzData* sd, std::size_t numItems, std::vector<Byte>* v) {
  if ((numItems + 7) / 8 > sd->size) return SZ_ERROR_ARCHIVE;
  v->assign(numItems, 0);
  Byte b = 0;
  Byte mask = 0;
  for (std::size_t i = 0; i < numItems; ++i) {
    if (mask == 0) {
      SZ_RINOK(SzReadByte(sd, &b));
      mask = 0x80;
    }
    (*v)[i] = (b & mask) != 0 ? 1 : 0;
    mask >>= 1;
  }
  return SZ_OK;
}

// A nonzero first byte marks every item defined.
SRes SzReadBoolVector2(CSzData* sd, std::size_t numItems, std::vector<Byte>* v) {
  Byte allDefined = 0;
  SZ_RINOK(SzReadByte(sd, &allDefined));
  if (allDefined == 0) return SzReadBoolVector(sd, numItems, v);
  v->assign(numItems, 1);
  return SZ_OK;
}

SRes SzReadHashDigests(CSzData* sd, std::size_t numItems, std::vector<Byte>* defined,
                       std::vector<std::uint32_t>* digests) {
  SZ_RINOK(SzReadBoolVector2(sd, numItems, defined));
  std::size_t numDefined = 0;
  for (Byte d : *defined) numDefined += d;
  if (numDefined > sd->size / 4) return SZ_ERROR_ARCHIVE;
  digests->assign(numItems, 0);
  for (std::size_t i = 0; i < numItems; ++i)
    if ((*defined)[i]) SZ_RINOK(SzReadUInt32(sd, &(*digests)[i]));
  return SZ_OK;
}

// A bit vector left where it lies in the header: most significant bit
// first, one byte per eight items, or every item set.
struct BitView {
  const Byte* bits = nullptr;
  bool all = false;
  bool present = false;

  bool Get(std::size_t i) const {
    if (!present) return false;
    return all || (bits[i / 8] & (0x80u >> (i % 8))) != 0;
  }
};

SRes SzReadBitView(CSzData* sd, std::size_t numItems, BitView* v) {
  const std::size_t bytes = numItems / 8 + (numItems % 8 != 0 ? 1 : 0);
  if (bytes > sd->size) return SZ_ERROR_ARCHIVE;
  *v = BitView{sd->data, false, true};
  sd->data += bytes;
  sd->size -= bytes;
  return SZ_OK;
}

// With a leading byte that, when nonzero, sets every item.
SRes SzReadBitView2(CSzData* sd, std::size_t numItems, BitView* v) {
  Byte allDefined = 0;
  SZ_RINOK(SzReadByte(sd, &allDefined));
  if (allDefined == 0) return SzReadBitView(sd, numItems, v);
  *v = BitView{nullptr, true, true};
  return SZ_OK;
}

std::size_t CountSet(const BitView& v, std::size_t numItems) {
  if (!v.present) return 0;
  if (v.all) return numItems;
  std::size_t n = 0;
  for (std::size_t i = 0; i < numItems / 8; ++i) n += static_cast<std::size_t>(__builtin_popcount(v.bits[i]));
  for (std::size_t i = numItems / 8 * 8; i < numItems; ++i) n += v.Get(i) ? 1 : 0;
  return n;
}

// Per-file values of `width` bytes, one for each item the defined vector
// sets, left in the header: checks that they are there and steps over them.
SRes SzSkipDefinedValues(CSzData* sd, const BitView& defined, std::size_t numItems, std::size_t width,
                         const Byte** values) {
  const std::size_t numDefined = CountSet(defined, numItems);
  if (numDefined > sd->size / width) return SZ_ERROR_ARCHIVE;
  *values = sd->data;
  return SzSkipDataSize(sd, static_cast<std::uint64_t>(numDefined) * width);
}

SRes SzReadPackInfo(CSzData* sd, std::uint64_t* dataOffset, CSzAr* p) {
  SZ_RINOK(SzReadNumber(sd, dataOffset));
  std::uint32_t numPackStreams = 0;
  SZ_RINOK(SzReadCount(sd, &numPackStreams));
  SZ_RINOK(SzWaitAttribute(sd, k7zIdSize));
  // Every size takes at least one byte.
  if (numPackStreams > sd->size) return SZ_ERROR_ARCHIVE;
  p->NumPackStreams = numPackStreams;
  p->PackSizes.assign(numPackStreams, 0);
  for (std::uint32_t i = 0; i < numPackStreams; ++i) SZ_RINOK(SzReadNumber(sd, &p->PackSizes[i]));
  bool crcsRead = false;
  for (;;) {
    std::uint64_t type = 0;
    SZ_RINOK(SzReadID(sd, &type));
    if (type == k7zIdEnd) break;
    if (type == k7zIdCRC) {
      SZ_RINOK(SzReadHashDigests(sd, numPackStreams, &p->PackCRCsDefined, &p->PackCRCs));
      crcsRead = true;
      continue;
    }
    SZ_RINOK(SzSkipData(sd));
  }
  if (!crcsRead) {
    p->PackCRCsDefined.assign(numPackStreams, 0);
    p->PackCRCs.assign(numPackStreams, 0);
  }
  return SZ_OK;
}

SRes SzGetNextFolderItem(CSzData* sd, CSzFolder* folder) {
  std::uint32_t numCoders = 0;
  SZ_RINOK(SzReadCount(sd, &numCoders));
  if (numCoders > kMaxCoders) return SZ_ERROR_UNSUPPORTED;
  folder->NumCoders = numCoders;
  folder->Coders.assign(numCoders, CSzCoderInfo{});
  std::uint32_t numInStreams = 0;
  std::uint32_t numOutStreams = 0;
  for (std::uint32_t i = 0; i < numCoders; ++i) {
    CSzCoderInfo& coder = folder->Coders[i];
    Byte mainByte = 0;
    SZ_RINOK(SzReadByte(sd, &mainByte));
    const unsigned idSize = mainByte & 0x0F;
    Byte longId[15];
    SZ_RINOK(SzReadBytes(sd, longId, idSize));
    if (idSize > 8) return SZ_ERROR_UNSUPPORTED;
    coder.MethodID = 0;
    for (unsigned j = 0; j < idSize; ++j)
      coder.MethodID |= static_cast<std::uint64_t>(longId[idSize - 1 - j]) << (8 * j);
    if ((mainByte & 0x10) != 0) {
      SZ_RINOK(SzReadCount(sd, &coder.NumInStreams));
      if (coder.NumInStreams > kMaxCoderStreams) return SZ_ERROR_UNSUPPORTED;
      SZ_RINOK(SzReadCount(sd, &coder.NumOutStreams));
      if (coder.NumOutStreams > kMaxCoderStreams) return SZ_ERROR_UNSUPPORTED;
    } else {
      coder.NumInStreams = 1;
      coder.NumOutStreams = 1;
    }
    if ((mainByte & 0x20) != 0) {
      std::uint64_t propsSize = 0;
      SZ_RINOK(SzReadNumber(sd, &propsSize));
      if (propsSize > sd->size) return SZ_ERROR_ARCHIVE;
      coder.Props.resize(static_cast<std::size_t>(propsSize));
      SZ_RINOK(SzReadBytes(sd, coder.Props.data(), coder.Props.size()));
    }
    // Alternative methods: read and dropped.
    while ((mainByte & 0x80) != 0) {
      SZ_RINOK(SzReadByte(sd, &mainByte));
      SZ_RINOK(SzSkipDataSize(sd, mainByte & 0x0F));
      if ((mainByte & 0x10) != 0) {
        std::uint32_t n = 0;
        SZ_RINOK(SzReadCount(sd, &n));
        SZ_RINOK(SzReadCount(sd, &n));
      }
      if ((mainByte & 0x20) != 0) SZ_RINOK(SzSkipData(sd));
    }
    numInStreams += coder.NumInStreams;
    numOutStreams += coder.NumOutStreams;
  }
  if (numOutStreams == 0) return SZ_ERROR_UNSUPPORTED;
  folder->NumBindPairs = numOutStreams - 1;
  folder->BindPairs.assign(folder->NumBindPairs, CSzBindPair{});
  for (CSzBindPair& bp : folder->BindPairs) {
    SZ_RINOK(SzReadCount(sd, &bp.InIndex));
    SZ_RINOK(SzReadCount(sd, &bp.OutIndex));
  }
  if (numInStreams < folder->NumBindPairs) return SZ_ERROR_UNSUPPORTED;
  folder->NumPackStreams = numInStreams - folder->NumBindPairs;
  folder->PackStreams.assign(folder->NumPackStreams, 0);
  if (folder->NumPackStreams == 1) {
    std::uint32_t i = 0;
    for (; i < numInStreams; ++i)
      if (SzFolder_FindBindPairForInStream(folder, i) < 0) break;
    if (i == numInStreams) return SZ_ERROR_UNSUPPORTED;
    folder->PackStreams[0] = i;
  } else {
    for (std::uint32_t& ps : folder->PackStreams) SZ_RINOK(SzReadCount(sd, &ps));
  }
  return SZ_OK;
}

SRes SzReadUnpackInfo(CSzData* sd, CSzAr* p) {
  SZ_RINOK(SzWaitAttribute(sd, k7zIdFolder));
  std::uint32_t numFolders = 0;
  SZ_RINOK(SzReadCount(sd, &numFolders));
  SZ_RINOK(SzReadSwitch(sd));
  // Every folder takes at least two bytes (its coder count and one flag).
  if (numFolders > sd->size) return SZ_ERROR_ARCHIVE;
  if (!platform::MemoryFits(std::uint64_t{numFolders} * sizeof(CSzFolder))) return SZ_ERROR_MEM;
  p->NumFolders = numFolders;
  p->Folders.assign(numFolders, CSzFolder{});
  for (CSzFolder& f : p->Folders) SZ_RINOK(SzGetNextFolderItem(sd, &f));
  SZ_RINOK(SzWaitAttribute(sd, k7zIdCodersUnpackSize));
  for (CSzFolder& f : p->Folders) {
    f.UnpackSizes.assign(SzFolder_GetNumOutStreams(&f), 0);
    for (std::uint64_t& size : f.UnpackSizes) SZ_RINOK(SzReadNumber(sd, &size));
  }
  for (;;) {
    std::uint64_t type = 0;
    SZ_RINOK(SzReadID(sd, &type));
    if (type == k7zIdEnd) return SZ_OK;
    if (type == k7zIdCRC) {
      std::vector<Byte> defined;
      std::vector<std::uint32_t> crcs;
      SZ_RINOK(SzReadHashDigests(sd, numFolders, &defined, &crcs));
      for (std::uint32_t i = 0; i < numFolders; ++i) {
        p->Folders[i].UnpackCRCDefined = defined[i];
        p->Folders[i].UnpackCRC = crcs[i];
      }
      continue;
    }
    SZ_RINOK(SzSkipData(sd));
  }
}

// Sizes, CRCs and CRC-defined flags of the files with data, in folder order.
struct SubStreams {
  std::uint32_t numUnpackStreams = 0;
  std::vector<std::uint64_t> unpackSizes;
  std::vector<Byte> digestsDefined;
  std::vector<std::uint32_t> digests;
};

SRes SzReadSubStreamsInfo(CSzData* sd, CSzAr* p, SubStreams* ss) {
  std::uint64_t total = p->NumFolders;
  for (CSzFolder& f : p->Folders) f.NumUnpackStreams = 1;
  std::uint64_t type = 0;
  for (;;) {
    SZ_RINOK(SzReadID(sd, &type));
    if (type == k7zIdNumUnpackStream) {
      total = 0;
      for (CSzFolder& f : p->Folders) {
        SZ_RINOK(SzReadCount(sd, &f.NumUnpackStreams));
        total += f.NumUnpackStreams;
      }
      // The total is a count like any other; it also keeps the 32-bit
      // indexes below from wrapping.
      if (total >= kNumMax) return SZ_ERROR_UNSUPPORTED;
      continue;
    }
    if (type == k7zIdCRC || type == k7zIdSize || type == k7zIdEnd) break;
    SZ_RINOK(SzSkipData(sd));
  }
  if (type != k7zIdSize) {
    // Without a size list a folder can only describe one file: the sizes of
    // any others would be unknown.
    for (const CSzFolder& f : p->Folders)
      if (f.NumUnpackStreams > 1) return SZ_ERROR_ARCHIVE;
  } else {
    // Every listed size takes at least one byte.
    std::uint64_t listed = 0;
    for (const CSzFolder& f : p->Folders)
      if (f.NumUnpackStreams > 1) listed += f.NumUnpackStreams - 1;
    if (listed > sd->size) return SZ_ERROR_ARCHIVE;
  }
  ss->numUnpackStreams = static_cast<std::uint32_t>(total);
  ss->unpackSizes.assign(ss->numUnpackStreams, 0);
  ss->digestsDefined.assign(ss->numUnpackStreams, 0);
  ss->digests.assign(ss->numUnpackStreams, 0);
  std::size_t si = 0;
  for (const CSzFolder& f : p->Folders) {
    if (f.NumUnpackStreams == 0) continue;
    std::uint64_t sum = 0;
    if (type == k7zIdSize) {
      for (std::uint32_t j = 1; j < f.NumUnpackStreams; ++j) {
        std::uint64_t size = 0;
        SZ_RINOK(SzReadNumber(sd, &size));
        ss->unpackSizes[si++] = size;
        sum += size;
      }
    }
    ss->unpackSizes[si++] = SzFolder_GetUnpackSize(&f) - sum;
  }
  if (type == k7zIdSize) SZ_RINOK(SzReadID(sd, &type));

  std::size_t numDigests = 0;
  for (const CSzFolder& f : p->Folders)
    if (f.NumUnpackStreams != 1 || !f.UnpackCRCDefined) numDigests += f.NumUnpackStreams;
  for (;;) {
    if (type == k7zIdEnd) return SZ_OK;
    if (type == k7zIdCRC) {
      std::vector<Byte> defined2;
      std::vector<std::uint32_t> digests2;
      SZ_RINOK(SzReadHashDigests(sd, numDigests, &defined2, &digests2));
      std::size_t digestIndex = 0;
      si = 0;
      for (const CSzFolder& f : p->Folders) {
        if (f.NumUnpackStreams == 1 && f.UnpackCRCDefined) {
          ss->digestsDefined[si] = 1;
          ss->digests[si] = f.UnpackCRC;
          ++si;
        } else {
          for (std::uint32_t j = 0; j < f.NumUnpackStreams; ++j, ++si, ++digestIndex) {
            ss->digestsDefined[si] = defined2[digestIndex];
            ss->digests[si] = digests2[digestIndex];
          }
        }
      }
    } else {
      SZ_RINOK(SzSkipData(sd));
    }
    SZ_RINOK(SzReadID(sd, &type));
  }
}

// Without a substreams section every folder holds one stream of the
// folder's unpacked size, with the folder's CRC.
void DefaultSubStreams(CSzAr* p, SubStreams* ss) {
  ss->numUnpackStreams = p->NumFolders;
  ss->unpackSizes.assign(p->NumFolders, 0);
  ss->digestsDefined.assign(p->NumFolders, 0);
  ss->digests.assign(p->NumFolders, 0);
  for (std::uint32_t i = 0; i < p->NumFolders; ++i) {
    CSzFolder& f = p->Folders[i];
    f.NumUnpackStreams = 1;
    ss->unpackSizes[i] = SzFolder_GetUnpackSize(&f);
    ss->digestsDefined[i] = f.UnpackCRCDefined ? 1 : 0;
    ss->digests[i] = f.UnpackCRC;
  }
}

SRes SzReadStreamsInfo(CSzData* sd, std::uint64_t* dataOffset, CSzAr* p, SubStreams* ss) {
  bool haveSubStreams = false;
  for (;;) {
    std::uint64_t type = 0;
    SZ_RINOK(SzReadID(sd, &type));
    switch (type) {
      case k7zIdEnd:
        if (!haveSubStreams) DefaultSubStreams(p, ss);
        return SZ_OK;
      case k7zIdPackInfo:
        SZ_RINOK(SzReadPackInfo(sd, dataOffset, p));
        break;
      case k7zIdUnpackInfo:
        SZ_RINOK(SzReadUnpackInfo(sd, p));
        break;
      case k7zIdSubStreamsInfo:
        SZ_RINOK(SzReadSubStreamsInfo(sd, p, ss));
        haveSubStreams = true;
        break;
      default:
        return SZ_ERROR_UNSUPPORTED;
    }
  }
}

// Walks the names: each file's name ends at a 0 unit; the names must fill
// the property exactly.
SRes SzReadFileNames(const Byte* names, std::size_t numUnits, std::uint32_t numFiles,
                     std::vector<std::size_t>* offsets) {
  if (numFiles > numUnits) return SZ_ERROR_ARCHIVE;
  offsets->assign(static_cast<std::size_t>(numFiles) + 1, 0);
  std::size_t pos = 0;
  for (std::uint32_t i = 0; i < numFiles; ++i) {
    (*offsets)[i] = pos;
    for (;;) {
      if (pos >= numUnits) return SZ_ERROR_ARCHIVE;
      if (names[pos * 2] == 0 && names[pos * 2 + 1] == 0) break;
      ++pos;
    }
    ++pos;
  }
  (*offsets)[numFiles] = pos;
  return pos == numUnits ? SZ_OK : SZ_ERROR_ARCHIVE;
}

// Folder and file indexes over a parsed database.
SRes SzArEx_Fill(CSzArEx* p) {
  const CSzAr& db = p->db;
  p->FolderStartPackStreamIndex.assign(db.NumFolders, 0);
  std::uint64_t packIndex = 0;
  for (std::uint32_t i = 0; i < db.NumFolders; ++i) {
    p->FolderStartPackStreamIndex[i] = static_cast<std::uint32_t>(packIndex);
    packIndex += db.Folders[i].NumPackStreams;
  }
  // The decoder takes each folder's pack sizes from this table.
  if (packIndex > db.NumPackStreams) return SZ_ERROR_ARCHIVE;
  p->PackStreamStartPositions.assign(db.NumPackStreams, 0);
  std::uint64_t packPos = 0;
  for (std::uint32_t i = 0; i < db.NumPackStreams; ++i) {
    p->PackStreamStartPositions[i] = packPos;
    packPos += db.PackSizes[i];
  }
  p->FolderStartFileIndex.assign(db.NumFolders, 0);
  p->FileIndexToFolderIndexMap.assign(db.NumFiles, kSzNoFolder);
  std::uint32_t folderIndex = 0;
  std::uint32_t indexInFolder = 0;
  for (std::uint32_t i = 0; i < db.NumFiles; ++i) {
    const bool emptyStream = !db.Files[i].HasStream;
    if (emptyStream && indexInFolder == 0) continue;
    if (indexInFolder == 0) {
      for (;;) {
        if (folderIndex >= db.NumFolders) return SZ_ERROR_ARCHIVE;
        p->FolderStartFileIndex[folderIndex] = i;
        if (db.Folders[folderIndex].NumUnpackStreams != 0) break;
        ++folderIndex;
      }
    }
    p->FileIndexToFolderIndexMap[i] = folderIndex;
    if (emptyStream) continue;
    if (++indexInFolder >= db.Folders[folderIndex].NumUnpackStreams) {
      ++folderIndex;
      indexInFolder = 0;
    }
  }
  return SZ_OK;
}

SRes SzReadHeader(CSzArEx* p, CSzData* sd) {
  std::uint64_t type = 0;
  SZ_RINOK(SzReadID(sd, &type));
  if (type == k7zIdArchiveProperties) {
    for (;;) {
      SZ_RINOK(SzReadID(sd, &type));
      if (type == k7zIdEnd) break;
      SZ_RINOK(SzSkipData(sd));
    }
    SZ_RINOK(SzReadID(sd, &type));
  }
  SubStreams ss;
  if (type == k7zIdMainStreamsInfo) {
    std::uint64_t dataOffset = 0;
    SZ_RINOK(SzReadStreamsInfo(sd, &dataOffset, &p->db, &ss));
    p->dataPos = dataOffset + p->startPosAfterHeader;
    SZ_RINOK(SzReadID(sd, &type));
  }
  if (type == k7zIdEnd) return SzArEx_Fill(p);
  if (type != k7zIdFilesInfo) return SZ_ERROR_ARCHIVE;

  std::uint32_t numFiles = 0;
  SZ_RINOK(SzReadCount(sd, &numFiles));
  // A file either takes a size of the streams info or a bit of kEmptyStream:
  // more files than that cannot be described, and are refused before any
  // table of them is made.
  if (numFiles > ss.numUnpackStreams + std::uint64_t{8} * sd->size) return SZ_ERROR_ARCHIVE;
  // The per-file properties stay where they lie in the header until the
  // file table is made: bit vectors as bits, values unread.
  BitView emptyStream;
  BitView emptyFile;
  BitView attribDefined;
  BitView mtimeDefined;
  const Byte* attribs = nullptr;
  const Byte* mtimes = nullptr;
  std::size_t numEmptyStreams = 0;
  bool haveNames = false;
  for (;;) {
    SZ_RINOK(SzReadID(sd, &type));
    if (type == k7zIdEnd) break;
    std::uint64_t size = 0;
    SZ_RINOK(SzReadNumber(sd, &size));
    if (size > sd->size) return SZ_ERROR_ARCHIVE;
    switch (type) {
      case k7zIdName: {
        if (size < 1) return SZ_ERROR_ARCHIVE;
        SZ_RINOK(SzReadSwitch(sd));
        const std::size_t namesSize = static_cast<std::size_t>(size - 1);
        if ((namesSize & 1) != 0) return SZ_ERROR_ARCHIVE;
        SZ_RINOK(SzReadFileNames(sd->data, namesSize / 2, numFiles, &p->FileNameOffsets));
        p->FileNames.assign(sd->data, sd->data + namesSize);
        haveNames = true;
        SZ_RINOK(SzSkipDataSize(sd, namesSize));
        break;
      }
      case k7zIdEmptyStream: {
        SZ_RINOK(SzReadBitView(sd, numFiles, &emptyStream));
        numEmptyStreams = CountSet(emptyStream, numFiles);
        emptyFile = BitView{};
        break;
      }
      case k7zIdEmptyFile:
        SZ_RINOK(SzReadBitView(sd, numEmptyStreams, &emptyFile));
        break;
      case k7zIdWinAttributes: {
        SZ_RINOK(SzReadBitView2(sd, numFiles, &attribDefined));
        SZ_RINOK(SzReadSwitch(sd));
        SZ_RINOK(SzSkipDefinedValues(sd, attribDefined, numFiles, 4, &attribs));
        break;
      }
      case k7zIdMTime: {
        SZ_RINOK(SzReadBitView2(sd, numFiles, &mtimeDefined));
        SZ_RINOK(SzReadSwitch(sd));
        SZ_RINOK(SzSkipDefinedValues(sd, mtimeDefined, numFiles, 8, &mtimes));
        break;
      }
      default:
        SZ_RINOK(SzSkipDataSize(sd, size));
        break;
    }
  }

  // Files with data take their sizes from the streams info: more of them
  // than it lists would index past its tables.
  if (numFiles - numEmptyStreams > ss.numUnpackStreams) return SZ_ERROR_ARCHIVE;
  // The file table and the indexes over it must fit in memory.
  if (!platform::MemoryFits(std::uint64_t{numFiles} * kTableBytesPerFile)) return SZ_ERROR_MEM;
  p->db.NumFiles = numFiles;
  p->db.Files.assign(numFiles, CSzFileItem{});
  std::size_t emptyFileIndex = 0;
  std::size_t sizeIndex = 0;
  for (std::uint32_t i = 0; i < numFiles; ++i) {
    CSzFileItem& file = p->db.Files[i];
    file.IsAnti = 0;
    file.HasStream = emptyStream.Get(i) ? 0 : 1;
    if (file.HasStream) {
      file.IsDir = 0;
      file.Size = ss.unpackSizes[sizeIndex];
      file.Crc = ss.digests[sizeIndex];
      file.CrcDefined = ss.digestsDefined[sizeIndex];
      ++sizeIndex;
    } else {
      file.IsDir = emptyFile.present ? !emptyFile.Get(emptyFileIndex) : 1;
      ++emptyFileIndex;
      file.Size = 0;
      file.Crc = 0;
      file.CrcDefined = 0;
    }
    if (attribDefined.Get(i)) {
      file.AttribDefined = 1;
      file.Attrib = ReadLE32(attribs);
      attribs += 4;
    }
    if (mtimeDefined.Get(i)) {
      file.MTimeDefined = 1;
      file.MTimeLow = ReadLE32(mtimes);
      file.MTimeHigh = ReadLE32(mtimes + 4);
      mtimes += 8;
    }
  }
  // Without names every file gets an empty name (no name table at all).
  if (!haveNames) {
    p->FileNameOffsets.clear();
    p->FileNames.clear();
  }
  return SzArEx_Fill(p);
}

// A header held in memory from the temporary allocator (not zero-filled:
// only what is read or decoded into it is ever touched).
class HeaderBuffer {
 public:
  explicit HeaderBuffer(const ISzAlloc* alloc) : m_alloc(alloc) {}
  HeaderBuffer(const HeaderBuffer&) = delete;
  HeaderBuffer& operator=(const HeaderBuffer&) = delete;
  ~HeaderBuffer() { m_alloc->Free(nullptr, m_data); }

  SRes Allocate(std::uint64_t size) {
    if (size > SIZE_MAX) return SZ_ERROR_MEM;
    m_alloc->Free(nullptr, m_data);
    m_size = static_cast<std::size_t>(size);
    m_data = static_cast<Byte*>(m_alloc->Alloc(nullptr, m_size));
    return m_data == nullptr && m_size != 0 ? SZ_ERROR_MEM : SZ_OK;
  }
  void Swap(HeaderBuffer& other) {
    std::swap(m_data, other.m_data);
    std::swap(m_size, other.m_size);
    std::swap(m_alloc, other.m_alloc);
  }
  Byte* data() const { return m_data; }
  std::size_t size() const { return m_size; }

 private:
  const ISzAlloc* m_alloc;
  Byte* m_data = nullptr;
  std::size_t m_size = 0;
};

// Where a next header was found, and how far it is to be trusted.
struct HeaderPlace {
  std::uint64_t startPosAfterHeader = 0;
  std::uint64_t headerPos = 0;  // absolute position of the next header
  // Found without the start header's offset (by its size and CRC, or by a
  // search): the bytes before the header may have been cut, so the packed
  // header's stream is also looked for right before the header, where the
  // format's writers put it.
  bool found = false;
  // Found by searching: nothing vouches for the bytes, so the header must
  // end the file, describe at least one file, and every pack stream it
  // names must lie before it.
  bool searched = false;
  // Bytes parsed and decoded so far, when the caller bounds its search.
  std::uint64_t* work = nullptr;
  // Set, when given, to where the header's own bytes begin: its packed
  // stream when it is packed, else the header itself.
  std::uint64_t* streamStart = nullptr;
};

// The bytes a database was read from: its start header, where the header's
// own bytes begin (see HeaderPlace::streamStart) and where the header ends.
struct DatabaseSpan {
  std::uint64_t start = 0;
  std::uint64_t streamStart = 0;
  std::uint64_t end = 0;
};

bool OnlyEndLeft(const CSzData& sd) { return sd.size == 0 || (sd.size == 1 && sd.data[0] == k7zIdEnd); }

// Sum of `sizes` added to `start`; false when it overflows.
bool PackEnd(std::uint64_t start, const std::vector<std::uint64_t>& sizes, std::uint64_t* end) {
  std::uint64_t e = start;
  for (std::uint64_t s : sizes) {
    if (e + s < e) return false;
    e += s;
  }
  *end = e;
  return true;
}

// Decodes a packed header into `out`.
SRes SzReadAndDecodePackedStreams(CSzData* sd, ILookInStream* inStream, const HeaderPlace& place, HeaderBuffer* out,
                                  const ISzAlloc* allocTemp) {
  CSzAr scratch;
  SubStreams ss;
  std::uint64_t dataOffset = 0;
  SZ_RINOK(SzReadStreamsInfo(sd, &dataOffset, &scratch, &ss));
  // A header found by searching must end the file. That is judged here,
  // before the decode: the decode's reads may replace the bytes `sd` points
  // into (a span of the stream), and each of them can cost a window of the
  // stream, too much to spend on every place of a tail full of candidates.
  if (place.searched && !OnlyEndLeft(*sd)) return SZ_ERROR_ARCHIVE;
  if (scratch.NumFolders != 1) return SZ_ERROR_ARCHIVE;
  const CSzFolder& folder = scratch.Folders[0];
  if (folder.NumPackStreams > scratch.NumPackStreams) return SZ_ERROR_ARCHIVE;
  SZ_RINOK(SzFolder_Check(&folder));
  const std::uint64_t unpackSize = SzFolder_GetUnpackSize(&folder);
  // The header and its decoding must fit in memory before any of it is
  // allocated; the header is decoded straight into its buffer.
  if (!platform::MemoryFits(unpackSize + SzFolder_DecodeMemory(&folder, scratch.PackSizes.data()))) return SZ_ERROR_MEM;

  std::uint64_t starts[2] = {dataOffset + place.startPosAfterHeader, 0};
  std::size_t numStarts = 1;
  std::uint64_t packBytes = 0;
  if (!PackEnd(0, scratch.PackSizes, &packBytes)) return SZ_ERROR_ARCHIVE;
  if (place.found && packBytes <= place.headerPos && place.headerPos - packBytes != starts[0])
    starts[numStarts++] = place.headerPos - packBytes;
  SRes res = SZ_ERROR_ARCHIVE;
  for (std::size_t i = 0; i < numStarts; ++i) {
    const std::uint64_t dataStart = starts[i];
    if (place.searched && (dataStart + packBytes < dataStart || dataStart + packBytes > place.headerPos)) continue;
    if (place.work != nullptr) *place.work += packBytes + unpackSize;
    SZ_RINOK(LookInStream_SeekTo(inStream, dataStart));
    SZ_RINOK(out->Allocate(unpackSize));
    res = SzFolder_Decode(&folder, scratch.PackSizes.data(), inStream, dataStart, out->data(), out->size(), allocTemp);
    if (res == SZ_OK) {
      if (place.streamStart != nullptr) *place.streamStart = dataStart;
      return SZ_OK;
    }
  }
  return res;
}

// Parses the next header `data` (read from `place`) into `p`, decoding it
// first when it is packed. `data` may be a span of the stream: nothing of
// it is read after the stream is.
SRes SzParseNextHeader(CSzArEx* p, ILookInStream* inStream, const Byte* data, std::size_t size,
                       const HeaderPlace& place, const ISzAlloc* allocTemp) {
  p->startPosAfterHeader = place.startPosAfterHeader;
  CSzData sd{data, size};
  // Every read moves the cursor, also on the way to a failure: how far it
  // got is what the parse cost.
  struct Tally {
    const CSzData& sd;
    const Byte* begin;
    std::uint64_t* work;
    ~Tally() {
      if (work != nullptr) *work += static_cast<std::uint64_t>(sd.data - begin);
    }
  };
  std::uint64_t type = 0;
  HeaderBuffer decoded(allocTemp);
  {
    Tally tally{sd, sd.data, place.work};
    SZ_RINOK(SzReadID(&sd, &type));
    if (place.streamStart != nullptr) *place.streamStart = place.headerPos;
    if (type == k7zIdEncodedHeader) SZ_RINOK(SzReadAndDecodePackedStreams(&sd, inStream, place, &decoded, allocTemp));
  }
  if (type == k7zIdEncodedHeader) {
    sd = CSzData{decoded.data(), decoded.size()};
    SZ_RINOK(SzReadID(&sd, &type));
  }
  if (type != k7zIdHeader) return SZ_ERROR_UNSUPPORTED;
  {
    Tally tally{sd, sd.data, place.work};
    SZ_RINOK(SzReadHeader(p, &sd));
  }
  if (!place.searched) return SZ_OK;
  if (!OnlyEndLeft(sd) || p->db.NumFiles == 0) return SZ_ERROR_ARCHIVE;
  std::uint64_t packEnd = 0;
  if (!PackEnd(p->dataPos, p->db.PackSizes, &packEnd) || packEnd > place.headerPos) return SZ_ERROR_ARCHIVE;
  return SZ_OK;
}

// The start header at the stream's position, as the format has it: the
// next header where its offset and size say.
SRes SzOpenAtStartHeader(CSzArEx* p, ILookInStream* inStream, const ISzAlloc* allocTemp, DatabaseSpan* span = nullptr) {
  std::int64_t startArcPos = 0;
  SZ_RINOK(inStream->Seek(&startArcPos, SZ_SEEK_CUR));
  Byte header[kStartHeaderSize];
  SZ_RINOK(LookInStream_Read2(inStream, header, kStartHeaderSize, SZ_ERROR_NO_ARCHIVE));

  const std::uint64_t nextHeaderOffset = ReadLE64(header + 12);
  const std::uint64_t nextHeaderSize = ReadLE64(header + 20);
  // Bytes 28 to 31 hold the next header's CRC; it is not compared.
  p->startPosAfterHeader = static_cast<std::uint64_t>(startArcPos) + kStartHeaderSize;

  if (nextHeaderSize >= (std::uint64_t{1} << 32)) return SZ_ERROR_MEM;
  if (nextHeaderSize == 0) return SZ_OK;
  if (nextHeaderOffset > nextHeaderOffset + nextHeaderSize ||
      nextHeaderOffset > nextHeaderOffset + nextHeaderSize + kStartHeaderSize)
    return SZ_ERROR_NO_ARCHIVE;

  std::int64_t fileLength = 0;
  SZ_RINOK(inStream->Seek(&fileLength, SZ_SEEK_END));
  const std::uint64_t length = static_cast<std::uint64_t>(fileLength);
  const std::uint64_t arcPos = static_cast<std::uint64_t>(startArcPos);
  if (length < arcPos + nextHeaderOffset || length < arcPos + kStartHeaderSize + nextHeaderOffset ||
      length < arcPos + kStartHeaderSize + nextHeaderOffset + nextHeaderSize)
    return SZ_ERROR_INPUT_EOF;

  const std::uint64_t headerPos = arcPos + kStartHeaderSize + nextHeaderOffset;
  SZ_RINOK(LookInStream_SeekTo(inStream, headerPos));
  if (!platform::MemoryFits(nextHeaderSize)) return SZ_ERROR_MEM;
  HeaderBuffer buffer(allocTemp);
  SZ_RINOK(buffer.Allocate(nextHeaderSize));
  SZ_RINOK(LookInStream_Read(inStream, buffer.data(), buffer.size()));
  HeaderPlace place;
  place.startPosAfterHeader = p->startPosAfterHeader;
  place.headerPos = headerPos;
  if (span != nullptr) {
    *span = DatabaseSpan{arcPos, headerPos, headerPos + nextHeaderSize};
    place.streamStart = &span->streamStart;
  }
  return SzParseNextHeader(p, inStream, buffer.data(), buffer.size(), place, allocTemp);
}

// How far past the stream's position the signature is looked for, how many
// places that hold it are tried, and how much of the file's end is searched
// for a header database. The bounds keep a file that is no archive from
// costing more than a moment.
constexpr std::uint64_t kSignatureSearchBytes = std::uint64_t{16} << 20;
constexpr std::size_t kSignatureTriesMax = 64;
constexpr std::uint64_t kHeaderSearchBytes = std::uint64_t{4} << 20;
static_assert(kHeaderSearchBytes <= kSzLookMax, "the stream shows the searched end of the file as one span");
// What the parses and decodes of the search back may cost together: a file
// made so that every place parses a long way must not make it quadratic.
constexpr std::uint64_t kHeaderSearchWork = std::uint64_t{256} << 20;
constexpr Byte kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};

bool StartHeaderSound(const Byte* header) {
  return std::memcmp(header, kSignature, sizeof(kSignature)) == 0 &&
         ReadLE32(header + 8) == Crc32(header + 12, kStartHeaderSize - 12);
}

// Places of the signature after `from`, within the search bound, read as
// the stream's spans.
SRes FindSignatures(ILookInStream* inStream, std::uint64_t from, std::uint64_t length,
                    std::vector<std::uint64_t>* found) {
  const std::uint64_t end = std::min(length, from + kSignatureSearchBytes);
  // No start header fits after `from`.
  if (end <= from + kStartHeaderSize) return SZ_OK;
  for (std::uint64_t pos = from + 1; pos + sizeof(kSignature) <= end && found->size() < kSignatureTriesMax;) {
    std::span<const Byte> bytes;
    SZ_RINOK(inStream->Look(pos, static_cast<std::size_t>(end - pos), &bytes));
    if (bytes.size() < sizeof(kSignature)) return SZ_ERROR_INPUT_EOF;
    // A signature that runs past the span's end is found whole in the
    // next span, which starts where it does.
    const std::size_t places = bytes.size() - sizeof(kSignature) + 1;
    for (std::size_t i = 0; i < places && found->size() < kSignatureTriesMax; ++i) {
      const void* hit = std::memchr(bytes.data() + i, kSignature[0], places - i);
      if (hit == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const Byte*>(hit) - bytes.data());
      if (std::memcmp(bytes.data() + i, kSignature, sizeof(kSignature)) == 0) found->push_back(pos + i);
    }
    pos += places;
  }
  return SZ_OK;
}

// A start header whose offset no longer leads to the header, but whose size
// and CRC survive: the header usually ends the file, and its CRC tells
// whether it is there.
SRes SzOpenBySizeAndCrc(CSzArEx* p, ILookInStream* inStream, std::uint64_t arcPos, std::uint64_t length,
                        const ISzAlloc* allocTemp, DatabaseSpan* span) {
  if (arcPos + kStartHeaderSize > length) return SZ_ERROR_NO_ARCHIVE;
  Byte header[kStartHeaderSize];
  SZ_RINOK(LookInStream_SeekTo(inStream, arcPos));
  SZ_RINOK(LookInStream_Read(inStream, header, kStartHeaderSize));
  const std::uint64_t size = ReadLE64(header + 20);
  if (size == 0 || size >= (std::uint64_t{1} << 32) || size > length - arcPos - kStartHeaderSize)
    return SZ_ERROR_NO_ARCHIVE;
  if (!platform::MemoryFits(size)) return SZ_ERROR_MEM;
  HeaderBuffer buffer(allocTemp);
  SZ_RINOK(buffer.Allocate(size));
  const std::uint64_t headerPos = length - size;
  SZ_RINOK(LookInStream_SeekTo(inStream, headerPos));
  SZ_RINOK(LookInStream_Read(inStream, buffer.data(), buffer.size()));
  if (Crc32(buffer.data(), buffer.size()) != ReadLE32(header + 28)) return SZ_ERROR_NO_ARCHIVE;
  HeaderPlace place;
  place.startPosAfterHeader = arcPos + kStartHeaderSize;
  place.headerPos = headerPos;
  place.found = true;
  *span = DatabaseSpan{arcPos, headerPos, length};
  place.streamStart = &span->streamStart;
  const SRes res = SzParseNextHeader(p, inStream, buffer.data(), buffer.size(), place, allocTemp);
  return res == SZ_OK && p->db.NumFiles == 0 ? SZ_ERROR_NO_ARCHIVE : res;
}

// Nothing of the start header is left to go by: every place in the file's
// last bytes that begins a header is tried, nearest the end first, and the
// first whose database parses, ends the file and fits it is taken.
SRes SzOpenBySearch(CSzArEx* p, ILookInStream* inStream, std::uint64_t arcPos, std::uint64_t length,
                    const ISzAlloc* allocTemp, DatabaseSpan* span) {
  const std::uint64_t first = std::max(arcPos, length > kHeaderSearchBytes ? length - kHeaderSearchBytes : 0);
  if (first >= length) return SZ_ERROR_NO_ARCHIVE;
  // The file's end as a span of the stream, looked at again after a parse
  // that read the stream.
  const std::size_t size = static_cast<std::size_t>(length - first);
  std::span<const Byte> tail;
  const auto lookAtTail = [&]() -> SRes {
    SZ_RINOK(inStream->Look(first, size, &tail));
    return tail.size() < size ? SZ_ERROR_INPUT_EOF : SZ_OK;
  };
  SZ_RINOK(lookAtTail());
  HeaderPlace place;
  place.startPosAfterHeader = arcPos + kStartHeaderSize;
  place.found = true;
  place.searched = true;
  std::uint64_t work = 0;
  place.work = &work;
  *span = DatabaseSpan{arcPos, 0, length};
  place.streamStart = &span->streamStart;
  // A header begins with kHeader and one of the properties it may hold, or
  // with kEncodedHeader and the pack info of its stream; nearly every other
  // place is passed over without a parse.
  for (std::size_t i = size - 1; i-- > 0 && work < kHeaderSearchWork;) {
    const Byte id = tail[i];
    const Byte next = tail[i + 1];
    const bool header =
        id == k7zIdHeader && (next == k7zIdArchiveProperties || next == k7zIdMainStreamsInfo || next == k7zIdFilesInfo);
    const bool encoded = id == k7zIdEncodedHeader && next == k7zIdPackInfo;
    if (!header && !encoded) continue;
    SzArEx_Free(p, nullptr);
    place.headerPos = first + i;
    if (SzParseNextHeader(p, inStream, tail.data() + i, size - i, place, allocTemp) == SZ_OK) return SZ_OK;
    SZ_RINOK(lookAtTail());
  }
  SzArEx_Free(p, nullptr);
  return SZ_ERROR_NO_ARCHIVE;
}

// A database found without the start header at the stream's position.
struct Candidate {
  CSzArEx db;
  DatabaseSpan span;
  std::uint64_t packEnd = 0;
  // Its pack streams end where its header's own bytes begin, as the
  // format's writers lay an archive out: the place it was read from fits it.
  bool laidOut = false;
  // Found behind a start header further in the file.
  bool bySignature = false;
};

// Keeps the database `p` found at `span` as a candidate; `p` is left empty.
void AddCandidate(CSzArEx* p, const DatabaseSpan& span, bool bySignature, std::vector<Candidate>* candidates) {
  Candidate c;
  c.span = span;
  c.bySignature = bySignature;
  if (!PackEnd(p->dataPos, p->db.PackSizes, &c.packEnd)) return;
  c.laidOut = c.packEnd == span.streamStart;
  c.db = std::move(*p);
  SzArEx_Free(p, nullptr);
  candidates->push_back(std::move(c));
}

// Whether all of `inner`'s bytes lie in `outer`'s pack streams: `inner` is
// then an archive stored in `outer`, not the file's own.
bool StoredIn(const Candidate& inner, const Candidate& outer) {
  return &inner != &outer && outer.db.dataPos <= inner.span.start && inner.span.end <= outer.packEnd &&
         inner.span.start < inner.span.end;
}

// The file's own database among the candidates, or null. An archive stored
// in another candidate's pack streams is never the file's own, nor is one
// found further in that ends before the file does (an archive behind other
// bytes reaches the end of the file; one that stops short of it lies inside
// the file's own archive, whose header is lost). Of the rest, a database
// that fits the place it was read from comes before one that does not, then
// the one that spans the most of the file, then the one found first.
Candidate* ChooseCandidate(std::vector<Candidate>& candidates, std::uint64_t length) {
  Candidate* best = nullptr;
  for (Candidate& c : candidates) {
    if (c.bySignature && c.span.end != length) continue;
    if (std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& o) { return StoredIn(c, o); })) continue;
    const std::uint64_t spanned = c.span.end - c.span.start;
    if (best == nullptr || (c.laidOut && !best->laidOut) ||
        (c.laidOut == best->laidOut && spanned > best->span.end - best->span.start))
      best = &c;
  }
  return best;
}

SRes SzArEx_Open2(CSzArEx* p, ILookInStream* inStream, const ISzAlloc* allocTemp) {
  std::int64_t startArcPos = 0;
  SZ_RINOK(inStream->Seek(&startArcPos, SZ_SEEK_CUR));
  const std::uint64_t arcPos = static_cast<std::uint64_t>(startArcPos);
  const SRes atStart = SzOpenAtStartHeader(p, inStream, allocTemp);
  if (atStart == SZ_OK && p->db.NumFiles != 0) return SZ_OK;

  // The start header did not lead to a database with files. Whatever is
  // found another way must describe files; failing that, the start
  // header's own result stands. Every way is tried and the candidates are
  // weighed together: the file may hold other archives, whose start headers
  // and databases are as sound as its own.
  std::int64_t fileLength = 0;
  SZ_RINOK(inStream->Seek(&fileLength, SZ_SEEK_END));
  const std::uint64_t length = static_cast<std::uint64_t>(fileLength);
  std::vector<Candidate> candidates;

  // Bytes in front of the archive: its own start header further on, with
  // pack positions counted from there.
  std::vector<std::uint64_t> starts{arcPos};
  SZ_RINOK(FindSignatures(inStream, arcPos, length, &starts));
  for (std::size_t i = 1; i < starts.size(); ++i) {
    SzArEx_Free(p, nullptr);
    SZ_RINOK(LookInStream_SeekTo(inStream, starts[i]));
    DatabaseSpan span;
    if (SzOpenAtStartHeader(p, inStream, allocTemp, &span) == SZ_OK && p->db.NumFiles != 0)
      AddCandidate(p, span, true, &candidates);
  }
  // The other ways find nothing better than a database already found that
  // fits its place and ends the file: they would find that header.
  const auto settled = [&] {
    const Candidate* found = ChooseCandidate(candidates, length);
    return found != nullptr && found->laidOut && found->span.end == length;
  };
  for (std::size_t i = 0; i < starts.size() && !settled(); ++i) {
    SzArEx_Free(p, nullptr);
    DatabaseSpan span;
    if (SzOpenBySizeAndCrc(p, inStream, starts[i], length, allocTemp, &span) == SZ_OK)
      AddCandidate(p, span, false, &candidates);
  }
  if (!settled()) {
    // The archive starts at the first sound start header after the
    // stream's position, or at that position: both are tried, for the
    // first may be that of an archive stored in the file's own.
    std::vector<std::uint64_t> bases;
    for (std::size_t i = 1; i < starts.size(); ++i) {
      if (starts[i] + kStartHeaderSize > length) break;
      Byte header[kStartHeaderSize];
      SZ_RINOK(LookInStream_SeekTo(inStream, starts[i]));
      SZ_RINOK(LookInStream_Read(inStream, header, kStartHeaderSize));
      if (StartHeaderSound(header)) {
        bases.push_back(starts[i]);
        break;
      }
    }
    bases.push_back(arcPos);
    for (const std::uint64_t base : bases) {
      SzArEx_Free(p, nullptr);
      DatabaseSpan span;
      if (SzOpenBySearch(p, inStream, base, length, allocTemp, &span) == SZ_OK)
        AddCandidate(p, span, false, &candidates);
    }
  }
  SzArEx_Free(p, nullptr);
  if (Candidate* chosen = ChooseCandidate(candidates, length)) {
    *p = std::move(chosen->db);
    return SZ_OK;
  }
  p->startPosAfterHeader = arcPos + kStartHeaderSize;
  return atStart;
}

}  // namespace

void SzArEx_Init(CSzArEx* p) { *p = CSzArEx{}; }

void SzArEx_Free(CSzArEx* p, const ISzAlloc*) { *p = CSzArEx{}; }

SRes SzArEx_Open(CSzArEx* p, ILookInStream* inStream, const ISzAlloc* allocMain, const ISzAlloc* allocTemp) {
  SRes res;
  try {
    res = SzArEx_Open2(p, inStream, allocTemp);
  } catch (const std::bad_alloc&) {
    res = SZ_ERROR_MEM;
  } catch (const std::length_error&) {
    res = SZ_ERROR_MEM;
  }
  if (res != SZ_OK) SzArEx_Free(p, allocMain);
  return res;
}

std::size_t SzArEx_GetFileNameUtf16(const CSzArEx* p, std::size_t fileIndex, std::uint16_t* dest) {
  if (fileIndex + 1 >= p->FileNameOffsets.size()) {
    if (dest) dest[0] = 0;
    return 1;
  }
  const std::size_t start = p->FileNameOffsets[fileIndex];
  const std::size_t len = p->FileNameOffsets[fileIndex + 1] - start;
  if (p->FileNames.empty() || len == 0) {
    if (dest) dest[0] = 0;
    return 1;
  }
  if (dest) {
    const Byte* src = p->FileNames.data() + start * 2;
    for (std::size_t i = 0; i < len; ++i) dest[i] = ReadLE16(src + 2 * i);
  }
  return len;
}

SRes SzArEx_Extract(const CSzArEx* p, ILookInStream* inStream, std::uint32_t fileIndex, std::uint32_t* blockIndex,
                    Byte** outBuffer, std::size_t* outBufferSize, std::size_t* offset, std::size_t* outSizeProcessed,
                    const ISzAlloc* allocMain, const ISzAlloc* allocTemp) {
  *offset = 0;
  *outSizeProcessed = 0;
  if (fileIndex >= p->db.NumFiles) return SZ_ERROR_PARAM;
  const std::uint32_t folderIndex = p->FileIndexToFolderIndexMap[fileIndex];
  if (folderIndex == kSzNoFolder) {
    allocMain->Free(nullptr, *outBuffer);
    *blockIndex = folderIndex;
    *outBuffer = nullptr;
    *outBufferSize = 0;
    return SZ_OK;
  }
  const CSzFolder& folder = p->db.Folders[folderIndex];
  const std::uint64_t unpackSize = SzFolder_GetUnpackSize(&folder);
  SRes decodeResult = SZ_OK;
  if (*outBuffer == nullptr || *blockIndex != folderIndex) {
    if (unpackSize >= (std::uint64_t{1} << 32) || unpackSize > SIZE_MAX) return SZ_ERROR_MEM;
    const std::uint32_t packIndex = p->FolderStartPackStreamIndex[folderIndex];
    // A folder without pack streams may start past the last one.
    const std::uint64_t startOffset =
        packIndex < p->PackStreamStartPositions.size() ? p->PackStreamStartPositions[packIndex] : 0;
    const std::uint64_t* packSizes = p->db.PackSizes.data() + packIndex;
    *blockIndex = folderIndex;
    allocMain->Free(nullptr, *outBuffer);
    *outBuffer = nullptr;
    *outBufferSize = 0;
    // Nothing is allocated for a folder the decoder cannot take, or one
    // whose output and decoding do not fit in memory.
    SZ_RINOK(SzFolder_Check(&folder));
    if (!platform::MemoryFits(unpackSize + SzFolder_DecodeMemory(&folder, packSizes))) return SZ_ERROR_MEM;
    SZ_RINOK(LookInStream_SeekTo(inStream, p->dataPos + startOffset));
    if (unpackSize != 0) {
      *outBuffer = static_cast<Byte*>(allocMain->Alloc(nullptr, static_cast<std::size_t>(unpackSize)));
      if (*outBuffer == nullptr) return SZ_ERROR_MEM;
    }
    std::size_t produced = 0;
    decodeResult = SzFolder_Decode(&folder, packSizes, inStream, p->dataPos + startOffset, *outBuffer,
                                   static_cast<std::size_t>(unpackSize), allocTemp, &produced);
    // The cache keeps what is sound of the output. A folder that failed
    // with its whole output written is still damaged somewhere: its last
    // byte is not taken, so the file that ends the folder is not given.
    if (decodeResult == SZ_OK)
      *outBufferSize = static_cast<std::size_t>(unpackSize);
    else if (produced < unpackSize || unpackSize == 0)
      *outBufferSize = produced;
    else
      *outBufferSize = static_cast<std::size_t>(unpackSize) - 1;
  }
  // The offset is the sum of the sizes of the folder's earlier files, each
  // taken modulo 2^32.
  CSzArEx::OffsetCursor& cursor = p->offsetCursor;
  if (cursor.folder != folderIndex || cursor.nextFile > fileIndex) {
    cursor.folder = folderIndex;
    cursor.nextFile = p->FolderStartFileIndex[folderIndex];
    cursor.offset = 0;
  }
  for (; cursor.nextFile < fileIndex; ++cursor.nextFile)
    cursor.offset += static_cast<std::uint32_t>(p->db.Files[cursor.nextFile].Size);
  *offset = static_cast<std::size_t>(cursor.offset);
  *outSizeProcessed = static_cast<std::uint32_t>(p->db.Files[fileIndex].Size);
  const std::uint64_t end = std::uint64_t{*offset} + *outSizeProcessed;
  if (end <= *outBufferSize) return SZ_OK;
  // The file lies beyond what the folder gave: cut off by damage (the
  // decoder's own error the first time), or outside the folder.
  if (decodeResult != SZ_OK) return decodeResult;
  return end <= unpackSize ? SZ_ERROR_DATA : SZ_ERROR_FAIL;
}

SzMemberStream::SzMemberStream(const CSzArEx* db, ILookInStream* inStream, const ISzAlloc* allocTemp)
    : m_db(db), m_stream(inStream), m_alloc(allocTemp) {}

SzMemberStream::~SzMemberStream() = default;

SRes SzMemberStream::OpenFolder(std::uint32_t folderIndex) {
  m_folderIndex = folderIndex;
  m_nextFile = m_db->FolderStartFileIndex[folderIndex];
  m_nextOffset = 0;
  m_folder = std::make_unique<SzFolderStream>();
  const std::uint32_t packIndex = m_db->FolderStartPackStreamIndex[folderIndex];
  // A folder without pack streams may start past the last one.
  const std::uint64_t startOffset =
      packIndex < m_db->PackStreamStartPositions.size() ? m_db->PackStreamStartPositions[packIndex] : 0;
  m_refused = m_folder->Open(&m_db->db.Folders[folderIndex], m_db->db.PackSizes.data() + packIndex, m_stream,
                             m_db->dataPos + startOffset, m_alloc);
  return m_refused;
}

SRes SzMemberStream::Begin(std::uint32_t fileIndex, std::uint64_t* size) {
  *size = 0;
  m_left = 0;
  if (fileIndex >= m_db->db.NumFiles) return SZ_ERROR_PARAM;
  const std::uint32_t folderIndex = m_db->FileIndexToFolderIndexMap[fileIndex];
  if (folderIndex == kSzNoFolder) return SZ_OK;
  if (folderIndex != m_folderIndex || fileIndex < m_nextFile) {
    if (OpenFolder(folderIndex) != SZ_OK) return m_refused;
  } else if (m_refused != SZ_OK) {
    return m_refused;
  }
  // Sizes are taken modulo 2^32, as SzArEx_Extract takes them, in a folder
  // below 4 GiB (which SzArEx_Extract decodes); whole in a larger one.
  const std::uint64_t outSize = m_folder->OutSize();
  const bool wide = outSize >= (std::uint64_t{1} << 32);
  auto sizeOf = [&](std::uint32_t file) {
    const std::uint64_t s = m_db->db.Files[file].Size;
    return wide ? s : static_cast<std::uint32_t>(s);
  };
  for (; m_nextFile < fileIndex; ++m_nextFile) m_nextOffset += sizeOf(m_nextFile);
  const std::uint64_t offset = m_nextOffset;
  const std::uint64_t fileSize = sizeOf(fileIndex);
  if (offset + fileSize < offset || offset + fileSize > outSize) return SZ_ERROR_FAIL;
  if (offset < m_folder->Position()) {
    // Asked for out of order: the folder starts over, the cursor kept.
    const std::uint32_t nextFile = m_nextFile;
    if (OpenFolder(folderIndex) != SZ_OK) return m_refused;
    m_nextFile = nextFile;
    m_nextOffset = offset;
  }
  while (m_folder->Position() < offset) {
    if (!platform::IsRunning()) return SZ_ERROR_PROGRESS;
    std::span<const Byte> skipped;
    const std::uint64_t want = offset - m_folder->Position();
    SZ_RINOK(m_folder->Read(static_cast<std::size_t>(std::min<std::uint64_t>(want, std::size_t{1} << 20)), &skipped));
    if (skipped.empty()) return SZ_ERROR_FAIL;
  }
  *size = fileSize;
  m_left = fileSize;
  return SZ_OK;
}

SRes SzMemberStream::Next(std::span<const Byte>* piece) {
  *piece = {};
  if (m_left == 0) return SZ_OK;
  SZ_RINOK(m_folder->Read(static_cast<std::size_t>(std::min<std::uint64_t>(m_left, SIZE_MAX)), piece));
  if (piece->empty()) return SZ_ERROR_DATA;
  m_left -= piece->size();
  return SZ_OK;
}
