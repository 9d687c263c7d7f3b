// The RAR preview on any bytes: it must end, and every row it sends must be
// a block that lies in the source.
#include <cstdint>

#include "engines/rar/rar.h"
#include "tests/fuzz/rar_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring input = rar_fuzz::WriteInput(data, size);
  rar_fuzz::CheckingWindow window;
  rar engine;
  engine.m_hNotifyWnd = &window;
  const bool ok = engine.PreviewArchive(input);
  if (size > 0 && !ok) __builtin_trap();
  return 0;
}
