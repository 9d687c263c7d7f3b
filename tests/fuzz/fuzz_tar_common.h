// Shared by the TAR and gzip fuzz targets: a private temporary folder,
// emptied after every input and removed when the process ends.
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
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(WorkFolder(), ec);
    });
    return std::filesystem::path(pattern);
  }();
  return folder;
}

inline std::filesystem::path WriteInput(const std::string& name, const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = WorkFolder() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

inline void EmptyWorkFolder() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(WorkFolder(), ec)) std::filesystem::remove_all(e.path(), ec);
}

inline std::wstring Wide(const std::filesystem::path& p) { return platform::WideFromPath(p); }

}  // namespace fuzz_support
