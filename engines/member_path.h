// Where an extracted member goes: the member path rule and CreateFolderPath,
// shared by the ZIP and TAR extraction.
//
// A member name is outside input. Only '/' separates levels (a backslash is
// an ordinary character). Levels "." and ".." are skipped, so nothing is
// ever made outside the extraction folder; a final name of "." or ".." makes
// the member unusable. Existing levels are entered only when they are real
// folders (never through a symbolic link). Names are taken literally: no
// wildcard matching. The process's current directory is never moved: every
// path is built explicitly.
#pragma once

#include <string>

enum class MemberPathKind {
  kFile,     // outputPath names the file to create
  kFolder,   // a folder member: its folders were made, no file follows
  kInvalid,  // no file may be made for this name
};

struct MemberPath {
  MemberPathKind kind = MemberPathKind::kInvalid;
  std::wstring outputPath;
};

// Applies the member path rule to `name` below `extractFolder` (no trailing
// separator): makes the folders the name asks for and returns where the
// member's file goes. Reads the running flag before every level: after a
// stop the remaining levels are not made and the file goes into the deepest
// level reached.
MemberPath ResolveMemberPath(const std::wstring& name, const std::wstring& extractFolder);

// Makes the levels of `rel` ('/'-separated) below `base` and extends `base`
// with every level found or made. A level that cannot be made is left out of
// `base`; later levels are then made directly in the deepest level reached,
// and one already present there is left out as well. Always returns true.
bool CreateFolderPath(std::wstring rel, std::wstring& base);
