// The preview scan worker: runs the engine of the page's archive kind on
// the page's one file, so that every member the engine finds reaches the
// page as a list row, and leaves the page in its finished state.
//
// The engine it makes is kept in the job state's slot of the kind (an
// engine of that kind from an earlier preview is deleted first); the save
// worker goes on with it. For TAR.GZ the gzip data is first recovered into
// a temporary .tar in the working folder, and that .tar is listed.
//
// Ends:
// - normal (the engine's preview returned true; for TAR.GZ once the gzip
//   step succeeded, and for 7z always): the page's scan controls are reset,
//   the count label shows the number of rows when there are any, the hint
//   invites the user to go on, or says that the user stopped the scan or
//   that it found nothing; returns 1.
// - early (a false result otherwise, or any exception): progress bar and
//   Stop hidden, the running flag cleared, the count shown when there are
//   rows, and the hint says that the scan could not be completed (or was
//   stopped); returns 0.
// Either way a Stop question still open is closed.
//
// Thread: runs on its own thread, started once by the page's StartScan,
// which also sets the running flag. Every change to the page is a
// synchronous call into the user-interface thread; the page keeps itself
// and the engines alive until this returns.
#pragma once

#include <string>

class CKelvoraFilePreviewDlg;

int ScanThreadProc(CKelvoraFilePreviewDlg* page);

// Makes an empty file named "Tmp", hexadecimal digits and ".tmp" in
// `folder` (ending with the path separator), as a unique name that nobody
// else takes meanwhile, and returns its path; empty when no such file can
// be made (no such folder, say). The name's ".tar" form is free too.
std::wstring MakeTempFileName(const std::wstring& folder);
