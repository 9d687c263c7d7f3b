#include "wizard/save/output_naming.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app/core/kelvora_app.h"
#include "app/core/unfinished_outputs.h"
#include "engines/tar/tar.h"
#include "platform/path_text.h"

namespace {

constexpr wchar_t kSeparator = platform::kPathSeparator;

// The first candidate `first`; while it is taken, `numbered(counter)` for
// counter 0, 1, 2, ... The first candidate found free that `take` accepts
// (it returns false when it finds the name taken after all) is the result.
// The counter has no upper bound: some name is free.
template <class Numbered, class Take>
std::wstring FirstFree(const std::wstring& first, const Numbered& numbered, const PathExistsFn& exists,
                       const Take& take) {
  std::wstring candidate = first;
  for (unsigned long long counter = 0; exists(candidate) || !take(candidate); ++counter) candidate = numbered(counter);
  return candidate;
}

template <class Numbered>
std::wstring FirstFree(const std::wstring& first, const Numbered& numbered, const PathExistsFn& exists) {
  return FirstFree(first, numbered, exists, [](const std::wstring&) { return true; });
}

bool MakesExtractionFolder(int archiveKind) {
  return archiveKind == kArchiveZip || archiveKind == kArchiveTar || archiveKind == kArchiveTarGz;
}

// A create that passes over a taken name and stops at anything else.
template <class Create>
auto Taking(const Create& create, platform::CreateResult& result) {
  return [&create, &result](const std::wstring& path) {
    result = create(path);
    return result != platform::CreateResult::kTaken;
  };
}

}  // namespace

bool PathExists(const std::wstring& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(platform::FsPath(path), ec);
  return !ec && std::filesystem::exists(status);
}

bool IsExistingFolder(const std::wstring& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(platform::FsPath(path), ec);
}

std::wstring MakeOutputBaseName(std::wstring path) {
  const std::size_t last = path.rfind(kSeparator);
  if (last == std::wstring::npos) return {};
  std::wstring name = path.substr(last + 1);
  for (wchar_t& c : name) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return name;
}

std::wstring DestinationFromText(std::wstring text) {
  if (text.empty() || text.back() != kSeparator) text += kSeparator;
  return text;
}

std::wstring SourceFolder(const std::wstring& source) {
  const std::size_t last = source.rfind(kSeparator);
  return last == std::wstring::npos ? std::wstring() : source.substr(0, last + 1);
}

std::wstring WorkingFilePath(const std::wstring& tempFolder) { return tempFolder + L"Archive.txt"; }

OutputNames NameOutputs(const std::wstring& source, const std::wstring& destination, int archiveKind, bool extract,
                        const PathExistsFn& exists) {
  OutputNames names;
  names.destination = destination;
  names.name = MakeOutputBaseName(source);

  // A TAR.GZ save writes the ".tar" form, so that is the name that must be
  // free; the page shows it without the suffix.
  const std::wstring suffix = archiveKind == kArchiveTarGz ? L".tar" : L"";
  const std::wstring plain = L"Rep_" + names.name;
  const std::wstring written = FirstFree(
      destination + plain + suffix,
      [&](unsigned long long n) { return destination + std::to_wstring(n) + plain + suffix; }, exists);
  names.writtenPath = written;
  names.outputPath = written.substr(0, written.size() - suffix.size());

  if (extract && MakesExtractionFolder(archiveKind)) {
    names.extractionFolder = FirstFree(
        destination + names.name, [&](unsigned long long n) { return destination + std::to_wstring(n) + names.name; },
        exists);
  }
  return names;
}

namespace {

int HeldOpen(const std::wstring& path, bool folder) {
  const std::string native = platform::NativePath(path);
  return ::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (folder ? O_DIRECTORY : 0));
}

