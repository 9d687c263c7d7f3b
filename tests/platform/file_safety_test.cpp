// The file layer in folders that others may write to: a created file is
// always a new one, whatever was planted at its name; only regular files
// are opened, and nothing waits on a special file; names and folders are
// made exclusively; the program's own folders are known as such.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/file.h"
#include "platform/path_text.h"
#include "tests/support/planted.h"
#include "tests/support/recorders.h"

namespace fs = std::filesystem;
using namespace testing_support;
using platform::CreateResult;
using platform::File;

namespace {

// Returns the permission bits of the path itself, since lstat does not follow a link. A path that
// cannot be stat'ed reads as mode 0.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

// For each kind of entry Plant can put at the output name, pointing at a victim file, opening with
// modeCreate must finish in time and leave the victim's bytes alone. It must also leave a fresh
// regular file holding only what was written.
TEST(FileSafety, CreateReplacesWhatWasPlantedAndNeverWritesThroughIt) {
  for (const Planted what : kEveryPlanted) {
    SCOPED_TRACE(PlantedName(what));
    TempDir dir;
    WriteFileBytes(dir / "victim", "precious");
    Plant(what, dir / "out", dir / "victim");
    // The lambda returns false when Open refuses the name, so an open that will not replace what
    // was planted fails here rather than passing.
    EXPECT_TRUE(FinishesWithin(10, [&] {
      File f;
      if (!f.Open(dir.Wide("out"), File::modeCreate | File::modeReadWrite)) return false;
      f.Write("new", 3);
      return true;
    }));
    EXPECT_TRUE(VictimUntouched(dir / "victim", "precious"));
    // symlink_status does not follow a link, so a link left at "out" fails this check. A link
    // count of 1 then shows "out" is not a second name of the victim.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "out")));
    EXPECT_EQ(fs::hard_link_count(dir / "out"), 1u);
    EXPECT_EQ(ReadFileBytes(dir / "out"), "new");
  }
  // A folder at the name is nothing the program may replace.
  TempDir dir;
  fs::create_directory(dir / "out");
  WriteFileBytes(dir / "out" / "inside", "kept");
  File f;
  // A real folder at the name must make the create fail, and the file inside it must be kept.
  EXPECT_FALSE(f.Open(dir.Wide("out"), File::modeCreate | File::modeReadWrite));
  EXPECT_EQ(ReadFileBytes(dir / "out" / "inside"), "kept");
}

// A fifo, a link to one, a bound Unix socket, a folder and /dev/null must each be refused in every
// mode. FinishesWithin makes an open that blocks instead of refusing fail the test.
TEST(FileSafety, OnlyRegularFilesOpenAndNothingWaits) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (dir / "sock").string();
  // sun_path has a fixed size; the address is zeroed and the copy adds no terminator, so the path
  // must be shorter than the array to stay terminated.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  for (const fs::path& path : {dir / "fifo", dir / "link-to-fifo", dir / "sock", dir.path(), fs::path("/dev/null")}) {
    for (const unsigned mode : {File::modeRead, File::modeWrite, File::modeReadWrite}) {
      SCOPED_TRACE(path.string() + " mode " + std::to_string(mode));
      EXPECT_TRUE(FinishesWithin(10, [&] {
        File f;
        return !f.Open(platform::WideFromPath(path), mode);
      }));
    }
  }
  ::close(sock);
  // A link to a regular file is still a file to read.
  WriteFileBytes(dir / "plain", "abc");
  fs::create_symlink(dir / "plain", dir / "link-to-plain");
  File f;
  ASSERT_TRUE(f.Open(dir.Wide("link-to-plain"), File::modeRead));
  char buf[4];
  // Only the link's target counts: it opens, and a 4-byte read at the 3-byte file's end returns 3.
  EXPECT_EQ(f.Read(buf, sizeof buf), 3u);
}

