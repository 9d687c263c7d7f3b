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
// Search files handlers), show their picker on the user-interface thread
// through CallOnUi, set the running flag once the user has confirmed it and
// clear it when they end, and touch the page's widgets only through
// CallOnUi. The page outlives them (wizard/multiple/multiple_files_dlg.h).
#pragma once

#include <QString>
#include <filesystem>
#include <functional>
#include <string>

class CKelvoraMultipleFilesDlg;

inline constexpr const char* kNotValidFileMessage = "Selected file is not valid.";
inline constexpr const char* kAlreadyListedSuffix = "already exist in the list.";
inline constexpr const char* kDoNotShowAgain = "Do not show again";
inline constexpr const char* kSearchFolderTitle = "Select folder to search file(s)";

// What the workers take from the archive kind: the file dialog's filter and
// the extension a search looks for (no dot). Empty for an unknown kind.
struct MultipleFilesKind {
  const char* filter;
  const char* extension;
};
MultipleFilesKind MultipleFilesOfKind(int archiveType);

void AddFilesThreadProc(CKelvoraMultipleFilesDlg* page);
void SearchFilesThreadProc(CKelvoraMultipleFilesDlg* page);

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
