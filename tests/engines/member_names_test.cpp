// Member names as the archive writers stored them. For archives made by
// python's zipfile and tarfile, Info-ZIP, GNU tar and the test writers, the
// names the preview lists and the files the extraction writes are what a
// standard reader (unzip -Z1, bsdtar -tf, GNU tar -tf, python) shows for the
// same archive. Also: a member whose folder is taken by a file is not
// written anywhere else.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "engines/sevenz/seven_z.h"
#include "engines/tar/tar.h"
#include "engines/zip/zip.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"
#include "tests/support/recorders.h"
#include "tests/support/seven_z_builder.h"
#include "tests/support/tar_writer.h"
#include "tests/support/zip_writer.h"

// Members are written with designated initializers; the fields left out
// keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Paths of the source tree the writers archive.
const std::string kDeep = std::string(100, 'd') + "/" + std::string(100, 'e');  // 201 bytes
const std::string kLong300 = kDeep + "/" + std::string(94, 'f') + ".txt";
const std::string kLongA = kDeep + "/long-a.txt";  // same first 100 bytes as kLongB
const std::string kLongB = kDeep + "/long-b.txt";
const std::string kLongLink = kDeep + "/link";
const std::string kPrefixed = std::string(120, 'p') + "/in-prefix.txt";
const std::string kUmlaut =
    "Gr\xC3\xBC\xC3\x9F"
    "e.txt";
const std::string kKanji =
    "Gr\xC3\xBC\xC3\x9F"
    "e/\xE6\x97\xA5\xE6\x9C\xAC.txt";
const std::string kNaive = "sub/na\xC3\xAFve.txt";

constexpr const char* kPythonWriter =
    "import sys,io,tarfile,zipfile\n"
    "kind,out=sys.argv[1],sys.argv[2]\n"
    "names=[n.encode('utf-8','surrogateescape').decode('utf-8') for n in sys.argv[3:]]\n"
    "if kind=='zip':\n"
    "  with zipfile.ZipFile(out,'w') as z:\n"
    "    for n in names: z.writestr(n,n)\n"
    "  sys.exit(0)\n"
    "g={'pax':{},'comment':{'comment':'written by a test'},'path':{'path':'global/name.txt'}}[kind]\n"
    "with tarfile.open(out,'w',format=tarfile.PAX_FORMAT,pax_headers=g) as t:\n"
    "  for n in names:\n"
    "    i=tarfile.TarInfo(n); d=n.encode(); i.size=len(d); t.addfile(i,io.BytesIO(d))\n";

constexpr const char* kPythonZipNames =
    "import sys,zipfile\n"
    "for i in zipfile.ZipFile(sys.argv[1]).infolist(): sys.stdout.buffer.write(i.filename.encode()+b'\\n')\n";

struct NameCase {
  const char* name;
  bool zip;
  // Writes the archive to the given path; false when the writer failed.
  std::function<bool(const fs::path&)> make;
  // Prints the reference names, one a line, for the archive {out}.
  std::string reference;
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Utf8(const std::wstring& name) { return platform::NativePath(name); }

// Regular files below `root`, as '/'-separated relative UTF-8 paths.
std::vector<std::string> FilesBelow(const fs::path& root) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back(e.path().lexically_relative(root).generic_string());
  std::sort(files.begin(), files.end());
  return files;
}

