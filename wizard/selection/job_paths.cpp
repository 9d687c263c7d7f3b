/*
 * Turns the job state's CheckJobPaths verdict into a page message and a refuse flag, and reads the
 * paths out of a list widget.
 */
#include "wizard/selection/job_paths.h"

#include <QListWidget>

#include "app/core/kelvora_app.h"
#include "wizard/frame/wizard_page.h"

bool RefuseJobPaths(WizardPage& page, const std::vector<std::wstring>& sources, const std::wstring& destination) {
  switch (theApp.CheckJobPaths(sources, destination)) {
    case JobPaths::kUsable:
      return false;
    case JobPaths::kNoWorkingFolder:
      page.MessageBox(kNoWorkingFolderMessage);
      return true;
    case JobPaths::kSourceInWorkingFolder:
      page.MessageBox(kSourceInWorkingFolderMessage);
      return true;
    case JobPaths::kDestinationInWorkingFolder:
      page.MessageBox(kDestinationInWorkingFolderMessage);
      return true;
  }
  // A verdict outside the four named ones also refuses the job.
  return true;
}

std::vector<std::wstring> ListedFiles(const QListWidget* list) {
  std::vector<std::wstring> paths;
  if (list == nullptr) return paths;
  paths.reserve(static_cast<std::size_t>(list->count()));
  // Rows are read in order, with each item's whole text taken as one path.
  for (int row = 0; row < list->count(); ++row) paths.push_back(list->item(row)->text().toStdWString());
  return paths;
}
