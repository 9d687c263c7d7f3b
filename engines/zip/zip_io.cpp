/*
 * Buffers file access for the engine. SourceWindow answers reads from one buffer, refilled at the
 * position asked for. OutputBuffer gathers writes and flushes them when full, counting the bytes
 * flushed so that length and Truncate cover both the file and the buffer.
 */
#include "engines/zip/zip_io.h"

#include <algorithm>
#include <cstring>
#include <new>

bool SourceWindow::Allocate(std::size_t capacity) {
  m_data.reset(new (std::nothrow) unsigned char[capacity]);
  m_capacity = m_data ? capacity : 0;
  Forget();
  return m_data != nullptr;
}

const unsigned char* SourceWindow::Fetch(std::int64_t position, std::size_t count, std::size_t& available,
                                         std::size_t readAhead) {
  const std::int64_t end = m_start + static_cast<std::int64_t>(m_length);
  const bool starts = position >= m_start && position <= end;
  // Served from the buffer when the range lies inside it, or starts inside it and the window ends
  // the file. For example, a window of 0 to 100 that ends the file, asked for 20 bytes at 90,
  // gives 10.
  if (starts && (position + static_cast<std::int64_t>(count) <= end || m_endsFile)) {
    available = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count), end - position));
    return m_data.get() + (position - m_start);
  }
  const std::size_t wanted = std::min(m_capacity, std::max(count, readAhead));
  m_file.Seek(position, platform::File::begin);
  m_start = position;
  m_length = m_file.Read(m_data.get(), wanted);
  // A refill that reads less than it asked for marks this window as reaching the end of the file.
  m_endsFile = m_length < wanted;
  available = std::min(count, m_length);
  return m_data.get();
}

std::size_t SourceWindow::Read(std::int64_t position, unsigned char* out, std::size_t count,
                               std::size_t readAhead) {
  std::size_t available = 0;
  const unsigned char* bytes = Fetch(position, count, available, readAhead);
  if (available > 0) std::memcpy(out, bytes, available);
  // Zeros stand in for the bytes the file does not hold, so the caller always gets count bytes.
  if (available < count) std::memset(out + available, 0, count - available);
  return available;
}

bool OutputBuffer::Allocate(std::size_t capacity) {
  m_data.reset(new (std::nothrow) unsigned char[capacity]);
  m_capacity = m_data ? capacity : 0;
  return m_data != nullptr;
}

void OutputBuffer::Write(const void* data, std::size_t count) {
  if (count == 0) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Buffered bytes go out first, so a write that goes straight through keeps the file's order.
  if (m_used + count > m_capacity) Flush();
  if (count >= m_capacity) {
    m_file.Write(bytes, count);
    m_flushed += static_cast<std::int64_t>(count);
    return;
  }
  std::memcpy(m_data.get() + m_used, bytes, count);
  m_used += count;
}

void OutputBuffer::Flush() {
  if (m_used == 0) return;
  // Counted as flushed only once written: a failed write leaves the bytes
  // in the buffer for a later attempt.
  m_file.Write(m_data.get(), m_used);
  m_flushed += static_cast<std::int64_t>(m_used);
  m_used = 0;
}

void OutputBuffer::Truncate(std::int64_t length) {
  if (length >= m_flushed) {
    // The cut falls within the buffer: with 1000 flushed and 200 used, Truncate(1100) leaves 100
    // used.
    m_used = std::min(m_used, static_cast<std::size_t>(length - m_flushed));
    return;
  }
  // The cut falls in the file: buffered bytes are dropped and the file is cut, and its position
  // moves so that later writes start at length.
  m_used = 0;
  m_file.SetLength(length);
  m_file.Seek(length, platform::File::begin);
  m_flushed = length;
}
