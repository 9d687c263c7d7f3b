/*
 * Opens help from the copy shipped beside the executable when present, else online.
 */
#include "wizard/frame/links.h"

#include <QCoreApplication>
#include <QFileInfo>

QUrl HelpPageUrl() {
  const QString shipped = QCoreApplication::applicationDirPath() + "/" + kShippedHelpPage;
  if (QFileInfo(shipped).isFile()) return QUrl::fromLocalFile(shipped);
  return QUrl(kHelpPageAddress);
}
