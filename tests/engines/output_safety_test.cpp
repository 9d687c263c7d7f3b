// Every engine in folders that others may write to. A source that is not a
// regular file (a FIFO nobody writes to) is refused at once with the abort
// message. An output, the ZIP working file, an extracted member or a 7z
// placeholder that finds a link, a hard link or a FIFO at its name replaces
// it, so the file it stood for is never written and nothing blocks. A 7z
// output root that is not a folder of the user's own is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "engines/rar/rar.h"
#include "engines/sevenz/seven_z.h"
#include "engines/tar/tar.h"
#include "engines/zip/zip.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"
#include "tests/support/planted.h"
#include "tests/support/rar_writer.h"
#include "tests/support/recorders.h"
#include "tests/support/seven_z_builder.h"
#include "tests/support/tar_writer.h"
#include "tests/support/zip_writer.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// The member's bytes differ from the victim's "precious", so a write through a planted name would
// show in either file.
const std::string kData = "the member's own bytes";

std::string ZipArchive() {
  ZipMember member;
  member.name = "a.txt";
  member.data = kData;
  return BuildZip({member}, false).bytes;
}
std::string TarArchive() {
  TarBuilder builder;
  builder.Add({"a.txt", kData});
  return builder.Finish();
}

// Runs `step` with the job marked running and message boxes recorded; true
// when it returned `expected` and the boxes shown were `boxes`.
bool RunsAs(const std::function<bool()>& step, bool expected, const std::vector<std::wstring>& boxes) {
  platform::SetRunning(1);
  // The recorder lives only for this call, so the boxes compared are exactly those the step
  // showed.
  RecordingMessageBoxes recorder;
  const bool result = step();
  std::vector<std::wstring> shown;
  for (const Box& box : recorder.Boxes()) shown.push_back(box.text);
  // Both the return value and the full list of box texts must match; an empty list means no box
  // was shown at all.
  return result == expected && shown == boxes;
}

template <class Engine>
bool ExtractEvery(Engine& engine, const std::wstring& source, const std::wstring& folder) {
  // Fails outright when collection fails or finds no entry, so an empty archive never passes as a
  // clean extraction.
  if (!engine.CollectEntries(source) || engine.m_entries.empty()) return false;
  // ExtractEntry reads through the engine's own archive file, so that file is opened here before
  // the loop and closed after it.
  if (!engine.m_archiveFile.Open(source, platform::File::modeRead)) return false;
  bool ok = true;
  // The call comes before "&& ok", so one failed entry does not skip the extraction of the rest.
  for (const ArchiveEntry& entry : engine.m_entries) ok = engine.ExtractEntry(entry, folder) && ok;
  engine.m_archiveFile.Close();
  return ok;
}

}  // namespace

// No process ever writes to the FIFO, so any open or read that waited on it would hang. Each
// operation therefore runs under a time limit and must return false with the abort box alone.
TEST(EngineFileSafety, AFifoSourceIsRefusedAtOnce) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "source").c_str(), 0666), 0);
  const std::wstring source = dir.Wide("source");
  struct Operation {
    const char* name;
    std::function<bool()> run;
  };
  // Every engine entry point that reads a source. The outputs the repairs name lie in the same
  // folder and must not be reached.
  const Operation operations[] = {
      {"zip preview", [&] { return Zip().PreviewArchive(source); }},
      {"zip collect", [&] { return Zip().CollectEntries(source); }},
      {"zip repair", [&] { return Zip().RepairArchive(source, dir.Wide("out.zip"), dir.Wide("Archive.txt")); }},
      {"rar preview", [&] { return rar().PreviewArchive(source); }},
      {"rar repair", [&] { return rar().RepairArchive(source, dir.Wide("out.rar")); }},
      {"tar preview", [&] { return tar().PreviewArchive(source); }},
      {"tar collect", [&] { return tar().CollectEntries(source); }},
      {"tar repair", [&] { return tar().RepairArchive(source, dir.Wide("out.tar")); }},
      {"gzip recovery", [&] { return tar().RecoverGzipToTar(source, dir.Wide("out.gz.tar")); }},
      {"7z preview", [&] { return sevenZ().PreviewArchive(source, dir.Wide()); }},
      {"7z repair", [&] { return sevenZ().RepairArchive(source, dir.Wide("root")); }},
  };
  for (const Operation& operation : operations) {
    SCOPED_TRACE(operation.name);
    EXPECT_TRUE(FinishesWithin(10, [&] { return RunsAs(operation.run, false, {kAbortMessage}); }));
  }
}

