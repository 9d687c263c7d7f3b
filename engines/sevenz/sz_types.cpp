/*
 * Implements the 7z reader's shared helpers: a malloc allocator, exact reads and absolute seeks
 * over any ILookInStream, two streams and the folder lookups. CFileInStream keeps its own read
 * position and passes every read, look and unreadable-byte question to the SourceReader that Open
 * sets up; before a successful Open those calls answer SZ_ERROR_READ. Both streams clamp each
 * request to their source's end and refuse seeks that would land below zero or overflow.
 */
#include "engines/sevenz/sz_types.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// A size of 0 always gives nullptr, not whatever malloc(0) would return.
void* SzAlloc(void*, std::size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void SzFree(void*, void* address) { std::free(address); }
const ISzAlloc g_SzAlloc = {SzAlloc, SzFree};

SRes LookInStream_SeekTo(ILookInStream* stream, std::uint64_t offset) {
  // Seek takes a signed position, so an offset above INT64_MAX cannot be expressed and is refused
  // before the cast.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return SZ_ERROR_READ;
  std::int64_t pos = static_cast<std::int64_t>(offset);
  return stream->Seek(&pos, SZ_SEEK_SET);
}

SRes LookInStream_Read2(ILookInStream* stream, void* buf, std::size_t size, SRes errorType) {
  auto* out = static_cast<Byte*>(buf);
  while (size != 0) {
    std::size_t processed = size;
    SZ_RINOK(stream->Read(out, &processed));
    // Read may give fewer bytes than asked; the loop takes what comes, and only a call that gives
    // none counts as the stream's end.
    if (processed == 0) return errorType;
    out += processed;
    size -= processed;
  }
  return SZ_OK;
}

SRes LookInStream_Read(ILookInStream* stream, void* buf, std::size_t size) {
  return LookInStream_Read2(stream, buf, size, SZ_ERROR_INPUT_EOF);
}

namespace {

// The position `*pos` bytes from `base` (a position), into *pos; false when
// it would be negative or out of range.
bool MoveFrom(std::int64_t base, std::int64_t* pos) {
  // With base not negative, as every caller passes, only a positive move can overflow; e.g. base
  // 10 and *pos -20 give target -10, refused below.
  if (*pos > 0 && base > INT64_MAX - *pos) return false;
  const std::int64_t target = base + *pos;
  if (target < 0) return false;
  *pos = target;
  return true;
}

// At most `count` of the `size - position` bytes there are from `position`.
std::size_t Clamp(std::uint64_t position, std::size_t count, std::uint64_t size) {
  // E.g. position 90, count 20, size 100 give 10; a position at or past size gives 0, so the
  // subtraction never wraps.
  return position >= size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(count, size - position));
}

}  // namespace

bool CFileInStream::Open(const std::wstring& path) {
  Close();
  try {
    if (!m_file.Open(path, platform::File::modeRead)) return false;
    // The reader's end starts as the file's length now; kDirectRead sends large reads past the
    // window, and the kSzLookMax buffer lets Look hand out that many bytes whole.
    m_reader.emplace(m_file, m_file.GetLength(), SourceReader::Options{.directFrom = kDirectRead});
    if (m_reader->Allocate(kSzLookMax)) return true;
  } catch (const platform::FileError&) {
  }
  // A failed open, a throw or a failed allocation leaves the stream closed.
  Close();
  return false;
}

void CFileInStream::Close() {
  m_reader.reset();
  m_file.Close();
  m_pos = 0;
}

std::size_t CFileInStream::Held(std::uint64_t position, std::size_t count) const {
  return Clamp(position, count, static_cast<std::uint64_t>(m_reader->End()));
}

