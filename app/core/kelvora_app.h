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

#include <functional>
#include <string>
#include <vector>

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

// Whether a job may run on the paths it was given (CheckJobPaths).
enum class JobPaths {
  kUsable,
  kNoWorkingFolder,             // no working folder of the user's own can be had
  kSourceInWorkingFolder,       // the emptying would delete a source
  kDestinationInWorkingFolder,  // the next emptying would delete the outputs
};

// A file as it stood when it was looked at: which file the system holds
// under its name (device and inode), its size, its modification time and
// the time its inode last changed. Two looks that differ mean the name now
// leads to another file, or the file was written in between: the change
// time also moves when a hole is punched in it, or when it is rewritten and
// its modification time put back, which no program can set back.
struct SourceIdentity {
  bool known = false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  long long size = 0;
  long long modifiedNs = 0;
  long long changedNs = 0;
  bool operator==(const SourceIdentity&) const = default;
};

// The identity of the file `path` leads to (links followed); not known when
// it cannot be read.
SourceIdentity IdentifySource(const std::wstring& path);

class CKelvoraArchiveRepProjApp {
 public:
  CKelvoraArchiveRepProjApp() = default;
  // Deletes every engine still held, in the order zip, rar, tar, tar.gz, 7z,
  // and lets go of the working folder.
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
  // empties it at fixed points so every job starts clean. It is always a
  // real folder of the current user, open to that user alone (mode 0700):
  // nobody else can plant or read anything in it. Called on the
  // user-interface thread while no job runs.
  //
  // Makes the default working folder, kTempFolderName in the system's
  // temporary folder, stores it in tempFolder (ending with the separator)
  // and returns it. The path is always absolute: when TMPDIR is unset,
  // empty, relative or names no folder, /tmp is used, then the user's
  // cache folder, then the home folder. An existing folder of that name is reused when it is a
  // real folder of the current user; otherwise (a link, a file, another
  // user's folder, all possible in a shared temporary folder) a folder of
  // this user's own is made beside it. When none can be made, tempFolder is
  // left empty and so is the result: no job can run.
  std::wstring CreateTempFolder();
  //
  // A working folder is held by the copy of the program that uses it (a
  // lock on the folder, which the system frees when the process ends): a
  // folder another copy holds is never used, nor emptied, by this one.
  //
  // Empties `path` when it exists; otherwise nothing.
  void CleanTempFolder(std::wstring path);
  // Deletes every file and sub-folder inside `path`, depth first; the folder
  // itself stays. Nothing is deleted in a folder another copy holds. Links are removed, never followed, and a `path` that is
  // itself a link is left alone, so nothing outside the folder is touched.
  // A file the user picked as a source (selectedFile, pickedSources) is
  // never deleted, by whatever name or link it lies there. Entries that
  // cannot be deleted stay; nothing is reported.
  void DeleteFolderContents(std::wstring path);
  // The working folder inside a folder the user picked: the program's own
  // sub-folder kTempFolderName there (made when missing), so that emptying
  // never reaches the user's own files. Returns it ending with the
  // separator, or an empty string when no such folder can be had.
  std::wstring CreateWorkingFolderIn(const std::wstring& pickedFolder);
  // `path` as a working folder: made when missing, and used only when it is
  // a real folder of the current user, which is then made private, and no
  // other copy holds it; this copy holds it from then on. Returns it ending
  // with the separator, or an empty string.
  std::wstring UseWorkingFolder(const std::wstring& path);
  // Tested before a job starts and before anything is emptied for it: the
  // working folder in tempFolder can be had (UseWorkingFolder), and neither
  // a source nor the destination (empty: none) lies in it, by name or link.
  JobPaths CheckJobPaths(const std::vector<std::wstring>& sources, const std::wstring& destination);

  // The files the user has picked as sources so far, beyond selectedFile
  // (what the file selection page and the list of files hold); set by the
  // wizard, called on the user-interface thread by every emptying.
  std::function<std::vector<std::wstring>()> pickedSources;

  int advanceScanning = 0;
  QListWidget* multiList = nullptr;
  // The working folder; once set it always ends with the path separator.
  std::wstring tempFolder;
  int archiveType = kArchiveNone;
  int selectionMode = kSelectNone;
  std::wstring selectedFile;
  // Set by the preview worker: the identity of selectedFile when its scan
  // began, and whether the scan went through to the end (not stopped, not
  // ended early), so that the list it left holds every member.
  SourceIdentity previewedSource;
  bool previewComplete = false;
  Zip* zipEngine = nullptr;
  rar* rarEngine = nullptr;
  tar* tarEngine = nullptr;
  tar* tarGzEngine = nullptr;
  sevenZ* sevenZipEngine = nullptr;

 private:
  // Holds `folder` (no trailing separator) for this copy, letting go of the
  // one held before; true when it is held, false when another copy holds
  // it or it is no folder.
  bool HoldWorkingFolder(const std::wstring& folder);
  void ReleaseWorkingFolder();

  // The folder held open and locked; -1 when none.
  int m_heldFolder = -1;
};

extern CKelvoraArchiveRepProjApp theApp;
