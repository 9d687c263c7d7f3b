// A folder held open by its handle, and the names made inside it.
//
// Extracted members go into folders that others may be able to rename or
// replace while a save runs. Once a folder is held, every level below it is
// made and opened relative to its parent's handle and never through a
// symbolic link, so whatever happens to the names above, nothing lands
// outside the folder that was opened. Names given here are single levels
// (no separator); they reach the file system as NativePath gives them.
//
// A Folder is used by one thread at a time; it closes its handle when it is
// destroyed.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file.h"

namespace platform {

// What stands at a name inside a folder, as far as creating a file there
// is concerned.
enum class EntryKind {
  kNone,       // nothing
  kOwnFile,    // a regular file of the current user's, with no other name
  kFolder,     // a folder (never a link to one)
  kSomething,  // anything else: a link, a FIFO, a second name of a file, a
               // file of another user's
};

class Folder {
 public:
  Folder() = default;
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;

  // Opens the folder `path`. Its last level must be a folder itself, never
  // a link to one; the levels above it are resolved as usual (the user's
  // own choice of folder may pass through links). False when it is no
  // folder.
  [[nodiscard]] bool Open(const std::wstring& path);
  void Close() noexcept;
  bool IsOpen() const noexcept { return m_fd >= 0; }

  // True when the folder belongs to the current user.
  bool IsOwn() const;
  // True while `path` still names the folder Open opened (it was not
  // moved, removed, or replaced by a link or by another folder). One call
  // to the system.
  bool IsAt(const std::wstring& path) const;

  // Opens the folder `name` inside this one, making it first when it is
  // missing (`made` tells). False when the name holds anything but a folder
  // (a link to a folder included) or cannot be made.
  [[nodiscard]] bool OpenChild(const std::wstring& name, Folder& child, bool* made = nullptr) const;

  // Creates a new, empty regular file `name`, exclusively and never through
  // a link, and opens it for reading and writing in `file`. kTaken when
  // anything holds the name.
  [[nodiscard]] CreateResult CreateFile(const std::wstring& name, File& file) const;
  EntryKind Inspect(const std::wstring& name) const;
  // Removes the entry `name` (never a folder). True when it is gone.
  bool RemoveEntry(const std::wstring& name) const;
  // Removes the file `name` when it is still the one `file` holds open, and
  // closes `file`.
  void RemoveFile(const std::wstring& name, File& file) const;

 private:
  int m_fd = -1;
  // The folder's identity, taken when Open opened it.
  std::uint64_t m_device = 0;
  std::uint64_t m_inode = 0;
  // The last path IsAt was asked about, in both forms: it is asked about
  // the same one for every member, and the conversion costs more than the
  // call.
  mutable std::wstring m_askedPath;
  mutable std::string m_askedNative;
};

}  // namespace platform
