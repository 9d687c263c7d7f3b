/*
 * Turns TAR headers and the extension entries before them into member names and data layouts, fed
 * one header at a time in file order. TakeExtension parses 'L', 'x' and 'g' entries into pending
 * state tied to m_pendingEnd, the position where the described member must start. NameOf and
 * LayoutOf then use that state for the next real header and clear it, while the 'g' values stay
 * until Reset. The helpers below parse pax records, decimal numbers, header numeric fields and the
 * three sparse-map encodings.
 */
#include "engines/tar/tar_names.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/path_text.h"

namespace tar_format {

namespace {

// Compared over all six bytes including the zero, so a GNU header's "ustar " with a space as its
// sixth byte does not match and its prefix area is not read as a path.
constexpr char kUstarMagic[kUstarMagicWidth] = {'u', 's', 't', 'a', 'r', '\0'};

// The six bytes C's isspace accepts in the default locale: space, tab, newline, vertical tab, form
// feed and carriage return.
bool IsNameSpace(wchar_t c) { return c == L' ' || (c >= 0x09 && c <= 0x0D); }

// For example, L"  a.txt\n" becomes L"a.txt"; a name of only white space becomes empty.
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
  // A field filled to its full width has no terminating zero, so all `width` bytes are taken.
  return std::string(text, zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - text) : width);
}

// The name the header block itself holds.
std::string HeaderName(const unsigned char* header) {
  std::string name = FieldText(header + kNameOffset, kNameWidth);
  // Only POSIX ustar headers have a prefix field; GNU headers keep other
  // data (times, sparse maps) at the same place.
  if (std::memcmp(header + kMagicOffset, kUstarMagic, kUstarMagicWidth) == 0) {
    const std::string prefix = FieldText(header + kPrefixOffset, kPrefixWidth);
    // For example, prefix "usr/share" and name "doc" give "usr/share/doc"; an empty prefix leaves
    // the name alone.
    if (!prefix.empty()) name = prefix + '/' + name;
  }
  return name;
}

// The data of the entry whose header is at `position`, as far as the file
// holds it; the file's position is left where it was.
std::string ReadEntryData(platform::File& archive, std::int64_t position, std::int64_t size) {
  // A zero or negative size returns early without moving the file.
  const std::int64_t count = std::min(size, MemberNames::kMaxExtensionData);
  if (count <= 0) return {};
  std::vector<char> data(static_cast<std::size_t>(count));
  const std::int64_t resume = archive.GetPosition();
  // The entry's data starts in the block right after its header.
  archive.Seek(position + static_cast<std::int64_t>(kBlockSize), platform::File::begin);
  // Near the end of the file fewer bytes may arrive, and the string is cut to what was read.
  const std::size_t got = archive.Read(data.data(), data.size());
  // Restored so the caller's own sequential reading is not disturbed.
  archive.Seek(resume, platform::File::begin);
  return std::string(data.data(), got);
}

}  // namespace

bool IsExtensionEntry(unsigned char typeflag) {
  return typeflag == kLongNameType || typeflag == kLongLinkType || typeflag == kPaxHeaderType ||
         typeflag == kPaxGlobalType;
}

