// Where an extracted member goes: the member path rule, shared by the ZIP,
// TAR and 7z extraction.
//
// A member name is outside input. Only '/' separates levels (a backslash is
// an ordinary character). Levels "." and ".." are skipped, so nothing is
// ever made outside the extraction folder; a final name of "." or ".." makes
// the member unusable. A control character (below U+0020, and U+007F) is
// written as '_' in the file system. Names are taken literally: no
// wildcard matching. The process's current directory is never moved.
//
// The extraction folder is opened once, and every level below it is made
// and opened relative to its parent's handle, never through a symbolic
// link: a level that holds anything but a real folder makes the member
// unusable. Should the folder's name stop leading to the folder held (moved,
// or replaced by a link), no further member is placed, and the extraction
// is reported as failed when it ends.
//
// A member's file is always a new file; no member's file ever replaces
// another's. Members whose names meet on disk (two members of one name, as
// an archive appended with a newer copy holds, or names that meet once
// written: "a\nb" and "a_b") all keep their files. An extraction planned
// beforehand (PlanNames) gives the plain name to the last of them, as an
// archiver that replaces earlier members by later ones would leave it, and
// to a member whose stored name is exactly the plain one before any whose
// name only became it; the others get numbered names in archive order,
// "name (2).ext", "name (3).ext", ..., never a name another member of the
// extraction has. Without a plan, and for a name that is taken after all,
// the member that comes later gets the next free number. A folder at the
// name leaves the member without a place. Anything else found there (a
// link, a FIFO, a second name of someone's file) is removed, never written
// through.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/folder.h"

enum class MemberPathKind {
  kFile,     // outputPath names the file to create
  kFolder,   // a folder member: its folders were made, no file follows
  kInvalid,  // no file may be made for this name
};

struct MemberPath {
  MemberPathKind kind = MemberPathKind::kInvalid;
  std::wstring outputPath;
};

// The folders of one extraction, held open from its folder down. One
// extraction at a time, on the thread that runs it.
class MemberFolders {
 public:
  // Where one member goes. `folder` stays valid until the next Place.
  struct Target {
    MemberPathKind kind = MemberPathKind::kInvalid;
    const platform::Folder* folder = nullptr;
    // The folders below the extraction folder, as written ("a/b"; empty
    // for the extraction folder itself).
    std::wstring folderPath;
    // The file's name as written; CreateFile puts the numbered name here
    // when it gives one.
    std::wstring fileName;
    // The numbered name the plan gave the member; empty for the plain one.
    std::wstring plannedName;
    // Set by CreateFile: the file was made under a numbered name.
    bool numbered = false;
  };

  // A member of a planned extraction: the caller's key that tells it apart
  // from the others (an engine's data offset; never kUnplanned) and its
  // name as stored.
  using PlannedMember = std::pair<std::int64_t, std::wstring_view>;
  static constexpr std::int64_t kUnplanned = -1;

  // Opens the extraction folder `root` unless it is held already. Its last
  // level must be a real folder, not a link. False when it cannot be
  // opened.
  bool Bind(const std::wstring& root);
  bool IsBound() const { return m_root.IsOpen(); }
  // True when the folder held belongs to the current user.
  bool RootIsOwn() const { return m_root.IsOwn(); }
  // Lets go of every folder held. False when the extraction folder's name
  // stopped leading to the folder held at some point of the extraction (so
  // members from then on were not placed), true otherwise and when nothing
  // was held.
  bool Release();

  // Plans the names of every member of the extraction, in archive order,
  // before its first member is placed: which member of names that meet on
  // disk gets the plain name and which numbers the others get (see the
  // header above). Touches no file. Without memory for the plan, the
  // extraction goes on without one. Release forgets the plan.
  void PlanNames(const std::vector<PlannedMember>& members);
  bool HasPlan() const { return m_planned; }

  // Applies the member path rule to `name` below the extraction folder:
  // makes the folders it asks for (polling the running flag before each)
  // and says where its file goes. A name ending with '/' is a folder
  // member. `key` is the member's key in the plan, when there is one.
  Target Place(const std::wstring& name, std::int64_t key = kUnplanned);
  // Creates the target's file, open for reading and writing in `file`, as
  // the header above says. False when no file could be made.
  bool CreateFile(Target& target, platform::File& file);
  // Takes away the file CreateFile made for `target` and closes `file`.
  static void RemoveFile(const Target& target, platform::File& file);

 private:
  // Opens (making it when missing) the level `level` below `parent`,
  // `parentPath` naming it; the handle is kept for later members.
  const platform::Folder* EnterLevel(const platform::Folder* parent, const std::wstring& parentPath,
                                     const std::wstring& level);

  platform::Folder m_root;
  std::wstring m_rootPath;
  bool m_moved = false;
  // Folders below the root, by their path below it. Bounded: cleared when
  // it grows past a few dozen handles.
  std::map<std::wstring, platform::Folder> m_held;
  // For a file name (with its folder) already taken by a member: the next
  // number to try.
  std::unordered_map<std::wstring, unsigned long long> m_nextNumber;
  // The plan: for each member given a numbered name, by its key, its file's
  // plain path below the root and the numbered name.
  struct PlannedName {
    std::wstring plainPath;
    std::wstring name;
  };
  std::unordered_map<std::int64_t, PlannedName> m_plan;
  bool m_planned = false;
};

// The level as the file system gets it: each control character (below
// U+0020, and U+007F) replaced by '_'.
std::wstring DiskLevelName(std::wstring level);

// The path forms of the rule, for callers that do not hold the folders:
// Applies the member path rule to `name` below `extractFolder` (no trailing
// separator): makes the folders the name asks for and returns where the
// member's file goes. When a level of the name is something other than a
// folder, cannot be made, or the job stops before it, the member has no
// place: kInvalid.
MemberPath ResolveMemberPath(const std::wstring& name, const std::wstring& extractFolder);

// Makes the levels of `rel` ('/'-separated) below `base` and extends `base`
// with every level found or made. Reads the running flag before every
// level. Returns false at the first level that exists as something other
// than a folder, cannot be made, or is not reached because the job
// stopped; `base` then names the deepest level reached and nothing further
// is made.
bool CreateFolderPath(std::wstring rel, std::wstring& base);
