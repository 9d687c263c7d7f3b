/*
 * Turns a save's outcome into the words shown when it ends: the closing message box text, worded
 * for one file or for a list of files, and the page's state label. Both functions give the failure
 * wording to any value that is neither completed nor stopped.
 */
#include "wizard/save_workers.h"

QString SaveOutcomeMessage(SaveOutcome outcome, bool plural) {
  switch (outcome) {
    case SaveOutcome::kCompleted:
      return plural ? "Saving process for selected files has been completed successfully."
                    : "Saving process for selected file has been completed successfully.";
    case SaveOutcome::kStopped:
      return plural ? "Saving process for selected files was stopped. What was written before the stop has been kept."
                    : "Saving process for selected file was stopped. What was written before the stop has been kept.";
    case SaveOutcome::kFailed:
    // The default also catches any outcome value without a case of its own, so some text is always
    // returned.
    default:
      return plural ? "Saving process for selected files could not be completed. Some output may be missing or "
                      "incomplete."
                    : "Saving process for selected file could not be completed. Some output may be missing or "
                      "incomplete.";
  }
}

// The label's wording is the same whether one file or a list was saved.
QString SaveOutcomeState(SaveOutcome outcome) {
  switch (outcome) {
    case SaveOutcome::kCompleted:
      return "Saving process completed.";
    case SaveOutcome::kStopped:
      return "Saving process stopped.";
    case SaveOutcome::kFailed:
    default:
      return "Saving process failed.";
  }
}