namespace {

// Calls `record` with the key and value of each pax record, in order, up
// to the first malformed one.
template <class Record>
void ForEachPaxRecord(const std::string& data, Record record) {
  std::size_t at = 0;
  while (at < data.size()) {
    // "<length> <key>=<value>\n", the length counting the whole record.
    std::size_t i = at;
    std::size_t length = 0;
    // The `length <= data.size()` guard stops the digit loop before length can overflow; a longer
    // value then fails the size check below.
    while (i < data.size() && data[i] >= '0' && data[i] <= '9' && length <= data.size()) {
      length = length * 10 + static_cast<std::size_t>(data[i] - '0');
      ++i;
    }
    // Example "16 path=foo/bar\n": two digits, a space, 12 bytes of key and value and a newline
    // make 16, so the key is "path" and the value "foo/bar". The length must exceed the digits
    // plus their space and fit in what remains.
    if (i == at || i >= data.size() || data[i] != ' ' || length <= i - at + 1 || length > data.size() - at) break;
    const std::size_t end = at + length - 1;
    if (data[end] != '\n') break;
    const std::size_t equals = data.find('=', i + 1);
    if (equals == std::string::npos || equals >= end) break;
    record(std::string_view(data).substr(i + 1, equals - i - 1),
           std::string_view(data).substr(equals + 1, end - equals - 1));
    // Records are read back to back, so one bad length stops everything after it.
    at += length;
  }
}

// A decimal number of a pax record: digits only, at most kMaxMemberSize.
std::optional<std::int64_t> PaxNumber(std::string_view text) {
  // At most 19 digits keeps value * 10 + digit below 2^64, so the loop cannot overflow.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > static_cast<std::uint64_t>(kMaxMemberSize)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// "offset,length,offset,length,..." of GNU.sparse.map.
bool ParseMapList(std::string_view text, std::vector<SparseRegion>& map) {
  std::vector<std::int64_t> numbers;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::optional<std::int64_t> n = PaxNumber(text.substr(0, comma));
    if (!n) return false;
    numbers.push_back(*n);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (numbers.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < numbers.size(); i += 2) map.push_back({numbers[i], numbers[i + 1]});
  return true;
}

}  // namespace

std::optional<std::string> PaxValue(const std::string& data, const std::string& key) {
  std::optional<std::string> value;
  ForEachPaxRecord(data, [&](std::string_view k, std::string_view v) {
    // Each match overwrites the last, so a repeated key yields its final value.
    if (k == key) value = std::string(v);
  });
  return value;
}

std::int64_t ReadNumericField(const unsigned char* field, std::size_t width) {
  if (field[0] == 0x80) {
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < width; ++i) {
      // Checked before the shift, so `value << 8` cannot exceed kMaxMemberSize by more than one
      // byte's worth, and the final check catches the rest.
      if (value > (static_cast<std::uint64_t>(kMaxMemberSize) >> 8)) return -1;
      value = value << 8 | field[i];
    }
    return value > static_cast<std::uint64_t>(kMaxMemberSize) ? -1 : static_cast<std::int64_t>(value);
  }
  // Other base-256 lead bytes, such as 0xFF for a negative value, are refused.
  if (field[0] >= 0x80) return -1;
  const std::uint64_t value = ParseOctalField(field, width);
  return value > static_cast<std::uint64_t>(kMaxMemberSize) ? -1 : static_cast<std::int64_t>(value);
}

std::int64_t OldSparseRealSize(const unsigned char* header) {
  return ReadNumericField(header + kOldSparseRealSizeOffset, kOldSparseNumberWidth);
}

// Example: real size 10000, regions {0,512} and {4096,100}, 612 bytes stored: true. A region that
// starts before the previous one ends, or runs past the real size, gives false.
bool SparseMapFits(const std::vector<SparseRegion>& map, std::int64_t realSize, std::int64_t dataSize) {
  if (realSize < 0) return false;
  std::int64_t end = 0;
  std::int64_t stored = 0;
  for (const SparseRegion& r : map) {
    // An empty region places nothing; writers end maps with one.
    if (r.length == 0) continue;
    // `r.length > realSize - r.offset` tests the end without adding offset and length, which could
    // overflow.
    if (r.offset < end || r.length < 0 || r.offset > realSize || r.length > realSize - r.offset) return false;
    end = r.offset + r.length;
    stored += r.length;
  }
  return stored == dataSize;
}

