#include "wizard/multiple/multiple_files_workers.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <unordered_set>
#include <vector>

#include "app/core/kelvora_app.h"
#include "platform/message_box.h"
#include "wizard/frame/check_message_box.h"
#include "wizard/multiple/multiple_files_dlg.h"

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

// The end of both workers: the running flag cleared, the bar and Stop
// hidden, the hint and the file count written.
void ShowWorkerEnd(CKelvoraMultipleFilesDlg* page, const char* hint) {
  page->CallOnUi([page, hint] {
    page->SearchTimer()->stop();
    page->Progress()->hide();
    page->Progress()->setValue(page->Progress()->minimum());
    page->StopButton()->hide();
    page->HintLabel()->setText(hint);
    page->ShowFileCount();
  });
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

void AddFilesThreadProc(CKelvoraMultipleFilesDlg* page) {
  const MultipleFilesKind kind = MultipleFilesOfKind(page->m_nArchiveType);
  // The picker returns every selected path, however many and however long.
  // A name typed without an extension gets the kind's; the name box starts
  // with the kind's pattern.
  const QStringList picked = page->CallOnUi([page, &kind] {
    if (page->Closing()) return QStringList();
    const QString extension = kind.extension;
    return page->Services().GetOpenFileNames(page, kind.filter, extension,
                                             extension.isEmpty() ? QString() : "*." + extension);
  });

  if (!picked.isEmpty() && !page->Closing()) {
    theApp.SetRunning(1);
    const int count = static_cast<int>(picked.size());
    QStringList paths;
    paths.reserve(count);
    // A file in a drive's root comes back with a doubled separator.
    for (QString path : picked) paths << path.replace(":\\\\", ":\\");
    // Nothing else changes the list while this worker runs, so what is
    // listed is asked once; the paths this run appends are kept beside it.
    const std::vector<bool> listedBefore = page->CallOnUi([page, &paths] {
      std::vector<bool> listed;
      listed.reserve(paths.size());
      for (const QString& path : paths) listed.push_back(!page->IsNotInList(path));
      return listed;
    });
    QSet<QString> appendedKeys;
    page->CallOnUi([page, count] {
      page->StopButton()->show();
      page->Progress()->setRange(0, count);
      page->Progress()->setValue(0);
      page->Progress()->show();
    });

    // New rows reach the list in batches, so a selection of thousands of
    // files is not one repaint per file; a batch goes before any message,
    // so the list always shows what was handled before it.
    QStringList batch;
    int batchEnd = 0;
    QElapsedTimer sinceHandOver;
    sinceHandOver.start();
    const auto handOver = [page, &batch, &batchEnd, &sinceHandOver] {
      if (batch.isEmpty()) return;
      page->CallOnUi([page, &batch, batchEnd] {
        for (const QString& path : batch) page->AppendRow(path, true);
        page->Progress()->setValue(batchEnd);
        // A path is the user's data, never markup.
        page->StatusLine()->setTextFormat(Qt::PlainText);
        page->StatusLine()->setText(batch.back());
        QListWidget* list = page->FileList();
        list->scrollToItem(list->item(list->count() - 1), QAbstractItemView::EnsureVisible);
      });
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
        if (!page->KeepGoing()) break;
        if (!QFileInfo::exists(path)) {
          handOver();
          page->MessageBox(kNotValidFileMessage);
          continue;
        }
        batch << path;
        batchEnd = i + 1;
        appendedKeys.insert(key);
        if (batch.size() >= kAddBatchSize || sinceHandOver.elapsed() >= kHandOverMs) handOver();
      } else if (!silent) {
        handOver();
        const CheckedBoxAnswer answer = ShowCheckMessageBox(
            (path + kAlreadyListedSuffix).toStdWString(), platform::kWindowTitle,
            platform::MB_OK | platform::MB_ICONINFORMATION, QString(kDoNotShowAgain).toStdWString());
        if (answer.answer == platform::IDOK && answer.checked) silent = true;
      }
    }
    handOver();
    page->CallOnUi([page, count] { page->Progress()->setValue(count); });
  }

  theApp.SetRunning(0);
  ShowWorkerEnd(page, kHintNextAfterAdd);
}

void SearchFilesThreadProc(CKelvoraMultipleFilesDlg* page) {
  QString folder = page->CallOnUi([page] {
    if (page->Closing()) return QString();
    return page->Services().GetExistingDirectory(page, kSearchFolderTitle);
  });
  folder = folder.trimmed();
  // Cancelled, or no folder: nothing on the page changes.
  if (folder.isEmpty() || page->Closing() || !QFileInfo(folder).isDir()) return;

  theApp.SetRunning(1);
  page->CallOnUi([page] {
    page->StopButton()->show();
    page->Progress()->setRange(0, CKelvoraMultipleFilesDlg::kSearchRange);
    page->Progress()->setValue(0);
    page->Progress()->show();
    page->SearchTimer()->start();
  });

  page->SearchFolder(folder, MultipleFilesOfKind(page->m_nArchiveType).extension);

  page->CallOnUi([page] { page->SearchTimer()->stop(); });
  theApp.SetRunning(0);
  ShowWorkerEnd(page, kHintNext);
}

void CKelvoraMultipleFilesDlg::SearchFolder(QString folder, QString extension) {
  QStringList batch;
  QElapsedTimer sinceHandOver;
  sinceHandOver.start();
  const auto handOver = [this, &batch, &sinceHandOver] {
    if (batch.isEmpty()) return;
    CallOnUi([this, &batch] { AppendUnlisted(batch); });
    batch.clear();
    sinceHandOver.restart();
  };
  try {
    WalkFolderTree(
        PathFromText(folder), extension.toStdString(), [this] { return KeepGoing(); },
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