// Anything already at the name, a planted entry or a real folder alike, must make both creators
// report kTaken without touching the victim. A missing parent gives kFailed, and a new file starts
// empty.
TEST(FileSafety, NewNamesAreNeverOnesThatAreTaken) {
  for (const Planted what : kEveryPlanted) {
    SCOPED_TRACE(PlantedName(what));
    TempDir dir;
    WriteFileBytes(dir / "victim", "precious");
    Plant(what, dir / "name", dir / "victim");
    EXPECT_EQ(platform::CreateNewFile(dir.Wide("name")), CreateResult::kTaken);
    EXPECT_EQ(platform::CreateNewFolder(dir.Wide("name")), CreateResult::kTaken);
    EXPECT_TRUE(VictimUntouched(dir / "victim", "precious"));
  }
  TempDir dir;
  fs::create_directory(dir / "folder");
  EXPECT_EQ(platform::CreateNewFile(dir.Wide("folder")), CreateResult::kTaken);
  EXPECT_EQ(platform::CreateNewFolder(dir.Wide("folder")), CreateResult::kTaken);
  EXPECT_EQ(platform::CreateNewFile(dir.Wide("file")), CreateResult::kCreated);
  EXPECT_EQ(fs::file_size(dir / "file"), 0u);
  EXPECT_EQ(platform::CreateNewFolder(dir.Wide("sub")), CreateResult::kCreated);
  EXPECT_EQ(platform::CreateNewFile(dir.Wide("missing/file")), CreateResult::kFailed);
  EXPECT_EQ(platform::CreateNewFolder(dir.Wide("missing/sub")), CreateResult::kFailed);
}

TEST(FileSafety, OwnAndPrivateFolders) {
  TempDir dir;
  TempDir elsewhere;
  ::chmod(elsewhere.path().c_str(), 0755);
  fs::create_directory_symlink(elsewhere.path(), dir / "link");
  WriteFileBytes(dir / "file", "x");
  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0777);

  // Ownership decides, not mode: the 0777 folder is still the user's own. A link to a folder, a
  // file and a missing path are not.
  EXPECT_TRUE(platform::IsOwnFolder(dir.Wide("open")));
  EXPECT_FALSE(platform::IsOwnFolder(dir.Wide("link")));
  EXPECT_FALSE(platform::IsOwnFolder(dir.Wide("file")));
  EXPECT_FALSE(platform::IsOwnFolder(dir.Wide("missing")));

  EXPECT_TRUE(platform::MakePrivateFolder(dir.Wide("open")));
  EXPECT_EQ(ModeOf(dir / "open"), 0700u) << "an own folder is made private";
  EXPECT_TRUE(platform::MakePrivateFolder(dir.Wide("new")));
  EXPECT_EQ(ModeOf(dir / "new"), 0700u);
  EXPECT_FALSE(platform::MakePrivateFolder(dir.Wide("link")));
  // The refused call on the link left the target at the 0755 set above, so nothing was changed
  // through the link.
  EXPECT_EQ(ModeOf(elsewhere.path()), 0755u) << "never changed through a link";
  EXPECT_FALSE(platform::MakePrivateFolder(dir.Wide("file")));
  EXPECT_FALSE(platform::MakePrivateFolder(dir.Wide("missing/new")));

  // The last part needs a folder owned by another uid, which chown can only make with rights the
  // test may lack.
  if (!CanPlayAnotherUser()) GTEST_SKIP() << "another user's folder needs root";
  fs::create_directory(dir / "theirs");
  ::chmod((dir / "theirs").c_str(), 0777);
  ASSERT_EQ(::chown((dir / "theirs").c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_FALSE(platform::IsOwnFolder(dir.Wide("theirs")));
  EXPECT_FALSE(platform::MakePrivateFolder(dir.Wide("theirs")));
  // A world-writable folder of another user is neither taken as own nor narrowed.
  EXPECT_EQ(ModeOf(dir / "theirs"), 0777u);
}
