// Search files on the multiple files page over a generated tree of 100,000
// files in 1,000 folders (three levels deep), 20,000 of them of the job's
// kind in mixed case. Times: the walk alone; a search into an empty list
// (every find is checked against the list and appended); the same search
// again, when all 20,000 are listed already (every find is checked, none
// appended); then Remove files with every other row selected, and with the
// rest all selected. The tree is made in a temporary folder and deleted afterwards.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QEventLoop>
#include <QTimer>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

#include "app/core/kelvora_app.h"
#include "wizard/multiple/multiple_files_dlg.h"
#include "wizard/multiple/multiple_files_workers.h"

namespace {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int kMatchesPerFolder = 20;

class BenchServices final : public PageServices {
 public:
  QString folder;
  void OpenUrl(const QUrl&) override {}
  void Quit() override {}

 protected:
  QString PickOpenFile(QWidget*, const PickerRequest&) override { return {}; }
  QStringList PickOpenFiles(QWidget*, const PickerRequest&) override { return {}; }
  QString PickDirectory(QWidget*, const PickerRequest&) override { return folder; }
};

bool MakeTree(const QString& root) {
  static const char* const kMatchNames[] = {"zip", "ZIP", "Zip", "zIP"};
  static const char* const kOtherNames[] = {"txt", "tar", "zipx", "gz", "doc"};
  for (int d = 0; d < kFolders; ++d) {
    const QString folder = root + QString("/g%1/s%2/d%3").arg(d / 100).arg(d / 10 % 10).arg(d);
    if (!QDir().mkpath(folder)) return false;
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const char* extension = f < kMatchesPerFolder ? kMatchNames[f % 4] : kOtherNames[f % 5];
      QFile file(folder + QString("/file_%1_%2.%3").arg(d).arg(f).arg(extension));
      if (!file.open(QIODevice::WriteOnly)) return false;
    }
  }
  return true;
}

double SearchSeconds(CKelvoraMultipleFilesDlg& page) {
  QEventLoop loop;
  bool finished = false;
  QObject::connect(&page, &CKelvoraMultipleFilesDlg::WorkerFinished, &loop, [&] {
    finished = true;
    loop.quit();
  });
  QTimer::singleShot(600000, &loop, &QEventLoop::quit);
  QElapsedTimer timer;
  timer.start();
  page.OnSearchFiles();
  loop.exec();
  if (!finished) {
    std::fprintf(stderr, "search did not end\n");
    std::exit(1);
  }
  return timer.nsecsElapsed() / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QTemporaryDir tree;
  if (!tree.isValid() || !MakeTree(tree.path())) {
    std::fprintf(stderr, "cannot make the tree\n");
    return 1;
  }
  const int files = kFolders * kFilesPerFolder;
  const int matches = kFolders * kMatchesPerFolder;

  QElapsedTimer walkTimer;
  walkTimer.start();
  int walked = 0;
  WalkFolderTree(QFile::encodeName(tree.path()).toStdString(), "zip", [] { return true; },
                 [&walked](const std::filesystem::path&) { ++walked; });
  const double walkSeconds = walkTimer.nsecsElapsed() / 1e9;

  auto services = std::make_shared<BenchServices>();
  services->folder = tree.path();
  theApp.archiveType = kArchiveZip;
  WizardPage root(nullptr, services);
  auto* page = new CKelvoraMultipleFilesDlg(&root);
  page->show();

  const double first = SearchSeconds(*page);
  const int rowsAfterFirst = page->FileList()->count();
  const double second = SearchSeconds(*page);
  const int rowsAfterSecond = page->FileList()->count();

  // Remove files with every other row selected, then with all selected.
  for (int row = 0; row < page->FileList()->count(); row += 2) page->FileList()->item(row)->setSelected(true);
  QElapsedTimer removeTimer;
  removeTimer.start();
  page->OnRemoveFiles();
  const double removeHalf = removeTimer.nsecsElapsed() / 1e9;
  const int rowsAfterRemove = page->FileList()->count();
  page->FileList()->selectAll();
  removeTimer.restart();
  page->OnRemoveFiles();
  const double removeRest = removeTimer.nsecsElapsed() / 1e9;
  delete page;

  std::printf("tree: %d files in %d folders, %d of kind zip\n", files, kFolders, matches);
  std::printf("walk alone:                  %8.3f s  (%d found)\n", walkSeconds, walked);
  std::printf("search into an empty list:   %8.3f s  (%d rows)\n", first, rowsAfterFirst);
  std::printf("same search, all listed:     %8.3f s  (%d rows)\n", second, rowsAfterSecond);
  std::printf("remove every other row:      %8.3f s  (%d rows left)\n", removeHalf, rowsAfterRemove);
  std::printf("remove the rest, all chosen: %8.3f s\n", removeRest);
  const bool ok = walked == matches && rowsAfterFirst == matches && rowsAfterSecond == matches && rowsAfterRemove == matches / 2;
  if (!ok) std::fprintf(stderr, "unexpected counts\n");
  return ok ? 0 : 1;
}
