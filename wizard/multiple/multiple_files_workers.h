// The two workers that fill the multiple files page's list, and the folder
// walk of the search.
//
// AddFilesThreadProc: the user picks files in a multi-selection dialog; every
// picked file that exists and is not listed yet is appended. A listed one
// brings "<path>already exist in the list." with a "Do not show again" box;
// a missing one "Selected file is not valid.".
// SearchFilesThreadProc: the user picks a folder; every file of the job's
// kind below it is appended (SearchFolder).
//
// Both run on the page's worker thread (started by the page's Add files and
// Search files handlers), set the running flag once the user has picked
// something and clear it when they end, and reach the page only through
// MultipleFilesPage, which it implements; the page outlives them
// (wizard/multiple/multiple_files_dlg.h).
#pragma once

#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <string>

class QObject;

inline constexpr const char* kNotValidFileMessage = "Selected file is not valid.";
inline constexpr const char* kAlreadyListedSuffix = "already exist in the list.";
inline constexpr const char* kDoNotShowAgain = "Do not show again";
inline constexpr const char* kSearchFolderTitle = "Select folder to search file(s)";
// The page's hint once Add files, or Search files, has ended.
inline constexpr const char* kHintNextAfterAdd = "Click next to continue process.";
inline constexpr const char* kHintNext = "Click next to continue the process.";

// What the two workers need of the page whose list they fill. Closing,
// KeepGoing, UiContext, ArchiveKind and ShowNotice are asked on the worker's
// thread; the workers call every other member on the user-interface thread,
// through CallOnUiThread.
class MultipleFilesPage {
 public:
  // The object whose thread serves the workers' calls (the page itself).
  virtual QObject* UiContext() = 0;
  // True once the page is going away: nothing more is asked of the user.
  virtual bool Closing() const = 0;
  // False once the job was stopped or the page is going away.
  virtual bool KeepGoing() const = 0;
  // The page's information box with `text`; returns once it is closed. The
  // box itself is shown on the user-interface thread (platform/message_box.h).
  virtual void ShowNotice(const QString& text) = 0;

  // The archive kind of the job (1 to 5).
  virtual int ArchiveKind() const = 0;
  // The multi-selection file picker; the paths picked, empty when
  // cancelled.
  virtual QStringList PickFiles(const QString& filter, const QString& defaultSuffix, const QString& initialName) = 0;
  // The folder picker titled `title`; empty when cancelled.
  virtual QString PickFolder(const QString& title) = 0;
  // True when no row has `path` as its text, compared without regard to
  // case.
  virtual bool IsNotInList(QString path) const = 0;
  // Appends `paths` (known to be new) as rows with the list's picture, the
  // progress at `handled`, and shows the last of them in the status line.
  virtual void AppendPicked(const QStringList& paths, int handled) = 0;
  // Appends every path of `paths` not listed yet; returns how many were.
  virtual int AppendUnlisted(const QStringList& paths) = 0;

  // Add files begins its `count` paths: Stop and the bar shown.
  virtual void ShowAddRunning(int count) = 0;
  // A search begins: Stop and the bar shown, the bar sweeping.
  virtual void ShowSearchRunning() = 0;
  virtual void SetProgress(int position) = 0;
  virtual void StopSearchSweep() = 0;
  // Either worker has ended: the bar and Stop hidden, `hint` shown and the
  // file count written.
  virtual void ShowWorkEnd(const char* hint) = 0;

 protected:
  ~MultipleFilesPage() = default;
};

// What the workers take from the archive kind: the file dialog's filter and
// the extension a search looks for (no dot). Empty for an unknown kind.
struct MultipleFilesKind {
  const char* filter;
  const char* extension;
};
MultipleFilesKind MultipleFilesOfKind(int archiveType);

void AddFilesThreadProc(MultipleFilesPage& page);
void SearchFilesThreadProc(MultipleFilesPage& page);

// Appends every file of kind `extension` (compared without regard to case)
// found below `folder`, at any depth, that `page` does not list yet; stops
// at the next directory entry once the page says not to keep going.
// Worker thread; the rows are handed to the page in batches.
void SearchFolder(MultipleFilesPage& page, const QString& folder, const QString& extension);

// The walk behind SearchFolder, free of widgets. Visits the tree below
// `folder` depth first, in the order the file system lists each folder,
// entering a sub-folder where it is met. Calls `found` with the path (the
// folder's text, a separator and the names below it) of every file whose
// name has a '.' and whose text after the last '.' equals `extension`
// without regard to ASCII case. Only regular files count (links to them
// included). Links to folders are followed, but no folder is entered twice
// (compared by its resolved path), so links cannot make the walk loop.
// `keepGoing` is asked before every directory entry at every depth; once it
// says false the walk ends. A folder that cannot be read is skipped.
void WalkFolderTree(const std::filesystem::path& folder, const std::string& extension,
                    const std::function<bool()>& keepGoing,
                    const std::function<void(const std::filesystem::path&)>& found);
