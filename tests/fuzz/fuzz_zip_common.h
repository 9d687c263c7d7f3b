// Shared by the ZIP fuzz targets: one private temporary folder per process,
// removed at exit; inputs are written there and every output stays there.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/notify_window.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"

namespace fuzz_zip {

inline const std::filesystem::path& WorkFolder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-zip-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(WorkFolder(), ec);
    });
    return std::filesystem::path(pattern);
  }();
  return folder;
}

inline std::wstring WriteInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = WorkFolder() / "input.zip";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  platform::SetRunning(1);
  return platform::WideFromPath(path);
}

// Checks what a well-behaved engine sends: positions and entries only.
class CheckingWindow : public platform::NotifyWindow {
 public:
  platform::LRESULT SendMessage(platform::UINT message, platform::WPARAM wParam, platform::LPARAM) override {
    if (message != platform::WM_PROGRESS_POS && message != platform::WM_PROGRESS_RANGE &&
        message != platform::WM_ADD_ENTRY)
      std::abort();
    if (message == platform::WM_ADD_ENTRY && wParam == 0) std::abort();
    ++messages;
    return 0;
  }
  long messages = 0;
};

}  // namespace fuzz_zip
