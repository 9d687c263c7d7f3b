// What the pages ask of the desktop: file and folder pickers, opening a web
// page or mail link, and ending the program. Pages reach these only through
// their PageServices, so tests can answer the pickers and record the rest.
//
// The main page gets the services at construction (the default desktop ones
// when none are given); every later page shares its parent page's. All
// calls are made on the user-interface thread (a worker goes through
// CallOnUiThread, wizard/ui_call.h).
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>

class QWidget;

class PageServices {
 public:
  virtual ~PageServices() = default;
  // An existing file to open; `filter` in Qt's form ("Zip File(s) (*.zip)").
  // Returns the chosen path, or an empty string when the user cancelled.
  virtual QString GetOpenFileName(QWidget* parent, const QString& filter) = 0;
  // Several existing files to open; empty when the user cancelled.
  virtual QStringList GetOpenFileNames(QWidget* parent, const QString& filter) = 0;
  // A folder; `title` is shown by the picker. Empty when cancelled.
  virtual QString GetExistingDirectory(QWidget* parent, const QString& title) = 0;
  // Opens a web page or a mail link with the system's default handler;
  // failures are ignored.
  virtual void OpenUrl(const QUrl& url) = 0;
  // Ends the program: the main page's loop returns.
  virtual void Quit() = 0;
};

// The desktop's own pickers, handler and event loop.
std::shared_ptr<PageServices> MakeDesktopServices();
