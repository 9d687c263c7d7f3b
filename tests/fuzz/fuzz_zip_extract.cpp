// Fuzzes the ZIP extraction: every entry the scan finds is extracted into a
// folder inside the work folder; nothing may appear beside that folder.
#include <filesystem>

#include "engines/zip/zip.h"
#include "tests/fuzz/fuzz_zip_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  const fuzz_zip::WorkFolder work;
  const std::wstring path = work.WriteInput(data, size);
  const fs::path out = work.path() / "out" / "OUT.ZIP";
  fs::create_directories(out);
  Zip zip;
  zip.CollectEntries(path);
  if (zip.m_archiveFile.Open(path, platform::File::modeRead)) {
    for (ArchiveEntry e : zip.m_entries) {
      // Keep each input's output small; the size rule bounds the rest.
      const std::uint64_t limit = 1 << 20;
      if (static_cast<std::uint64_t>(e.uncompressedSize) > limit) e.uncompressedSize = limit;
      if (static_cast<std::uint64_t>(e.compressedSize) > limit) e.compressedSize = limit;
      zip.ExtractEntry(e, platform::WideFromPath(out));
    }
    zip.m_archiveFile.Close();
  }
  int beside = 0;
  for (const auto& entry : fs::directory_iterator(work.path() / "out")) beside += entry.path() != out;
  for (const auto& entry : fs::directory_iterator(work.path()))
    beside += entry.path().filename() != "out" && entry.path().filename() != "input.zip";
  if (beside != 0) std::abort();
  return 0;
}
