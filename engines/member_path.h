// Where an extracted member goes: the member path rule and CreateFolderPath,
// shared by the ZIP and TAR extraction.
//
// A member name is outside input. Only '/' separates levels (a backslash is
// an ordinary character). Levels "." and ".." are skipped, so nothing is
// ever made outside the extraction folder; a final name of "." or ".." makes
// the member unusable. Existing levels are entered only when they are real
// folders (never through a symbolic link); a level that is anything else
// makes the member unusable too. Names are taken literally: no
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
// member's file goes. When a level of the name is something other than a
// folder, cannot be made, or the job stops before it, the member has no
// place: kInvalid (its file is never put anywhere else, where it could
// replace another member).
MemberPath ResolveMemberPath(const std::wstring& name, const std::wstring& extractFolder);

// Makes the levels of `rel` ('/'-separated) below `base` and extends `base`
// with every level found or made. Reads the running flag before every
// level. Returns false at the first level that exists as something other
// than a folder, cannot be made, or is not reached because the job
// stopped; `base` then names the deepest level reached and nothing further
// is made.
bool CreateFolderPath(std::wstring rel, std::wstring& base);
