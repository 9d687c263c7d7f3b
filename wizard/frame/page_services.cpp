/*
 * Implements the picker helpers every page calls and the desktop services behind them. Each Get
 * call fills a PickerRequest whose start folder comes from StartFolder, passes it to a protected
 * virtual picker, and, when a path comes back, stores that path's folder in m_lastFolder so the
 * next picker opens there. DesktopServices implements the pickers with Qt's file dialogs and
 * returns native separators.
 */
#include "wizard/frame/page_services.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace {

// The folder a path names: the path itself when it is a folder, else the
// folder that holds it; empty when neither exists or the path is relative
// (it would be taken from wherever the process happens to stand).
QString FolderOf(const QString& path) {
  const QString trimmed = path.trimmed();
  if (trimmed.isEmpty() || QDir::isRelativePath(trimmed)) return QString();
  const QFileInfo info(trimmed);
  if (info.isDir()) return QDir::cleanPath(info.absoluteFilePath());
  // A file's holder is its absolute parent: /home/u/a.zip gives /home/u when that folder exists,
  // else an empty string.
  const QFileInfo holder(info.absolutePath());
  return holder.isDir() ? QDir::cleanPath(holder.absoluteFilePath()) : QString();
}

class DesktopServices final : public PageServices {
 public:
  void OpenUrl(const QUrl& url) override { QDesktopServices::openUrl(url); }
  // exit() rather than quit(): quit() would first try to close every page,
  // which asks the Close question again.
  void Quit() override { QCoreApplication::exit(0); }

 protected:
  QString PickOpenFile(QWidget* parent, const PickerRequest& request) override {
    // A cancelled dialog gives an empty string, which stays empty after the separator conversion.
    return QDir::toNativeSeparators(
        QFileDialog::getOpenFileName(parent, QString(), request.startFolder, request.filter));
  }
  QStringList PickOpenFiles(QWidget* parent, const PickerRequest& request) override {
    QFileDialog dialog(parent, QString(), request.startFolder, request.filter);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // An empty suffix or name leaves the dialog's own default in place.
    if (!request.defaultSuffix.isEmpty()) dialog.setDefaultSuffix(request.defaultSuffix);
    if (!request.initialName.isEmpty()) dialog.selectFile(request.initialName);
    // Any result but Accepted counts as cancel and yields an empty list.
    if (dialog.exec() != QDialog::Accepted) return {};
    QStringList files = dialog.selectedFiles();
    for (QString& f : files) f = QDir::toNativeSeparators(f);
    return files;
  }
  QString PickDirectory(QWidget* parent, const PickerRequest& request) override {
    return QDir::toNativeSeparators(QFileDialog::getExistingDirectory(parent, request.title, request.startFolder));
  }
};

}  // namespace

QString PageServices::StartFolder(const QString& current) const {
  QString folder = FolderOf(current);
  // The remembered folder is used only if it is still a folder now.
  if (folder.isEmpty() && QFileInfo(m_lastFolder).isDir()) folder = m_lastFolder;
  // With no usable current path and nothing remembered yet, the picker opens in the home folder.
  if (folder.isEmpty()) folder = QDir::homePath();
  return QDir::toNativeSeparators(folder);
}

void PageServices::RememberFolder(const QString& folder) {
  // An empty folder, from a path that has vanished, never overwrites the last one.
  if (!folder.isEmpty()) m_lastFolder = folder;
}

QString PageServices::GetOpenFileName(QWidget* parent, const QString& filter, const QString& current) {
  PickerRequest request;
  request.filter = filter;
  request.startFolder = StartFolder(current);
  const QString chosen = PickOpenFile(parent, request);
  // The picked file's holding folder is kept, so the next picker opens beside it.
  if (!chosen.isEmpty()) RememberFolder(FolderOf(chosen));
  return chosen;
}

QStringList PageServices::GetOpenFileNames(QWidget* parent, const QString& filter, const QString& defaultSuffix,
                                           const QString& initialName) {
  PickerRequest request;
  request.filter = filter;
  // No current path is given, so this picker starts in the last folder used or the home folder.
  request.startFolder = StartFolder(QString());
  request.defaultSuffix = defaultSuffix;
  request.initialName = initialName;
  const QStringList chosen = PickOpenFiles(parent, request);
  // Only the first selected file's folder is remembered.
  if (!chosen.isEmpty()) RememberFolder(FolderOf(chosen.front()));
  return chosen;
}

QString PageServices::GetExistingDirectory(QWidget* parent, const QString& title, const QString& current,
                                           bool remember) {
  PickerRequest request;
  request.title = title;
  request.startFolder = StartFolder(current);
  const QString chosen = PickDirectory(parent, request);
  // For a picked folder FolderOf returns the folder itself; a result of only spaces counts as
  // cancel and is not remembered.
  if (remember && !chosen.trimmed().isEmpty()) RememberFolder(FolderOf(chosen));
  return chosen;
}

std::shared_ptr<PageServices> MakeDesktopServices() { return std::make_shared<DesktopServices>(); }
