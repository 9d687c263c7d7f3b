/*
 * Gathers small writes in a buffer taken on first need and sends them to the file in one call each
 * time it fills. m_flushed counts bytes already in the file, so length() and Truncate can tell
 * them from the m_used bytes still held.
 */
#include "engines/output_writer.h"

#include <algorithm>
#include <cstring>
#include <new>

OutputWriter::OutputWriter(platform::File& file, Options options) : m_file(file), m_options(options) {
  // Zero, or a value above the capacity, means every write that fits the buffer is gathered: with
  // a 1 MiB capacity, directFrom 0 becomes 1 MiB.
  if (m_options.directFrom == 0 || m_options.directFrom > m_options.capacity) m_options.directFrom = m_options.capacity;
}

OutputWriter::~OutputWriter() {
  try {
    Flush();
  } catch (...) {
    // Said in the header: the caller's own error is the one reported.
  }
}

bool OutputWriter::Allocate() {
  if (!m_data) m_data.reset(new (std::nothrow) unsigned char[m_options.capacity]);
  return m_data != nullptr;
}

void OutputWriter::WriteThrough(const void* data, std::size_t count) {
  if (count == 0) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (count >= m_options.directFrom) {
    Flush();
    m_file.Write(bytes, count);
    m_flushed += static_cast<std::int64_t>(count);
    return;
  }
  if (!m_data) m_data.reset(new unsigned char[m_options.capacity]);
  if (m_used + count > m_options.capacity) Flush();
  std::memcpy(m_data.get() + m_used, bytes, count);
  m_used += count;
}

void OutputWriter::Flush() {
  if (m_used == 0) return;
  const std::size_t count = m_used;
  // With kDrop the held count is cleared before the write that may throw, so refused bytes are
  // forgotten; with kKeep it stays until the write returns.
  if (m_options.onFailure == OnFailure::kDrop) m_used = 0;
  m_file.Write(m_data.get(), count);
  m_flushed += static_cast<std::int64_t>(count);
  m_used = 0;
}

void OutputWriter::Truncate(std::int64_t length) {
  // Only held bytes are cut here: 100 flushed, 50 held, length 120 keeps min(50, 20) = 20 held
  // bytes and leaves the file alone.
  if (length >= m_flushed) {
    m_used = std::min(m_used, static_cast<std::size_t>(length - m_flushed));
    return;
  }
  m_used = 0;
  m_file.SetLength(length);
  m_file.Seek(length, platform::File::begin);
  m_flushed = length;
}
