/*
 * Works out each TAR member's name from its header and from the extension entries just before it:
 * GNU long-name data, pax per-entry and global "path" records, and the ustar prefix field. NameOf
 * is called once per header in file order. For an extension entry it returns an empty name and
 * records in m_pendingEnd where the described header must start. Pending names reach only a header
 * at that position and are cleared once used, while a global pax path lasts until Reset.
 */
#include "engines/tar_names.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engines/tar.h"
#include "platform/path_text.h"

namespace tar_format {

namespace {

constexpr char kUstarMagic[kUstarMagicWidth] = {'u', 's', 't', 'a', 'r', '\0'};

bool IsNameSpace(wchar_t c) { return c == L' ' || (c >= 0x09 && c <= 0x0D); }

std::wstring Trimmed(const std::wstring& name) {
  std::size_t b = 0, e = name.size();
  while (b < e && IsNameSpace(name[b])) ++b;
  while (e > b && IsNameSpace(name[e - 1])) --e;
  return name.substr(b, e - b);
}

// Bytes of a fixed-width field up to its first zero byte.
std::string FieldText(const unsigned char* field, std::size_t width) {
  const auto* text = reinterpret_cast<const char*>(field);
  const void* zero = std::memchr(text, 0, width);
  return std::string(text, zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - text) : width);
}

// The name the header block itself holds.
std::string HeaderName(const unsigned char* header) {
  std::string name = FieldText(header + kNameOffset, kNameWidth);
  // Only POSIX ustar headers have a prefix field; GNU headers keep other
  // data (times, sparse maps) at the same place.
  if (std::memcmp(header + kMagicOffset, kUstarMagic, kUstarMagicWidth) == 0) {
    const std::string prefix = FieldText(header + kPrefixOffset, kPrefixWidth);
    if (!prefix.empty()) name = prefix + '/' + name;
  }
  return name;
}

// The data of the entry whose header is at `position`, as far as the file
// holds it; the file's position is left where it was.
std::string ReadEntryData(platform::File& archive, std::int64_t position, std::int64_t size) {
  // At most kMaxExtensionData bytes are read; a size of zero or below returns an empty string
  // without touching the file.
  const std::int64_t count = std::min(size, MemberNames::kMaxExtensionData);
  if (count <= 0) return {};
  std::vector<char> data(static_cast<std::size_t>(count));
  // The position is restored after reading, so the caller's reading point does not move.
  const std::int64_t resume = archive.GetPosition();
  archive.Seek(position + static_cast<std::int64_t>(kBlockSize), platform::File::begin);
  std::size_t got = 0;
  while (got < data.size()) {
    const std::size_t n = archive.Read(data.data() + got, data.size() - got);
    if (n == 0) break;
    got += n;
  }
  archive.Seek(resume, platform::File::begin);
  return std::string(data.data(), got);
}

}  // namespace

bool IsExtensionEntry(unsigned char typeflag) {
  return typeflag == kLongNameType || typeflag == kLongLinkType || typeflag == kPaxHeaderType ||
         typeflag == kPaxGlobalType;
}

std::optional<std::string> PaxValue(const std::string& data, const std::string& key) {
  std::optional<std::string> value;
  std::size_t at = 0;
  while (at < data.size()) {
    // "<length> <key>=<value>\n", the length counting the whole record.
    std::size_t i = at;
    std::size_t length = 0;
    // The `length <= data.size()` bound stops the sum from overflowing on a long run of digits;
    // the check below then rejects that record.
    while (i < data.size() && data[i] >= '0' && data[i] <= '9' && length <= data.size()) {
      length = length * 10 + static_cast<std::size_t>(data[i] - '0');
      ++i;
    }
    // The length must cover more than its digits and the space, and must fit in the rest of the
    // data. The first malformed record ends parsing, and values from earlier records are kept.
    if (i == at || i >= data.size() || data[i] != ' ' || length <= i - at + 1 || length > data.size() - at) break;
    const std::size_t end = at + length - 1;
    if (data[end] != '\n') break;
    const std::size_t equals = data.find('=', i + 1);
    if (equals == std::string::npos || equals >= end) break;
    // Example: "12 path=a/b\n" has length 12, so end is 11 and '=' is at 7; the key is "path" and
    // the value is "a/b". A later record with the same key replaces the value.
    if (data.compare(i + 1, equals - i - 1, key) == 0) value = data.substr(equals + 1, end - equals - 1);
    at += length;
  }
  return value;
}

void MemberNames::Reset() {
  ClearPending();
  m_globalPath.reset();
}

void MemberNames::ClearPending() {
  m_pendingEnd = -1;
  m_longName.reset();
  m_paxPath.reset();
}

std::wstring MemberNames::NameOf(std::int64_t position, const unsigned char* header, platform::File& archive) {
  // Pending names apply only when this header starts exactly where the last extension entry's data
  // ended.
  if (position != m_pendingEnd) ClearPending();
  const unsigned char type = header[kTypeflagOffset];

  if (IsExtensionEntry(type)) {
    const std::int64_t size = tar::ReadMemberSize(header);
    if (type == kLongNameType) {
      const std::string data = ReadEntryData(archive, position, size);
      m_longName = FieldText(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    } else if (type == kPaxHeaderType || type == kPaxGlobalType) {
      std::optional<std::string> path = PaxValue(ReadEntryData(archive, position, size), "path");
      if (type == kPaxHeaderType) {
        // A pax entry with no path record leaves a path set by an extension entry just before it.
        if (path) m_paxPath = std::move(path);
      } else if (path) {
        // An empty value takes the global path back.
        m_globalPath = path->empty() ? std::nullopt : std::move(path);
      }
    }
    // Example: an entry at 0 with size 100 expects the next header at 0 + 512 + 512 = 1024.
    m_pendingEnd = position + static_cast<std::int64_t>(kBlockSize) + PaddedSize(size);
    return {};
  }

  std::string name;
  // The order is a non-empty long name, then the pax path (an empty one falls back to the header's
  // own name), then the global path, then the header.
  if (m_longName && !m_longName->empty())
    name = *m_longName;
  else if (m_paxPath)
    name = m_paxPath->empty() ? HeaderName(header) : *m_paxPath;
  else if (m_globalPath)
    name = *m_globalPath;
  else
    name = HeaderName(header);
  ClearPending();
  return Trimmed(platform::ByteName(name));
}

}  // namespace tar_format
