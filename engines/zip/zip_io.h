// The Zip engine's reading and writing helpers: a window through which the
// second pass and the rebuild read headers, names and small members, and a
// buffer in front of the rebuild's output and working file. Both exist so
// that an archive of many small members costs a system call per megabyte,
// not several per member. Internal to the engine's sources; one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/file.h"

// Reads a file through one buffer. A request that the buffer does not hold
// refills it from the requested position.
class SourceWindow {
 public:
  explicit SourceWindow(platform::File& file) : m_file(file) {}

  // False when the memory cannot be had.
  bool Allocate(std::size_t capacity);
  std::size_t capacity() const { return m_capacity; }

  // The bytes [position, position + count) as far as the file holds them;
  // `available` says how many (fewer only at the end of the file, or where
  // the file has shrunk since its length was taken). count is at most the
  // capacity. A refill reads max(count, readAhead) bytes, at most the
  // capacity.
  const unsigned char* Fetch(std::int64_t position, std::size_t count, std::size_t& available,
                             std::size_t readAhead);
  // Copies `count` bytes at `position` to `out`: the bytes the file does not
  // hold are zero. Returns how many it holds.
  std::size_t Read(std::int64_t position, unsigned char* out, std::size_t count, std::size_t readAhead);
  // The file was read or moved past the window: nothing held is trusted.
  void Forget() { m_length = 0; m_endsFile = false; }

 private:
  platform::File& m_file;
  std::unique_ptr<unsigned char[]> m_data;
  std::size_t m_capacity = 0;
  std::int64_t m_start = 0;
  std::size_t m_length = 0;
  // The last refill read less than it asked for: the file ends at the end
  // of the window.
  bool m_endsFile = false;
};

// Collects writes into one buffer and hands them to the file when it is
// full. A write at least as large as the buffer goes straight through.
class OutputBuffer {
 public:
  explicit OutputBuffer(platform::File& file) : m_file(file) {}

  bool Allocate(std::size_t capacity);
  void Write(const void* data, std::size_t count);
  void Flush();
  // Bytes written so far, in the file or still in the buffer.
  std::int64_t length() const { return m_flushed + static_cast<std::int64_t>(m_used); }
  // Takes back everything written after the first `length` bytes.
  void Truncate(std::int64_t length);

 private:
  platform::File& m_file;
  std::unique_ptr<unsigned char[]> m_data;
  std::size_t m_capacity = 0;
  std::size_t m_used = 0;
  std::int64_t m_flushed = 0;
};
