// Preview page benchmark: a ZIP of many small members (default 100,000)
// previewed through the wizard's pages on the offscreen platform (main page,
// file selection, Next, until the scan worker has ended and every row is in
// the list), against Zip::PreviewArchive alone with a notify window that
// only counts. The difference is what progress, rows and icons cost.
//
//   bench_preview_page [--members N] [--runs R]
#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QRadioButton>
#include <QTableView>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/core/kelvora_app.h"
#include "app/kelvora_startup.h"
#include "bench/gui/small_zip.h"
#include "engines/zip/zip.h"
#include "platform/notify_window.h"
#include "platform/running_flag.h"
#include "wizard/selection/archive_rep_proj_dlg.h"
#include "wizard/preview/file_preview_dlg.h"
#include "wizard/selection/file_selection_dlg.h"
#include "wizard/frame/use_sh_get_file_info.h"

namespace {

using bench_gui::Put16;
using bench_gui::Put32;
using bench_gui::Seconds;

// Stored members of a few dozen bytes with names of a dozen extensions, and
// a central directory (which the scan ignores).
std::string SmallMembersZip(int count) {
  static const char* const kExtensions[] = {"txt", "png", "c",  "h",   "pdf",  "jpg",
                                            "xml", "doc", "md", "bin", "html", ""};
  std::string out;
  std::string central;
  for (int i = 0; i < count; ++i) {
    const char* ext = kExtensions[i % 12];
    const std::string name =
        "folder" + std::to_string(i / 1000) + "/file" + std::to_string(i) + (*ext ? std::string(".") + ext : "");
    const std::string data = "member " + std::to_string(i) + " of the preview benchmark\n";
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = bench_gui::AppendStoredMember(out, name, data);
    Put32(central, 0x02014b50);
    Put16(central, 10);
    Put16(central, 10);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put32(central, crc);
    Put32(central, static_cast<std::uint32_t>(data.size()));
    Put32(central, static_cast<std::uint32_t>(data.size()));
    Put16(central, static_cast<std::uint32_t>(name.size()));
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put32(central, 0);
    Put32(central, offset);
    central += name;
  }
  const auto centralOffset = static_cast<std::uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<std::uint32_t>(std::min(count, 0xFFFF)));
  Put16(out, static_cast<std::uint32_t>(std::min(count, 0xFFFF)));
  Put32(out, static_cast<std::uint32_t>(central.size()));
  Put32(out, centralOffset);
  Put16(out, 0);
  return out;
}

class CountingWindow final : public platform::NotifyWindow {
 public:
  platform::LRESULT SendMessage(platform::UINT message, platform::WPARAM, platform::LPARAM) override {
    if (message == platform::WM_ADD_ENTRY) ++entries;
    if (message == platform::WM_PROGRESS_POS) ++positions;
    return 0;
  }
  long entries = 0;
  long positions = 0;
};

// One preview through the pages; returns seconds from Next to the last row.
double PreviewThroughPages(const QString& path, int expectedRows, int& rowsShown) {
  CKelvoraArchiveRepProjDlg main;
  main.show();
  main.KindRadio(kArchiveZip)->click();
  main.NextButton()->click();
  CKelvoraFileSelectionDlg* files = main.FileSelectionPage();
  files->PathBox()->setText(path);
  const auto start = std::chrono::steady_clock::now();
  files->NextButton()->click();
  auto* page = qobject_cast<CKelvoraFilePreviewDlg*>(files->PreviewPage());
  // The worker's first call waits for this thread, so it cannot have ended
  // before the connection is made.
  QEventLoop loop;
  QObject::connect(page, &CKelvoraFilePreviewDlg::ScanThreadEnded, &loop, &QEventLoop::quit, Qt::QueuedConnection);
  if (page->ScanThreadActive()) loop.exec();
  QCoreApplication::processEvents();
  const double seconds = Seconds(std::chrono::steady_clock::now() - start);
  rowsShown = page->List()->model()->rowCount();
  if (rowsShown != expectedRows) std::fprintf(stderr, "rows %d, expected %d\n", rowsShown, expectedRows);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int members = 100000;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--members") == 0) members = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  QTemporaryDir root;
  if (!root.isValid()) return 2;
  // The working folder goes into TMPDIR: a private one leaves a real copy
  // of the program alone.
  ::setenv("TMPDIR", root.path().toLocal8Bit().constData(), 1);
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ApplyLook(app);

  const QString path = root.path() + "/small_members.zip";
  {
    const std::string bytes = SmallMembersZip(members);
    std::ofstream(path.toStdString(), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::printf("archive: %d members, %.1f MiB\n", members, bytes.size() / 1048576.0);
  }

  std::vector<double> engineTimes;
  std::vector<double> pageTimes;
  long entries = 0;
  long positions = 0;
  int rowsShown = 0;
  for (int r = 0; r < runs; ++r) {
    Zip engine;
    CountingWindow window;
    engine.m_hNotifyWnd = &window;
    platform::SetRunning(1);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = engine.PreviewArchive(path.toStdWString());
    engineTimes.push_back(Seconds(std::chrono::steady_clock::now() - start));
    platform::SetRunning(0);
    if (!ok) std::fprintf(stderr, "engine preview failed\n");
    entries = window.entries;
    positions = window.positions;

    pageTimes.push_back(PreviewThroughPages(path, members, rowsShown));
    theApp.DeleteEngines();
  }
  std::sort(engineTimes.begin(), engineTimes.end());
  std::sort(pageTimes.begin(), pageTimes.end());
  const double engine = engineTimes[engineTimes.size() / 2];
  const double page = pageTimes[pageTimes.size() / 2];
  std::printf("engine alone:      %.3f s  (%ld entries, %ld position messages)\n", engine, entries, positions);
  std::printf("through the page:  %.3f s  (%d rows listed; median of %d runs, best %.3f s)\n", page, rowsShown, runs,
              pageTimes.front());
  std::printf("icon lookups:      %d (one per extension)\n", CUseShGetFileInfo::GetSystemImageList()->LookupCount());
  std::printf("page / engine:     %.1fx, %.1f us per row over the engine\n", page / engine,
              (page - engine) / members * 1e6);
  return rowsShown == members ? 0 : 1;
}
