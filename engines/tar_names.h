// Member names of a TAR as its writers store them.
//
// A member's name comes, in this order of precedence, from
//   1. a GNU long-name entry (typeflag 'L') whose data holds the name,
//   2. a pax extended header (typeflag 'x') with a `path` record,
//   3. the `path` record of the last pax global header (typeflag 'g') seen
//      before it, which holds for every member after it,
//   4. the header itself: for a POSIX ustar header ("ustar\0") its prefix
//      field, '/', and its name field; for any other its name field.
// The 'L', 'K' (long link name), 'x' and 'g' entries describe the member
// that follows them and are not members themselves. An 'L' or 'x' entry
// holds only for a member whose header starts exactly where that entry (or
// a chain of such entries) ends: in a damaged file the member it was
// written for may be gone, and its name must not pass to another member.
//
// Names are UTF-8 when valid, else one character per byte; white space is
// trimmed from both ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engines/tar_header.h"
#include "platform/file.h"

namespace tar_format {

inline constexpr std::size_t kUstarMagicWidth = 6;  // "ustar\0"
inline constexpr std::size_t kPrefixOffset = 345;
inline constexpr std::size_t kPrefixWidth = 155;
inline constexpr unsigned char kLongLinkType = 'K';
inline constexpr unsigned char kPaxHeaderType = 'x';
inline constexpr unsigned char kPaxGlobalType = 'g';

// True for the entries that describe the next member rather than being one.
bool IsExtensionEntry(unsigned char typeflag);

// The value of the last `key` record in pax extended-header data (records
// "<length> <key>=<value>\n"); reading stops at the first malformed record.
std::optional<std::string> PaxValue(const std::string& data, const std::string& key);

// The names of the headers of one listing, fed in file order.
class MemberNames {
 public:
  // Extension data beyond this is not read: no name or record set of a
  // sound archive comes near it.
  static constexpr std::int64_t kMaxExtensionData = 1048576;

  // Forgets everything (a new listing starts).
  void Reset();

  // The name of the member whose header block `header` sits at file
  // position `position` of `archive`; empty for an extension entry (whose
  // data is read from `archive`) and for a header that names nothing.
  // Leaves the file's position where it was.
  std::wstring NameOf(std::int64_t position, const unsigned char* header, platform::File& archive);

 private:
  void ClearPending();

  // Where a member must start for the pending entries to be its own; -1
  // when nothing is pending.
  std::int64_t m_pendingEnd = -1;
  std::optional<std::string> m_longName;
  // An empty path record drops the global path for that member.
  std::optional<std::string> m_paxPath;
  std::optional<std::string> m_globalPath;
};

}  // namespace tar_format
