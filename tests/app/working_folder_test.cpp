/*
 * Tests how the application object makes, reuses, guards and empties its scratch working folder.
 * ScopedTmpDir points TMPDIR at a test-owned folder, so CreateTempFolder's shared name
 * vorArvTmpVor lands there, and each test can check how that name is reused. The tests also check
 * the fallback to a folder beside it with a vorArvTmpVor- prefix when the name is taken by a link,
 * a file or another user's folder, and the 0700 mode. CleanTempFolder and DeleteFolderContents
 * must empty only the folder itself, never follow links, and keep picked sources. CheckJobPaths
 * refuses jobs whose paths resolve into the working folder, and a folder one application object
 * holds is neither taken nor emptied by a second until the first is destroyed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/core/kelvora_app.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "tests/support/planted.h"
#include "tests/support/recorders.h"

namespace fs = std::filesystem;
using testing_support::CanPlayAnotherUser;
using testing_support::kOtherUid;
using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

namespace {

// Points the system's temporary folder at `folder` for the test's length.
class ScopedTmpDir {
 public:
  // Remembers any earlier TMPDIR so the destructor can put it back; when it was unset, m_old stays
  // empty and the destructor unsets it again.
  explicit ScopedTmpDir(const fs::path& folder) {
    if (const char* old = std::getenv("TMPDIR")) m_old = old;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~ScopedTmpDir() {
    if (m_old) {
      ::setenv("TMPDIR", m_old->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> m_old;
};

bool IsEmptyFolder(const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }

// Uses lstat so a link reports its own mode rather than its target's, and keeps the permission and
// special bits (07777); a path that cannot be read gives 0, which never matches 0700.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

// A file left inside shows that the second call reuses the folder without emptying it.
TEST(WorkingFolder, CreateTempFolderMakesAndReusesTheDefaultFolder) {
  TempDir tmp;
  ScopedTmpDir scoped(tmp.path());
  CKelvoraArchiveRepProjApp app;
  const std::wstring first = app.CreateTempFolder();
  EXPECT_EQ(first, tmp.Wide("vorArvTmpVor") + L"/");
  EXPECT_EQ(app.tempFolder, first);
  EXPECT_TRUE(fs::is_directory(tmp / "vorArvTmpVor"));
  WriteFileBytes(tmp / "vorArvTmpVor" / "left.txt", "x");
  EXPECT_EQ(app.CreateTempFolder(), first) << "an existing folder is reused";
  EXPECT_TRUE(fs::exists(tmp / "vorArvTmpVor" / "left.txt")) << "making it never empties it";
}

TEST(WorkingFolder, SharedNameTakenBySomeoneElseGetsAPrivateFolderOfOurOwn) {
  // Four ways the shared name can already be taken: a link to another folder, a plain file,
  // another user's folder, and another user's folder plus the next name this user would try.
  enum class Holder { kLink, kFile, kOtherUsersFolder, kOtherUsersFolderAndOwnName };
  for (const Holder holder :
       {Holder::kLink, Holder::kFile, Holder::kOtherUsersFolder, Holder::kOtherUsersFolderAndOwnName}) {
    SCOPED_TRACE(static_cast<int>(holder));
    const bool otherUser = holder == Holder::kOtherUsersFolder || holder == Holder::kOtherUsersFolderAndOwnName;
    // The two cases that need a second owner rely on chown, so they are skipped unless the tests
    // can play another user.
    if (otherUser && !CanPlayAnotherUser()) continue;
    TempDir tmp;
    // A folder outside tmp with a file in it, to show that neither making nor emptying the working
    // folder reaches through the link.
    TempDir victim;
    WriteFileBytes(victim / "precious.txt", "keep me");
    if (holder == Holder::kLink) {
      fs::create_directory_symlink(victim.path(), tmp / "vorArvTmpVor");
    } else if (holder == Holder::kFile) {
      WriteFileBytes(tmp / "vorArvTmpVor", "not a folder");
    } else {
      // Another user made the folder first (in one case also the name this
      // user's copy tries next), open to all, with a file of theirs in it.
      std::vector<std::string> names{"vorArvTmpVor"};
      // The next name tried carries the effective user id, so taking it too forces
      // CreateTempFolder past that name as well.
      if (holder == Holder::kOtherUsersFolderAndOwnName) names.push_back("vorArvTmpVor-" + std::to_string(::geteuid()));
      for (const std::string& name : names) {
        fs::create_directory(tmp / name);
        WriteFileBytes(tmp / name / "planted.txt", "theirs");
        ::chmod((tmp / name).c_str(), 0777);
        ASSERT_EQ(::chown((tmp / name).c_str(), kOtherUid, kOtherUid), 0);
      }
    }
    ScopedTmpDir scoped(tmp.path());
    CKelvoraArchiveRepProjApp app;
    const std::wstring folder = app.CreateTempFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(app.tempFolder, folder);
    // Whatever held the shared name, the result is some other folder starting with vorArvTmpVor-,
    // owned by this user and private to it.
    EXPECT_NE(folder, tmp.Wide("vorArvTmpVor") + L"/");
    EXPECT_EQ(folder.rfind(tmp.Wide("vorArvTmpVor-"), 0), 0u) << "beside the shared name";
    EXPECT_TRUE(platform::IsOwnFolder(folder));
    EXPECT_EQ(ModeOf(platform::FsPath(folder)), 0700u);
    // Emptying our folder must leave the link's target and the other user's planted file in place.
    app.CleanTempFolder(app.tempFolder);
    EXPECT_TRUE(fs::exists(victim / "precious.txt"));
    if (otherUser) {
      EXPECT_TRUE(fs::exists(tmp / "vorArvTmpVor" / "planted.txt")) << "their folder is not ours to empty";
    }
  }
}

// An existing folder of this user's that is open to all is reused but tightened to 0700.
TEST(WorkingFolder, OurOwnFolderIsMadePrivate) {
  TempDir tmp;
  fs::create_directory(tmp / "vorArvTmpVor");
  ::chmod((tmp / "vorArvTmpVor").c_str(), 0777);
  ScopedTmpDir scoped(tmp.path());
  CKelvoraArchiveRepProjApp app;
  EXPECT_EQ(app.CreateTempFolder(), tmp.Wide("vorArvTmpVor") + L"/");
  EXPECT_EQ(ModeOf(tmp / "vorArvTmpVor"), 0700u);
}

TEST(WorkingFolder, UnusableTmpdirFallsBackToTmpAndNoFolderMeansNoJob) {
  // A temporary folder so deep that no name fits below it.
  TempDir tmp;
  // Each piece is at most 200 bytes; the last is sized so that separator plus piece reach exactly
  // 4085 bytes. Adding /vorArvTmpVor (13 bytes) would then make 4098, past the 4096-byte path
  // limit, so CreateTempFolder must fall back to /tmp.
  fs::path deep = tmp / "deep";
  while (deep.string().size() < 4085)
    deep /= std::string(std::min<std::size_t>(200, 4085 - deep.string().size() - 1), 'd');
  fs::create_directories(deep);
  ScopedTmpDir scoped(deep);
  CKelvoraArchiveRepProjApp app;
  // A stale value must be replaced by the fallback folder, not kept.
  app.tempFolder = L"/stale/";
  const std::wstring made = app.CreateTempFolder();
  EXPECT_EQ(made.rfind(L"/tmp/vorArvTmpVor", 0), 0u) << platform::NativePath(made);
  EXPECT_EQ(app.tempFolder, made);
  EXPECT_EQ(ModeOf(platform::NativePath(made)), 0700u);
  // With no working folder at all, CheckJobPaths refuses any job, even one naming no paths.
  app.tempFolder.clear();
  EXPECT_EQ(app.CheckJobPaths({}, L""), JobPaths::kNoWorkingFolder);
}

TEST(WorkingFolder, EmptiesNestedContentDepthFirstAndKeepsTheFolder) {
  // CleanTempFolder must accept the folder's path both with and without a trailing separator.
  for (const bool trailingSeparator : {true, false}) {
    SCOPED_TRACE(trailingSeparator ? "with separator" : "without separator");
    TempDir tmp;
    const fs::path work = tmp / "work";
    // Files at every depth and an empty folder must all go, children before their parents, while
    // work itself stays.
    fs::create_directories(work / "a" / "b" / "c");
    WriteFileBytes(work / "top.bin", "1");
    WriteFileBytes(work / "a" / "mid.bin", "2");
    WriteFileBytes(work / "a" / "b" / "c" / "deep.bin", "3");
    fs::create_directories(work / "empty");
    CKelvoraArchiveRepProjApp app;
    app.CleanTempFolder(tmp.Wide("work") + (trailingSeparator ? L"/" : L""));
    EXPECT_TRUE(IsEmptyFolder(work));
  }
}

TEST(WorkingFolder, EmptyingNeverFollowsLinksOutOfTheFolder) {
  TempDir tmp;
  TempDir outside;
  fs::create_directories(outside / "docs");
  WriteFileBytes(outside / "docs" / "letter.txt", "mine");
  WriteFileBytes(outside / "single.txt", "mine too");
  const fs::path work = tmp / "work";
  fs::create_directories(work / "sub");
  // Folder links at the top and nested levels, a file link and a dangling link: each is removed as
  // a link, and nothing behind it is deleted.
  fs::create_directory_symlink(outside / "docs", work / "dirlink");
  fs::create_directory_symlink(outside / "docs", work / "sub" / "nested_dirlink");
  fs::create_symlink(outside / "single.txt", work / "filelink");
  fs::create_symlink(tmp / "nowhere", work / "dangling");

  CKelvoraArchiveRepProjApp app;
  app.DeleteFolderContents(tmp.Wide("work"));
  EXPECT_TRUE(IsEmptyFolder(work)) << "the links themselves go";
  EXPECT_TRUE(fs::exists(outside / "docs" / "letter.txt"));
  EXPECT_TRUE(fs::exists(outside / "single.txt"));
}

TEST(WorkingFolder, AWorkingFolderThatIsALinkIsLeftAlone) {
  TempDir tmp;
  TempDir outside;
  WriteFileBytes(outside / "letter.txt", "mine");
  // The working folder path is itself a link to outside, so emptying it must not touch the
  // target's contents.
  fs::create_directory_symlink(outside.path(), tmp / "work");
  CKelvoraArchiveRepProjApp app;
  app.CleanTempFolder(tmp.Wide("work") + L"/");
  EXPECT_TRUE(fs::exists(outside / "letter.txt"));
}

TEST(WorkingFolder, MissingOrEmptyPathIsLeftAlone) {
  TempDir tmp;
  CKelvoraArchiveRepProjApp app;
  // A missing path and an empty path are both ignored, and neither creates anything.
  app.CleanTempFolder(tmp.Wide("missing"));
  app.CleanTempFolder(L"");
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST(WorkingFolder, APickedFolderGetsASubFolderOfTheProgramsOwn) {
  TempDir picked;
  WriteFileBytes(picked / "report.doc", "user data");
  fs::create_directories(picked / "photos");
  WriteFileBytes(picked / "photos" / "cat.jpg", "meow");
  CKelvoraArchiveRepProjApp app;
  // Both spellings give the same sub-folder; the second call reuses the one the first made.
  for (const std::wstring& given : {picked.Wide(), picked.Wide() + L"/"}) {
    const std::wstring working = app.CreateWorkingFolderIn(given);
    EXPECT_EQ(working, picked.Wide("vorArvTmpVor") + L"/");
  }
  WriteFileBytes(picked / "vorArvTmpVor" / "Archive.txt", "scratch");
  // Only the program's sub-folder is emptied; the user's files beside it in the picked folder
  // remain.
  app.CleanTempFolder(picked.Wide("vorArvTmpVor") + L"/");
  EXPECT_TRUE(IsEmptyFolder(picked / "vorArvTmpVor"));
  EXPECT_TRUE(fs::exists(picked / "report.doc"));
  EXPECT_TRUE(fs::exists(picked / "photos" / "cat.jpg"));

  EXPECT_EQ(ModeOf(picked / "vorArvTmpVor"), 0700u);

  // A link of that name inside the picked folder is not taken as ours, nor
  // is another user's folder.
  TempDir other;
  TempDir outside;
  // A link of the program's folder name inside the picked folder gives an empty result, meaning no
  // working folder; so does an empty picked path.
  fs::create_directory_symlink(outside.path(), other / "vorArvTmpVor");
  EXPECT_EQ(app.CreateWorkingFolderIn(other.Wide()), L"");
  EXPECT_EQ(app.CreateWorkingFolderIn(L""), L"");
  if (CanPlayAnotherUser()) {
    TempDir shared;
    fs::create_directory(shared / "vorArvTmpVor");
    // A folder of that name owned by another user is refused the same way.
    ASSERT_EQ(::chown((shared / "vorArvTmpVor").c_str(), kOtherUid, kOtherUid), 0);
    EXPECT_EQ(app.CreateWorkingFolderIn(shared.Wide()), L"");
  }
}

TEST(WorkingFolder, JobPathsInTheWorkingFolderAreRefused) {
  TempDir tmp;
  TempDir elsewhere;
  fs::create_directories(tmp / "work" / "sub");
  fs::create_directories(tmp / "work2");
  WriteFileBytes(tmp / "work" / "in.zip", "x");
  WriteFileBytes(tmp / "work2" / "beside.zip", "x");
  WriteFileBytes(elsewhere / "out.zip", "x");
  // A file link and a folder link in another folder both lead into work, so judging by the spelled
  // path alone would wrongly allow them.
  fs::create_symlink(tmp / "work" / "in.zip", elsewhere / "link.zip");
  fs::create_directory_symlink(tmp / "work", elsewhere / "linked-work");
  CKelvoraArchiveRepProjApp app;
  // The working folder is given with a trailing separator, while the cases spell their paths
  // either way.
  app.tempFolder = tmp.Wide("work") + L"/";
  struct Case {
    const char* what;
    std::vector<std::wstring> sources;
    std::wstring destination;
    JobPaths expected;
  };
  // Paths are judged by where they really lie, so links and .. detours into work are refused.
  // work2, which only begins with the same letters, is allowed, and one source inside is enough to
  // refuse the whole job.
  const Case cases[] = {
      {"both elsewhere", {elsewhere.Wide("out.zip")}, elsewhere.Wide(), JobPaths::kUsable},
      {"a name that only begins alike", {tmp.Wide("work2/beside.zip")}, tmp.Wide("work2"), JobPaths::kUsable},
      {"no sources, no destination", {}, L"", JobPaths::kUsable},
      {"source in it", {elsewhere.Wide("out.zip"), tmp.Wide("work/in.zip")}, L"", JobPaths::kSourceInWorkingFolder},
      {"source through a link", {elsewhere.Wide("link.zip")}, L"", JobPaths::kSourceInWorkingFolder},
      {"source along a linked folder", {elsewhere.Wide("linked-work/in.zip")}, L"", JobPaths::kSourceInWorkingFolder},
      {"source by a detour", {tmp.Wide("work2/../work/in.zip")}, L"", JobPaths::kSourceInWorkingFolder},
      {"destination is it", {}, tmp.Wide("work/"), JobPaths::kDestinationInWorkingFolder},
      {"destination below it", {}, tmp.Wide("work/sub"), JobPaths::kDestinationInWorkingFolder},
      {"destination through a link", {}, elsewhere.Wide("linked-work"), JobPaths::kDestinationInWorkingFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(app.CheckJobPaths(c.sources, c.destination), c.expected);
  }
}

TEST(WorkingFolder, EmptyingKeepsEveryPickedSource) {
  TempDir tmp;
  TempDir elsewhere;
  const fs::path work = tmp / "work";
  fs::create_directories(work / "nested");
  WriteFileBytes(work / "chosen.zip", "1");
  WriteFileBytes(work / "nested" / "listed.tar", "2");
  WriteFileBytes(work / "reached-by-link.rar", "3");
  WriteFileBytes(work / "scratch.tmp", "4");
  fs::create_symlink(work / "reached-by-link.rar", elsewhere / "link.rar");
  CKelvoraArchiveRepProjApp app;
  app.selectedFile = platform::WideFromPath(work / "chosen.zip");
  // The picked sources are supplied as a function returning the list; its empty and missing
  // entries must not stop the emptying.
  app.pickedSources = [&] {
    return std::vector<std::wstring>{platform::WideFromPath(work / "nested" / "listed.tar"), elsewhere.Wide("link.rar"),
                                     L"", elsewhere.Wide("missing.zip")};
  };
  // The selected file, the listed source and the file a picked link reaches must survive, while
  // the unpicked scratch file goes.
  app.CleanTempFolder(tmp.Wide("work"));
  EXPECT_EQ(ReadFileBytes(work / "chosen.zip"), "1");
  EXPECT_EQ(ReadFileBytes(work / "nested" / "listed.tar"), "2");
  EXPECT_EQ(ReadFileBytes(work / "reached-by-link.rar"), "3");
  EXPECT_FALSE(fs::exists(work / "scratch.tmp"));
}

// Two copies of the program (two application objects hold their folders as
// two processes do): the second never takes, nor empties, the folder the
// first holds, whether it makes its own, is handed that one, or is asked to
// empty it; once the first lets go, the folder is free again.
TEST(WorkingFolder, AFolderInUseIsNeitherTakenNorEmptiedByAnotherCopy) {
  TempDir tmp;
  ScopedTmpDir scoped(tmp.path());
  // Held through unique_ptr so the first copy can be destroyed partway through, releasing its hold
  // on the folder.
  auto first = std::make_unique<CKelvoraArchiveRepProjApp>();
  const std::wstring held = first->CreateTempFolder();
  ASSERT_EQ(held, tmp.Wide("vorArvTmpVor") + L"/");
  WriteFileBytes(tmp / "vorArvTmpVor" / "in-use.tmp", "the first copy's");

  CKelvoraArchiveRepProjApp second;
  const std::wstring own = second.CreateTempFolder();
  EXPECT_FALSE(own.empty());
  // The second copy makes a folder of its own rather than sharing the held one.
  EXPECT_NE(own, held);
  // An empty result means the held folder is refused when handed over directly.
  EXPECT_EQ(second.UseWorkingFolder(held), L"");
  // Even when forced into tempFolder, a folder another copy holds counts as no working folder for
  // a job.
  second.tempFolder = held;
  EXPECT_EQ(second.CheckJobPaths({}, L""), JobPaths::kNoWorkingFolder);
  second.CleanTempFolder(held);
  EXPECT_EQ(ReadFileBytes(tmp / "vorArvTmpVor" / "in-use.tmp"), "the first copy's");

  // Once the first object is gone, the second can take the folder and empty it.
  first.reset();
  EXPECT_EQ(second.UseWorkingFolder(held), held);
  second.CleanTempFolder(held);
  EXPECT_TRUE(IsEmptyFolder(tmp / "vorArvTmpVor"));
}
