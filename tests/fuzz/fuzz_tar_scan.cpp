// The TAR listing scans (preview and collect) and the extraction of every
// member found, on arbitrary bytes. Bits of the first byte pick advance
// scanning (1), the typeflag test of the search check (2) and the layout
// (4 and up, see WriteTarInput).
// Checks that the fast header search, in both its forms, agrees with the
// plain test, and that nothing is written beside the extraction folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "engines/tar/tar.h"
#include "engines/tar/tar_header.h"
#include "platform/file.h"
#include "platform/running_flag.h"
#include "tests/fuzz/fuzz_tar_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_support;
  if (size < 1) return 0;
  platform::SetRunning(1);
  BeginInput();
  const unsigned char advance = data[0] & 1;
  const auto input = WriteTarInput(data[0], data + 1, size - 1);
  const auto out = WorkFolder() / "OUT";
  std::filesystem::create_directory(out);
  try {
    tar engine;
    engine.m_bAdvanceScan = advance;
    engine.PreviewArchive(Wide(input));
    const std::size_t previewed = engine.m_entries.size();
    engine.CollectEntries(Wide(input));
    if (engine.m_entries.size() != previewed) std::abort();
    if (engine.m_archiveFile.Open(Wide(input), platform::File::modeRead)) {
      for (const ArchiveEntry& e : engine.m_entries) {
        if (e.uncompressedSize > (std::int64_t{1} << 30)) continue;  // keeps runs short
        engine.ExtractEntry(e, Wide(out));
      }
      engine.m_archiveFile.Close();
    }
  } catch (const platform::FileError&) {
  }
  for (const auto& e : std::filesystem::directory_iterator(WorkFolder()))
    if (e.path() != out && e.path() != input) std::abort();

  // The fast search against the plain test over the first bytes: the same
  // accepted offsets and the same progress marks.
  const std::size_t n = std::min<std::size_t>(size - 1, 8192);
  if (n >= 512) {
    const tar_format::HeaderTest test{advance == 1, (data[0] & 2) != 0};
    const std::int64_t base = 9699;
    std::vector<std::size_t> found, expectedFound;
    std::vector<std::int64_t> marks, expectedMarks;
    const std::size_t end = n - 511;
    for (std::size_t x = 0; x < end; ++x) {
      const auto v = tar_format::TestHeader(data + 1 + x, test);
      if (v == tar_format::Verdict::kAccepted) expectedFound.push_back(x);
      if (v == tar_format::Verdict::kRejected && (base + static_cast<std::int64_t>(x) + 1) % 10000 == 0)
        expectedMarks.push_back(base + static_cast<std::int64_t>(x) + 1);
    }
    for (const auto lanes : {tar_format::Lanes::kPlain, tar_format::kBestLanes}) {
      found.clear();
      marks.clear();
      tar_format::HeaderFinder finder(
          data + 1, n, base, test,
          [&](std::int64_t p) {
            marks.push_back(p);
            return true;
          },
          lanes);
      for (std::size_t o = 0; o < end;) {
        const auto r = finder.Find(o, end);
        if (r.status != tar_format::HeaderFinder::Status::kFound) break;
        found.push_back(r.offset);
        o = r.offset + 1;
      }
      if (found != expectedFound || marks != expectedMarks) std::abort();
    }
  }
  EndInput();
  return 0;
}
