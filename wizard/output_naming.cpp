#include "wizard/output_naming.h"

#include <filesystem>
#include <system_error>

#include "app/core/kelvora_app.h"
#include "platform/path_text.h"

namespace {

constexpr wchar_t kSeparator = platform::kPathSeparator;

// The first candidate `first`; while it is taken, `numbered(counter)` for
// counter 0, 1, 2, ... The counter has no upper bound: some name is free.
template <class Numbered>
std::wstring FirstFree(std::wstring first, const Numbered& numbered, const PathExistsFn& exists) {
  std::wstring candidate = std::move(first);
  for (unsigned long long counter = 0; exists(candidate); ++counter) candidate = numbered(counter);
  return candidate;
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

  const bool extracts = archiveKind == kArchiveZip || archiveKind == kArchiveTar || archiveKind == kArchiveTarGz;
  if (extract && extracts) {
    names.extractionFolder = FirstFree(
        destination + names.name, [&](unsigned long long n) { return destination + std::to_wstring(n) + names.name; },
        exists);
  }
  return names;
}
