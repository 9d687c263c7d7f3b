// RAR 1.5 to 4.x recovery engine: walks the block chain, lists plausible
// file blocks and copies them behind a fresh marker and main header.
#pragma once

#include <cstdint>
#include <string>

#include "engines/engine_frame.h"

class rar : public EngineWindow {
 public:
  rar() = default;
  ~rar() override = default;

  bool PreviewArchive(std::wstring archivePath);
  bool RepairArchive(std::wstring sourcePath, std::wstring outputPath);

  std::int64_t m_nRangeStart = 0;
  std::int64_t m_nRangeEnd = 0;
};
