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
};

// A TAR.GZ save whose source was a plain .gz (no TAR inside): moves the
// decoded data from names.writtenPath to "Rep_" + the source's name in upper
// case without ".GZ", numbered as the output names are when that is taken
// (never replacing anything). Returns where the data is.
std::wstring KeepAsPlainData(const OutputNames& names);

// Names the outputs of `source` saved as `archiveKind` into `destination`
// (ending with the separator). `extract`: the separate-folder box is
// ticked; only ZIP, TAR and TAR.GZ extract. The output name is settled
// first, then the extraction folder, each with its own counter; neither
// ever names something that exists. Nothing is created here.
OutputNames NameOutputs(const std::wstring& source, const std::wstring& destination, int archiveKind, bool extract,
                        const PathExistsFn& exists = PathExists);

// The names of NameOutputs, made on disk by the save that uses them: the
// output file is created empty (for 7z the output folder is made) and then
// the extraction folder is made, each exclusively and never through a link.
// A name found taken at that moment is passed over for the next free one
// with the same counter rule. A name that cannot be made for another reason
// is kept for the output (the engine then fails to create it and says so)
// and dropped for the extraction folder (ExtractionFolderFailed).
//
// Made on the save's worker thread; lives as long as the save of its file.
class OutputClaim {
 public:
  OutputClaim(const std::wstring& source, const std::wstring& destination, int archiveKind, bool extract,
              const PathExistsFn& exists = PathExists);
  // An output that no engine ever wrote (the empty file or folder made
  // here, still in its place) is removed, so a save that failed before it
  // came to its output leaves nothing behind.
  ~OutputClaim();
  OutputClaim(const OutputClaim&) = delete;
  OutputClaim& operator=(const OutputClaim&) = delete;

  const OutputNames& Names() const { return m_names; }
  // The extraction was asked for, but no folder could be made for it; the
  // members cannot be extracted.
  bool ExtractionFolderFailed() const { return m_extractionFailed; }
  // The output file or folder was made by this claim (nothing stood there).
  bool MadeOutput() const { return m_outputMade; }

 private:
  OutputNames m_names;
  bool m_extractionFailed = false;
  bool m_outputIsFolder = false;
  bool m_outputMade = false;
  // The output as the claim made it, held open so that it can be known
  // again (an engine replaces the file by a new one); -1 when nothing.
  int m_outputHandle = -1;
};
