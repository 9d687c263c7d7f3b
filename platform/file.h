// A binary file with 64-bit positions, in the manner the engines expect of
// a file object: Open reports failure by its result, every later failure of
// seek, read, write or length throws FileError. The destructor closes.
// One File is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace platform {

class FileError : public std::runtime_error {
 public:
  explicit FileError(const std::string& what) : std::runtime_error(what) {}
};

class File {
 public:
  // Open flags; combine with |.
  enum : unsigned {
    modeRead = 0x0000,       // read only, the file must exist
    modeWrite = 0x0001,      // write only
    modeReadWrite = 0x0002,  // read and write
    modeCreate = 0x1000,     // create, or empty an existing file
    modeNoTruncate = 0x2000, // with modeCreate: keep an existing file's bytes
    modeNoFollow = 0x4000,   // fail rather than open through a symbolic link
  };
  enum SeekPosition { begin = 0, current = 1, end = 2 };

  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;

  // Opens `path` (the platform's own path text); closes any file held
  // before. Returns false when the file cannot be opened as asked.
  [[nodiscard]] bool Open(const std::wstring& path, unsigned flags);
  void Close() noexcept;
  bool IsOpen() const noexcept { return m_fd >= 0; }

  std::int64_t GetLength() const;
  std::int64_t GetPosition() const;
  // Returns the new position. A position past the end is allowed.
  std::int64_t Seek(std::int64_t offset, SeekPosition from);
  void SeekToBegin() { Seek(0, begin); }
  std::int64_t SeekToEnd() { return Seek(0, end); }
  // Reads up to `count` bytes; fewer only at the end of the file.
  std::size_t Read(void* buffer, std::size_t count);
  // Writes all `count` bytes or throws.
  void Write(const void* buffer, std::size_t count);
  void SetLength(std::int64_t length);
  void Flush();

 private:
  int m_fd = -1;
  std::string m_name;  // for error texts
};

}  // namespace platform
