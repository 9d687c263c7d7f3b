// Shared by the ZIP fuzz targets: every input gets a private temporary
// folder; the input is written there and every output stays there.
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

// A fresh temporary folder for one input, removed with everything in it
// when the input is done (libFuzzer may end the process without running
// exit handlers, so nothing is left for the end).
class WorkFolder {
 public:
  WorkFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-zip-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    m_path = pattern;
  }
  ~WorkFolder() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const std::filesystem::path& path() const { return m_path; }

  // Writes the input as `name` in the folder and starts a job.
  std::wstring WriteInput(const std::uint8_t* data, std::size_t size, const char* name = "input.zip") const {
    const std::filesystem::path file = m_path / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    platform::SetRunning(1);
    return platform::WideFromPath(file);
  }

 private:
  std::filesystem::path m_path;
};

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
