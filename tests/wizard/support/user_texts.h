// Every text the user reads that the wizard's tests look for, written out
// here once, as the user reads it. The tests compare what the pages and
// boxes show with these literals, never with the program's own constants,
// so that a changed text fails a test.
#pragma once

namespace user_text {

// Boxes and captions of every page.
inline constexpr const char* kWindowTitle = "Kelvora Archive Recovery(Demo) v22.0";
inline constexpr const char* kCloseQuestion = "Do you want to close the application?";
inline constexpr const char* kStopQuestion = "Are you sure to stop the running process?";

// The engines' own boxes.
inline constexpr const char* kAbortMessage =
    "Recovery process aborted, please select another file to continue recovery process.";
inline constexpr const char* kEmptyFileMessage = "File size is zero, select another file to continue recovery process.";

// Job paths.
inline constexpr const char* kNoWorkingFolderMessage =
    "The temp path cannot be used. Please go back to the first page and select valid folder path.";
inline constexpr const char* kSourceInWorkingFolderMessage =
    "The selected file is in the temp path, which is emptied before every job. Please select a file from "
    "another folder.";
inline constexpr const char* kDestinationInWorkingFolderMessage =
    "The selected folder is in the temp path, which is emptied before every job. Please select another folder.";

// File selection page.
inline constexpr const char* kInvalidFileMessage = "Please select valid file path to continue the recovery process.";
inline constexpr const char* kNotValidFileMessage = "Selected file is not valid.";

// Preview page.
inline constexpr const char* kPleaseWaitRunning = "Please wait for the running process.";
inline constexpr const char* kScanningHint = "Please wait while process is running..";
inline constexpr const char* kScanDoneHint = "Click next to continue process.";
inline constexpr const char* kScanStoppedHint = "Process stopped by the user.";
inline constexpr const char* kScanEmptyHint = "No file found in this archive.";
inline constexpr const char* kScanFailedHint = "Process could not be completed.";
// The count at the end of a scan that met bytes it could not read: "%1" the
// number of rows, "%2" how much could not be read ("64 KB").
inline constexpr const char* kTotalFilesUnreadable = "Total number of files: %1. %2 of the file could not be read.";

// Multiple files page.
inline constexpr const char* kAddWhileRunningMessage = "Please stop the running process to add file(s) in the list.";
inline constexpr const char* kRemoveWhileRunningMessage = "Please wait for the running process.";
inline constexpr const char* kLeaveWhileRunningMessage = "Please wait while process is running....";
inline constexpr const char* kNothingToRemoveMessage = "No file(s) is present in the list to remove.";
inline constexpr const char* kNoneSelectedMessage = "No file(s) selected to remove.";
inline constexpr const char* kNothingToRemoveAllMessage = "No file is present in the list to remove";
inline constexpr const char* kEmptyListMessage = "Please add file(s) to continue the recovery process.";
inline constexpr const char* kHintAddFiles = "Add files to continue process.";
inline constexpr const char* kHintAddFilesAgain = "Add files to continue the process.";
inline constexpr const char* kHintNextAfterAdd = "Click next to continue process.";
inline constexpr const char* kHintNext = "Click next to continue the process.";
inline constexpr const char* kSearchFolderTitle = "Select folder to search file(s)";

// Save page.
inline constexpr const char* kSavePleaseWait = "Please wait for the running process.";
inline constexpr const char* kSaveInvalidDestination = "Please select valid destination folder path to save files.";
inline constexpr const char* kSaveBrowseWhileRunning = "Please wait while process is running.";
inline constexpr const char* kSaveBrowseTitle = "Select location to save file(s).";
inline constexpr const char* kSaveOriginalFolderTooltip =
    "Select this option to save repaired file in its original file folder.";

// How a save of one file ended: the closing box's first paragraph, and the
// page's state label.
inline constexpr const char* kSaveSucceeded = "Saving process for selected file has been completed successfully.";
inline constexpr const char* kSaveWithErrors = "Saving process for selected file has been completed with errors.";
inline constexpr const char* kSaveStopped =
    "Saving process for selected file was stopped. What was written before the stop has been kept.";
inline constexpr const char* kSaveFailed =
    "Saving process for selected file could not be completed. Some output may be missing or incomplete.";
// A failed save that left nothing on disk.
inline constexpr const char* kSaveFailedNothingSaved =
    "Saving process for selected file could not be completed. Nothing was saved.";
// The same for a list of files.
inline constexpr const char* kBatchSucceeded = "Saving process for selected files has been completed successfully.";
inline constexpr const char* kBatchWithErrors = "Saving process for selected files has been completed with errors.";
inline constexpr const char* kBatchStopped =
    "Saving process for selected files was stopped. What was written before the stop has been kept.";
inline constexpr const char* kBatchFailed =
    "Saving process for selected files could not be completed. Some output may be missing or incomplete.";
inline constexpr const char* kBatchFailedNothingSaved =
    "Saving process for selected files could not be completed. Nothing was saved.";
inline constexpr const char* kStateCompleted = "Saving process completed.";
inline constexpr const char* kStateWithErrors = "Saving process completed with errors.";
inline constexpr const char* kStateStopped = "Saving process stopped.";
inline constexpr const char* kStateFailed = "Saving process failed.";

// The details that follow a closing box's first paragraph.
inline constexpr const char* kNoMemberFound = "No member could be found in the file.";
inline constexpr const char* kNoMemberInTheRest = "No member could be found in the part of the file that could be read.";
inline constexpr const char* kSourceReplaced =
    "The file is no longer the one that was previewed: it was changed or replaced since. Preview it again to save "
    "it.";
inline constexpr const char* kSourceChangedDuringSave =
    "The file was changed or replaced while it was being saved: what was written may not match it.";
// "%1": how much of the file could not be read ("64 KB").
inline constexpr const char* kUnreadablePart =
    "%1 of the file could not be read; members in that part are missing or damaged.";
// A file's note in a batch's lists, when it changed while it was saved.
inline constexpr const char* kChangedDuringSaveNote =
    "the file was changed or replaced while it was being saved: what was written may not match it";
// "%1": the folder the output could not be written in.
inline constexpr const char* kWriteFailedDiskFull = "The output could not be written in %1: the disk is full.";
inline constexpr const char* kWriteFailedReadOnly = "The output could not be written in %1: the disk is read-only.";
inline constexpr const char* kWriteFailedNameTooLong = "The output could not be written in %1: the name is too long.";
inline constexpr const char* kWriteFailedFolderGone =
    "The output could not be written in %1: the folder no longer exists.";
// The lists of a batch's closing box.
inline constexpr const char* kFilesNotSaved = "Files that could not be saved:";
inline constexpr const char* kFilesSavedIncomplete = "Files saved with missing or damaged members:";

}  // namespace user_text
