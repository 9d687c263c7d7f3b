#include "engines/member_path.h"

#include <cerrno>
#include <sys/stat.h>
#include <vector>

#include "platform/path_text.h"
#include "platform/running_flag.h"

namespace {

std::vector<std::wstring> SplitLevels(const std::wstring& rel) {
  std::vector<std::wstring> levels;
  std::size_t i = 0;
  while (i < rel.size()) {
    while (i < rel.size() && rel[i] == L'/') ++i;
    const std::size_t start = i;
    while (i < rel.size() && rel[i] != L'/') ++i;
    if (i > start) levels.push_back(rel.substr(start, i - start));
  }
  return levels;
}

bool IsDotLevel(const std::wstring& level) { return level == L"." || level == L".."; }

std::wstring Join(const std::wstring& base, const std::wstring& level) {
  return base + platform::kPathSeparator + level;
}

enum class Presence { kNone, kFolder, kOther };

Presence Probe(const std::wstring& path) {
  const std::string native = platform::NativePath(path);
  struct stat st {};
  if (native.empty() || ::lstat(native.c_str(), &st) != 0) return Presence::kNone;
  return S_ISDIR(st.st_mode) ? Presence::kFolder : Presence::kOther;
}

bool MakeFolder(const std::wstring& path) {
  const std::string native = platform::NativePath(path);
  return !native.empty() && ::mkdir(native.c_str(), 0777) == 0;
}

}  // namespace

bool CreateFolderPath(std::wstring rel, std::wstring& base) {
  for (const std::wstring& level : SplitLevels(rel)) {
    if (!platform::IsRunning()) return false;
    if (IsDotLevel(level)) continue;
    const std::wstring candidate = Join(base, level);
    const Presence presence = Probe(candidate);
    if (presence == Presence::kFolder) {
      base = candidate;
      continue;
    }
    // A file or link of that name is never entered nor replaced, and a
    // level that cannot be made ends the path: the member belongs there and
    // nowhere else.
    if (presence == Presence::kOther || !MakeFolder(candidate)) return false;
    base = candidate;
  }
  return true;
}

MemberPath ResolveMemberPath(const std::wstring& name, const std::wstring& extractFolder) {
  MemberPath result;
  std::wstring base = extractFolder;
  const std::size_t slash = name.rfind(L'/');
  const std::size_t n = name.size();
  std::wstring fileName;
  if (slash == std::wstring::npos || slash == 0) {
    // A plain name; a leading '/' only separates it from the folder.
    fileName = slash == 0 ? name.substr(1) : name;
  } else if (slash == n - 1) {
    if (!CreateFolderPath(name, base)) return result;
    result.kind = MemberPathKind::kFolder;
    result.outputPath = base;
    return result;
  } else {
    if (!CreateFolderPath(name.substr(0, slash + 1), base)) return result;
    fileName = name.substr(slash + 1);
  }
  if (fileName.empty() || IsDotLevel(fileName) || fileName.find(L'/') != std::wstring::npos) return result;
  result.kind = MemberPathKind::kFile;
  result.outputPath = Join(base, fileName);
  return result;
}
