// Shared by the TAR and gzip fuzz targets: a private temporary folder that
// exists only while one input runs (BeginInput to EndInput), so nothing is
// left behind however the fuzzer ends.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/path_text.h"

namespace fuzz_support {

inline const std::filesystem::path& WorkFolder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-tar-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return std::filesystem::path(pattern);
  }();
  return folder;
}

inline void BeginInput() {
  std::error_code ec;
  std::filesystem::create_directory(WorkFolder(), ec);
}

inline void EndInput() {
  std::error_code ec;
  std::filesystem::remove_all(WorkFolder(), ec);
}

inline std::filesystem::path WriteInput(const std::string& name, const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = WorkFolder() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

// Writes the TAR input; `layout` (a flag byte of the input) may put the
// bytes after zeros so that they straddle the 1 MiB boundary, where the
// scan's chunks, crossings and tail meet.
inline std::filesystem::path WriteTarInput(std::uint8_t layout, const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = WorkFolder() / "in.tar";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (layout & 4) {
    const std::size_t lead = 1048576 - 16 * (layout >> 3) - 512 * ((layout >> 3) & 3);
    const std::string zeros(lead, '\0');
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

inline std::wstring Wide(const std::filesystem::path& p) { return platform::WideFromPath(p); }

}  // namespace fuzz_support
