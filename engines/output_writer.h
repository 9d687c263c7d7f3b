// The one way an engine writes an output: a buffer in front of a
// platform::File, so that many small pieces cost one system call per
// buffer, not several each.
//
// Rules:
//   1. Writes smaller than `directFrom` are gathered in the buffer (1 MiB
//      unless the caller says otherwise) and reach the file when it is full,
//      on Flush, or when the writer goes away.
//   2. A write of `directFrom` bytes or more goes straight to the file, after
//      what the buffer holds.
//   3. length() counts every byte written, in the file or still held, from
//      where the file was when the writer took it. Truncate takes back what
//      was written after a position, held or in the file.
//   4. When the file refuses a write (platform::FileError), what the buffer
//      held is kept for a later Flush (kKeep: nothing is lost that a retry
//      might still save) or dropped (kDrop: no byte is ever written twice),
//      as the caller chose. The error goes on to the caller.
//   5. The destructor flushes what is held, as far as it can; its failure is
//      not thrown (the caller is usually failing already, and its own error
//      is the one reported). Discard() forgets what is held instead.
//
// The file and the writer belong to one thread; the file outlives the
// writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "platform/file.h"

class OutputWriter {
 public:
  enum class OnFailure { kKeep, kDrop };
  // A buffer this size stays in the processor's cache while the system
  // copies it out: the size that writes many small pieces fastest.
  static constexpr std::size_t kCachedCapacity = std::size_t{128} << 10;
  struct Options {
    std::size_t capacity = std::size_t{1} << 20;
    // 0: the capacity.
    std::size_t directFrom = 0;
    OnFailure onFailure = OnFailure::kKeep;
  };

  explicit OutputWriter(platform::File& file) : OutputWriter(file, Options()) {}
  OutputWriter(platform::File& file, Options options);
  ~OutputWriter();
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // Takes the buffer's memory now; false when it cannot be had. Without it
  // the first gathered write takes it (std::bad_alloc when it cannot).
  bool Allocate();
  void Write(const void* data, std::size_t count) {
    // The common case, a small piece with room for it, costs no call.
    if (count == 0) return;
    if (count < m_options.directFrom && m_data && count <= m_options.capacity - m_used) {
      std::memcpy(m_data.get() + m_used, data, count);
      m_used += count;
      return;
    }
    WriteThrough(data, count);
  }
  void Flush();
  // Forgets what is held without writing it.
  void Discard() { m_used = 0; }
  // What the buffer holds, not yet in the file (after a failed Flush with
  // kKeep: the bytes the file refused).
  std::span<const unsigned char> Held() const { return {m_data.get(), m_used}; }
  std::size_t capacity() const { return m_options.capacity; }
  std::int64_t length() const { return m_flushed + static_cast<std::int64_t>(m_used); }
  // Takes back everything written after the first `length` bytes.
  void Truncate(std::int64_t length);

 private:
  // Write, for every piece the buffer does not simply take.
  void WriteThrough(const void* data, std::size_t count);

  platform::File& m_file;
  Options m_options;
  std::unique_ptr<unsigned char[]> m_data;
  std::size_t m_used = 0;
  std::int64_t m_flushed = 0;
};
