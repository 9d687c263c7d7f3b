// A binary file with 64-bit positions, in the manner the engines expect of
// a file object: Open reports failure by its result, every later failure of
// seek, write or length throws FileError, and so does a read of a file that
// is closed or not open for reading. The destructor closes. One File is used
// by one thread at a time.
//
// A read error is damage in the file, not the end of the work: a failing
// disk answers some sectors with an error and often reads them on a second
// or third try. Read keeps these rules:
//   1. A read error (EIO, or any error but EINTR, which is simply retried)
//      never ends a Read. From where it failed the file is read again in
//      pieces of 4 KiB aligned to the file (the sector or page where the
//      error lies; within the bytes asked), each tried up to 3 times; once the file has met 64
//      pieces that stayed unreadable, each further one gets a single try, so
//      a file that cannot be read at all costs about one pass.
//   2. What stays unreadable is given as zeros, counted as read (a short
//      count still means only the end of the file), and recorded:
//      ReadFailedIn and UnreadableBytes answer from the record.
//   3. A byte once recorded is not asked of the disk again by this File: a
//      later read gives it as zeros at once, and the record stays.
//   4. A piece that fails and then reads costs nothing: its bytes are the
//      file's and nothing is recorded.
//   5. The rules hold in every mode: a working file read back is read the
//      same way. The record belongs to the file opened: Open starts anew,
//      and bytes this File writes or cuts off leave it.
//   6. The position moves as for any read: past the bytes given.
//
// Every file the program makes goes through here, and the folders it works
// in may be shared with other users: a name may hold a link, a hard link to
// someone's file or a FIFO planted there. So only regular files are ever
// opened, an open never waits on a special file, and a created file is
// always a new one that nobody else can have pointed anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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
    // A new, empty file in place of whatever held the name: the old entry
    // (a file, a link, a FIFO; never a folder) is removed first, then the
    // file is created exclusively and never through a link. What the old
    // name pointed to is neither written nor emptied.
    modeCreate = 0x1000,
    modeNoFollow = 0x4000,  // fail rather than open through a symbolic link
  };
  enum SeekPosition { begin = 0, current = 1, end = 2 };

  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;

  // Opens `path` (the platform's own path text); closes any file held
  // before. Returns false when the file cannot be opened as asked, and at
  // once for anything that is not a regular file (a folder, a FIFO, a
  // device, a socket): such a file is never waited on.
  [[nodiscard]] bool Open(const std::wstring& path, unsigned flags);
  void Close() noexcept;
  bool IsOpen() const noexcept { return m_fd >= 0; }

  std::int64_t GetLength() const;
  std::int64_t GetPosition() const;
  // Returns the new position. A position past the end is allowed.
  std::int64_t Seek(std::int64_t offset, SeekPosition from);
  void SeekToBegin() { Seek(0, begin); }
  std::int64_t SeekToEnd() { return Seek(0, end); }
  // Reads up to `count` bytes; fewer only at the end of the file. A read
  // error does not throw (see the rules above): what stays unreadable is
  // given as zeros and counted as read.
  std::size_t Read(void* buffer, std::size_t count);
  // True when a read of this file met bytes in [from, to) that stayed
  // unreadable (they were given as zeros).
  bool ReadFailedIn(std::int64_t from, std::int64_t to) const;
  // How many bytes of this file stayed unreadable so far.
  std::int64_t UnreadableBytes() const { return m_unreadableBytes; }
  // The ranges that stayed unreadable: sorted, apart, merged.
  const std::vector<std::pair<std::int64_t, std::int64_t>>& UnreadableRanges() const noexcept { return m_unreadable; }
  // Writes all `count` bytes or throws.
  void Write(const void* buffer, std::size_t count);
  void SetLength(std::int64_t length);
  void Flush();
  // Takes the write permission away from the file itself (best effort).
  void RemoveWritePermission() noexcept;
  // True once a Write or SetLength failed on this file (a full disk, a size
  // the file system refuses): what it holds is not what was written to it.
  bool WriteFailed() const noexcept { return m_writeFailed; }

 private:
  friend class Folder;
  friend class FileView;
  // Takes over the open descriptor `fd`.
  void Adopt(int fd, std::string name) noexcept;
  // Read from `position` on after a read error there (`failedHere`), or
  // whenever a read may meet unreadable bytes: piece by piece where reads
  // fail, zeros for what stays unreadable. Leaves the position after what
  // it gives.
  std::size_t ReadCarefully(std::int64_t position, unsigned char* out, std::size_t count, bool failedHere);
  // Reads the piece [at, at + size) with a few tries; returns how many
  // bytes it gave (zeros included), fewer only at the end of the file.
  std::size_t ReadPiece(std::int64_t at, unsigned char* out, std::size_t size);
  // One pread (the test faults consulted first); -1 and errno on failure.
  long ReadAt(std::int64_t at, unsigned char* out, std::size_t count);
  void NoteUnreadable(std::int64_t from, std::int64_t to);
  // Drops [from, to) from the record: bytes written anew, or cut off.
  void ForgetUnreadableIn(std::int64_t from, std::int64_t to);
  void ForgetUnreadable() noexcept;

  int m_fd = -1;
  std::string m_name;  // for error texts
  bool m_writeFailed = false;
  // The byte ranges that stayed unreadable: sorted, apart, merged.
  std::vector<std::pair<std::int64_t, std::int64_t>> m_unreadable;
  std::int64_t m_unreadableBytes = 0;
  // Pieces that stayed unreadable: past a few, each gets one try only.
  int m_badPieces = 0;
};

// Making a name of one's own in a folder that others may write to.
enum class CreateResult {
  kCreated,  // made here and now
  kTaken,    // something (a file, folder, link of any kind) holds the name
  kFailed,   // not made for another reason (no such folder, no right, full)
};

// Creates an empty regular file at `path` exclusively, never through a link.
[[nodiscard]] CreateResult CreateNewFile(const std::wstring& path);
// Makes the folder `path` exclusively (`mode` less the umask).
[[nodiscard]] CreateResult CreateNewFolder(const std::wstring& path, unsigned mode = 0777);
// True when `path` names a real folder (not a link to one) that belongs to
// the current user.
bool IsOwnFolder(const std::wstring& path);
// Makes the folder `path` (mode 0700) when it is missing, and then makes it
// private: true when it is a real folder of the current user, now open to
// that user alone. Anything else holding the name is left as it is.
bool MakePrivateFolder(const std::wstring& path);

// The system's error number of the last failed write on this thread: a
// write, a length change or a flush of a File, an Open for writing, or a
// CreateNewFile or CreateNewFolder that found no name taken but could not
// make it. 0 when none failed since ClearLastWriteError. Lets a caller tell
// why an output could not be written (disk full, read-only, name too long,
// folder gone) after an engine that only reports that it failed.
int LastWriteError() noexcept;
// The file that write was for (native path text); empty when none.
std::string LastWriteErrorPath();
void ClearLastWriteError() noexcept;

}  // namespace platform
