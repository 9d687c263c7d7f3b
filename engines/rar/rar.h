// RAR 1.5 to 4.x recovery engine: walks the block chain, lists plausible
// file blocks and copies them behind a fresh marker and main header.
//
// The engine keeps nothing between calls: each operation opens its files as
// locals and closes them before it returns. One worker thread at a time uses
// an engine object; the caller stores m_hNotifyWnd before each call.
#pragma once

#include <cstdint>
#include <string>

#include "engines/engine_frame.h"

class rar : public EngineWindow {
 public:
  rar() = default;
  ~rar() override = default;

  // Sends one WM_ADD_ENTRY per plausible file block (large-file blocks are
  // walked over but not listed). True at the normal end, a stop included.
  bool PreviewArchive(std::wstring archivePath);
  // Writes outputPath: the fixed marker and main header, then every
  // plausible file block copied unchanged. True at the normal end, a stop
  // included.
  bool RepairArchive(std::wstring sourcePath, std::wstring outputPath);

  std::int64_t m_nRangeStart = 0;
  std::int64_t m_nRangeEnd = 0;

 private:
  friend class RarBlockWalk;

  // Both operations: the walk, with an output for the repair (null for the
  // preview).
  bool RunWalk(const std::wstring& sourcePath, const std::wstring* outputPath);
};