class MemberNames : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetRunning(1);
    WriteFileBytes(dir / "write.py", kPythonWriter);
    WriteFileBytes(dir / "zipnames.py", kPythonZipNames);
    for (const std::string& f : {kLong300, kLongA, kLongB, kPrefixed, kUmlaut, kNaive}) {
      fs::create_directories((src / f).parent_path());
      WriteFileBytes(src / f, f);
    }
    fs::create_symlink(std::string(150, 't'), src / kLongLink);
  }
  void TearDown() override { platform::SetRunning(0); }

  bool Run(const std::string& command) {
    std::string output;
    const int rc = RunCommand(command, &output);
    EXPECT_EQ(rc, 0) << command << "\n" << output;
    return rc == 0;
  }
  std::function<bool(const fs::path&)> Shell(const std::string& command) {
    return [this, command](const fs::path& out) {
      std::string c = command;
      c.replace(c.find("{out}"), 5, ShellQuote(out.string()));
      return Run("cd " + ShellQuote(src.string()) + " && " + c);
    };
  }
  std::function<bool(const fs::path&)> Python(const std::string& kind, const std::vector<std::string>& names) {
    std::string command = "python3 " + ShellQuote((dir / "write.py").string()) + " " + kind + " {out}";
    for (const std::string& n : names) command += " " + ShellQuote(n);
    return Shell(command);
  }

  // Lists and extracts the archive with the engine; checks both against
  // the reference names.
  void Check(const NameCase& c) {
    SCOPED_TRACE(c.name);
    const fs::path archive = dir / (c.zip ? "names.zip" : "names.tar");
    fs::remove(archive);
    ASSERT_TRUE(c.make(archive));
    std::string listing;
    std::string command = "LC_ALL=C.UTF-8 " + c.reference;
    command.replace(command.find("{out}"), 5, ShellQuote(archive.string()));
    ASSERT_EQ(RunCommand(command, &listing), 0) << listing;
    const std::vector<std::string> expected = SplitLines(listing);
    ASSERT_FALSE(expected.empty());

    RecordingNotifyWindow window;
    std::vector<std::string> previewed, collected;
    const fs::path out = dir / (std::string("OUT-") + c.name);
    fs::create_directories(out);
    std::vector<bool> written;
    auto run = [&](auto& engine) {
      engine.m_hNotifyWnd = &window;
      ASSERT_TRUE(engine.PreviewArchive(archive.wstring()));
      for (const std::wstring& n : window.Names()) previewed.push_back(Utf8(n));
      // A ZIP scan appends to what an earlier one left; the save workers empty both.
      engine.m_entries.clear();
      engine.m_headerOffsets.clear();
      ASSERT_TRUE(engine.CollectEntries(archive.wstring()));
      for (const ArchiveEntry& e : engine.m_entries) collected.push_back(Utf8(e.name));
      ASSERT_TRUE(engine.m_archiveFile.Open(archive.wstring(), platform::File::modeRead));
      for (const ArchiveEntry& e : engine.m_entries)
        EXPECT_TRUE(engine.ExtractEntry(e, platform::WideFromPath(out))) << Utf8(e.name);
      engine.m_archiveFile.Close();
    };
    if (c.zip) {
      Zip engine;
      run(engine);
    } else {
      tar engine;
      engine.m_bAdvanceScan = 0;
      run(engine);
    }
    EXPECT_EQ(previewed, expected);
    EXPECT_EQ(collected, expected);
    std::vector<std::string> files;
    for (const std::string& n : expected)
      if (n.back() != '/') files.push_back(n);
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    EXPECT_EQ(FilesBelow(out), files);
  }

  TempDir dir;
  const fs::path src = dir / "src";
};

TEST_F(MemberNames, ListedAndExtractedAsStandardReadersShowThem) {
  const std::string unzip = "unzip -Z1 {out}";
  const std::string pythonZip = "python3 " + ShellQuote((dir / "zipnames.py").string()) + " {out}";
  const std::string bsdtar = "bsdtar -tf {out}";
  const std::vector<NameCase> cases = {
      {"zip utf-8 with flag bit 11 (python)", true, Python("zip", {kKanji, "plain.txt"}), unzip},
      {"zip utf-8 without flag bit 11 (Info-ZIP)", true, Shell("zip -q {out} " + kUmlaut + " " + kNaive), unzip},
      {"zip code page 437", true,
       [](const fs::path& out) {
         WriteFileBytes(out, BuildZip({{.name = "\x81\x94.txt", .data = "1"},
                                       {.name = "\x8E\x99/\x9A\xE1.txt", .data = "2"},
                                       {.name = "caf\x82.txt", .data = "3"}})
                                 .bytes);
         return true;
       },
       pythonZip},
      {"gnu long names", false,
       Shell("tar -cf {out} --format=gnu --no-recursion " + kLong300 + " " + kLongA + " " + kLongB + " " + kLongLink),
       bsdtar},
      {"ustar prefix", false, Shell("tar -cf {out} --format=ustar --no-recursion " + kPrefixed + " " + kUmlaut),
       bsdtar},
      {"gnu tar posix", false, Shell("tar -cf {out} --format=posix --no-recursion " + kLong300 + " " + kUmlaut),
       bsdtar},
      {"pax path with non-ascii (python)", false, Python("pax", {kKanji, "plain.txt", kLongA}), bsdtar},
      {"pax global header", false, Python("comment", {"a.txt", kUmlaut}), bsdtar},
      {"pax global path", false, Python("path", {"own.txt"}), "tar -tf {out}"},
  };
  for (const NameCase& c : cases) Check(c);
}

