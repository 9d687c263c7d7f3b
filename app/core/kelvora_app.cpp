#include "app/core/kelvora_app.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#endif

#include "engines/rar/rar.h"
#include "engines/sevenz/seven_z.h"
#include "engines/tar/tar.h"
#include "engines/zip/zip.h"
#include "platform/file.h"
#include "platform/path_text.h"

CKelvoraArchiveRepProjApp theApp;

SourceIdentity IdentifySource(const std::wstring& path) {
  SourceIdentity identity;
#ifndef _WIN32
  const std::string native = platform::NativePath(path);
  struct stat st {};
  if (native.empty() || ::stat(native.c_str(), &st) != 0) return identity;
  identity.known = true;
  identity.device = static_cast<unsigned long long>(st.st_dev);
  identity.inode = static_cast<unsigned long long>(st.st_ino);
  identity.size = static_cast<long long>(st.st_size);
  identity.modifiedNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  identity.changedNs = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
#endif
  return identity;
}

CKelvoraArchiveRepProjApp::~CKelvoraArchiveRepProjApp() {
  DeleteEngines();
  ReleaseWorkingFolder();
}

void CKelvoraArchiveRepProjApp::ReleaseWorkingFolder() {
#ifndef _WIN32
  if (m_heldFolder >= 0) ::close(m_heldFolder);
#endif
  m_heldFolder = -1;
}

bool CKelvoraArchiveRepProjApp::HoldWorkingFolder(const std::wstring& folder) {
#ifndef _WIN32
  const std::string native = platform::NativePath(folder);
  struct stat named {};
  if (native.empty() || ::lstat(native.c_str(), &named) != 0 || !S_ISDIR(named.st_mode)) return false;
  struct stat held {};
  if (m_heldFolder >= 0 && ::fstat(m_heldFolder, &held) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino) {
    return true;
  }
  const int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    return false;
  }
  // A file system without locks holds nothing, but keeps the folder usable.
  ReleaseWorkingFolder();
  m_heldFolder = fd;
  return true;
#else
  (void)folder;
  return true;
#endif
}

void CKelvoraArchiveRepProjApp::DeleteEngines() {
  delete zipEngine;
  zipEngine = nullptr;
  delete rarEngine;
  rarEngine = nullptr;
  delete tarEngine;
  tarEngine = nullptr;
  delete tarGzEngine;
  tarGzEngine = nullptr;
  delete sevenZipEngine;
  sevenZipEngine = nullptr;
}

namespace {

namespace fs = std::filesystem;

std::wstring WithSeparator(std::wstring path) {
  if (path.empty() || path.back() != platform::kPathSeparator) path += platform::kPathSeparator;
  return path;
}

std::wstring WithoutSeparator(std::wstring path) {
  while (path.size() > 1 && path.back() == platform::kPathSeparator) path.pop_back();
  return path;
}

// A file as the system knows it, whatever name or link it is reached by.
struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
};

std::vector<FileId> IdsOf(const std::vector<std::wstring>& paths) {
  std::vector<FileId> ids;
  for (const std::wstring& path : paths) {
    struct stat st {};
    const std::string native = platform::NativePath(path);
    if (!native.empty() && ::stat(native.c_str(), &st) == 0) ids.push_back({st.st_dev, st.st_ino});
  }
  return ids;
}

bool IsKept(const fs::path& entry, const std::vector<FileId>& keep) {
  struct stat st {};
  if (keep.empty() || ::lstat(entry.c_str(), &st) != 0) return false;
  return std::find(keep.begin(), keep.end(), FileId{st.st_dev, st.st_ino}) != keep.end();
}

void DeleteContents(const fs::path& folder, const std::vector<FileId>& keep) {
  std::error_code ec;
  // A link standing for the working folder leads somewhere that is not ours.
  if (folder.empty() || !fs::is_directory(fs::symlink_status(folder, ec))) return;
  // The listing is taken first: deleting while a directory is being read
  // may make the reader skip or repeat entries.
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  for (const fs::directory_entry& entry : entries) {
    std::error_code entryError;
    const fs::file_status st = entry.symlink_status(entryError);
    if (entryError || IsKept(entry.path(), keep)) continue;
    if (fs::is_directory(st)) DeleteContents(entry.path(), keep);
    // Files, links (to anything) and special files: only the entry goes. A
    // folder that still holds something stays.
    fs::remove(entry.path(), entryError);
  }
}

// `path` made absolute with every link resolved, as far as it exists.
fs::path Resolved(const std::wstring& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(platform::FsPath(path), ec), ec);
  return ec ? fs::path() : resolved;
}

