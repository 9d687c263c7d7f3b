// The gzip recovery on arbitrary bytes, then the TAR listing of what it
// wrote.
#include <cstdint>
#include <cstdlib>

#include "engines/tar.h"
#include "platform/file.h"
#include "platform/running_flag.h"
#include "tests/fuzz/fuzz_tar_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_support;
  platform::SetRunning(1);
  const auto input = WriteInput("in.tar.gz", data, size);
  const auto output = WorkFolder() / "out.tar";
  tar engine;
  if (!engine.RecoverGzipToTar(Wide(input), Wide(output))) std::abort();
  engine.m_bAdvanceScan = 0;
  engine.CollectEntries(Wide(output));
  EmptyWorkFolder();
  return 0;
}
