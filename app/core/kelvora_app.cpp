#include "app/core/kelvora_app.h"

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
#include "platform/path_text.h"

CKelvoraArchiveRepProjApp theApp;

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

// True when `path` names a real folder (not a link to one) that the
// current user may treat as the program's own.
bool IsOwnFolder(const fs::path& path) {
#ifdef _WIN32
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  return !ec && fs::is_directory(st);
#else
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
#endif
}

// Makes `path` when missing (private to the user) and tells whether it is
// then a folder of the user's own.
bool MakeOwnFolder(const fs::path& path) {
#ifdef _WIN32
  std::error_code ec;
  fs::create_directory(path, ec);
#else
  ::mkdir(path.c_str(), 0700);
#endif
  return IsOwnFolder(path);
}

}  // namespace

std::wstring CKelvoraArchiveRepProjApp::CreateTempFolder() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base.clear();
  fs::path folder = base / platform::NativePath(kTempFolderName);
#ifndef _WIN32
  if (!MakeOwnFolder(folder)) {
    // Someone else's entry holds the shared name: use one of our own.
    fs::path own = base / (platform::NativePath(kTempFolderName) + "-" + std::to_string(::geteuid()));
    if (MakeOwnFolder(own)) {
      folder = own;
    } else {
      std::string pattern = (base / (platform::NativePath(kTempFolderName) + "-XXXXXX")).string();
      if (::mkdtemp(pattern.data()) != nullptr) folder = pattern;
    }
  }
#else
  MakeOwnFolder(folder);
#endif
  tempFolder = WithSeparator(platform::WideFromPath(folder));
  return tempFolder;
}

void CKelvoraArchiveRepProjApp::CleanTempFolder(std::wstring path) {
  std::error_code ec;
  if (path.empty() || !fs::exists(fs::symlink_status(platform::FsPath(path), ec))) return;
  DeleteFolderContents(std::move(path));
}

void CKelvoraArchiveRepProjApp::DeleteFolderContents(std::wstring path) {
  const fs::path folder = platform::FsPath(WithoutSeparator(std::move(path)));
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
    if (entryError) continue;
    if (fs::is_directory(st)) {
      DeleteFolderContents(platform::WideFromPath(entry.path()));
      fs::remove(entry.path(), entryError);
    } else {
      // Files, links (to anything) and special files: only the entry goes.
      fs::remove(entry.path(), entryError);
    }
  }
}

std::wstring CKelvoraArchiveRepProjApp::CreateWorkingFolderIn(const std::wstring& pickedFolder) {
  if (pickedFolder.empty()) return {};
  const fs::path folder = platform::FsPath(WithoutSeparator(pickedFolder)) / platform::NativePath(kTempFolderName);
  if (!MakeOwnFolder(folder)) return {};
  return WithSeparator(platform::WideFromPath(folder));
}
