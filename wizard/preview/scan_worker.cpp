#include "wizard/preview/scan_worker.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <new>

#include "app/core/kelvora_app.h"
#include "engines/rar/rar.h"
#include "engines/sevenz/seven_z.h"
#include "engines/tar/tar.h"
#include "engines/zip/zip.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"
#include "wizard/frame/page_notify_window.h"
#include "wizard/frame/ui_call.h"
#include "wizard/preview/entry_batch_window.h"

namespace {

// Deletes the engine in `slot` and puts a new one there.
template <class Engine>
Engine* NewEngineInSlot(Engine*& slot) {
  delete slot;
  slot = nullptr;
  slot = new Engine;
  return slot;
}

// The engine keeps no pointer to the worker's notify window once the
// worker has left it.
struct NotifyWindowRelease {
  EngineWindow*& engine;
  ~NotifyWindowRelease() {
    if (engine != nullptr) engine->m_hNotifyWnd = nullptr;
  }
};

std::wstring TarFormOf(const std::wstring& tmpPath) {
  // Only the last extension changes; the folder part stays as it is.
  return tmpPath.substr(0, tmpPath.size() - 4) + L".tar";
}

bool PathTaken(const std::wstring& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(platform::FsPath(path), ec));
}

}  // namespace

std::wstring MakeTempFileName(const std::wstring& folder) {
  if (folder.empty()) return {};
  // The numbers start at a value from the clock, as four hexadecimal digits
  // at most, and the first free one is taken.
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const unsigned start = static_cast<unsigned>(now) & 0xFFFFu;
  for (unsigned step = 0; step < 0x10000u; ++step) {
    const unsigned number = (start + step) & 0xFFFFu;
    if (number == 0) continue;
    wchar_t name[16];
    std::swprintf(name, 16, L"Tmp%X.tmp", number);
    const std::wstring path = folder + name;
    if (PathTaken(path) || PathTaken(TarFormOf(path))) continue;
    // Made here and now, never an existing file or link.
    const platform::CreateResult made = platform::CreateNewFile(path);
    if (made == platform::CreateResult::kCreated) return path;
    if (made == platform::CreateResult::kFailed) return {};
  }
  return {};
}

