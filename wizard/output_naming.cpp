#include "wizard/output_naming.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "app/core/kelvora_app.h"
#include "platform/path_text.h"

namespace {

constexpr wchar_t kSeparator = platform::kPathSeparator;

// The first candidate `first`; while it is taken, `numbered(counter)` for
// counter 0, 1, 2, ... The first candidate found free that `take` accepts
// (it returns false when it finds the name taken after all) is the result.
// The counter has no upper bound: some name is free.
template <class Numbered, class Take>
std::wstring FirstFree(const std::wstring& first, const Numbered& numbered, const PathExistsFn& exists,
                       const Take& take) {
  std::wstring candidate = first;
  for (unsigned long long counter = 0; exists(candidate) || !take(candidate); ++counter) candidate = numbered(counter);
  return candidate;
}

template <class Numbered>
std::wstring FirstFree(const std::wstring& first, const Numbered& numbered, const PathExistsFn& exists) {
  return FirstFree(first, numbered, exists, [](const std::wstring&) { return true; });
}

bool MakesExtractionFolder(int archiveKind) {
  return archiveKind == kArchiveZip || archiveKind == kArchiveTar || archiveKind == kArchiveTarGz;
}

// A create that passes over a taken name and stops at anything else.
template <class Create>
auto Taking(const Create& create, platform::CreateResult& result) {
  return [&create, &result](const std::wstring& path) {
    result = create(path);
    return result != platform::CreateResult::kTaken;
  };
}

}  // namespace

bool PathExists(const std::wstring& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(platform::FsPath(path), ec);
  return !ec && std::filesystem::exists(status);
}

bool IsExistingFolder(const std::wstring& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(platform::FsPath(path), ec);
}

std::wstring MakeOutputBaseName(std::wstring path) {
  const std::size_t last = path.rfind(kSeparator);
  if (last == std::wstring::npos) return {};
  std::wstring name = path.substr(last + 1);
  for (wchar_t& c : name) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return name;
}

std::wstring DestinationFromText(std::wstring text) {
  if (text.empty() || text.back() != kSeparator) text += kSeparator;
  return text;
}

std::wstring SourceFolder(const std::wstring& source) {
  const std::size_t last = source.rfind(kSeparator);
  return last == std::wstring::npos ? std::wstring() : source.substr(0, last + 1);
}

std::wstring WorkingFilePath(const std::wstring& tempFolder) { return tempFolder + L"Archive.txt"; }

std::wstring KeepAsPlainData(const OutputNames& names) {
  std::wstring base = names.name;
  if (base.size() > 3 && base.compare(base.size() - 3, 3, L".GZ") == 0) base.resize(base.size() - 3);
  const std::wstring plain = L"Rep_" + base;
  const std::string from = platform::NativePath(names.writtenPath);
  for (unsigned long long counter = 0;; ++counter) {
    const std::wstring candidate =
        counter == 0 ? names.destination + plain : names.destination + std::to_wstring(counter - 1) + plain;
    if (candidate == names.writtenPath) return candidate;
    // A link never replaces what holds the name: a taken name is passed over.
    const std::string to = platform::NativePath(candidate);
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return candidate;
    }
    if (errno != EEXIST) return names.writtenPath;
  }
}

OutputNames NameOutputs(const std::wstring& source, const std::wstring& destination, int archiveKind, bool extract,
                        const PathExistsFn& exists) {
  OutputNames names;
  names.destination = destination;
  names.name = MakeOutputBaseName(source);

  // A TAR.GZ save writes the ".tar" form, so that is the name that must be
  // free; the page shows it without the suffix.
  const std::wstring suffix = archiveKind == kArchiveTarGz ? L".tar" : L"";
  const std::wstring plain = L"Rep_" + names.name;
  const std::wstring written = FirstFree(
      destination + plain + suffix,
      [&](unsigned long long n) { return destination + std::to_wstring(n) + plain + suffix; }, exists);
  names.writtenPath = written;
  names.outputPath = written.substr(0, written.size() - suffix.size());

  if (extract && MakesExtractionFolder(archiveKind)) {
    names.extractionFolder = FirstFree(
        destination + names.name, [&](unsigned long long n) { return destination + std::to_wstring(n) + names.name; },
        exists);
  }
  return names;
}

OutputClaim::OutputClaim(const std::wstring& source, const std::wstring& destination, int archiveKind, bool extract,
                         const PathExistsFn& exists) {
  m_names.destination = destination;
  m_names.name = MakeOutputBaseName(source);
  m_outputIsFolder = archiveKind == kArchive7z;

  const std::wstring suffix = archiveKind == kArchiveTarGz ? L".tar" : L"";
  const std::wstring plain = L"Rep_" + m_names.name;
  const auto makeOutput = [this](const std::wstring& path) {
    return m_outputIsFolder ? platform::CreateNewFolder(path) : platform::CreateNewFile(path);
  };
  platform::CreateResult made = platform::CreateResult::kFailed;
  m_names.writtenPath = FirstFree(
      destination + plain + suffix,
      [&](unsigned long long n) { return destination + std::to_wstring(n) + plain + suffix; }, exists,
      Taking(makeOutput, made));
  m_names.outputPath = m_names.writtenPath.substr(0, m_names.writtenPath.size() - suffix.size());
  if (made == platform::CreateResult::kCreated) {
    m_outputMade = true;
    const std::string native = platform::NativePath(m_names.writtenPath);
    m_outputHandle =
        ::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (m_outputIsFolder ? O_DIRECTORY : 0));
  }

  if (extract && MakesExtractionFolder(archiveKind)) {
    const auto makeFolder = [](const std::wstring& path) { return platform::CreateNewFolder(path); };
    platform::CreateResult folderMade = platform::CreateResult::kFailed;
    const std::wstring folder = FirstFree(
        destination + m_names.name,
        [&](unsigned long long n) { return destination + std::to_wstring(n) + m_names.name; }, exists,
        Taking(makeFolder, folderMade));
    // Only a folder made here: never one someone else made, nor an older
    // one of the user's. Without it the save extracts nothing.
    if (folderMade == platform::CreateResult::kCreated) {
      m_names.extractionFolder = folder;
    } else {
      m_extractionFailed = true;
    }
  }
}

OutputClaim::~OutputClaim() {
  if (m_outputHandle < 0) return;
  const std::string native = platform::NativePath(m_names.writtenPath);
  struct stat held {};
  struct stat named {};
  // The held file keeps its number while it is open, so a name that still
  // leads to it is this claim's own, untouched by any engine.
  if (::fstat(m_outputHandle, &held) == 0 && ::lstat(native.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino) {
    if (m_outputIsFolder) {
      (void)::rmdir(native.c_str());  // only while empty
    } else if (S_ISREG(named.st_mode) && named.st_size == 0) {
      (void)::unlink(native.c_str());
    }
  }
  ::close(m_outputHandle);
}
