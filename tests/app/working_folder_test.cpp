#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/core/kelvora_app.h"
#include "platform/path_text.h"
#include "tests/support/recorders.h"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

namespace {

// Points the system's temporary folder at `folder` for the test's length.
class ScopedTmpDir {
 public:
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

}  // namespace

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

TEST(WorkingFolder, SharedNameTakenByALinkOrFileGetsAFolderOfOurOwn) {
  for (const bool asLink : {true, false}) {
    SCOPED_TRACE(asLink ? "link" : "file");
    TempDir tmp;
    TempDir victim;
    WriteFileBytes(victim / "precious.txt", "keep me");
    if (asLink) {
      fs::create_directory_symlink(victim.path(), tmp / "vorArvTmpVor");
    } else {
      WriteFileBytes(tmp / "vorArvTmpVor", "not a folder");
    }
    ScopedTmpDir scoped(tmp.path());
    CKelvoraArchiveRepProjApp app;
    const std::wstring folder = app.CreateTempFolder();
    EXPECT_NE(folder, tmp.Wide("vorArvTmpVor") + L"/");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(platform::FsPath(folder))));
    app.CleanTempFolder(app.tempFolder);
    EXPECT_TRUE(fs::exists(victim / "precious.txt"));
  }
}

TEST(WorkingFolder, EmptiesNestedContentDepthFirstAndKeepsTheFolder) {
  for (const bool trailingSeparator : {true, false}) {
    SCOPED_TRACE(trailingSeparator ? "with separator" : "without separator");
    TempDir tmp;
    const fs::path work = tmp / "work";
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
  fs::create_directory_symlink(outside.path(), tmp / "work");
  CKelvoraArchiveRepProjApp app;
  app.CleanTempFolder(tmp.Wide("work") + L"/");
  EXPECT_TRUE(fs::exists(outside / "letter.txt"));
}

TEST(WorkingFolder, MissingOrEmptyPathIsLeftAlone) {
  TempDir tmp;
  CKelvoraArchiveRepProjApp app;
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
  for (const std::wstring& given : {picked.Wide(), picked.Wide() + L"/"}) {
    const std::wstring working = app.CreateWorkingFolderIn(given);
    EXPECT_EQ(working, picked.Wide("vorArvTmpVor") + L"/");
  }
  WriteFileBytes(picked / "vorArvTmpVor" / "Archive.txt", "scratch");
  app.CleanTempFolder(picked.Wide("vorArvTmpVor") + L"/");
  EXPECT_TRUE(IsEmptyFolder(picked / "vorArvTmpVor"));
  EXPECT_TRUE(fs::exists(picked / "report.doc"));
  EXPECT_TRUE(fs::exists(picked / "photos" / "cat.jpg"));

  // A link of that name inside the picked folder is not taken as ours.
  TempDir other;
  TempDir outside;
  fs::create_directory_symlink(outside.path(), other / "vorArvTmpVor");
  EXPECT_EQ(app.CreateWorkingFolderIn(other.Wide()), L"");
  EXPECT_EQ(app.CreateWorkingFolderIn(L""), L"");
}