// True when `path` is `folder` or lies anywhere below it.
bool IsWithin(const fs::path& path, const fs::path& folder) {
  if (path.empty() || folder.empty()) return false;
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Where the working folder may be made, best first; every one absolute, so
// the working folder never depends on the folder the program was started
// from. The system's temporary folder (TMPDIR when it names an existing
// folder by an absolute path), then /tmp, then the user's cache folder and
// home folder.
std::vector<fs::path> WorkingFolderBases() {
  std::vector<fs::path> bases;
  const auto add = [&bases](const fs::path& base) {
    if (base.is_absolute() && std::find(bases.begin(), bases.end(), base) == bases.end()) bases.push_back(base);
  };
#ifdef _WIN32
  std::error_code ec;
  const fs::path system = fs::temp_directory_path(ec);
  if (!ec) add(system.lexically_normal());
#else
  const auto variable = [](const char* variableName) {
    const char* value = std::getenv(variableName);
    return fs::path(value != nullptr ? value : "");
  };
  std::error_code ec;
  if (const fs::path tmp = variable("TMPDIR"); tmp.is_absolute() && fs::is_directory(tmp, ec)) {
    add(tmp.lexically_normal());
  }
  add("/tmp");
  fs::path home = variable("HOME");
  if (!home.is_absolute()) {
    if (const passwd* user = ::getpwuid(::geteuid()); user != nullptr && user->pw_dir != nullptr) home = user->pw_dir;
  }
  fs::path cache = variable("XDG_CACHE_HOME");
  if (!cache.is_absolute() && home.is_absolute()) cache = home / ".cache";
  if (cache.is_absolute() && fs::is_directory(cache, ec)) add(cache.lexically_normal());
  if (home.is_absolute()) add(home.lexically_normal());
#endif
  return bases;
}

}  // namespace

std::wstring CKelvoraArchiveRepProjApp::CreateTempFolder() {
  const std::string name = platform::NativePath(kTempFolderName);
  tempFolder.clear();
  for (const fs::path& base : WorkingFolderBases()) {
    // The shared name first; when someone else holds it (another user's
    // folder, a link, a file) or it cannot be made, a name of our own.
    std::vector<fs::path> candidates{base / name};
#ifndef _WIN32
    candidates.push_back(base / (name + "-" + std::to_string(::geteuid())));
#endif
    for (const fs::path& candidate : candidates) {
      // A folder another copy holds is that copy's.
      if (platform::MakePrivateFolder(platform::WideFromPath(candidate)) &&
          HoldWorkingFolder(platform::WideFromPath(candidate))) {
        tempFolder = WithSeparator(platform::WideFromPath(candidate));
        return tempFolder;
      }
    }
#ifndef _WIN32
    std::string pattern = (base / (name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr && HoldWorkingFolder(platform::WideFromPath(pattern))) {
      tempFolder = WithSeparator(platform::WideFromPath(pattern));
      return tempFolder;
    }
#endif
  }
  return tempFolder;
}

void CKelvoraArchiveRepProjApp::CleanTempFolder(std::wstring path) {
  std::error_code ec;
  if (path.empty() || !fs::exists(fs::symlink_status(platform::FsPath(path), ec))) return;
  DeleteFolderContents(std::move(path));
}

void CKelvoraArchiveRepProjApp::DeleteFolderContents(std::wstring path) {
  path = WithoutSeparator(std::move(path));
  // Another copy's working folder, in use by its jobs: never emptied here.
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(platform::FsPath(path), ec)) && !HoldWorkingFolder(path)) return;
  std::vector<std::wstring> picked = pickedSources ? pickedSources() : std::vector<std::wstring>();
  if (!selectedFile.empty()) picked.push_back(selectedFile);
  DeleteContents(platform::FsPath(path), IdsOf(picked));
}

std::wstring CKelvoraArchiveRepProjApp::UseWorkingFolder(const std::wstring& path) {
  if (path.empty() || !platform::MakePrivateFolder(WithoutSeparator(path))) return {};
  if (!HoldWorkingFolder(WithoutSeparator(path))) return {};
  return WithSeparator(path);
}

JobPaths CKelvoraArchiveRepProjApp::CheckJobPaths(const std::vector<std::wstring>& sources,
                                                  const std::wstring& destination) {
  if (UseWorkingFolder(tempFolder).empty()) return JobPaths::kNoWorkingFolder;
  const fs::path working = Resolved(tempFolder);
  for (const std::wstring& source : sources) {
    if (!source.empty() && IsWithin(Resolved(source), working)) return JobPaths::kSourceInWorkingFolder;
  }
  if (!destination.empty() && IsWithin(Resolved(destination), working)) return JobPaths::kDestinationInWorkingFolder;
  return JobPaths::kUsable;
}

std::wstring CKelvoraArchiveRepProjApp::CreateWorkingFolderIn(const std::wstring& pickedFolder) {
  if (pickedFolder.empty()) return {};
  const fs::path folder = platform::FsPath(WithoutSeparator(pickedFolder)) / platform::NativePath(kTempFolderName);
  return UseWorkingFolder(platform::WideFromPath(folder));
}
