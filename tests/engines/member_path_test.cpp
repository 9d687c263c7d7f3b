/*
 * Tests how ResolveMemberPath and CreateFolderPath turn an archive member's name into a place
 * under an extraction folder, making the folders along the way. A rule table covers separators,
 * dot and parent levels, leading slashes, backslashes and wildcards. For each row it checks the
 * kind of result, the output path for a file, the folders that exist afterwards, and that nothing
 * appears beside the extraction folder. Further tests show four things: an existing folder is
 * entered; a file or a symbolic link at some level leaves the member without a place; a level too
 * long to make does the same; and a cleared running flag makes resolution fail before any folder
 * is made.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "engines/member_path.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"
#include "tests/support/recorders.h"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

// One row of the rule table: a trace label, the member name in UTF-8, and what resolving it must
// give.
struct Case {
  const char* name;
  const char* member;
  MemberPathKind kind;
  const char* file;                   // relative to the extraction folder, for kFile
  std::vector<const char*> folders;   // folders that must exist afterwards
};

}  // namespace

TEST(MemberPath, RuleTable) {
  // A ".." level is dropped rather than climbed, so "a/../../x" lands at "a/x". A name that ends
  // in ".." names no file and is invalid, yet "a" has already been made by then.
  const Case cases[] = {
      {"plain", "readme.txt", MemberPathKind::kFile, "readme.txt", {}},
      {"folder member", "dir/", MemberPathKind::kFolder, nullptr, {"dir"}},
      {"nested folder member", "a/b/", MemberPathKind::kFolder, nullptr, {"a", "a/b"}},
      {"repeated separators", "a//b///c.txt", MemberPathKind::kFile, "a/b/c.txt", {"a", "a/b"}},
      {"leading slash plain", "/top.txt", MemberPathKind::kFile, "top.txt", {}},
      {"absolute with folder", "/a/b.txt", MemberPathKind::kFile, "a/b.txt", {"a"}},
      {"backslash is a character", "sub\\b.txt", MemberPathKind::kFile, "sub\\b.txt", {}},
      {"parent levels skipped", "a/../../x", MemberPathKind::kFile, "a/x", {"a"}},
      {"only parents", "../../x", MemberPathKind::kFile, "x", {}},
      {"dot levels", "./a/./b.txt", MemberPathKind::kFile, "a/b.txt", {"a"}},
      {"wildcards literal", "*/?.txt", MemberPathKind::kFile, "*/?.txt", {"*"}},
      {"final parent", "a/..", MemberPathKind::kInvalid, nullptr, {"a"}},
      {"bare parent", "..", MemberPathKind::kInvalid, nullptr, {}},
      {"empty", "", MemberPathKind::kInvalid, nullptr, {}},
      {"single slash", "/", MemberPathKind::kInvalid, nullptr, {}},
  };
  // Resolution only makes its folders while the running flag is set; the flag is cleared again
  // once the table is done.
  platform::SetRunning(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir outer;
    // The extraction folder sits alone inside a fresh outer folder, so anything made beside it can
    // be counted below.
    const fs::path root = outer / "OUT.ZIP";
    fs::create_directory(root);
    const MemberPath p = ResolveMemberPath(platform::WideFromUtf8(c.member), platform::WideFromPath(root));
    EXPECT_EQ(p.kind, c.kind);
    if (c.kind == MemberPathKind::kFile) {
      // Only a file result carries an output path worth comparing, checked in native form against
      // the root joined with the expected relative path.
      EXPECT_EQ(platform::NativePath(p.outputPath), (root / c.file).string());
    }
    for (const char* f : c.folders) EXPECT_TRUE(fs::is_directory(root / f)) << f;
    // Nothing appears beside the extraction folder.
    int outside = 0;
    // Every entry of the outer folder other than the root counts; any such entry would mean a
    // level escaped the extraction folder.
    for (const auto& e : fs::directory_iterator(outer.path())) outside += e.path() != root;
    EXPECT_EQ(outside, 0);
  }
  platform::SetRunning(0);
}

// CreateFolderPath takes the base by reference and moves it to the deepest folder entered or made.
// On failure it leaves the base where it started.
TEST(MemberPath, ExistingFolderEnteredAndBlockedLevelEndsThePath) {
  platform::SetRunning(1);
  TempDir dir;
  fs::create_directory(dir / "a");
  testing_support::WriteFileBytes(dir / "f", "x");
  std::wstring base = dir.Wide();
  EXPECT_TRUE(CreateFolderPath(L"a/b/", base));
  EXPECT_EQ(base, dir.Wide("a/b"));
  // "f" is a file: the path ends there, nothing is made beside it, and a
  // member below it has no place (it never goes one level up instead).
  base = dir.Wide();
  EXPECT_FALSE(CreateFolderPath(L"f/g/h/", base));
  EXPECT_EQ(base, dir.Wide());
  EXPECT_EQ(ResolveMemberPath(L"f/g.txt", dir.Wide()).kind, MemberPathKind::kInvalid);
  EXPECT_EQ(ResolveMemberPath(L"f/", dir.Wide()).kind, MemberPathKind::kInvalid);
  EXPECT_EQ(testing_support::ReadFileBytes(dir / "f"), "x");
  // A level that cannot be made (longer than any file name may be).
  EXPECT_EQ(ResolveMemberPath(L"a/" + std::wstring(300, L'x') + L"/c.txt", dir.Wide()).kind, MemberPathKind::kInvalid);
  // Walking the whole folder shows that the failed calls left nothing behind: only the
  // made-in-advance "a", the created "a/b" and the file "f".
  std::vector<std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) all.push_back(e.path().lexically_relative(dir.path()).string());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"a", "a/b", "f"}));
  platform::SetRunning(0);
}

// A level that is a symbolic link to a folder elsewhere makes the member invalid. Nothing is
// written through the link, and nothing is written at the root in its place.
TEST(MemberPath, SymbolicLinkLevelIsNeverFollowed) {
  platform::SetRunning(1);
  TempDir inside, outside;
  fs::create_directory_symlink(outside.path(), inside / "link");
  const MemberPath p = ResolveMemberPath(L"link/evil.txt", inside.Wide());
  EXPECT_EQ(p.kind, MemberPathKind::kInvalid);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(fs::exists(inside / "evil.txt"));
  platform::SetRunning(0);
}

// With the flag cleared before resolving, the member gets no place and not even its first folder
// level is made.
TEST(MemberPath, StopLeavesTheMemberWithoutAPlace) {
  platform::SetRunning(0);
  TempDir dir;
  const MemberPath p = ResolveMemberPath(L"a/b/c.txt", dir.Wide());
  EXPECT_EQ(p.kind, MemberPathKind::kInvalid);
  EXPECT_FALSE(fs::exists(dir / "a"));
}