// Every case is run once for each kind of planted thing. The run must succeed with no box, the
// victim must keep "precious", and each planted name must end up as a regular file of its own
// holding the expected text.
TEST(EngineFileSafety, PlantedOutputsAreReplacedNeverWrittenThrough) {
  struct Case {
    const char* name;
    std::string archive;
    // Names (below the test's folder) where something is planted, and what
    // each must hold afterwards: the whole text, or with `contains` some
    // part of it.
    std::vector<std::string> planted;
    std::vector<std::string> expected;
    bool contains;
    // Given the test folder and the source path, it returns what the engine call returned.
    std::function<bool(const TempDir&, const std::wstring&)> run;
  };
  // Repair outputs hold more than the member, so they are only searched for it. Extractions must
  // hold exactly the member's bytes, and the 7z preview placeholder must be an empty file.
  const Case cases[] = {
      {"zip repair: the output and the working file", ZipArchive(), {"out/Rep.zip", "work/Archive.txt"},
       {kData, "a.txt"}, true,
       [](const TempDir& d, const std::wstring& s) {
         // No central directory in memory, so the working file is written too.
         Zip zip;
         zip.m_centralMemoryLimit = 0;
         return zip.RepairArchive(s, d.Wide("out/Rep.zip"), d.Wide("work/Archive.txt"));
       }},
      {"rar repair", MakeRar({RarMember("a.txt", kData)}), {"out/Rep.rar"}, {kData}, true,
       [](const TempDir& d, const std::wstring& s) { return rar().RepairArchive(s, d.Wide("out/Rep.rar")); }},
      {"tar repair", TarArchive(), {"out/Rep.tar"}, {kData}, true,
       [](const TempDir& d, const std::wstring& s) { return tar().RepairArchive(s, d.Wide("out/Rep.tar")); }},
      {"gzip recovery", GzipBytes(TarArchive()), {"out/Rep.tgz.tar"}, {kData}, true,
       [](const TempDir& d, const std::wstring& s) { return tar().RecoverGzipToTar(s, d.Wide("out/Rep.tgz.tar")); }},
      {"zip extraction", ZipArchive(), {"out/EX/a.txt"}, {kData}, false,
       [](const TempDir& d, const std::wstring& s) {
         Zip engine;
         return ExtractEvery(engine, s, d.Wide("out/EX"));
       }},
      {"tar extraction", TarArchive(), {"out/EX/a.txt"}, {kData}, false,
       [](const TempDir& d, const std::wstring& s) {
         tar engine;
         return ExtractEvery(engine, s, d.Wide("out/EX"));
       }},
      {"7z repair", BuildSzCopyArchive({SzMember{u"a.txt", kData}}), {"out/EX/a.txt"}, {kData}, false,
       [](const TempDir& d, const std::wstring& s) { return sevenZ().RepairArchive(s, d.Wide("out/EX")); }},
      {"7z preview placeholder", BuildSzCopyArchive({SzMember{u"a.txt", kData}}), {"work/a.txt"}, {""}, false,
       [](const TempDir& d, const std::wstring& s) { return sevenZ().PreviewArchive(s, d.Wide("work/")); }},
  };
  for (const Case& c : cases) {
    for (const Planted what : kEveryPlanted) {
      SCOPED_TRACE(std::string(c.name) + ", " + PlantedName(what));
      TempDir dir;
      // The folders exist before planting, so each planted name stands in a real folder and the
      // engines need not create it.
      fs::create_directories(dir / "out" / "EX");
      fs::create_directories(dir / "work");
      WriteFileBytes(dir / "source", c.archive);
      WriteFileBytes(dir / "victim", "precious");
      // Each planted name that is a link or a hard link refers to the victim, so writing through
      // it would change "precious".
      for (const std::string& name : c.planted) Plant(what, dir / name, dir / "victim");

      // The time limit catches a writer that opened a planted FIFO and waited for a reader.
      EXPECT_TRUE(FinishesWithin(20, [&] { return RunsAs([&] { return c.run(dir, dir.Wide("source")); }, true, {}); }));
      EXPECT_TRUE(VictimUntouched(dir / "victim", "precious"));
      for (std::size_t i = 0; i < c.planted.size(); ++i) {
        const fs::path path = dir / c.planted[i];
        // symlink_status looks at the name itself and does not follow it; if this fails, the
        // checks of this iteration stop here.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << c.planted[i];
        // A single link shows that the name no longer shares its file with the victim.
        EXPECT_EQ(fs::hard_link_count(path), 1u);
        const std::string bytes = ReadFileBytes(path);
        if (c.contains) {
          EXPECT_NE(bytes.find(c.expected[i]), std::string::npos) << c.planted[i];
        } else {
          EXPECT_EQ(bytes, c.expected[i]) << c.planted[i];
        }
      }
    }
  }
}

// Three unusable roots are tried: a link to a folder elsewhere, a plain file, and a world-writable
// folder owned by another user. Each must be refused with the abort box, leave the other folder
// empty, and get no member written under it.
TEST(EngineFileSafety, SevenZipOutputRootMustBeAFolderOfTheUsersOwn) {
  enum class Root { kLinkToAFolder, kFile, kOtherUsersFolder };
  for (const Root root : {Root::kLinkToAFolder, Root::kFile, Root::kOtherUsersFolder}) {
    SCOPED_TRACE(static_cast<int>(root));
    // The other user's folder can only be set up where the test may act as another user; elsewhere
    // that case is skipped.
    if (root == Root::kOtherUsersFolder && !CanPlayAnotherUser()) continue;
    TempDir dir;
    TempDir elsewhere;
    WriteFileBytes(dir / "source", BuildSzCopyArchive({SzMember{u"a.txt", kData}}));
    const fs::path rootPath = dir / "Rep_A.7Z";
    if (root == Root::kLinkToAFolder) {
      fs::create_directory_symlink(elsewhere.path(), rootPath);
    } else if (root == Root::kFile) {
      WriteFileBytes(rootPath, "precious");
    } else {
      fs::create_directory(rootPath);
      ::chmod(rootPath.c_str(), 0777);
      // The folder is made writable by everyone and handed to another owner, so the check must
      // rest on ownership alone.
      ASSERT_EQ(::chown(rootPath.c_str(), kOtherUid, kOtherUid), 0);
    }
    EXPECT_TRUE(RunsAs([&] { return sevenZ().RepairArchive(dir.Wide("source"), platform::WideFromPath(rootPath)); },
                       false, {kAbortMessage}));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_FALSE(fs::exists(rootPath / "a.txt"));
  }
}