// A long name or pax path holds only for the member right after it: when
// that member's header is gone, the next member keeps its own name.
TEST_F(MemberNames, ExtensionEntryWhoseMemberIsGoneNamesNothing) {
  auto paxEntry = [](const std::string& key, const std::string& value) {
    std::string record = " " + key + "=" + value + "\n";
    std::size_t length = record.size() + 1;
    while (std::to_string(length).size() + record.size() != length) ++length;
    record = std::to_string(length) + record;
    std::string entry = TarHeader("././@PaxHeader", record.size(), 'x') + record;
    entry.append((512 - record.size() % 512) % 512, '\0');
    return entry;
  };
  struct Case {
    const char* name;
    std::string extension;
    std::string member;  // the header the extension entry was written for
  };
  const Case cases[] = {
      {"gnu long name", "", kLongA},
      {"pax path", paxEntry("path", kLongB), "long-b.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarBuilder b(TarFlavor::kGnu);
    b.AddRaw(c.extension);
    const std::size_t lost = b.Add({c.member, "lost member's data"});
    b.Add({"next.txt", "next"});
    std::string bytes = b.Finish();
    OverwriteStretch(bytes, lost, 512);
    WriteFileBytes(dir / "cut.tar", bytes);
    tar engine;
    engine.m_bAdvanceScan = 0;
    ASSERT_TRUE(engine.CollectEntries(dir.Wide("cut.tar")));
    std::vector<std::wstring> names;
    for (const ArchiveEntry& e : engine.m_entries) names.push_back(e.name);
    EXPECT_EQ(names, std::vector<std::wstring>{L"next.txt"});
  }
}

// Members `a` (a file) and `a/b.txt`, with `b.txt` beside them, in either
// order: a/b.txt has no place and is not written; nothing else is touched.
TEST_F(MemberNames, MemberBelowAFileIsNotWritten) {
  const std::vector<std::vector<std::pair<std::string, std::string>>> orders = {
      {{"a", "A"}, {"a/b.txt", "inner"}, {"b.txt", "B"}},
      {{"a", "A"}, {"b.txt", "B"}, {"a/b.txt", "inner"}},
      {{"b.txt", "B"}, {"a", "A"}, {"a/b.txt", "inner"}},
  };
  for (const bool zip : {true, false}) {
    for (const auto& members : orders) {
      SCOPED_TRACE(std::string(zip ? "zip: " : "tar: ") + members.back().first);
      const fs::path archive = dir / "a.bin";
      const fs::path out = dir / "OUT";
      fs::remove_all(out);
      fs::create_directories(out);
      std::vector<ZipMember> zipMembers;
      TarBuilder tarMembers;
      for (const auto& [name, data] : members) {
        zipMembers.push_back({.name = name, .data = data});
        tarMembers.Add({name, data, name.back() == '/' ? '5' : '0'});
      }
      WriteFileBytes(archive, zip ? BuildZip(zipMembers).bytes : tarMembers.Finish());
      std::vector<std::pair<std::string, bool>> results;
      auto run = [&](auto& engine) {
        ASSERT_TRUE(engine.CollectEntries(archive.wstring()));
        ASSERT_TRUE(engine.m_archiveFile.Open(archive.wstring(), platform::File::modeRead));
        for (const ArchiveEntry& e : engine.m_entries)
          results.emplace_back(Utf8(e.name), engine.ExtractEntry(e, platform::WideFromPath(out)));
        engine.m_archiveFile.Close();
      };
      if (zip) {
        Zip engine;
        run(engine);
      } else {
        tar engine;
        engine.m_bAdvanceScan = 0;
        run(engine);
      }
      for (const auto& [name, ok] : results) EXPECT_EQ(ok, name != "a/b.txt") << name;
      EXPECT_EQ(FilesBelow(out), (std::vector<std::string>{"a", "b.txt"}));
      EXPECT_EQ(ReadFileBytes(out / "a"), "A");
      EXPECT_EQ(ReadFileBytes(out / "b.txt"), "B");
    }
  }
}

}  // namespace