bool ReadDataSparseMap(const std::function<bool(unsigned char* block)>& next, std::vector<SparseRegion>& map,
                       std::int64_t& mapBytes) {
  unsigned char block[kBlockSize];
  // Starting at kBlockSize makes the first number() call fetch a block.
  std::size_t at = kBlockSize;
  mapBytes = 0;
  // The next decimal line; false at the end of the data or on anything
  // but digits before the line's end.
  auto number = [&](std::int64_t& value) {
    std::string digits;
    while (true) {
      if (at == kBlockSize) {
        if (!next(block)) return false;
        // Counted a whole block at a time, so the rest of the last block read is treated as fill.
        // "1\n0\n512\n" gives one region {0,512} and mapBytes 512.
        mapBytes += static_cast<std::int64_t>(kBlockSize);
        at = 0;
      }
      const unsigned char c = block[at++];
      if (c == '\n') break;
      if (c < '0' || c > '9' || digits.size() >= 19) return false;
      digits.push_back(static_cast<char>(c));
    }
    const std::optional<std::int64_t> n = PaxNumber(digits);
    // An empty line reaches PaxNumber as "" and fails.
    if (!n) return false;
    value = *n;
    return true;
  };
  std::int64_t count = 0;
  if (!number(count)) return false;
  for (std::int64_t i = 0; i < count; ++i) {
    SparseRegion r;
    if (!number(r.offset) || !number(r.length)) return false;
    // Regions are added as they are read, so a failure can leave earlier ones in `map`.
    map.push_back(r);
  }
  return true;
}

void MemberNames::Reset() {
  // ClearPending leaves the global values alone; only Reset drops them.
  ClearPending();
  m_globalPath.reset();
  m_globalSize.reset();
}

void MemberNames::ClearPending() {
  m_pendingEnd = -1;
  m_longName.reset();
  m_paxPath.reset();
  m_paxSize.reset();
  m_sparseForm = SparseForm::kNone;
  m_sparseName.reset();
  m_sparseRealSize.reset();
  m_sparseMap.clear();
  m_sparseMapReadable = true;
}

