// The TAR repair on arbitrary bytes. Bits of the first byte pick advance
// scanning (1) and the layout (4 and up, see WriteTarInput).
// The output must be whole members: a multiple of 512 bytes.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>

#include "engines/tar.h"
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
  bool complete = false;
  try {
    tar engine;
    engine.m_bAdvanceScan = data[0] & 1;
    complete = engine.RepairArchive(Wide(input), Wide(output));
  } catch (const platform::FileError&) {
    // A declared size beyond what the file system can hold.
  }
  struct stat st {};
  if (complete && (::stat(output.c_str(), &st) != 0 || st.st_size % 512 != 0)) std::abort();
  EndInput();
  return 0;
}
