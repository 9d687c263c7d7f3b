// A read-only view of a whole file in memory, so that a reader can look at
// its bytes where the page cache holds them instead of copying them out.
//
// Rules:
//   1. Map takes the first `length` bytes of an open regular file; it fails
//      (and the caller reads the file instead) for an empty file, a length
//      the address space cannot hold, or when the system refuses.
//   2. The view shows the file as it is now, not as it was when mapped: a
//      caller that must not look past the file's end asks File::GetLength
//      before it looks at a new stretch.
//   3. A page the file no longer backs (it shrank after that check) reads as
//      zeros instead of ending the process: the fault is caught, a zero page
//      takes the page's place and PagesLost() says so from then on. Nothing
//      else is caught; a fault anywhere else ends the process as it would.
//   4. Rule 3 covers the program's own reads. The system reads no such page
//      for the program: File::Write, handed one, copies it (zeros) and
//      writes the copy; any other call handed one fails.
//
// A view belongs to one thread; the file may be closed while it lives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"

namespace platform {

class FileView {
 public:
  FileView() = default;
  ~FileView() { Unmap(); }
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;

  bool Map(const File& file, std::int64_t length);
  void Unmap() noexcept;
  bool IsMapped() const noexcept { return m_data != nullptr; }

  const unsigned char* data() const noexcept { return m_data; }
  std::int64_t length() const noexcept { return m_length; }
  // A page of the view read as zeros because the file had shrunk (rule 3).
  bool PagesLost() const noexcept;
  // True when a page of [from, to) was read as zeros (rule 3).
  bool LostIn(std::int64_t from, std::int64_t to) const noexcept;
  // How many bytes of the view were read as zeros so far.
  std::int64_t LostBytes() const noexcept;
  // Hints that [from, to) is looked at next: its pages are entered in one
  // call rather than fault by fault. Nothing changes if the system declines.
  void Prepare(std::int64_t from, std::int64_t to) const noexcept;
  // Gives back the memory the process holds for the pages of [from, to)
  // (the file's pages stay cached): a later look enters them again.
  void Release(std::int64_t from, std::int64_t to) const noexcept;

 private:
  const unsigned char* m_data = nullptr;
  std::int64_t m_length = 0;
  std::size_t m_mappedBytes = 0;
  int m_slot = -1;
};

}  // namespace platform
