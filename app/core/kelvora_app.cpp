#include "app/core/kelvora_app.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#endif

#include "engines/rar.h"
#include "engines/seven_z.h"
#include "engines/tar.h"
#include "engines/zip.h"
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
#endif
  return identity;
}

CKelvoraArchiveRepProjApp::~CKelvoraArchiveRepProjApp() { DeleteEngines(); }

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

}  // namespace

std::wstring CKelvoraArchiveRepProjApp::CreateTempFolder() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base.clear();
  const std::string name = platform::NativePath(kTempFolderName);
  // The shared name first; when someone else holds it (another user's
  // folder, a link, a file) or it cannot be made, a name of our own.
  std::vector<fs::path> candidates{base / name};
#ifndef _WIN32
  candidates.push_back(base / (name + "-" + std::to_string(::geteuid())));
#endif
  tempFolder.clear();
  for (const fs::path& candidate : candidates) {
    if (platform::MakePrivateFolder(platform::WideFromPath(candidate))) {
      tempFolder = WithSeparator(platform::WideFromPath(candidate));
      return tempFolder;
    }
  }
#ifndef _WIN32
  std::string pattern = (base / (name + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) != nullptr) tempFolder = WithSeparator(platform::WideFromPath(pattern));
#endif
  return tempFolder;
}

void CKelvoraArchiveRepProjApp::CleanTempFolder(std::wstring path) {
  std::error_code ec;
  if (path.empty() || !fs::exists(fs::symlink_status(platform::FsPath(path), ec))) return;
  DeleteFolderContents(std::move(path));
}

void CKelvoraArchiveRepProjApp::DeleteFolderContents(std::wstring path) {
  std::vector<std::wstring> picked = pickedSources ? pickedSources() : std::vector<std::wstring>();
  if (!selectedFile.empty()) picked.push_back(selectedFile);
  DeleteContents(platform::FsPath(WithoutSeparator(std::move(path))), IdsOf(picked));
}

std::wstring CKelvoraArchiveRepProjApp::UseWorkingFolder(const std::wstring& path) {
  if (path.empty() || !platform::MakePrivateFolder(WithoutSeparator(path))) return {};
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
