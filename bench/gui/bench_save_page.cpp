// Save page benchmark: a ZIP of many small members (default 20,000) saved
// through the save page on the offscreen platform (Save, member extraction
// into a folder, the rebuild, until the worker has returned), against the
// same steps on the engine alone with a notify window that only counts.
// The difference is what the page's progress costs: one position per
// extracted member crosses to the user-interface thread.
//
//   bench_save_page [--members N] [--runs R]
#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/core/kelvora_app.h"
#include "bench/gui/small_zip.h"
#include "engines/zip/zip.h"
#include "platform/message_box.h"
#include "platform/notify_window.h"
#include "platform/running_flag.h"
#include "wizard/selection/archive_rep_proj_dlg.h"
#include "wizard/save/extract_entries.h"
#include "wizard/save/save_files_dlg.h"

namespace {

using bench_gui::Seconds;

// Stored members of a few dozen bytes in folders of 1,000, without a
// central directory (the scan never reads one).
std::string SmallMembersZip(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    const std::string name = "folder" + std::to_string(i / 1000) + "/file" + std::to_string(i) + ".txt";
    const std::string data = "member " + std::to_string(i) + " of the save benchmark\n";
    bench_gui::AppendStoredMember(out, name, data);
  }
  return out;
}

class CountingWindow final : public platform::NotifyWindow {
 public:
  platform::LRESULT SendMessage(platform::UINT message, platform::WPARAM, platform::LPARAM) override {
    if (message == platform::WM_PROGRESS_POS) ++positions;
    return 0;
  }
  long positions = 0;
};

Zip* PreviewedEngine(const std::wstring& source) {
  auto* engine = new Zip;
  platform::SetRunning(1);
  engine->PreviewArchive(source);
  platform::SetRunning(0);
  return engine;
}

double SaveThroughPage(const std::wstring& source, const QString& out) {
  CKelvoraArchiveRepProjDlg main;
  main.show();
  theApp.archiveType = kArchiveZip;
  theApp.selectionMode = kSelectSingle;
  theApp.selectedFile = source;
  theApp.zipEngine = PreviewedEngine(source);
  CKelvoraSaveFilesDlg page(&main);
  main.hide();
  page.show();
  page.DestinationEdit()->setText(out);
  const auto start = std::chrono::steady_clock::now();
  page.OnSave();
  while (page.WorkerActive()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return Seconds(std::chrono::steady_clock::now() - start);
}

double SaveWithEngineAlone(const std::wstring& source, const std::wstring& out, long& positions) {
  Zip* engine = PreviewedEngine(source);
  CountingWindow window;
  engine->m_hNotifyWnd = &window;
  std::filesystem::create_directory(std::filesystem::path(out + L"/BENCH.ZIP"));
  const auto start = std::chrono::steady_clock::now();
  platform::SetRunning(1);
  ExtractEntries({engine, nullptr, nullptr}, out + L"/BENCH.ZIP", source, &window);
  engine->m_headerOffsets.clear();
  engine->m_entries.clear();
  engine->RepairArchive(source, out + L"/Rep_BENCH.ZIP", out + L"/Archive.txt");
  platform::SetRunning(0);
  const double seconds = Seconds(std::chrono::steady_clock::now() - start);
  positions = window.positions;
  delete engine;
  return seconds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int members = 20000;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--members") == 0) members = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  QTemporaryDir root;
  if (!root.isValid()) return 1;
  qputenv("TMPDIR", root.path().toLocal8Bit());
  QApplication app(argc, argv);
  platform::SetMessageBoxHandler([](const std::wstring&, const std::wstring&, unsigned) { return platform::IDOK; });

  const std::wstring source = (root.path() + "/bench.zip").toStdWString();
  {
    std::ofstream file((root.path() + "/bench.zip").toStdString(), std::ios::binary);
    const std::string bytes = SmallMembersZip(members);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  std::vector<double> page;
  std::vector<double> alone;
  long positions = 0;
  for (int r = 0; r < runs; ++r) {
    // Alternating which goes first, so neither gains from the other's warm
    // folders.
    QTemporaryDir pageOut(root.path() + "/page-XXXXXX");
    QTemporaryDir aloneOut(root.path() + "/alone-XXXXXX");
    if (r % 2 == 0) alone.push_back(SaveWithEngineAlone(source, aloneOut.path().toStdWString(), positions));
    page.push_back(SaveThroughPage(source, pageOut.path()));
    if (r % 2 == 1) alone.push_back(SaveWithEngineAlone(source, aloneOut.path().toStdWString(), positions));
  }
  std::printf("save of %d members with extraction: through the page %.3f s, engine alone %.3f s (%ld positions), "
              "median of %d runs\n",
              members, Median(page), Median(alone), positions, runs);
  return 0;
}