bool MemberNames::TakeExtension(std::int64_t position, const unsigned char* header, platform::File& archive,
                                bool wantNames) {
  // Runs before the typeflag test, so a real header at any other position also drops what an
  // orphaned entry left.
  if (position != m_pendingEnd) ClearPending();
  const unsigned char type = header[kTypeflagOffset];
  if (!IsExtensionEntry(type)) return false;
  const std::int64_t size = ReadMemberSize(header);
  if (type == kLongNameType) {
    if (wantNames) {
      const std::string data = ReadEntryData(archive, position, size);
      // The name ends at the first zero byte of the data.
      m_longName = FieldText(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    }
  } else if (type == kPaxGlobalType) {
    std::optional<std::string> path;
    std::optional<std::string> sizeText;
    ForEachPaxRecord(ReadEntryData(archive, position, size), [&](std::string_view key, std::string_view value) {
      if (key == "path") path = std::string(value);
      if (key == "size") sizeText = std::string(value);
    });
    // An empty value takes the global one back.
    if (path) m_globalPath = path->empty() ? std::nullopt : std::move(path);
    // A size that is not a valid number clears the global size rather than keeping the old one.
    if (sizeText) m_globalSize = PaxNumber(*sizeText);
  } else if (type == kPaxHeaderType) {
    std::optional<std::int64_t> numblocks;
    std::optional<std::string> major, minor, mapList;
    std::optional<std::int64_t> size0x, realSize10;
    std::vector<std::int64_t> offsets, lengths;
    bool numbersRead = true;
    ForEachPaxRecord(ReadEntryData(archive, position, size), [&](std::string_view key, std::string_view value) {
      if (key == "path") {
        m_paxPath = std::string(value);
      } else if (key == "size") {
        m_paxSize = PaxNumber(value);
      } else if (key.starts_with("GNU.sparse.")) {
        // 11 is the length of "GNU.sparse.".
        const std::string_view what = key.substr(11);
        const std::optional<std::int64_t> n = PaxNumber(value);
        if (what == "name") {
          m_sparseName = std::string(value);
        } else if (what == "size") {
          size0x = n;
        } else if (what == "realsize") {
          realSize10 = n;
        } else if (what == "numblocks") {
          numblocks = n;
          numbersRead = numbersRead && n.has_value();
        } else if (what == "offset" || what == "numbytes") {
          (what == "offset" ? offsets : lengths).push_back(n.value_or(0));
          numbersRead = numbersRead && n.has_value();
        } else if (what == "map") {
          mapList = std::string(value);
        } else if (what == "major") {
          major = std::string(value);
        } else if (what == "minor") {
          minor = std::string(value);
        }
      }
    });
    // The forms as the writers' own readers tell them apart.
    if (mapList) {
      m_sparseForm = SparseForm::kPaxRecords;
      m_sparseRealSize = size0x;
      m_sparseMapReadable = numbersRead && ParseMapList(*mapList, m_sparseMap);
    } else if (size0x || !offsets.empty()) {
      m_sparseForm = SparseForm::kPaxRecords;
      m_sparseRealSize = size0x;
      m_sparseMapReadable = numbersRead && offsets.size() == lengths.size();
      for (std::size_t i = 0; i < offsets.size() && i < lengths.size(); ++i)
        m_sparseMap.push_back({offsets[i], lengths[i]});
    } else if (major == "1" && minor == "0") {
      m_sparseForm = SparseForm::kPaxInData;
      m_sparseRealSize = realSize10;
    }
    // A numblocks count that differs from the regions collected makes the map unreadable.
    if (m_sparseForm == SparseForm::kPaxRecords && numblocks &&
        *numblocks != static_cast<std::int64_t>(m_sparseMap.size()))
      m_sparseMapReadable = false;
  }
  // Example: an entry at 0 with 30 bytes of data ends at 0 + 512 + 512 = 1024, so a chained entry
  // or the member must start there.
  m_pendingEnd = position + static_cast<std::int64_t>(kBlockSize) + PaddedSize(size);
  return true;
}

MemberLayout MemberNames::Layout(const unsigned char* header) const {
  MemberLayout layout;
  // The pending pax size comes before the global one, and either comes before the header's field.
  const std::optional<std::int64_t> paxSize = m_paxSize ? m_paxSize : m_globalSize;
  layout.fromPax = paxSize.has_value();
  layout.storedSize = paxSize ? *paxSize : ReadMemberSize(header);
  layout.realSize = layout.storedSize;
  // Checked first, so an 'S' header ignores any pax sparse records pending for it.
  if (header[kTypeflagOffset] == kOldSparseType) {
    layout.sparse = SparseForm::kOldGnu;
    const std::int64_t realSize = OldSparseRealSize(header);
    // An unreadable realsize (-1) leaves the real size equal to the stored size.
    if (realSize >= 0) layout.realSize = realSize;
  } else if (m_sparseForm != SparseForm::kNone) {
    layout.sparse = m_sparseForm;
    layout.fromPax = true;
    layout.map = m_sparseMap;
    // Without a real size the map cannot be placed, so it counts as unreadable.
    layout.mapReadable = m_sparseMapReadable && m_sparseRealSize.has_value();
    if (m_sparseRealSize) layout.realSize = *m_sparseRealSize;
  }
  return layout;
}

std::wstring MemberNames::NameOf(std::int64_t position, const unsigned char* header, platform::File& archive,
                                 MemberLayout* layout) {
  if (TakeExtension(position, header, archive, true)) {
    // The entry gets its own layout, and its pending state is kept for the member after it.
    if (layout) *layout = OwnLayout(header);
    return {};
  }
  std::string name;
  if (m_longName && !m_longName->empty())
    name = *m_longName;
  else if (m_sparseForm != SparseForm::kNone && m_sparseName && !m_sparseName->empty())
    name = *m_sparseName;
  else if (m_paxPath)
    name = m_paxPath->empty() ? HeaderName(header) : *m_paxPath;
  else if (m_globalPath)
    name = *m_globalPath;
  else
    name = HeaderName(header);
  if (layout) *layout = Layout(header);
  // Clears the state that belonged to this member; the global values carry on.
  ClearPending();
  return Trimmed(platform::ByteName(name));
}

MemberLayout MemberNames::LayoutOf(std::int64_t position, const unsigned char* header, platform::File& archive) {
  // Passing false skips reading long-name data; pax records are still parsed because sizes depend
  // on them.
  if (TakeExtension(position, header, archive, false)) return OwnLayout(header);
  MemberLayout layout = Layout(header);
  ClearPending();
  return layout;
}

// Ignores any pending pax size: an extension entry's data length is always its header's field.
MemberLayout MemberNames::OwnLayout(const unsigned char* header) {
  MemberLayout layout;
  layout.storedSize = ReadMemberSize(header);
  layout.realSize = layout.storedSize;
  return layout;
}

}  // namespace tar_format