namespace {

// One member of the table below: its name as the archive stores it (bytes
// for ZIP and TAR, UTF-16 units for 7z) and its data.
struct StoredName {
  std::string bytes;
  std::u16string units;
  std::string data;
};

enum class Kind { kZip, kTar, k7z };

// Every regular file below `root` with what it holds; names as raw bytes.
std::map<std::string, std::string> FilesWithData(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[e.path().lexically_relative(root).generic_string()] = ReadFileBytes(e.path());
  return files;
}

template <class Engine>
void ExtractAll(Engine& engine, const fs::path& archive, const fs::path& out) {
  ASSERT_TRUE(engine.CollectEntries(archive.wstring()));
  ASSERT_TRUE(engine.m_archiveFile.Open(archive.wstring(), platform::File::modeRead));
  for (const ArchiveEntry& e : engine.m_entries) EXPECT_TRUE(engine.ExtractEntry(e, platform::WideFromPath(out)));
  engine.m_archiveFile.Close();
  EXPECT_TRUE(engine.EndExtraction());
}

}  // namespace

// Names that differ in the archive never meet in one file: bytes that are
// not UTF-8 reach the disk as those bytes, control characters become '_'.
// Of members whose names meet on disk, the last gets the plain name (the
// newer copy an appended archive holds), unless a member's stored name is
// exactly the plain one; the others are numbered in archive order, with
// numbers no other member's name has.
TEST(MemberFiles, NamesThatDifferNeverMeetInOneFile) {
  struct Case {
    const char* name;
    Kind kind;
    std::vector<StoredName> members;
    std::map<std::string, std::string> files;
  };
  const std::u16string kHigh(1, static_cast<char16_t>(0xD800));
  const std::u16string kLow(1, static_cast<char16_t>(0xDC00));
  const Case cases[] = {
      {"tar: byte FF and UTF-8 y-diaeresis",
       Kind::kTar,
       {{"\xFF", {}, "byte"}, {"\xC3\xBF", {}, "text"}},
       {{"\xFF", "byte"}, {"\xC3\xBF", "text"}}},
      {"tar: latin-1 and UTF-8 ete",
       Kind::kTar,
       {{"d/\xE9t\xE9", {}, "latin"}, {"d/\xC3\xA9t\xC3\xA9", {}, "utf8"}},
       {{"d/\xE9t\xE9", "latin"}, {"d/\xC3\xA9t\xC3\xA9", "utf8"}}},
      {"tar: control characters",
       Kind::kTar,
       {{"a\nb", {}, "lf"},
        {"c\rd", {}, "cr"},
        {"e\tf", {}, "tab"},
        {"a_b", {}, "plain"},
        {"g\x7Fh/i\x01j", {}, "del"}},
       {{"a_b", "plain"}, {"c_d", "cr"}, {"e_f", "tab"}, {"a_b (2)", "lf"}, {"g_h/i_j", "del"}}},
      {"tar: a plain name before two that only become it",
       Kind::kTar,
       {{"d/a_b.txt", {}, "plain"}, {"d/a\nb.txt", {}, "lf"}, {"d/a\tb.txt", {}, "tab"}},
       {{"d/a_b.txt", "plain"}, {"d/a_b (2).txt", "lf"}, {"d/a_b (3).txt", "tab"}}},
      {"tar: names that only become one",
       Kind::kTar,
       {{"x\ny", {}, "lf"}, {"x\ty", {}, "tab"}},
       {{"x_y", "tab"}, {"x_y (2)", "lf"}}},
      {"tar: appended with a newer copy",
       Kind::kTar,
       {{"a.txt", {}, "old"}, {"b.txt", {}, "b"}, {"a.txt", {}, "new"}},
       {{"a.txt", "new"}, {"a (2).txt", "old"}, {"b.txt", "b"}}},
      {"tar: a member named as a number would be",
       Kind::kTar,
       {{"a.txt", {}, "first"}, {"a (2).txt", {}, "own"}, {"a.txt", {}, "second"}, {"a.txt", {}, "last"}},
       {{"a.txt", "last"}, {"a (2).txt", "own"}, {"a (3).txt", "first"}, {"a (4).txt", "second"}}},
      {"zip: code page 437 byte 98 and UTF-8 y-diaeresis",
       Kind::kZip,
       {{"\x98", {}, "cp437"}, {"\xC3\xBF", {}, "utf8"}},
       {{"\xC3\xBF", "utf8"}, {"\xC3\xBF (2)", "cp437"}}},
      {"zip: one name three times",
       Kind::kZip,
       {{"s/a.txt", {}, "first"}, {"s/a.txt", {}, "second"}, {"s/a.txt", {}, "third"}},
       {{"s/a.txt", "third"}, {"s/a (2).txt", "first"}, {"s/a (3).txt", "second"}}},
      {"zip: line feed in a name", Kind::kZip, {{"x\ny.txt", {}, "lf"}}, {{"x_y.txt", "lf"}}},
      {"7z: lone surrogates and a real U+FFFD",
       Kind::k7z,
       {{{}, kHigh, "high"}, {{}, kLow, "low"}, {{}, u"\uFFFD", "fffd"}, {{}, u"t\tab", "tab"}},
       {{"\xED\xA0\x80", "high"}, {"\xED\xB0\x80", "low"}, {"\xEF\xBF\xBD", "fffd"}, {"t_ab", "tab"}}},
      {"7z: one name twice",
       Kind::k7z,
       {{{}, u"a.txt", "old"}, {{}, u"a.txt", "new"}},
       {{"a.txt", "new"}, {"a (2).txt", "old"}}},
  };
  platform::SetRunning(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path archive = dir / "source";
    const fs::path out = dir / "OUT";
    if (c.kind == Kind::k7z) {
      std::vector<SzMember> members;
      for (const StoredName& m : c.members) members.push_back(SzMember{m.units, m.data});
      WriteFileBytes(archive, BuildSzCopyArchive(members));
      sevenZ engine;
      RecordingMessageBoxes boxes;
      EXPECT_TRUE(engine.RepairArchive(archive.wstring(), platform::WideFromPath(out)));
      EXPECT_EQ(engine.m_recovery.recovered, static_cast<std::int64_t>(c.members.size()));
    } else {
      fs::create_directory(out);
      if (c.kind == Kind::kZip) {
        std::vector<ZipMember> members;
        for (const StoredName& m : c.members) members.push_back({.name = m.bytes, .data = m.data});
        WriteFileBytes(archive, BuildZip(members).bytes);
        Zip engine;
        ExtractAll(engine, archive, out);
      } else {
        TarBuilder builder;
        for (const StoredName& m : c.members) builder.Add({m.bytes, m.data});
        WriteFileBytes(archive, builder.Finish());
        tar engine;
        ExtractAll(engine, archive, out);
      }
    }
    EXPECT_EQ(FilesWithData(out), c.files);
  }
  platform::SetRunning(0);
}
