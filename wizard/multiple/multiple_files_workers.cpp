#include "wizard/multiple/multiple_files_workers.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>
#include <unordered_set>
#include <vector>

#include "app/core/kelvora_app.h"
#include "platform/message_box.h"
#include "wizard/frame/check_message_box.h"
#include "wizard/frame/gui_message_box.h"
#include "wizard/frame/ui_call.h"

namespace fs = std::filesystem;

namespace {

// Rows reach the list in batches: one call into the user-interface thread
// (and one repaint) per batch rather than per file, and still a steady
// trickle of rows while a slow tree is walked.
constexpr int kSearchBatchSize = 1024;
constexpr int kAddBatchSize = 256;
constexpr qint64 kHandOverMs = 100;

fs::path PathFromText(const QString& text) {
#ifdef _WIN32
  return fs::path(text.toStdWString());
#else
  return fs::path(QFile::encodeName(text).toStdString());
#endif
}

QString TextFromPath(const fs::path& path) {
#ifdef _WIN32
  return QString::fromStdWString(path.native());
#else
  return QFile::decodeName(QByteArray::fromStdString(path.native()));
#endif
}

bool EqualsNoCaseAscii(const fs::path::string_type& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned long>(a[i]);
    auto y = static_cast<unsigned long>(static_cast<unsigned char>(b[i]));
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

bool HasExtension(const fs::path& file, const std::string& extension) {
  const fs::path::string_type name = file.filename().native();
  const auto dot = name.rfind('.');
  if (dot == fs::path::string_type::npos) return false;
  return EqualsNoCaseAscii(name.substr(dot + 1), extension);
}

// The end of both workers, once the running flag is cleared.
void ShowWorkerEnd(MultipleFilesPage& page, const char* hint) {
  CallOnUiThread(page.UiContext(), [&page, hint] { page.ShowWorkEnd(hint); });
}

}  // namespace

MultipleFilesKind MultipleFilesOfKind(int archiveType) {
  switch (archiveType) {
    case kArchiveZip:
      return {"ZIP File(s) (*.zip)", "zip"};
    case kArchiveRar:
      return {"RAR File(s) (*.rar)", "rar"};
    case kArchiveTar:
      return {"TAR File(s) (*.tar)", "tar"};
    case kArchiveTarGz:
      return {"GZ File(s) (*.gz)", "gz"};
    case kArchive7z:
      return {"7Z File(s) (*.7z)", "7z"};
    default:
      return {"", ""};
  }
}

void AddFilesThreadProc(MultipleFilesPage& page) {
  QObject* const ui = page.UiContext();
  const MultipleFilesKind kind = MultipleFilesOfKind(page.ArchiveKind());
  // The picker returns every selected path, however many and however long.
  // A name typed without an extension gets the kind's; the name box starts
  // with the kind's pattern.
  const QStringList picked = CallOnUiThread(ui, [&page, &kind] {
    if (page.Closing()) return QStringList();
    const QString extension = kind.extension;
    return page.PickFiles(kind.filter, extension, extension.isEmpty() ? QString() : "*." + extension);
  });

  if (!picked.isEmpty() && !page.Closing()) {
    theApp.SetRunning(1);
    const int count = static_cast<int>(picked.size());
    QStringList paths;
    paths.reserve(count);
    // A file in a drive's root comes back with a doubled separator.
    for (QString path : picked) paths << path.replace(":\\\\", ":\\");
    // Nothing else changes the list while this worker runs, so what is
    // listed is asked once; the paths this run appends are kept beside it.
    const std::vector<bool> listedBefore = CallOnUiThread(ui, [&page, &paths] {
      std::vector<bool> listed;
      listed.reserve(paths.size());
      for (const QString& path : paths) listed.push_back(!page.IsNotInList(path));
      return listed;
    });
    QSet<QString> appendedKeys;
    CallOnUiThread(ui, [&page, count] { page.ShowAddRunning(count); });

    // New rows reach the list in batches, so a selection of thousands of
    // files is not one repaint per file; a batch goes before any message,
    // so the list always shows what was handled before it.
    QStringList batch;
    int batchEnd = 0;
    QElapsedTimer sinceHandOver;
    sinceHandOver.start();
    const auto handOver = [&page, ui, &batch, &batchEnd, &sinceHandOver] {
      if (batch.isEmpty()) return;
      CallOnUiThread(ui, [&page, &batch, batchEnd] { page.AppendPicked(batch, batchEnd); });
      batch.clear();
      sinceHandOver.restart();
    };

    // Once ticked, "Do not show again" silences the duplicates of this run.
    bool silent = false;
    for (int i = 0; i < count; ++i) {
      const QString& path = paths[i];
      const QString key = path.toCaseFolded();
      const bool listed = listedBefore[i] || appendedKeys.contains(key);
      if (!listed) {
        if (!page.KeepGoing()) break;
        if (!QFileInfo::exists(path)) {
          handOver();
          page.ShowNotice(kNotValidFileMessage);
          continue;
        }
        batch << path;
        batchEnd = i + 1;
        appendedKeys.insert(key);
        if (batch.size() >= kAddBatchSize || sinceHandOver.elapsed() >= kHandOverMs) handOver();
      } else if (!silent) {
        handOver();
        const CheckedBoxAnswer answer = ShowCheckMessageBox(
            (BoxQuotedName(path) + kAlreadyListedSuffix).toStdWString(), platform::kWindowTitle,
            platform::MB_OK | platform::MB_ICONINFORMATION, QString(kDoNotShowAgain).toStdWString());
        if (answer.answer == platform::IDOK && answer.checked) silent = true;
      }
    }
    handOver();
    CallOnUiThread(ui, [&page, count] { page.SetProgress(count); });
  }

  theApp.SetRunning(0);
  ShowWorkerEnd(page, kHintNextAfterAdd);
}

void SearchFilesThreadProc(MultipleFilesPage& page) {
  QObject* const ui = page.UiContext();
  QString folder = CallOnUiThread(ui, [&page] {
    if (page.Closing()) return QString();
    return page.PickFolder(kSearchFolderTitle);
  });
  folder = folder.trimmed();
  // Cancelled, or no folder: nothing on the page changes.
  if (folder.isEmpty() || page.Closing() || !QFileInfo(folder).isDir()) return;

  theApp.SetRunning(1);
  CallOnUiThread(ui, [&page] { page.ShowSearchRunning(); });

  SearchFolder(page, folder, MultipleFilesOfKind(page.ArchiveKind()).extension);

  CallOnUiThread(ui, [&page] { page.StopSearchSweep(); });
  theApp.SetRunning(0);
  ShowWorkerEnd(page, kHintNext);
}

void SearchFolder(MultipleFilesPage& page, const QString& folder, const QString& extension) {
  QStringList batch;
  QElapsedTimer sinceHandOver;
  sinceHandOver.start();
  const auto handOver = [&page, &batch, &sinceHandOver] {
    if (batch.isEmpty()) return;
    CallOnUiThread(page.UiContext(), [&page, &batch] { page.AppendUnlisted(batch); });
    batch.clear();
    sinceHandOver.restart();
  };
  try {
    WalkFolderTree(
        PathFromText(folder), extension.toStdString(), [&page] { return page.KeepGoing(); },
        [&](const fs::path& file) {
          batch.push_back(TextFromPath(file));
          if (batch.size() >= kSearchBatchSize || sinceHandOver.elapsed() >= kHandOverMs) handOver();
        });
  } catch (...) {
    // What was found so far stays; a failed walk reports nothing.
  }
  handOver();
}

void WalkFolderTree(const fs::path& folder, const std::string& extension, const std::function<bool()>& keepGoing,
                    const std::function<void(const fs::path&)>& found) {
  // A folder being walked: its entries, read in one go so that no folder
  // stays open while its sub-folders are walked (a deep tree would run out
  // of handles), and the next one to handle.
  struct Level {
    fs::path resolved;
    std::vector<fs::directory_entry> entries;
    size_t next = 0;
  };
  const auto readLevel = [](const fs::path& dir, fs::path resolved) {
    Level level;
    level.resolved = std::move(resolved);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) level.entries.push_back(*it);
    return level;
  };

