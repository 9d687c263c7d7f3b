#include "wizard/extract_entries.h"

#include <cstdint>

#include "engines/tar.h"
#include "engines/zip.h"

namespace {

// Closes the engine's source file however the loop ends, so no later
// operation finds it open on the wrong file.
class CloseOnExit {
 public:
  explicit CloseOnExit(platform::File& file) : m_file(file) {}
  ~CloseOnExit() { m_file.Close(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  platform::File& m_file;
};

void SendPosition(platform::NotifyWindow* notify, std::uint64_t index) {
  // The message carries the low 32 bits of the counter.
  platform::SendMessage(notify, platform::WM_PROGRESS_POS, static_cast<platform::WPARAM>(static_cast<std::uint32_t>(index)),
                        0);
}

// One engine's members. False when its source cannot be opened.
template <class Engine>
bool ExtractFrom(Engine& engine, bool endWithFullBar, const std::wstring& folder, const std::wstring& source,
                 platform::NotifyWindow* notify) {
  if (!engine.m_archiveFile.IsOpen() && !engine.m_archiveFile.Open(source, platform::File::modeRead)) return false;
  CloseOnExit close(engine.m_archiveFile);
  const std::uint64_t count = engine.m_entries.size();
  platform::SendMessage(notify, platform::WM_PROGRESS_RANGE, 0, static_cast<platform::LPARAM>(count));
  std::uint64_t index = 0;
  for (const ArchiveEntry& entry : engine.m_entries) {
    // Each member gets its own copy: the engine may change what it is handed.
    engine.ExtractEntry(ArchiveEntry(entry), folder);
    SendPosition(notify, index);
    ++index;
  }
  if (endWithFullBar) SendPosition(notify, count);
  return true;
}

}  // namespace

bool ExtractEntries(const ExtractionEngines& engines, const std::wstring& folder, const std::wstring& source,
                    platform::NotifyWindow* notify) {
  if (engines.zip != nullptr && !ExtractFrom(*engines.zip, false, folder, source, notify)) return false;
  if (engines.tarEngine != nullptr && !ExtractFrom(*engines.tarEngine, true, folder, source, notify)) return false;
  if (engines.tarGz != nullptr && !ExtractFrom(*engines.tarGz, true, folder, source, notify)) return false;
  return true;
}
