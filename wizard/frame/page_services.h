// What the pages ask of the desktop: file and folder pickers, opening a web
// page or mail link, and ending the program. Pages reach these only through
// their PageServices, so tests can answer the pickers and record the rest.
//
// The main page gets the services at construction (the default desktop ones
// when none are given); every later page shares its parent page's, so one
// services object serves the whole run. All calls are made on the
// user-interface thread (a worker goes through CallOnUiThread,
// wizard/frame/ui_call.h).
//
// Where a picker opens: in the folder of `current`, the path the page's box
// holds, when it names an existing folder or a file in one; else in the last
// folder a picker of this run returned (the folder of a picked file, or the
// picked folder); else in the user's home folder. Never in the folder the
// process happened to start in.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>

class QWidget;

// One picker as the desktop is asked to show it.
struct PickerRequest {
  // File pickers: the filter in Qt's form ("Zip File(s) (*.zip)").
  QString filter;
  // Folder picker: the title it shows.
  QString title;
  // The folder the picker opens in.
  QString startFolder;
  // Several-files picker: the extension (no dot) a typed name without one
  // gets, and the text the name box starts with. Empty for none.
  QString defaultSuffix;
  QString initialName;
};

class PageServices {
 public:
  virtual ~PageServices() = default;

  // An existing file to open. Returns the chosen path, or an empty string
  // when the user cancelled.
  QString GetOpenFileName(QWidget* parent, const QString& filter, const QString& current = QString());
  // Several existing files to open, with the name box's default extension
  // and first text; empty when the user cancelled.
  QStringList GetOpenFileNames(QWidget* parent, const QString& filter, const QString& defaultSuffix = QString(),
                               const QString& initialName = QString());
  // A folder; `title` is shown by the picker. Empty when cancelled. A
  // folder picked with `remember` false (the working folder's, which is no
  // place for archives) does not become the last folder used.
  QString GetExistingDirectory(QWidget* parent, const QString& title, const QString& current = QString(),
                               bool remember = true);
  // The folder a picker opens in, by the rule above.
  QString StartFolder(const QString& current) const;

  // Opens a web page or a mail link with the system's default handler;
  // failures are ignored.
  virtual void OpenUrl(const QUrl& url) = 0;
  // Ends the program: the main page's loop returns.
  virtual void Quit() = 0;

 protected:
  // The pickers themselves; paths come back with the platform's separators.
  virtual QString PickOpenFile(QWidget* parent, const PickerRequest& request) = 0;
  virtual QStringList PickOpenFiles(QWidget* parent, const PickerRequest& request) = 0;
  virtual QString PickDirectory(QWidget* parent, const PickerRequest& request) = 0;

 private:
  void RememberFolder(const QString& folder);

  QString m_lastFolder;
};

// The desktop's own pickers, handler and event loop.
std::shared_ptr<PageServices> MakeDesktopServices();
