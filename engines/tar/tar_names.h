// Member names and data layouts of a TAR as its writers store them.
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
//
// A member's data length is the header's size field unless a pax `size`
// record holds it: the pax header's own (for the member right after it),
// else the last global one (which, as the standard has it, holds for every
// member after it). Pax writers use the record for sizes the field cannot
// hold, some always.
//
// GNU sparse members keep only the regions of the file that hold data; the
// holes between them read as zeros. Their map of regions (offset, length,
// in file order) comes
//   - old GNU (typeflag 'S'): from four entries in the header and 21 in
//     each extension block after it;
//   - pax 0.0: from repeated GNU.sparse.offset / GNU.sparse.numbytes records;
//   - pax 0.1: from the record GNU.sparse.map ("offset,length,...");
//   - pax 1.0: from decimal lines at the start of the member's data, filled
//     to a multiple of 512, before the regions.
// The real size is the old GNU header's realsize field or the record
// GNU.sparse.size (0.x) / GNU.sparse.realsize (1.0); the pax forms keep the
// real name in GNU.sparse.name and store the member under a made-up one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engines/tar/tar_header.h"
#include "platform/file.h"

namespace tar_format {

inline constexpr std::size_t kUstarMagicWidth = 6;  // "ustar\0"
inline constexpr std::size_t kPrefixOffset = 345;
inline constexpr std::size_t kPrefixWidth = 155;
inline constexpr unsigned char kLongLinkType = 'K';
inline constexpr unsigned char kPaxHeaderType = 'x';
inline constexpr unsigned char kPaxGlobalType = 'g';

// Old GNU sparse header: realsize field, the four map entries of the header
// and the 21 of each extension block (offset and length, 12 bytes each).
inline constexpr std::size_t kOldSparseMapOffset = 386;
inline constexpr std::size_t kOldSparseRealSizeOffset = 483;
inline constexpr std::size_t kOldSparseHeaderEntries = 4;
inline constexpr std::size_t kOldSparseBlockEntries = 21;
inline constexpr std::size_t kOldSparseNumberWidth = 12;

// True for the entries that describe the next member rather than being one.
bool IsExtensionEntry(unsigned char typeflag);

// The value of the last `key` record in pax extended-header data (records
// "<length> <key>=<value>\n"); reading stops at the first malformed record.
std::optional<std::string> PaxValue(const std::string& data, const std::string& key);

// A numeric field of a GNU header: octal text, or base-256 (first byte
// 0x80). -1 for base-256 values beyond kMaxMemberSize and negative ones.
std::int64_t ReadNumericField(const unsigned char* field, std::size_t width);

struct SparseRegion {
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

enum class SparseForm {
  kNone,
  kOldGnu,      // map in the header and its extension blocks
  kPaxRecords,  // pax 0.0 and 0.1: map in the pax records
  kPaxInData,   // pax 1.0: map at the start of the data
};

// Where a member's data lies and what it becomes.
struct MemberLayout {
  // Bytes of data stored after the header (and the old GNU map blocks).
  std::int64_t storedSize = 0;
  // The member's size once extracted.
  std::int64_t realSize = 0;
  SparseForm sparse = SparseForm::kNone;
  // kPaxRecords: the map the records give; mapReadable is false when they
  // do not form one (a region count that disagrees, a malformed number).
  std::vector<SparseRegion> map;
  bool mapReadable = true;
  // True when pax records, not the header alone, gave the layout.
  bool fromPax = false;
};

// The real size an old GNU sparse header declares; -1 when unreadable.
std::int64_t OldSparseRealSize(const unsigned char* header);

// Checks a sparse map against the member: regions in file order without
// overlap, inside the real size, their lengths adding up to the data
// stored. Anything else would put bytes at places they do not belong.
bool SparseMapFits(const std::vector<SparseRegion>& map, std::int64_t realSize, std::int64_t dataSize);

// Parses the map of a pax 1.0 sparse member: decimal lines (a count, then
// an offset and a length per region) read by `next`, which gives the next
// block of the data or false at its end. Sets `mapBytes` to the bytes the
// map takes (a multiple of 512). False for a map that cannot be read.
bool ReadDataSparseMap(const std::function<bool(unsigned char* block)>& next, std::vector<SparseRegion>& map,
                       std::int64_t& mapBytes);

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
  // Leaves the file's position where it was. `layout`, when given, gets
  // the member's data layout (an extension entry's own, for one).
  std::wstring NameOf(std::int64_t position, const unsigned char* header, platform::File& archive,
                      MemberLayout* layout = nullptr);

  // As NameOf, for a scan that needs only the layouts.
  MemberLayout LayoutOf(std::int64_t position, const unsigned char* header, platform::File& archive);

 private:
  void ClearPending();
  // Takes in an extension entry; true when it was one.
  // Takes in an extension entry (its pax records; a long name's data only
  // when `wantNames`); true when it was one. Forgets what was pending
  // unless the header starts where that ends.
  bool TakeExtension(std::int64_t position, const unsigned char* header, platform::File& archive, bool wantNames);
  // The layout of the member whose header this is, with what is pending.
  MemberLayout Layout(const unsigned char* header) const;
  // An extension entry's own layout: its header's size.
  static MemberLayout OwnLayout(const unsigned char* header);

  // Where a member must start for the pending entries to be its own; -1
  // when nothing is pending.
  std::int64_t m_pendingEnd = -1;
  std::optional<std::string> m_longName;
  // An empty path record drops the global path for that member.
  std::optional<std::string> m_paxPath;
  std::optional<std::string> m_globalPath;
  std::optional<std::int64_t> m_paxSize;
  std::optional<std::int64_t> m_globalSize;
  // The GNU.sparse records of the pending pax header.
  SparseForm m_sparseForm = SparseForm::kNone;
  std::optional<std::string> m_sparseName;
  std::optional<std::int64_t> m_sparseRealSize;
  std::vector<SparseRegion> m_sparseMap;
  bool m_sparseMapReadable = true;
};

}  // namespace tar_format
