#include "wizard/save/extract_entries.h"

#include <cstdint>

#include "engines/tar/tar.h"
#include "engines/zip/zip.h"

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

// Lets go of the folders the engine held for the extraction however the
// loop ends; End says whether the extraction folder stayed in its place.
class EndExtractionOnExit {
 public:
  explicit EndExtractionOnExit(EngineWindow& engine) : m_engine(engine) {}
  ~EndExtractionOnExit() {
    if (!m_ended) (void)m_engine.EndExtraction();
  }
  EndExtractionOnExit(const EndExtractionOnExit&) = delete;
  EndExtractionOnExit& operator=(const EndExtractionOnExit&) = delete;
  bool End() {
    m_ended = true;
    return m_engine.EndExtraction();
  }

 private:
  EngineWindow& m_engine;
  bool m_ended = false;
};

void SendPosition(platform::NotifyWindow* notify, std::uint64_t index) {
  // The message carries the low 32 bits of the counter.
  platform::SendMessage(notify, platform::WM_PROGRESS_POS,
                        static_cast<platform::WPARAM>(static_cast<std::uint32_t>(index)), 0);
}

// One engine's members. False when its source cannot be opened.
template <class Engine>
bool ExtractFrom(Engine& engine, bool endWithFullBar, const std::wstring& folder, const std::wstring& source,
                 platform::NotifyWindow* notify, RecoveryCount* extracted) {
  if (!engine.m_archiveFile.IsOpen() && !engine.m_archiveFile.Open(source, platform::File::modeRead)) {
    if (extracted != nullptr) {
      for (const ArchiveEntry& entry : engine.m_entries) extracted->AddLost(entry.name);
    }
    return false;
  }
  CloseOnExit close(engine.m_archiveFile);
  EndExtractionOnExit release(engine);
  const std::uint64_t count = engine.m_entries.size();
  platform::SendMessage(notify, platform::WM_PROGRESS_RANGE, 0, static_cast<platform::LPARAM>(count));
  std::uint64_t index = 0;
  for (const ArchiveEntry& entry : engine.m_entries) {
    // After a stop the members not begun are neither written nor counted
    // as written; the loop still sends its positions to its end.
    if (platform::IsRunning() == 0) {
      SendPosition(notify, index);
      ++index;
      continue;
    }
    // Each member gets its own copy: the engine may change what it is handed.
    engine.m_lastExtractDamaged = false;
    engine.m_lastExtractNumbered = false;
    const bool written = engine.ExtractEntry(ArchiveEntry(entry), folder);
    if (extracted != nullptr) {
      // The engine's own answer: it says true only for a member it placed
      // in a file (or folders) of its own below `folder`.
      if (written) {
        if (engine.m_lastExtractNumbered) ++extracted->numbered;
        if (engine.m_lastExtractDamaged) {
          extracted->AddDamaged(entry.name);
        } else {
          extracted->AddRecovered();
        }
      } else {
        extracted->AddLost(entry.name);
      }
    }
    SendPosition(notify, index);
    ++index;
  }
  if (endWithFullBar) SendPosition(notify, count);
  return release.End();
}

}  // namespace

bool ExtractEntries(const ExtractionEngines& engines, const std::wstring& folder, const std::wstring& source,
                    platform::NotifyWindow* notify, RecoveryCount* extracted) {
  if (engines.zip != nullptr && !ExtractFrom(*engines.zip, false, folder, source, notify, extracted)) return false;
  if (engines.tarEngine != nullptr && !ExtractFrom(*engines.tarEngine, true, folder, source, notify, extracted)) {
    return false;
  }
  if (engines.tarGz != nullptr && !ExtractFrom(*engines.tarGz, true, folder, source, notify, extracted)) return false;
  return true;
}