int ScanThreadProc(ScanPage& page, const ScanInputs& inputs) {
  const std::wstring& filePath = inputs.sourceFile;
  const int archiveType = inputs.archiveType;
  const std::wstring& tempFolder = inputs.tempFolder;
  QObject* const ui = page.UiContext();
  PageNotifyWindow crossing(ui, [&page](platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) {
    if (message == EntryBatchWindow::kAddEntries) {
      for (const ArchiveEntry& entry : *reinterpret_cast<const std::vector<ArchiveEntry>*>(wParam)) {
        page.OnEngineMessage(platform::WM_ADD_ENTRY, reinterpret_cast<platform::WPARAM>(&entry), 0);
      }
      return;
    }
    page.OnEngineMessage(message, wParam, lParam);
  });
  EntryBatchWindow notify(crossing);

  CallOnUiThread(ui, [&page] { page.ShowScanRunning(); });
  // What was previewed, so that a save can tell whether the file it reads
  // is still the one whose members the user saw.
  theApp.previewedSource = IdentifySource(filePath);
  theApp.previewComplete = false;
  // The page's StartScan has set the running flag already: setting it here
  // again would undo a Stop pressed before this thread got going.

  // The entries the engine reported reach the page before the worker
  // touches it again.
  const auto deliverRows = [&notify] {
    try {
      notify.Flush();
    } catch (...) {
      // No memory for the last batch: those rows are lost, nothing else.
    }
  };
  // The engine of the scan, once there is one.
  EngineWindow* engine = nullptr;
  // What the engine could not read of the file, for the page's end.
  const auto unreadable = [&engine] { return engine != nullptr ? engine->m_unreadableBytes : 0; };
  // Whether the user's Stop ended the scan; read before the worker clears
  // the flag itself.
  bool stopped = false;
  bool flagCleared = false;
  const auto noteStop = [&stopped, &flagCleared] {
    if (!flagCleared && platform::IsRunning() == 0) stopped = true;
  };
  // An early end tells the user that the scan did not finish, never that
  // it is still running.
  const auto earlyEnd = [&page, ui, &deliverRows, &noteStop, &stopped, &unreadable] {
    noteStop();
    deliverRows();
    CallOnUiThread(ui, [&page, stopped, bytes = unreadable()] { page.ShowScanEnd({false, stopped, bytes}); });
    theApp.SetRunning(0);
    CallOnUiThread(ui, [&page] { page.CloseScanStopQuestion(); });
    return 0;
  };
  // A preview step whose false result still ends normally.
  const auto resetAtOnce = [&page, ui, &deliverRows, &noteStop, &flagCleared] {
    noteStop();
    deliverRows();
    CallOnUiThread(ui, [&page] { page.HideScanControls(); });
    theApp.SetRunning(0);
    flagCleared = true;
  };

  try {
    NotifyWindowRelease release{engine};
    switch (archiveType) {
      case kArchiveZip: {
        Zip* zip = NewEngineInSlot(theApp.zipEngine);
        engine = zip;
        zip->m_hNotifyWnd = &notify;
        if (!zip->PreviewArchive(filePath)) return earlyEnd();
        break;
      }
      case kArchiveRar: {
        rar* engineRar = NewEngineInSlot(theApp.rarEngine);
        engine = engineRar;
        engineRar->m_hNotifyWnd = &notify;
        if (!engineRar->PreviewArchive(filePath)) return earlyEnd();
        break;
      }
      case kArchiveTar: {
        tar* engineTar = NewEngineInSlot(theApp.tarEngine);
        engine = engineTar;
        engineTar->m_hNotifyWnd = &notify;
        engineTar->m_bAdvanceScan = theApp.advanceScanning == 1 ? 1 : 0;
        if (!engineTar->PreviewArchive(filePath)) return earlyEnd();
        break;
      }
      case kArchiveTarGz: {
        tar* engineTar = NewEngineInSlot(theApp.tarGzEngine);
        engine = engineTar;
        const std::wstring tmpPath = MakeTempFileName(tempFolder);
        const std::wstring tarPath = tmpPath.empty() ? std::wstring() : TarFormOf(tmpPath);
        if (!tmpPath.empty()) {
          std::error_code ec;
          std::filesystem::remove(platform::FsPath(tmpPath), ec);
        }
        engineTar->m_hNotifyWnd = &notify;
        engineTar->m_bAdvanceScan = theApp.advanceScanning == 1 ? 1 : 0;
        // The list shows what the save will write: the repaired stream (or
        // a plain .gz's data as one member). The working file is the
        // temporary name itself, removed again by the engine.
        if (!engineTar->PreviewGzipArchive(filePath, tarPath, tmpPath)) {
          // Nothing decoded, or nothing listed: a normal end.
          if (engineTar->m_decodedLength < 0) return earlyEnd();
          resetAtOnce();
        }
        break;
      }
      case kArchive7z: {
        sevenZ* engine7z = NewEngineInSlot(theApp.sevenZipEngine);
        engine = engine7z;
        engine7z->m_hNotifyWnd = &notify;
        if (!engine7z->PreviewArchive(filePath, tempFolder)) resetAtOnce();
        break;
      }
      default:
        // No engine for such a kind: nothing can be listed.
        return earlyEnd();
    }
  } catch (...) {
    // Whatever the engine let through (a file error, no memory) ends the
    // scan early; the engine stays in its slot.
    return earlyEnd();
  }

  // Normal end. The hint tells a stopped scan and one that found nothing
  // from a finished one.
  noteStop();
  theApp.previewComplete = !stopped;
  deliverRows();
  CallOnUiThread(ui, [&page, stopped, bytes = unreadable()] { page.ShowScanEnd({true, stopped, bytes}); });
  return 1;
}