  std::error_code ec;
  fs::path rootResolved = fs::canonical(folder, ec);
  if (ec) return;
  // Folders entered so far, by resolved path: a link to one of them, or to
  // a folder above, is not followed again.
  std::unordered_set<fs::path::string_type> entered{rootResolved.native()};
  std::vector<Level> levels;
  levels.push_back(readLevel(folder, std::move(rootResolved)));

  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next >= level.entries.size()) {
      levels.pop_back();
      continue;
    }
    if (!keepGoing()) return;
    const fs::directory_entry& entry = level.entries[level.next++];
    std::error_code typeError;
    fs::file_type type = entry.symlink_status(typeError).type();
    const bool isLink = type == fs::file_type::symlink;
    if (isLink) type = entry.status(typeError).type();
    if (typeError) continue;
    if (type == fs::file_type::directory) {
      std::error_code resolveError;
      fs::path resolved = isLink ? fs::canonical(entry.path(), resolveError) : level.resolved / entry.path().filename();
      if (resolveError || !entered.insert(resolved.native()).second) continue;
      // `level` is not used after this: the push may move it.
      Level inner = readLevel(entry.path(), std::move(resolved));
      levels.push_back(std::move(inner));
    } else if (type == fs::file_type::regular && HasExtension(entry.path(), extension)) {
      found(entry.path());
    }
  }
}
