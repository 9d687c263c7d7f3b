// The application object and the job state it holds: the record of the
// current recovery job that the wizard pages write and the next page,
// worker or engine reads.
//
// Threads: the plain members are written on the user-interface thread while
// no job runs and read by the worker a page starts afterwards; the engine
// slots are filled and cleared by the preview and single-file save workers
// while the running flag is 1. The running flag itself is atomic (see
// platform/running_flag.h).
#pragma once

#include <string>

#include "platform/running_flag.h"

class Zip;
class rar;
class tar;
class sevenZ;
class QListWidget;

// Archive kinds as the pages and workers number them.
enum ArchiveKind : int {
  kArchiveNone = 0,
  kArchiveZip = 1,
  kArchiveRar = 2,
  kArchiveTar = 3,
  kArchiveTarGz = 4,
  kArchive7z = 5,
};

// Selection modes.
enum SelectionMode : int { kSelectNone = 0, kSelectSingle = 1, kSelectMultiple = 2 };

// Name of the working folder, in the temporary folder or a picked folder.
inline constexpr const wchar_t* kTempFolderName = L"vorArvTmpVor";

class CKelvoraArchiveRepProjApp {
 public:
  CKelvoraArchiveRepProjApp() = default;
  // Deletes every engine still held, in the order zip, rar, tar, tar.gz, 7z.
  ~CKelvoraArchiveRepProjApp();
  CKelvoraArchiveRepProjApp(const CKelvoraArchiveRepProjApp&) = delete;
  CKelvoraArchiveRepProjApp& operator=(const CKelvoraArchiveRepProjApp&) = delete;

  int IsRunning() const { return platform::IsRunning(); }
  void SetRunning(int value) { platform::SetRunning(value); }
  void SetMultiList(QListWidget* list) { multiList = list; }
  QListWidget* GetMultiList() const { return multiList; }

  // Deletes every engine present, in the order zip, rar, tar, tar.gz, 7z,
  // each slot left empty.
  void DeleteEngines();

  // Working folder. The program's scratch files (the rebuilt ZIP directory,
  // a TAR.GZ preview's .tar, 7z placeholders) go there, and the wizard
  // empties it at fixed points so every job starts clean. Called on the
  // user-interface thread while no job runs.
  //
  // Makes the default working folder, kTempFolderName in the system's
  // temporary folder, stores it in tempFolder (ending with the separator)
  // and returns it. An existing folder of that name is reused when it is a
  // real folder of the current user; otherwise (a link, a file, another
  // user's folder, all possible in a shared temporary folder) a folder of
  // this user's own is made beside it.
  std::wstring CreateTempFolder();
  // Empties `path` when it exists; otherwise nothing.
  void CleanTempFolder(std::wstring path);
  // Deletes every file and sub-folder inside `path`, depth first; the folder
  // itself stays. Links are removed, never followed, and a `path` that is
  // itself a link is left alone, so nothing outside the folder is touched.
  // Entries that cannot be deleted stay; nothing is reported.
  void DeleteFolderContents(std::wstring path);
  // The working folder inside a folder the user picked: the program's own
  // sub-folder kTempFolderName there (made when missing), so that emptying
  // never reaches the user's own files. Returns it ending with the
  // separator, or an empty string when no such folder can be had.
  std::wstring CreateWorkingFolderIn(const std::wstring& pickedFolder);

  int advanceScanning = 0;
  QListWidget* multiList = nullptr;
  // The working folder; once set it always ends with the path separator.
  std::wstring tempFolder;
  int archiveType = kArchiveNone;
  int selectionMode = kSelectNone;
  std::wstring selectedFile;
  Zip* zipEngine = nullptr;
  rar* rarEngine = nullptr;
  tar* tarEngine = nullptr;
  tar* tarGzEngine = nullptr;
  sevenZ* sevenZipEngine = nullptr;
};

extern CKelvoraArchiveRepProjApp theApp;
