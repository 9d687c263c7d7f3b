#include "engines/member_path.h"

#include <cstdint>
#include <new>
#include <unordered_set>

#include "platform/path_text.h"
#include "platform/running_flag.h"

namespace {

// Beyond this many folders held below the root, the held ones are let go;
// members of one folder usually come together.
constexpr std::size_t kHeldFoldersMax = 64;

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

std::wstring JoinRelative(const std::wstring& parent, const std::wstring& level) {
  return parent.empty() ? level : parent + L'/' + level;
}

// "name (n).ext"; the extension is what follows the last '.', unless that
// is the name's first character.
std::wstring NumberedName(const std::wstring& name, unsigned long long n) {
  const std::wstring mark = L" (" + std::to_wstring(n) + L")";
  const std::size_t dot = name.rfind(L'.');
  if (dot == std::wstring::npos || dot == 0) return name + mark;
  return name.substr(0, dot) + mark + name.substr(dot);
}

// The name split as the rule takes it: the folder levels, the file's name
// (empty for a folder member) and whether it is a folder member.
struct SplitName {
  std::vector<std::wstring> folders;
  std::wstring file;
  bool folderMember = false;
};

SplitName Split(const std::wstring& name) {
  SplitName split;
  const std::size_t slash = name.rfind(L'/');
  if (slash == std::wstring::npos || slash == 0) {
    // A plain name; a leading '/' only separates it from the folder.
    split.file = slash == 0 ? name.substr(1) : name;
  } else if (slash == name.size() - 1) {
    split.folders = SplitLevels(name);
    split.folderMember = true;
  } else {
    split.folders = SplitLevels(name.substr(0, slash + 1));
    split.file = name.substr(slash + 1);
  }
  return split;
}

bool HasControlCharacter(std::wstring_view name) {
  for (const wchar_t c : name) {
    if (static_cast<std::uint32_t>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::wstring DiskLevelName(std::wstring level) {
  for (wchar_t& c : level) {
    if (static_cast<std::uint32_t>(c) < 0x20 || c == 0x7F) c = L'_';
  }
  return level;
}

bool MemberFolders::Bind(const std::wstring& root) {
  if (m_root.IsOpen() && root == m_rootPath) return true;
  (void)Release();
  if (!m_root.Open(root)) return false;
  m_rootPath = root;
  return true;
}

bool MemberFolders::Release() {
  const bool intact = !m_root.IsOpen() || (!m_moved && m_root.IsAt(m_rootPath));
  m_held.clear();
  m_nextNumber.clear();
  m_plan.clear();
  m_planned = false;
  m_root.Close();
  m_rootPath.clear();
  m_moved = false;
  return intact;
}

const platform::Folder* MemberFolders::EnterLevel(const platform::Folder* parent, const std::wstring& parentPath,
                                                  const std::wstring& level) {
  const std::wstring path = JoinRelative(parentPath, level);
  const auto held = m_held.find(path);
  if (held != m_held.end()) return &held->second;
  platform::Folder child;
  if (!parent->OpenChild(level, child)) return nullptr;
  // A parent met on the way may be among those let go here; only `child`
  // is used from now on.
  if (m_held.size() >= kHeldFoldersMax) m_held.clear();
  return &m_held.emplace(path, std::move(child)).first->second;
}

void MemberFolders::PlanNames(const std::vector<PlannedMember>& members) {
  m_plan.clear();
  m_planned = true;
  // A file's path as written, for each member that has one.
  struct FilePath {
    std::wstring folderPath;
    std::wstring name;
  };
  // The members that meet at one path: how many, the last of them, the last
  // whose stored name is the path itself, and the next number to try.
  struct Meeting {
    std::size_t count = 0;
    std::size_t last = 0;
    std::size_t lastExact = SIZE_MAX;
    unsigned long long next = 2;
  };
  try {
    std::vector<FilePath> files(members.size());
    std::unordered_map<std::wstring, Meeting> meetings;
    // Every path a member takes as it is: its folders and its plain name.
    std::unordered_set<std::wstring> taken;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const SplitName split = Split(std::wstring(members[i].second));
      std::wstring folderPath;
      for (const std::wstring& raw : split.folders) {
        if (IsDotLevel(raw)) continue;
        folderPath = JoinRelative(folderPath, DiskLevelName(raw));
        taken.insert(folderPath);
      }
      if (split.folderMember || split.file.empty() || IsDotLevel(split.file)) continue;
      files[i] = {folderPath, DiskLevelName(split.file)};
      const std::wstring path = JoinRelative(folderPath, files[i].name);
      taken.insert(path);
      Meeting& meeting = meetings[path];
      ++meeting.count;
      meeting.last = i;
      if (!HasControlCharacter(members[i].second)) meeting.lastExact = i;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (files[i].name.empty()) continue;
      const std::wstring path = JoinRelative(files[i].folderPath, files[i].name);
      Meeting& meeting = meetings[path];
      const std::size_t plain = meeting.lastExact != SIZE_MAX ? meeting.lastExact : meeting.last;
      if (meeting.count < 2 || i == plain) continue;
      // Each try takes a name no member has: this ends.
      for (;; ++meeting.next) {
        std::wstring numbered = NumberedName(files[i].name, meeting.next);
        if (!taken.insert(JoinRelative(files[i].folderPath, numbered)).second) continue;
        ++meeting.next;
        m_plan[members[i].first] = {path, std::move(numbered)};
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    // Without a plan, members that meet are numbered as they come.
    m_plan.clear();
  }
}

MemberFolders::Target MemberFolders::Place(const std::wstring& name, std::int64_t key) {
  Target target;
  if (!m_root.IsOpen() || m_moved) return target;
  // Every member looks once at the extraction folder's name: once it leads
  // elsewhere, nothing more is placed.
  if (!m_root.IsAt(m_rootPath)) {
    m_moved = true;
    return target;
  }
  const SplitName split = Split(name);
  const platform::Folder* folder = &m_root;
  std::wstring folderPath;
  for (const std::wstring& raw : split.folders) {
    if (!platform::IsRunning()) return target;
    if (IsDotLevel(raw)) continue;
    const std::wstring level = DiskLevelName(raw);
    folder = EnterLevel(folder, folderPath, level);
    if (folder == nullptr) return target;
    folderPath = JoinRelative(folderPath, level);
  }
  target.folder = folder;
  target.folderPath = folderPath;
  if (split.folderMember) {
    target.kind = MemberPathKind::kFolder;
    return target;
  }
  if (split.file.empty() || IsDotLevel(split.file)) return target;
  target.fileName = DiskLevelName(split.file);
  target.kind = MemberPathKind::kFile;
  if (key != kUnplanned) {
    const auto planned = m_plan.find(key);
    // The plan holds for the name it was made for.
    if (planned != m_plan.end() && planned->second.plainPath == JoinRelative(folderPath, target.fileName)) {
      target.plannedName = planned->second.name;
    }
  }
  return target;
}

bool MemberFolders::CreateFile(Target& target, platform::File& file) {
  if (target.kind != MemberPathKind::kFile || target.folder == nullptr) return false;
  const platform::Folder& folder = *target.folder;
  const std::wstring key = JoinRelative(target.folderPath, target.fileName);
  auto next = m_nextNumber.find(key);
  // The name the plan gave, or the plain one unless a member took it.
  if (!target.plannedName.empty() || next == m_nextNumber.end()) {
    const std::wstring& first = target.plannedName.empty() ? target.fileName : target.plannedName;
    platform::CreateResult made = folder.CreateFile(first, file);
    if (made == platform::CreateResult::kTaken) {
      switch (folder.Inspect(first)) {
        case platform::EntryKind::kSomething:
          // Not a member's file: what another user left there is taken
          // away, never written through.
          if (folder.RemoveEntry(first)) made = folder.CreateFile(first, file);
          break;
        case platform::EntryKind::kFolder:
          // A folder is never replaced, nor passed over: the member has no
          // place, as when its own folder is taken by a file.
          return false;
        default:
          break;
      }
    }
    if (made != platform::CreateResult::kTaken) {
      if (made != platform::CreateResult::kCreated) return false;
      if (!target.plannedName.empty()) {
        target.fileName = target.plannedName;
        target.numbered = true;
      }
      return true;
    }
    if (next == m_nextNumber.end()) next = m_nextNumber.emplace(key, 2).first;
  }
  // Every try takes a name the folder did not hold, and it holds finitely
  // many: this ends.
  for (unsigned long long n = next->second;; ++n) {
    if (!platform::IsRunning()) return false;
    const std::wstring numbered = NumberedName(target.fileName, n);
    const platform::CreateResult made = folder.CreateFile(numbered, file);
    if (made == platform::CreateResult::kTaken) continue;
    next->second = n + 1;
    if (made != platform::CreateResult::kCreated) return false;
    target.fileName = numbered;
    target.numbered = true;
    return true;
  }
}

void MemberFolders::RemoveFile(const Target& target, platform::File& file) {
  if (target.folder == nullptr) {
    file.Close();
    return;
  }
  target.folder->RemoveFile(target.fileName, file);
}

namespace {

std::wstring OutputPath(const std::wstring& root, const std::wstring& below) {
  return below.empty() ? root : root + platform::kPathSeparator + below;
}

}  // namespace

MemberPath ResolveMemberPath(const std::wstring& name, const std::wstring& extractFolder) {
  MemberPath result;
  MemberFolders folders;
  if (!folders.Bind(extractFolder)) return result;
  const MemberFolders::Target target = folders.Place(name);
  result.kind = target.kind;
  if (target.kind == MemberPathKind::kFolder) result.outputPath = OutputPath(extractFolder, target.folderPath);
  if (target.kind == MemberPathKind::kFile) {
    result.outputPath = OutputPath(extractFolder, JoinRelative(target.folderPath, target.fileName));
  }
  return result;
}

bool CreateFolderPath(std::wstring rel, std::wstring& base) {
  MemberFolders folders;
  if (!folders.Bind(base)) return SplitLevels(rel).empty();
  std::wstring reached;
  for (const std::wstring& level : SplitLevels(rel)) {
    if (IsDotLevel(level)) continue;
    const MemberFolders::Target target = folders.Place(JoinRelative(reached, level) + L'/');
    if (target.kind != MemberPathKind::kFolder) {
      base = OutputPath(base, reached);
      return false;
    }
    reached = target.folderPath;
  }
  base = OutputPath(base, reached);
  return true;
}
