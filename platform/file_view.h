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
//   3. A page whose look fails (the system cannot read it: a read error of
//      the disk, or the file shrank after that check; or a test fault covers
//      it, platform/read_faults.h) does not end the process: the fault is
//      caught and the page is read again from the file, up to 3 tries (one
//      once the view has lost 64 pages), into a page of the process's own
//      put in its place. What reads is the file's bytes; what does not
//      (what the file no longer holds, or what stayed unreadable) is zeros,
//      recorded: PagesLost(), LostIn, LostBytes and LostSpans say so from
//      then on. The record holds up to 32 spans; past that the last one
//      widens, so a lost byte is never forgotten (bytes between may be
//      counted with it). Nothing else is caught; a fault anywhere else
//      (outside every view, or a write to a view) ends the process as it
//      would.
//   4. Rule 3 covers the program's own reads. The system reads no such page
//      for the program: File::Write, handed one, copies it (which reads it
//      as in rule 3) and writes the copy; any other call handed one fails.
//   5. A page that the file cuts in the middle shows zeros past the cut
//      without any fault: those bytes are not recorded. Only whole pages
//      past the file's end are.
//   6. Release never gives back a page of the process's own (rule 3): it
//      would come back as zeros.
//
// A view belongs to one thread; the file may be closed while it lives (the
// view keeps a descriptor of its own for rule 3). Views of several threads
// may live at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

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
  // A byte of the view was read as zeros (rule 3).
  bool PagesLost() const noexcept;
  // True when a byte of [from, to) was read as zeros (rule 3).
  bool LostIn(std::int64_t from, std::int64_t to) const noexcept;
  // How many bytes of the view were read as zeros so far.
  std::int64_t LostBytes() const noexcept;
  // The ranges of the view read as zeros: sorted, apart, merged.
  std::vector<std::pair<std::int64_t, std::int64_t>> LostSpans() const;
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
