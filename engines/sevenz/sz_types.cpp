#include "engines/sevenz/sz_types.h"

#include <cstdlib>
#include <cstring>

void* SzAlloc(void*, std::size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void SzFree(void*, void* address) { std::free(address); }
const ISzAlloc g_SzAlloc = {SzAlloc, SzFree};

SRes LookInStream_SeekTo(ILookInStream* stream, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return SZ_ERROR_READ;
  std::int64_t pos = static_cast<std::int64_t>(offset);
  return stream->Seek(&pos, SZ_SEEK_SET);
}

SRes LookInStream_Read2(ILookInStream* stream, void* buf, std::size_t size, SRes errorType) {
  auto* out = static_cast<Byte*>(buf);
  while (size != 0) {
    std::size_t processed = size;
    SZ_RINOK(stream->Read(out, &processed));
    if (processed == 0) return errorType;
    out += processed;
    size -= processed;
  }
  return SZ_OK;
}

SRes LookInStream_Read(ILookInStream* stream, void* buf, std::size_t size) {
  return LookInStream_Read2(stream, buf, size, SZ_ERROR_INPUT_EOF);
}

SRes CFileInStream::Read(void* buf, std::size_t* size) {
  try {
    if (!m_file.IsOpen()) {
      *size = 0;
      return SZ_ERROR_READ;
    }
    *size = m_file.Read(buf, *size);
    return SZ_OK;
  } catch (const platform::FileError&) {
    *size = 0;
    return SZ_ERROR_READ;
  }
}

SRes CFileInStream::Seek(std::int64_t* pos, ESzSeek origin) {
  try {
    if (!m_file.IsOpen()) return SZ_ERROR_READ;
    *pos = m_file.Seek(*pos, static_cast<platform::File::SeekPosition>(origin));
    return SZ_OK;
  } catch (const platform::FileError&) {
    return SZ_ERROR_READ;
  }
}

SRes CBufInStream::Read(void* buf, std::size_t* size) {
  const std::uint64_t left = m_pos < m_size ? m_size - m_pos : 0;
  if (*size > left) *size = static_cast<std::size_t>(left);
  if (*size != 0) std::memcpy(buf, m_data + m_pos, *size);
  m_pos += *size;
  return SZ_OK;
}

SRes CBufInStream::Seek(std::int64_t* pos, ESzSeek origin) {
  std::int64_t base = 0;
  if (origin == SZ_SEEK_CUR) base = static_cast<std::int64_t>(m_pos);
  if (origin == SZ_SEEK_END) base = static_cast<std::int64_t>(m_size);
  const std::int64_t target = base + *pos;
  if (*pos > 0 && target < base) return SZ_ERROR_READ;
  if (target < 0) return SZ_ERROR_READ;
  m_pos = static_cast<std::uint64_t>(target);
  *pos = target;
  return SZ_OK;
}

std::uint32_t SzFolder_GetNumOutStreams(const CSzFolder* folder) {
  std::uint32_t n = 0;
  for (const CSzCoderInfo& c : folder->Coders) n += c.NumOutStreams;
  return n;
}

int SzFolder_FindBindPairForInStream(const CSzFolder* folder, std::uint32_t inStreamIndex) {
  for (std::uint32_t i = 0; i < folder->NumBindPairs; ++i)
    if (folder->BindPairs[i].InIndex == inStreamIndex) return static_cast<int>(i);
  return -1;
}

int SzFolder_FindBindPairForOutStream(const CSzFolder* folder, std::uint32_t outStreamIndex) {
  for (std::uint32_t i = 0; i < folder->NumBindPairs; ++i)
    if (folder->BindPairs[i].OutIndex == outStreamIndex) return static_cast<int>(i);
  return -1;
}

std::uint64_t SzFolder_GetUnpackSize(const CSzFolder* folder) {
  const std::size_t n = folder->UnpackSizes.size();
  for (std::size_t i = n; i-- > 0;)
    if (SzFolder_FindBindPairForOutStream(folder, static_cast<std::uint32_t>(i)) < 0) return folder->UnpackSizes[i];
  return 0;
}
