// Fuzzes the ZIP rebuild: any input gives a finished output that the scan
// reads back.
#include "engines/zip/zip.h"
#include "tests/fuzz/fuzz_zip_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz_zip::WorkFolder work;
  const std::wstring path = work.WriteInput(data, size);
  const std::filesystem::path output = work.path() / "Rep_input.zip";
  const std::filesystem::path working = work.path() / "Archive.txt";
  Zip zip;
  fuzz_zip::CheckingWindow window;
  zip.m_hNotifyWnd = &window;
  const bool ok = zip.RepairArchive(path, platform::WideFromPath(output), platform::WideFromPath(working));
  if (ok != (size > 0)) std::abort();
  if (ok) {
    // The output ends with an end of central directory record.
    const auto length = std::filesystem::file_size(output);
    if (length < 22) std::abort();
    Zip again;
    if (!again.CollectEntries(platform::WideFromPath(output))) std::abort();
  }
  return 0;
}
