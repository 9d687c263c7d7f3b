// The program: the single-instance guard, the application, start-up, the
// main page's loop, and exit.
#include <QApplication>

#include "app/core/kelvora_app.h"
#include "app/core/single_instance.h"
#include "app/kelvora_startup.h"
#include "wizard/frame/about_dlg.h"
#include "wizard/selection/archive_rep_proj_dlg.h"
#include "wizard/frame/gui_message_box.h"
#include "wizard/frame/termination_watch.h"

int main(int argc, char** argv) {
  // Taken before anything else, held until the process ends.
  CSingleInstance guard(kSingleInstanceName);
  QApplication app(argc, argv);
  // Pages are hidden and shown as the user moves on; only the Close
  // question ends the program.
  QApplication::setQuitOnLastWindowClosed(false);
  InstallGuiMessageBoxHandler();
  // A SIGTERM ends a running job as Stop does, then the program, leaving
  // the working folder empty as Close does.
  TerminationWatch termination([] {
    theApp.CleanTempFolder(theApp.tempFolder);
    QApplication::quit();
  });
  InitInstance(app, guard, [] {
    CKelvoraArchiveRepProjDlg mainPage;
    // Placed before it first shows: every later page opens where this one
    // stands.
    mainPage.MoveToScreenCentre();
    mainPage.show();
    QApplication::exec();
  });
  DestroyAboutBox();
  UninstallGuiMessageBoxHandler();
  return ExitInstance();
}
