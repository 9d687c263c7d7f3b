// The TAR repair on arbitrary bytes. Bits of the first byte pick advance
// scanning (1) and the layout (4 and up, see WriteTarInput).
// The output must be whole members and the two end blocks (a multiple of
// 512 bytes), at most twice the source plus those blocks, every member
// counted (long-name and pax entries are copied, but are not members).
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "engines/tar/tar.h"
#include "engines/tar/tar_header.h"
#include "engines/tar/tar_names.h"
#include "platform/file.h"
#include "platform/running_flag.h"
#include "tests/fuzz/fuzz_tar_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_support;
  if (size < 1) return 0;
  platform::SetRunning(1);
  BeginInput();
  const auto input = WriteTarInput(data[0], data + 1, size - 1);
  const auto output = WorkFolder() / "out.tar";
  tar engine;
  engine.m_bAdvanceScan = data[0] & 1;
  const bool complete = engine.RepairArchive(Wide(input), Wide(output));
  struct stat in {
  }, st{};
  if (complete) {
    if (::stat(input.c_str(), &in) != 0 || ::stat(output.c_str(), &st) != 0 || st.st_size % 512 != 0) std::abort();
    const auto headers = static_cast<std::int64_t>(engine.m_headerOffsets.size());
    std::int64_t members = 0;
    std::ifstream source(input, std::ios::binary);
    for (const std::int64_t at : engine.m_headerOffsets) {
      char typeflag = 0;
      source.seekg(at + static_cast<std::int64_t>(tar_format::kTypeflagOffset));
      if (!source.get(typeflag)) std::abort();
      if (!tar_format::IsExtensionEntry(static_cast<unsigned char>(typeflag))) ++members;
    }
    if (engine.m_recovery.found() != members || headers < members) std::abort();
    if (st.st_size > 2 * static_cast<std::int64_t>(in.st_size) + 1024) std::abort();
  }
  EndInput();
  return 0;
}
