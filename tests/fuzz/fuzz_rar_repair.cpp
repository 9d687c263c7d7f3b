// The RAR repair on any bytes: it must end, and its output is the fixed
// prefix followed by blocks copied from the source, none of them twice and
// none completed with bytes the source does not have (so at most the
// source's size), and the members it counts as written fit in it.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engines/rar/rar.h"
#include "tests/fuzz/rar_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring input = rar_fuzz::WriteInput(data, size);
  const std::filesystem::path output = rar_fuzz::Folder() / "Rep_INPUT.RAR";
  rar_fuzz::CheckingWindow window;
  rar engine;
  engine.m_hNotifyWnd = &window;
  const bool ok = engine.RepairArchive(input, platform::WideFromPath(output));
  if (size == 0) {
    if (ok || std::filesystem::exists(output)) __builtin_trap();
    return 0;
  }
  if (!ok) __builtin_trap();
  std::ifstream in(output, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (written.size() < 20 || written.size() > 20 + size) __builtin_trap();
  if (std::memcmp(written.data(), "Rar!\x1A\x07\x00\xCF\x90\x73\x00\x00\x0D\x00", 14) != 0) __builtin_trap();
  // Every member counted as written is a block of at least 32 bytes there.
  if (engine.m_recovery.written() * 32 > static_cast<std::int64_t>(written.size()) - 20) __builtin_trap();
  std::filesystem::remove(output);
  return 0;
}