// True when `path` still leads to the file or folder held open as `handle`.
bool StillHeld(int handle, const std::wstring& path) {
  if (handle < 0) return false;
  const std::string native = platform::NativePath(path);
  struct stat held {};
  struct stat named {};
  return ::fstat(handle, &held) == 0 && ::lstat(native.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

int ErrorOrIo() {
  const int error = platform::LastWriteError();
  return error != 0 ? error : EIO;
}

// A working name of the save's own in `destination`, made empty (a file or
// a folder) and noted in the journal; empty when none can be made.
std::wstring MakeWorkingName(const std::wstring& destination, bool folder) {
  for (unsigned long long counter = 0;; ++counter) {
    const std::wstring path = destination + kUnfinishedPrefix + std::to_wstring(counter);
    const platform::CreateResult made = folder ? platform::CreateNewFolder(path) : platform::CreateNewFile(path);
    if (made == platform::CreateResult::kFailed) return {};
    if (made == platform::CreateResult::kCreated) {
      NoteUnfinished(path, folder ? Unfinished::kWorkingFolder : Unfinished::kWorkingFile);
      return path;
    }
  }
}

// Moves `from` to `to` only when nothing stands at `to`; the system's error
// number, or 0.
int RenameNoReplace(const std::wstring& from, const std::wstring& to) {
  const std::string nativeFrom = platform::NativePath(from);
  const std::string nativeTo = platform::NativePath(to);
  if (::renameat2(AT_FDCWD, nativeFrom.c_str(), AT_FDCWD, nativeTo.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

// Gives `working` the name `wanted`: over the empty placeholder the claim
// still holds there (the exchange is one step), else under the first free
// name of the counter rule. Returns the name it got; empty when it could
// not be moved (it then stays where it is).
template <class Numbered>
std::wstring GiveRealName(const std::wstring& working, const std::wstring& wanted, int placeholder, bool folder,
                          const Numbered& numbered) {
  // Only the save's own file or folder is given a name: a link that took
  // the working name meanwhile is left where it was put.
  struct stat own {};
  if (::lstat(platform::NativePath(working).c_str(), &own) != 0 || (folder ? !S_ISDIR(own.st_mode) : !S_ISREG(own.st_mode))) {
    return {};
  }
  if (StillHeld(placeholder, wanted)) {
    const std::string nativeWanted = platform::NativePath(wanted);
    struct stat named {};
    // A placeholder someone else filled meanwhile is not replaced.
    const bool empty = ::lstat(nativeWanted.c_str(), &named) == 0 &&
                       (folder ? S_ISDIR(named.st_mode) : (S_ISREG(named.st_mode) && named.st_size == 0));
    if (empty && ::rename(platform::NativePath(working).c_str(), nativeWanted.c_str()) == 0) return wanted;
  }
  std::wstring candidate = wanted;
  for (unsigned long long counter = 0;; candidate = numbered(counter++)) {
    if (StillHeld(placeholder, candidate)) continue;
    int error = RenameNoReplace(working, candidate);
    if (error == EINVAL || error == ENOSYS) {
      // A file system without the no-replace move: the name is made here
      // first, empty, and the move goes over that.
      const platform::CreateResult made =
          folder ? platform::CreateNewFolder(candidate) : platform::CreateNewFile(candidate);
      error = made == platform::CreateResult::kTaken ? EEXIST : made == platform::CreateResult::kFailed ? EIO : 0;
      if (error == 0 && ::rename(platform::NativePath(working).c_str(), platform::NativePath(candidate).c_str()) != 0) {
        error = errno;
      }
    }
    if (error == 0) return candidate;
    if (error != EEXIST && error != ENOTEMPTY) return {};
  }
}

void RemoveEmptyFolderTree(const std::wstring& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path root = platform::FsPath(folder);
  if (!fs::is_directory(fs::symlink_status(root, ec))) return;
  // Links are never followed: a link below the folder is something in it.
  std::vector<fs::path> folders{root};
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entryError;
    if (it->symlink_status(entryError).type() == fs::file_type::directory) folders.push_back(it->path());
  }
  // Deepest first, so a folder whose folders were all empty is empty in its
  // turn; a folder that still holds something is not removed.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    std::error_code removeError;
    if (fs::is_directory(fs::symlink_status(*it, removeError)) && fs::is_empty(*it, removeError)) {
      fs::remove(*it, removeError);
    }
  }
}

bool PathStands(const std::wstring& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(platform::FsPath(path), ec));
}

}  // namespace

OutputClaim::OutputClaim(const std::wstring& source, const std::wstring& destination, int archiveKind, bool extract,
                         const PathExistsFn& exists) {
  m_archiveKind = archiveKind;
  m_names.destination = destination;
  m_names.name = MakeOutputBaseName(source);
  m_outputIsFolder = archiveKind == kArchive7z;
  platform::ClearLastWriteError();

  const std::wstring suffix = archiveKind == kArchiveTarGz ? L".tar" : L"";
  const std::wstring plain = L"Rep_" + m_names.name;
  const auto makeOutput = [this](const std::wstring& path) {
    return m_outputIsFolder ? platform::CreateNewFolder(path) : platform::CreateNewFile(path);
  };
  platform::CreateResult made = platform::CreateResult::kFailed;
  m_names.writtenPath = FirstFree(
      destination + plain + suffix,
      [&](unsigned long long n) { return destination + std::to_wstring(n) + plain + suffix; }, exists,
      Taking(makeOutput, made));
  m_names.outputPath = m_names.writtenPath.substr(0, m_names.writtenPath.size() - suffix.size());
  if (made != platform::CreateResult::kCreated) {
    m_outputError = ErrorOrIo();
    return;
  }
  m_outputHandle = HeldOpen(m_names.writtenPath, m_outputIsFolder);
  m_outputPlaceholder = m_names.writtenPath;
  NoteUnfinished(m_outputPlaceholder, m_outputIsFolder ? Unfinished::kPlaceholderFolder : Unfinished::kPlaceholderFile);
  m_names.workingOutput = MakeWorkingName(destination, m_outputIsFolder);
  if (m_names.workingOutput.empty()) {
    m_outputError = ErrorOrIo();
    return;
  }

  if (extract && MakesExtractionFolder(archiveKind)) {
    const auto makeFolder = [](const std::wstring& path) { return platform::CreateNewFolder(path); };
    platform::CreateResult folderMade = platform::CreateResult::kFailed;
    const std::wstring folder = FirstFree(
        destination + m_names.name,
        [&](unsigned long long n) { return destination + std::to_wstring(n) + m_names.name; }, exists,
        Taking(makeFolder, folderMade));
    // Only a folder made here: never one someone else made, nor an older
    // one of the user's. Without it the save extracts nothing.
    if (folderMade == platform::CreateResult::kCreated) {
      m_folderHandle = HeldOpen(folder, true);
      m_folderPlaceholder = folder;
      NoteUnfinished(m_folderPlaceholder, Unfinished::kPlaceholderFolder);
      m_names.workingFolder = MakeWorkingName(destination, true);
    }
    if (!m_names.workingFolder.empty()) {
      m_names.extractionFolder = folder;
    } else {
      m_extractionFailed = true;
      if (folderMade == platform::CreateResult::kCreated) {
        const std::string native = platform::NativePath(folder);
        (void)::rmdir(native.c_str());
      }
    }
  }
}

void OutputClaim::FinishOutput(bool keep) {
  const std::wstring working = m_names.workingOutput;
  if (working.empty()) return;
  if (keep && PathStands(working) && m_plainData) {
    std::wstring base = m_names.name;
    base.resize(base.size() - tar::GzipSuffixLength(base));
    const std::wstring plain = L"Rep_" + base;
    const std::wstring destination = m_names.destination;
    const std::wstring real = GiveRealName(working, destination + plain, -1, false,
                                           [&](unsigned long long n) { return destination + std::to_wstring(n) + plain; });
    if (!real.empty()) {
      // The .tar name claimed for the output stays empty: it goes.
      if (StillHeld(m_outputHandle, m_names.writtenPath)) {
        const std::string native = platform::NativePath(m_names.writtenPath);
        struct stat named {};
        if (::lstat(native.c_str(), &named) == 0 && S_ISREG(named.st_mode) && named.st_size == 0) {
          (void)::unlink(native.c_str());
        }
      }
      m_names.writtenPath = real;
      m_names.outputPath = real;
      m_outputKept = true;
    }
  } else if (keep && PathStands(working)) {
    const std::wstring suffix = m_archiveKind == kArchiveTarGz ? L".tar" : L"";
    const std::wstring plain = L"Rep_" + m_names.name;
    const std::wstring destination = m_names.destination;
    const std::wstring real =
        GiveRealName(working, m_names.writtenPath, m_outputHandle, m_outputIsFolder,
                     [&](unsigned long long n) { return destination + std::to_wstring(n) + plain + suffix; });
    if (!real.empty()) {
      m_names.writtenPath = real;
      m_names.outputPath = real.substr(0, real.size() - suffix.size());
      m_outputKept = true;
    }
  } else if (m_outputIsFolder) {
    RemoveEmptyFolderTree(working);
  } else {
    const std::string native = platform::NativePath(working);
    struct stat st {};
    if (::lstat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(native.c_str());
  }
  // The save has ended: whatever still stands at the working name (it could
  // not be moved) is a finished output, not a leftover for the next start.
  ForgetUnfinished(working);
}

void OutputClaim::FinishFolder(bool keep) {
  const std::wstring working = m_names.workingFolder;
  if (working.empty()) return;
  if (!keep) RemoveEmptyFolderTree(working);
  if (PathStands(working)) {
    const std::wstring destination = m_names.destination;
    const std::wstring name = m_names.name;
    const std::wstring real =
        GiveRealName(working, m_names.extractionFolder, m_folderHandle, true,
                     [&](unsigned long long n) { return destination + std::to_wstring(n) + name; });
    if (!real.empty()) {
      m_names.extractionFolder = real;
      m_folderKept = true;
    }
  }
  ForgetUnfinished(working);
}

void OutputClaim::Finish(bool keepOutput, bool keepFolder) {
  if (m_finished) return;
  m_finished = true;
  FinishOutput(keepOutput);
  FinishFolder(keepFolder);
  RemoveUnfilledPlaceholders();
}

namespace {

bool HoldsSomething(const std::wstring& path) {
  std::error_code ec;
  const std::filesystem::path native = platform::FsPath(path);
  const auto status = std::filesystem::symlink_status(native, ec);
  if (std::filesystem::is_directory(status)) return !std::filesystem::is_empty(native, ec);
  return std::filesystem::is_regular_file(status) && std::filesystem::file_size(native, ec) > 0;
}

}  // namespace

OutputClaim::~OutputClaim() {
  // A save that never said how it ended keeps what was written, and only that.
  Finish(!m_names.workingOutput.empty() && HoldsSomething(m_names.workingOutput));
  if (m_outputHandle >= 0) ::close(m_outputHandle);
  if (m_folderHandle >= 0) ::close(m_folderHandle);
}

void OutputClaim::RemoveUnfilledPlaceholders() {
  // A real name still leading to the empty file or folder the claim made
  // was never filled: it goes.
  const auto removeUnfilled = [](int handle, const std::wstring& path, bool folder) {
    if (!StillHeld(handle, path)) return;
    const std::string native = platform::NativePath(path);
    struct stat named {};
    if (folder) {
      (void)::rmdir(native.c_str());  // only while empty
    } else if (::lstat(native.c_str(), &named) == 0 && S_ISREG(named.st_mode) && named.st_size == 0) {
      (void)::unlink(native.c_str());
    }
  };
  removeUnfilled(m_outputHandle, m_names.writtenPath, m_outputIsFolder);
  removeUnfilled(m_folderHandle, m_names.extractionFolder, true);
  // Filled or gone: nothing for the next start to take away.
  if (!m_outputPlaceholder.empty()) ForgetUnfinished(m_outputPlaceholder);
  if (!m_folderPlaceholder.empty()) ForgetUnfinished(m_folderPlaceholder);
}
