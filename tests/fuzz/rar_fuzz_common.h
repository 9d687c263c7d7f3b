// Shared by the RAR fuzz targets: each input is written to a file in one
// temporary folder made for the run and removed at exit.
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

namespace rar_fuzz {

// Receives the engine's messages and checks what it can of them.
class CheckingWindow : public platform::NotifyWindow {
 public:
  platform::LRESULT SendMessage(platform::UINT message, platform::WPARAM wParam, platform::LPARAM) override {
    if (message == platform::WM_PROGRESS_POS && wParam > 1000) std::abort();
    return 0;
  }
};

inline const std::filesystem::path& Folder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-rar-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Folder(), ec);
    });
    return std::filesystem::path(pattern);
  }();
  return folder;
}

inline std::wstring WriteInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = Folder() / "input.rar";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  platform::SetRunning(1);
  return platform::WideFromPath(path);
}

}  // namespace rar_fuzz
