// Fixtures of the save tests: damaged archives of every kind holding the
// same three members, made with the standard tools (zip, python's tarfile,
// gzip, 7zz) or written here (RAR), and the means to read outputs back.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <map>

#include "wizard/save/save_workers.h"

namespace save_fixtures {

QByteArray ReadAll(const QString& path);
bool WriteAll(const QString& path, const QByteArray& bytes);
// Runs a tool in `folder` (the current one when empty); returns its exit
// code (-1 when it did not run) and its output and errors in `output`.
int Run(const QString& program, const QStringList& arguments, QString* output = nullptr,
        const QString& folder = QString());
QByteArray Pseudorandom(int size, quint32 seed);

// The names in `folder`, hidden ones too, sorted.
QStringList Entries(const QString& folder);

// Every file below `root` by its path relative to it, with its bytes.
std::map<QString, QByteArray> Tree(const QString& root);
// "name:size, ..." for failure texts.
QString Describe(const std::map<QString, QByteArray>& tree);

// The members every fixture holds: a.txt, sub/b.bin, sub/deeper/c.txt.
const std::map<QString, QByteArray>& Members();

// Writes a damaged archive of `kind` holding Members() at `path`, using
// `scratch` (an existing folder) for what the tools need:
// - ZIP: garbage in front, the central directory cut away;
// - TAR: garbage in front and between two members;
// - TAR.GZ: the gzip trailer lost;
// - RAR: garbage after every member, no end block;
// - 7z: whole (its save is an extraction, compared with 7zz's own).
bool MakeDamagedArchive(int kind, const QString& path, const QString& scratch);

// Reads the repaired output `written` of `source` back with the standard
// tools: ZIP `unzip -t`; TAR python's tarfile (names and data); TAR.GZ and
// RAR `bsdtar` (names, and the members byte-identical); 7z a folder equal to
// what `7zz x` extracts and to Members(). Returns what is wrong, or an
// empty text. `scratch` is an existing folder for the tools' own output.
QString CheckRepairedOutput(int kind, const QString& written, const QString& source, const QString& scratch);

// The test data of a single file's save, a row for each kind: the column
// "kind", the "source" name, the "output" the naming rules give it and the
// extraction "folder" ("" for a kind whose save makes none).
void AddSingleSaveRows();

// A ZIP of a file "a", then "a/b.txt" (whose folder cannot be made beside
// the file "a" when the members are extracted), then "c.txt" ("the last\n"
// 20 times).
bool MakeZipWithBlockedFolder(const QString& path);

// A TAR of six members of 2 MiB each, so a save of it runs long enough to
// be watched and stopped.
bool MakeBigTar(const QString& path);

// The closing box's text of each way a save ends (of a batch when
// `plural`; a failure that left nothing on disk when `nothingSaved`), and
// the save page's state text, from the table of texts.
QString ClosingText(SaveOutcome outcome, bool plural, bool nothingSaved = false);
QString StateText(SaveOutcome outcome);

// Presses Save on `page` and runs the event loop until its worker has
// ended; false after `timeoutMs`.
bool SaveAndWait(CKelvoraSaveFilesDlg* page, int timeoutMs = 60000);

}  // namespace save_fixtures
