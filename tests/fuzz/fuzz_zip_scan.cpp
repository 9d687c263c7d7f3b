// Fuzzes the ZIP scan: PreviewArchive and CollectEntries on any bytes must
// end, with entries that lie in the file.
#include "engines/zip/zip.h"
#include "tests/fuzz/fuzz_zip_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz_zip::WorkFolder work;
  const std::wstring path = work.WriteInput(data, size);
  Zip zip;
  fuzz_zip::CheckingWindow window;
  zip.m_hNotifyWnd = &window;
  const bool ok = zip.PreviewArchive(path);
  if (ok != (size > 0)) std::abort();
  for (const ArchiveEntry& e : zip.m_entries)
    if (e.dataOffset < 30 || e.dataOffset > static_cast<std::int64_t>(size) + 0x1FFFE) std::abort();
  const std::size_t listed = zip.m_entries.size();
  zip.m_headerOffsets.clear();
  zip.CollectEntries(path);
  if (zip.m_entries.size() != listed) std::abort();

  // Half of the inputs again, straddling the end of the first 1 MiB chunk,
  // so the chunk phase and its jumps see them too.
  if (size > 0 && (data[0] & 1)) {
    const std::size_t lead = 1048576 - 1 - data[size - 1] % 64;
    std::string padded(lead, '\0');
    padded.append(reinterpret_cast<const char*>(data), size);
    padded.append(1048576, '\0');
    const std::wstring big =
        work.WriteInput(reinterpret_cast<const std::uint8_t*>(padded.data()), padded.size(), "padded.zip");
    Zip chunked;
    chunked.m_hNotifyWnd = &window;
    if (!chunked.CollectEntries(big)) std::abort();
  }
  return 0;
}
