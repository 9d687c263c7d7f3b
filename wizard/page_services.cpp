/*
 * Implements PageServices for the desktop with Qt's file dialogs, QDesktopServices and the
 * application's event loop; each chosen path comes back with the platform's native separators.
 */
#include "wizard/page_services.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>


namespace {

class DesktopServices final : public PageServices {
 public:
  QString GetOpenFileName(QWidget* parent, const QString& filter) override {
    // A cancelled dialog's empty result stays empty after the conversion.
    return QDir::toNativeSeparators(QFileDialog::getOpenFileName(parent, QString(), QString(), filter));
  }
  QStringList GetOpenFileNames(QWidget* parent, const QString& filter) override {
    QStringList files = QFileDialog::getOpenFileNames(parent, QString(), QString(), filter);
    // Converted in place, so the dialog's order is kept.
    for (QString& f : files) f = QDir::toNativeSeparators(f);
    return files;
  }
  QString GetExistingDirectory(QWidget* parent, const QString& title) override {
    return QDir::toNativeSeparators(QFileDialog::getExistingDirectory(parent, title));
  }
  void OpenUrl(const QUrl& url) override { QDesktopServices::openUrl(url); }
  // exit() rather than quit(): quit() would first try to close every page,
  // which asks the Close question again.
  void Quit() override { QCoreApplication::exit(0); }
};

}  // namespace

// Each call makes a new instance, which pages then share.
std::shared_ptr<PageServices> MakeDesktopServices() { return std::make_shared<DesktopServices>(); }