SRes CFileInStream::Read(void* buf, std::size_t* size) {
  if (!m_reader) {
    *size = 0;
    return SZ_ERROR_READ;
  }
  try {
    // Held stops at the reader's end, which a short read can lower; the reader zero-fills what it
    // could not get but returns only the count it had, and that count is what *size and m_pos
    // take.
    const std::size_t wanted = Held(static_cast<std::uint64_t>(m_pos), *size);
    *size = wanted == 0 ? 0 : m_reader->Read(m_pos, static_cast<Byte*>(buf), wanted, kReadAhead);
    m_pos += static_cast<std::int64_t>(*size);
    return SZ_OK;
  } catch (const platform::FileError&) {
    *size = 0;
    return SZ_ERROR_READ;
  }
}

SRes CFileInStream::Seek(std::int64_t* pos, ESzSeek origin) {
  if (!m_reader) return SZ_ERROR_READ;
  std::int64_t base = 0;
  if (origin == SZ_SEEK_CUR) base = m_pos;
  if (origin == SZ_SEEK_END) base = m_reader->End();
  if (!MoveFrom(base, pos)) return SZ_ERROR_READ;
  m_pos = *pos;
  return SZ_OK;
}

SRes CFileInStream::Look(std::uint64_t position, std::size_t count, std::span<const Byte>* bytes) {
  *bytes = {};
  if (!m_reader) return SZ_ERROR_READ;
  try {
    const std::size_t wanted = Held(position, count);
    // Fetch caps the span at the window's capacity, so a count past kSzLookMax may give fewer
    // bytes; m_pos is left alone.
    if (wanted != 0) *bytes = m_reader->Get(static_cast<std::int64_t>(position), wanted, kReadAhead);
    return SZ_OK;
  } catch (const platform::FileError&) {
    return SZ_ERROR_READ;
  }
}

std::uint64_t CFileInStream::ReadableUntil(std::uint64_t from, std::uint64_t to) const {
  const auto unreadable = [this, from](std::uint64_t end) {
    return m_reader->Unreadable(static_cast<std::int64_t>(from), static_cast<std::int64_t>(end));
  };
  if (!m_reader || from >= to || !unreadable(to)) return to;
  // [from, readable) reads, [from, failing) does not.
  std::uint64_t readable = from;
  std::uint64_t failing = to;
  // Relies on an unreadable [from, end) staying unreadable for any larger end; the search stops
  // with the bounds one apart, `readable` being the first bad byte. E.g. from 0, to 8, bad byte 5:
  // middles 4, 6, 5 leave 5.
  while (failing - readable > 1) {
    const std::uint64_t middle = readable + (failing - readable) / 2;
    (unreadable(middle) ? failing : readable) = middle;
  }
  return readable;
}

std::int64_t CFileInStream::UnreadableBytes() const { return m_reader ? m_reader->UnreadableBytes() : 0; }

SRes CBufInStream::Read(void* buf, std::size_t* size) {
  *size = Clamp(m_pos, *size, m_size);
  if (*size != 0) std::memcpy(buf, m_data + m_pos, *size);
  m_pos += *size;
  return SZ_OK;
}

SRes CBufInStream::Seek(std::int64_t* pos, ESzSeek origin) {
  std::int64_t base = 0;
  if (origin == SZ_SEEK_CUR) base = static_cast<std::int64_t>(m_pos);
  if (origin == SZ_SEEK_END) base = static_cast<std::int64_t>(m_size);
  if (!MoveFrom(base, pos)) return SZ_ERROR_READ;
  m_pos = static_cast<std::uint64_t>(*pos);
  return SZ_OK;
}

// The pointer is held at m_size so a position past the buffer forms no pointer beyond it, the span
// then being empty; no kSzLookMax cap applies.
SRes CBufInStream::Look(std::uint64_t position, std::size_t count, std::span<const Byte>* bytes) {
  *bytes = {m_data + (position < m_size ? position : m_size), Clamp(position, count, m_size)};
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
  // The out stream no bind pair consumes is the folder's output; the first found from the top
  // wins. E.g. UnpackSizes {500, 520} with out stream 0 bound gives 520.
  for (std::size_t i = n; i-- > 0;)
    if (SzFolder_FindBindPairForOutStream(folder, static_cast<std::uint32_t>(i)) < 0) return folder->UnpackSizes[i];
  return 0;
}
