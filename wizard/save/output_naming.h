// How a save names what it writes: the destination folder, the repaired
// output ("Rep_" + the source's name in upper case, with a counter in
// front while the name is taken), the TAR.GZ ".tar" form, the folder for
// extracted members, the ZIP working file, and the 7z output folder.
//
// No widgets here: the workers pass in what the page shows. Paths use the
// platform's separator ('/'). Existence is asked through a predicate so the
// rules can be tried on any imagined folder; the default asks the file
// system (any file, folder or link of that name counts).
//
// A destination may be shared with other users, so a name found free may be
// taken by the time it is written. OutputClaim therefore makes each name it
// settles on, exclusively and never through a link, and passes over to the
// next name when it finds one taken: a save writes only into what it made.
#pragma once

#include <functional>
#include <string>

#include "platform/file.h"

using PathExistsFn = std::function<bool(const std::wstring& path)>;

// True when anything of that name exists (a dangling link included).
bool PathExists(const std::wstring& path);
// True when `path` names an existing folder (through links).
bool IsExistingFolder(const std::wstring& path);

// The text after the last separator of `path`, with a to z upper-cased and
// every other character unchanged; empty when `path` holds no separator.
std::wstring MakeOutputBaseName(std::wstring path);

// The destination typed by the user, with the separator ensured at its end.
std::wstring DestinationFromText(std::wstring text);
// The source's own folder: the path up to and including its last
// separator; empty when it holds none.
std::wstring SourceFolder(const std::wstring& source);

// The working file of a ZIP save: the rebuilt central directory, in the
// working folder (which ends with the separator).
std::wstring WorkingFilePath(const std::wstring& tempFolder);

struct OutputNames {
  // The folder that receives the output; ends with the separator.
  std::wstring destination;
  // The source's name in upper case (MakeOutputBaseName).
  std::wstring name;
  // The repaired output as the user sees it named; for 7z the folder that
  // receives the members. For TAR.GZ without ".tar".
  std::wstring outputPath;
  // The file the engine writes: outputPath, with ".tar" for TAR.GZ.
  std::wstring writtenPath;
  // The folder for extracted members (no trailing separator); empty when
  // no extraction is made.
  std::wstring extractionFolder;
  // What a save writes into until it ends (OutputClaim): the output file
  // (7z: folder) and the folder for extracted members. Empty from
  // NameOutputs.
  std::wstring workingOutput;
  std::wstring workingFolder;
};


// Names the outputs of `source` saved as `archiveKind` into `destination`
// (ending with the separator). `extract`: the separate-folder box is
// ticked; only ZIP, TAR and TAR.GZ extract. The output name is settled
// first, then the extraction folder, each with its own counter; neither
// ever names something that exists. Nothing is created here.
OutputNames NameOutputs(const std::wstring& source, const std::wstring& destination, int archiveKind, bool extract,
                        const PathExistsFn& exists = PathExists);

// The names of NameOutputs, made on disk by the save that uses them, and
// the working names the save writes under until it ends.
//
// The output's name is taken first with an empty file (for 7z an empty
// folder), then the extraction folder's with an empty folder, each
// exclusively and never through a link; a name found taken at that moment
// is passed over for the next free one with the same counter rule. Beside
// each, a working file or folder of the save's own is made in the
// destination (kUnfinishedPrefix and a number) and noted in the journal of
// unfinished outputs: the engines write there (workingOutput,
// workingFolder), and Finish gives each its real name. Until then the real
// names hold only the empty file or folder, so a save that is killed leaves
// nothing that passes for a whole output.
//
// The output comes first and nothing else is made when it cannot be:
// OutputError then tells why (the system's error number), before anything
// is written. An extraction folder that cannot be made is dropped
// (ExtractionFolderFailed) and the save goes on without it.
//
// Made on the save's worker thread; lives as long as the save of its file.
class OutputClaim {
 public:
  OutputClaim(const std::wstring& source, const std::wstring& destination, int archiveKind, bool extract,
              const PathExistsFn& exists = PathExists);
  // Unless Finish was called, finishes keeping the working output when it
  // holds something and removing it when empty.
  ~OutputClaim();
  OutputClaim(const OutputClaim&) = delete;
  OutputClaim& operator=(const OutputClaim&) = delete;

  // The real names (writtenPath, extractionFolder) and the working ones.
  const OutputNames& Names() const { return m_names; }
  // 0 when the output and its working name were made; else why not.
  int OutputError() const { return m_outputError; }
  // The extraction was asked for, but no folder could be made for it; the
  // members cannot be extracted.
  bool ExtractionFolderFailed() const { return m_extractionFailed; }
  // Ends the save's writing. `keepOutput`: the working output takes its
  // real name (the name claimed, or the next free one should that have been
  // taken from the save meanwhile); otherwise it is removed (a file; a
  // folder only as far as it holds nothing but empty folders). The working
  // extraction folder takes its real name unless `keepFolder` is false and
  // it holds only empty folders, which are removed. Names() then gives the
  // names used, and OutputKept and FolderKept what stands there. The empty
  // file or folder still standing at a real name that was never filled is
  // removed, and nothing of the claim is left in the journal.
  void Finish(bool keepOutput, bool keepFolder);
  void Finish(bool keep) { Finish(keep, keep); }
  // After Finish: the output stands at Names().writtenPath, the extracted
  // members at Names().extractionFolder.
  bool OutputKept() const { return m_outputKept; }
  bool FolderKept() const { return m_folderKept; }
  // The output is a plain .gz's decoded data, not a .tar: Finish gives it
  // "Rep_" + the source's name in upper case without its gzip suffix
  // (".GZ", ".GZIP", ...; tar::GzipSuffixLength), numbered as the
  // other outputs are when that is taken (never replacing anything), and
  // removes the empty .tar name claimed for it.
  void KeepAsPlainData() { m_plainData = true; }

 private:
  void FinishOutput(bool keep);
  void FinishFolder(bool keep);
  void RemoveUnfilledPlaceholders();

  OutputNames m_names;
  int m_archiveKind = 0;
  bool m_extractionFailed = false;
  bool m_outputIsFolder = false;
  bool m_finished = false;
  bool m_plainData = false;
  bool m_outputKept = false;
  bool m_folderKept = false;
  int m_outputError = 0;
  // The real names as the claim made them, noted in the journal of
  // unfinished outputs until the claim ends; empty when not made.
  std::wstring m_outputPlaceholder;
  std::wstring m_folderPlaceholder;
  // The empty output and extraction folder as the claim made them, held
  // open so that they can be known again; -1 when nothing.
  int m_outputHandle = -1;
  int m_folderHandle = -1;
};
