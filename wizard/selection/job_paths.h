// The paths of a job, checked before it starts and before the working
// folder is emptied for it: the working folder must be a folder of the
// user's own that can be had, and no source or destination may lie inside
// it, where the emptying would delete the user's file or the job's outputs.
#pragma once

#include <string>
#include <vector>

class QListWidget;
class WizardPage;

inline constexpr const char* kNoWorkingFolderMessage =
    "The temp path cannot be used. Please go back to the first page and select valid folder path.";
inline constexpr const char* kSourceInWorkingFolderMessage =
    "The selected file is in the temp path, which is emptied before every job. Please select a file from "
    "another folder.";
inline constexpr const char* kDestinationInWorkingFolderMessage =
    "The selected folder is in the temp path, which is emptied before every job. Please select another folder.";

// Shows on `page` the message for what the job state's CheckJobPaths finds
// wrong with `sources` and `destination` (empty: none); true when the job
// must not start.
bool RefuseJobPaths(WizardPage& page, const std::vector<std::wstring>& sources, const std::wstring& destination);

// The paths a list of files holds, one a row; none for no list.
std::vector<std::wstring> ListedFiles(const QListWidget* list);
