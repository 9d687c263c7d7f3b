// One archive member as an engine found it. A plain value: copies are
// independent of the entry they were made from.
#pragma once

#include <cstdint>
#include <string>

struct ArchiveEntry {
  // The member's name as the archive stores it (its path inside the archive,
  // with the archive's own separators).
  std::wstring name;
  // Stored (packed) size in bytes.
  std::int64_t compressedSize = 0;
  // Unpacked size in bytes.
  std::int64_t uncompressedSize = 0;
  // Where the engine's own extraction starts: for ZIP the member's first data
  // byte, for TAR its header. -1 when not set.
  std::int64_t dataOffset = -1;

  ArchiveEntry() = default;
  explicit ArchiveEntry(std::wstring entryName) : name(std::move(entryName)) {}
};
