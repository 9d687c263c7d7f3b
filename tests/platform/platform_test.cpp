/*
 * Unit tests of the platform layer and two engine helpers. They cover turning archive name bytes
 * into wide names and back into native bytes, and the File wrapper's open, read, seek and
 * closed-file behaviour. They also cover message boxes: the default answer, the recorder, and
 * scoped per-thread captures. The engine helpers tested are the scan range rule, thousandths, and
 * ArchiveEntry defaults. A RecordingMessageBoxes or a capture changes what ShowMessageBox does
 * only while it lives, so each test sets up its own.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <thread>

#include "engines/engine_frame.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"
#include "tests/support/recorders.h"

using namespace testing_support;

// NarrowName maps each byte to the code point of the same value, so 0xE9 becomes U+00E9. It stops
// at the first zero byte or at the given length, whichever comes first: the 'x' after the zero is
// dropped, and a length of 2 cuts "abc" to "ab".
TEST(NarrowName, BytesBecomeCharactersOfTheSameValueUpToTheFirstZero) {
  const char bytes[] = {'a', static_cast<char>(0xE9), static_cast<char>(0xFF), 0, 'x'};
  EXPECT_EQ(platform::NarrowName(bytes, sizeof bytes), std::wstring(L"a\u00e9\u00ff"));
  EXPECT_EQ(platform::NarrowName("abc", 2), L"ab");
}

namespace {

// Bytes that are not part of valid UTF-8, as names carry them.
std::wstring Esc(std::initializer_list<unsigned char> bytes) {
  std::wstring out;
  // Each byte b becomes 0xDC00 + b, a lone low surrogate; for example, 0xE9 becomes U+DCE9. The
  // cases below expect ByteName to carry undecodable bytes in this form.
  for (const unsigned char b : bytes) out += static_cast<wchar_t>(0xDC00 + b);
  return out;
}

}  // namespace

// Per the cases, ZipName decodes UTF-8 when the flag is set or the bytes are valid UTF-8, and
// otherwise reads the whole name as code page 437; a damaged flagged name keeps its valid part and
// escapes the stray byte. NameFromUtf8OrBytes falls back to one character per byte for the whole
// name. ByteName decodes valid sequences and escapes each stray byte. Overlong forms and encoded
// surrogates count as invalid, and all three decoders stop at a zero byte.
TEST(PathText, ArchiveNameRules) {
  struct Case {
    const char* name;
    std::string bytes;
    bool utf8Flag;
    std::wstring zip;       // ZipName
    std::wstring text;      // NameFromUtf8OrBytes
    std::wstring byteName;  // ByteName
  };
  const Case cases[] = {
      {"utf-8 with flag",
       "Gr\xC3\xBC\xC3\x9F"
       "e.txt",
       true, L"Gr\u00fc\u00dfe.txt", L"Gr\u00fc\u00dfe.txt", L"Gr\u00fc\u00dfe.txt"},
      {"utf-8 without flag",
       "Gr\xC3\xBC\xC3\x9F"
       "e.txt",
       false, L"Gr\u00fc\u00dfe.txt", L"Gr\u00fc\u00dfe.txt", L"Gr\u00fc\u00dfe.txt"},
      {"four-byte utf-8", "\xF0\x9F\x98\x80", false, L"\U0001F600", L"\U0001F600", L"\U0001F600"},
      {"code page 437", "\x81\x94.txt", false, L"\u00fc\u00f6.txt", L"\u0081\u0094.txt", Esc({0x81, 0x94}) + L".txt"},
      {"latin-1 byte", "caf\xE9", false, L"caf\u0398", L"caf\u00e9", L"caf" + Esc({0xE9})},
      {"valid sequence and a stray byte", "\xC3\xA9\xE9", false, L"\u251c\u2310\u0398", L"\u00c3\u00a9\u00e9",
       L"\u00e9" + Esc({0xE9})},
      {"overlong form", "\xC0\xAF", false, L"\u2514\u00bb", L"\u00c0\u00af", Esc({0xC0, 0xAF})},
      {"encoded surrogate", "\xED\xA0\x80", false, L"\u03c6\u00e1\u00c7", L"\u00ed\u00a0\u0080",
       Esc({0xED, 0xA0, 0x80})},
      {"flagged but damaged", "a\xC3\xA9\xFF", true, L"a\u00e9" + Esc({0xFF}), L"a\u00c3\u00a9\u00ff",
       L"a\u00e9" + Esc({0xFF})},
      {"ends at a zero byte", std::string("ab\0\xC3\xA9", 5), false, L"ab", L"ab", L"ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::ZipName(c.bytes.data(), c.bytes.size(), c.utf8Flag), c.zip);
    EXPECT_EQ(platform::NameFromUtf8OrBytes(c.bytes), c.text);
    EXPECT_EQ(platform::ByteName(c.bytes), c.byteName);
    // Whatever the bytes, a byte name reaches the file system as those
    // bytes.
    EXPECT_EQ(platform::NativePath(platform::ByteName(c.bytes)), c.bytes.substr(0, c.bytes.find('\0')));
  }
}

// A raw 0xFF and its UTF-8 encoding get different ByteNames, so each goes back to disk as its own
// bytes. Yet DisplayName of the escaped one equals the decoded other, so the two names look alike
// in a list.
TEST(PathText, NamesOfOtherBytesNeverMeetOnDiskYetShowAlike) {
  const std::string pairs[][2] = {{"\xFF", "\xC3\xBF"}, {"\xE9t\xE9", "\xC3\xA9t\xC3\xA9"}};
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair[1]);
    const std::wstring bytesName = platform::ByteName(pair[0]);
    const std::wstring textName = platform::ByteName(pair[1]);
    EXPECT_EQ(platform::NativePath(bytesName), pair[0]);
    EXPECT_EQ(platform::NativePath(textName), pair[1]);
    EXPECT_EQ(platform::DisplayName(bytesName), textName);
  }
}

// All 255 nonzero bytes go through ZipName's code page 437 path and are compared with Python's
// cp437 codec, both as UTF-8. Byte 0 is left out because names end there. The test needs python3;
// on a nonzero exit status, the captured output is printed with the failure.
TEST(PathText, CodePage437AsPythonDecodesIt) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  std::string expected;
  ASSERT_EQ(RunCommand("python3 -c \"import sys; sys.stdout.buffer.write(bytes(range(1,256)).decode('cp437')"
                       ".encode('utf-8'))\"",
                       &expected),
            0)
      << expected;
  EXPECT_EQ(platform::NativePath(platform::ZipName(all.data(), all.size(), false)), expected);
}

// A name with characters from beyond the basic plane round-trips. A byte that starts no complete
// sequence (0xE9 before 'b', or a cut three-byte sequence) becomes the character of the same
// value, not an escape. A name with an embedded zero gives an empty native path.
TEST(PathText, Utf8RoundTripAndStrayBytes) {
  const std::wstring name = L"caf\u00e9-\u65e5\U0001F600";
  EXPECT_EQ(platform::WideFromUtf8(platform::NativePath(name)), name);
  EXPECT_EQ(platform::WideFromUtf8(std::string("a\xE9"
                                               "b")),
            std::wstring(L"a\u00e9b"));
  EXPECT_EQ(platform::WideFromUtf8(std::string("\xE6\x97")), std::wstring(L"\u00e6\u0097"));
  EXPECT_EQ(platform::NativePath(std::wstring(L"a\0b", 3)), "");
}

TEST(File, OpenFailsReadsShortAtEndAndThrowsWhenClosed) {
  TempDir dir;
  platform::File f;
  EXPECT_FALSE(f.Open(dir.Wide("missing"), platform::File::modeRead));
  EXPECT_FALSE(f.Open(dir.Wide(), platform::File::modeRead)) << "a folder is not a file";
  ASSERT_TRUE(f.Open(dir.Wide("a"), platform::File::modeCreate | platform::File::modeReadWrite));
  f.Write("hello", 5);
  EXPECT_EQ(f.GetLength(), 5);
  f.Seek(1, platform::File::begin);
  char buf[10];
  EXPECT_EQ(f.Read(buf, sizeof buf), 4u);
  EXPECT_EQ(std::string(buf, 4), "ello");
  EXPECT_EQ(f.Seek(100, platform::File::begin), 100) << "seeking past the end is allowed";
  EXPECT_EQ(f.Read(buf, sizeof buf), 0u);
  f.Close();
  // Once the file is closed, Read and GetLength throw FileError rather than returning a count or
  // length.
  EXPECT_THROW(f.Read(buf, 1), platform::FileError);
  EXPECT_THROW(f.GetLength(), platform::FileError);
  // modeCreate empties an existing file.
  ASSERT_TRUE(f.Open(dir.Wide("a"), platform::File::modeCreate | platform::File::modeReadWrite));
  EXPECT_EQ(f.GetLength(), 0);
}

TEST(MessageBox, DefaultAnswersOkAndRecorderSeesEveryBox) {
  // Without a recorder, every box is answered IDOK whatever its type. Inside the block, the
  // recorder answers IDYES and keeps the text, caption and type of each box, including the two the
  // engine shows. After the block, IDOK returns.
  EXPECT_EQ(platform::ShowMessageBox(L"t", L"c", 0), platform::IDOK);
  {
    RecordingMessageBoxes boxes(platform::IDYES);
    EngineWindow engine;
    engine.ShowAbortMessage();
    engine.ShowEmptyFileMessage();
    EXPECT_EQ(platform::ShowMessageBox(L"q", L"c", platform::MB_YESNO), platform::IDYES);
    auto b = boxes.Boxes();
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].text, kAbortMessage);
    EXPECT_EQ(b[0].caption, L"Kelvora Archive Recovery(Demo) v22.0");
    EXPECT_EQ(b[0].type, 0x40u);
    EXPECT_EQ(b[1].text, kEmptyFileMessage);
    EXPECT_EQ(b[1].caption, L"");
    EXPECT_EQ(b[1].type, 0u);
  }
  EXPECT_EQ(platform::ShowMessageBox(L"t", L"c", platform::MB_YESNO), platform::IDOK);
}

// A capture takes only the boxes of its own thread that it accepts; the
// rest reach the handler, and an inner capture is asked before an outer one.
TEST(MessageBox, CaptureTakesOnlyItsThreadsBoxesItAccepts) {
  RecordingMessageBoxes boxes(platform::IDYES);
  std::vector<std::wstring> outerTook;
  std::vector<std::wstring> innerTook;
  {
    platform::ScopedMessageBoxCapture outer([&](const std::wstring& text, const std::wstring&, unsigned) {
      if (text != L"outer" && text != L"both") return false;
      outerTook.push_back(text);
      return true;
    });
    {
      platform::ScopedMessageBoxCapture inner([&](const std::wstring& text, const std::wstring&, unsigned) {
        if (text != L"both") return false;
        innerTook.push_back(text);
        return true;
      });
      EXPECT_EQ(platform::ShowMessageBox(L"both", L"c", platform::MB_YESNO), platform::IDOK);
      EXPECT_EQ(platform::ShowMessageBox(L"outer", L"c", platform::MB_YESNO), platform::IDOK);
      // Both captures refuse "neither", so it reaches the recorder and gets IDYES; boxes taken by
      // a capture are answered IDOK.
      EXPECT_EQ(platform::ShowMessageBox(L"neither", L"c", platform::MB_YESNO), platform::IDYES);
      // A box from another thread passes both captures even though its text is "both", and lands
      // in the recorder.
      std::thread other([] { platform::ShowMessageBox(L"both", L"other thread", 0); });
      other.join();
    }
    // With the inner capture gone, the outer one now takes "both"; that is why outerTook ends with
    // it.
    EXPECT_EQ(platform::ShowMessageBox(L"both", L"c", 0), platform::IDOK);
  }
  // After both captures end, "outer" reaches the recorder.
  platform::ShowMessageBox(L"outer", L"after", 0);
  EXPECT_EQ(innerTook, std::vector<std::wstring>({L"both"}));
  EXPECT_EQ(outerTook, std::vector<std::wstring>({L"outer", L"both"}));
  std::vector<std::wstring> shown;
  for (const auto& box : boxes.Boxes()) shown.push_back(box.text + L"/" + box.caption);
  EXPECT_EQ(shown, std::vector<std::wstring>({L"neither/c", L"both/other thread", L"outer/after"}));
}

// End 0 means up to the length. A start below 0 or beyond the length becomes 0, so -1 and 2000
// both give 0..1000. An end beyond the length, or not after the start, becomes the length, so
// 10..5 gives 10..1000. Thousandths truncates (2 of 3 gives 666) and gives 0 when the total is 0.
TEST(EngineFrame, RangeRuleAndThousandths) {
  struct Case {
    std::int64_t start, end, length, expectStart, expectEnd;
  } cases[] = {
      {0, 0, 1000, 0, 1000},    {10, 500, 1000, 10, 500}, {-1, 0, 1000, 0, 1000},
      {2000, 0, 1000, 0, 1000}, {10, 5, 1000, 10, 1000},  {0, 2000, 1000, 0, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << ".." << c.end << " of " << c.length);
    const ScanRange r = ResolveScanRange(c.start, c.end, c.length);
    EXPECT_EQ(r.start, c.expectStart);
    EXPECT_EQ(r.end, c.expectEnd);
  }
  EXPECT_EQ(Thousandths(1, 3), 333);
  EXPECT_EQ(Thousandths(2, 3), 666);
  EXPECT_EQ(Thousandths(5, 5), 1000);
  EXPECT_EQ(Thousandths(5, 0), 0);
}

TEST(ArchiveEntryRecord, DefaultsAndIndependentCopies) {
  ArchiveEntry e;
  EXPECT_TRUE(e.name.empty());
  EXPECT_EQ(e.compressedSize, 0);
  EXPECT_EQ(e.uncompressedSize, 0);
  // A fresh entry has dataOffset -1, not 0.
  EXPECT_EQ(e.dataOffset, -1);
  auto* original = new ArchiveEntry;
  original->name = L"a/b";
  original->compressedSize = 3;
  original->uncompressedSize = 4;
  original->dataOffset = 5;
  // The copy is read after the original is deleted, so it must hold its own name.
  ArchiveEntry copy = *original;
  delete original;
  EXPECT_EQ(copy.name, L"a/b");
  EXPECT_EQ(copy.dataOffset, 5);
}
