// How the Zip engine's second pass and rebuild take one recorded header:
// where its data lies, how long it is and what its CRC is. Both passes go
// through MemberPass::Resolve, so a member the preview lists is the member the
// rebuild writes and the extraction reads. Internal to the engine's sources.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engines/source_reader.h"
#include "engines/zip/zip_records.h"

namespace zip_records {

struct MemberLayout {
  // A local header (its signature, 30 bytes) lies at the recorded position.
  bool isHeader = false;
  // ...and it names a member: it has a name, and its name and extra field
  // lie in the file.
  bool isMember = false;
  std::int64_t offset = 0;
  unsigned char raw[kLocalHeaderSize] = {};
  LocalHeader header;
  std::int64_t dataStart = 0;
  // The member's zip64 block, wherever it stands in the extra field. Its
  // presence alone selects the zip64 forms (sizes from the block, 8-byte
  // sizes in the descriptor).
  Zip64Sizes block;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  // Flag bit 3 with a zero compressed size: the sizes follow the data (some
  // writers fill in the uncompressed size alone, which says nothing about
  // where the data ends).
  bool streamed = false;
  // The descriptor found has 8-byte sizes (also behind a header without a
  // zip64 block).
  bool wideDescriptor = false;
  // Streamed, and no descriptor fits: the sizes are those of the bytes up to
  // the next record, and the CRC is the header's. `guessedWhole` when the
  // data is known whole all the same: deflate data that ends there and
  // decodes to what the header's CRC says.
  bool guessed = false;
  bool guessedWhole = false;
  // The name of an Info-ZIP Unicode Path block that speaks for the header's
  // name (UTF-8), else empty.
  std::string unicodeName;
  // False for a streamed member when neither a descriptor nor the next
  // record says where its data ends.
  bool sizesFound = true;
  // Streamed, and the bytes before the next recorded header are not its
  // descriptor: the search over the rest of the file decides.
  bool needsSearch = false;
  // It needs the search, and the pass does not have every header yet.
  bool waitsForHeaders = false;
  // The header lies inside an earlier member whose data is known whole (an
  // archive stored in the archive): it is part of that data, not a member.
  bool insideMember = false;
};

// The search for the descriptors of streamed members whose descriptor does
// not end at the next recorded header (the last member; a member followed
// by a stray signature inside its data; a damaged descriptor). One sweep over
// the file from the first such member's data serves every such member.
struct StreamedSearch {
  struct Need {
    std::int64_t dataStart = 0;
    bool zip64 = false;
    // The first descriptor after the data that fits it (its position), or -1.
    std::int64_t descriptorAt = -1;
    Descriptor descriptor;
    // The form the member's headers announce. A descriptor of the other
    // form is taken only where a record signature or the end of the file
    // follows it, so the bytes of a longer descriptor are not read as a
    // shorter one.
    bool announced = true;
    // A record signature (a local or central header, an end record) or the
    // end of the file follows the descriptor found.
    bool followed = false;
    // The first record signature at or after the data start, or -1 (the
    // end of the file).
    std::int64_t nextSignature = -1;
  };
  bool done = false;
  std::vector<Need> needs;  // ordered by data start, then form

  Need* Find(std::int64_t dataStart, bool zip64);
};

// The state one pass over the recorded headers keeps. The file, its length
// and the header positions (in the order found) belong to the caller and
// outlive the pass.
struct MemberPass {
  MemberPass(platform::File& source, std::int64_t length, const std::vector<std::int64_t>& headerOffsets)
      : file(source), window(source, SourceReader::kUnknownEnd, {.mapped = true}), fileLength(length),
        headers(headerOffsets) {}

  // The member recorded at index i as both the second pass and the rebuild
  // take it; its name and extra field are left in `name` and `extra`. The
  // indexes are taken in order.
  MemberLayout Resolve(std::size_t i);

  platform::File& file;
  SourceReader window;
  std::int64_t fileLength;
  const std::vector<std::int64_t>& headers;
  // False while the first pass is still adding to `headers`: a member that
  // needs the search then waits for the rest of them.
  bool headersComplete = true;
  // Name and extra field of the member last resolved.
  std::vector<unsigned char> name;
  std::vector<unsigned char> extra;
  StreamedSearch search;
  // The last member whose data was checked whole because a recorded header
  // lies inside it: from its header to the end of its data. Headers in
  // there are its bytes.
  std::int64_t wholeFrom = 0;
  std::int64_t wholeTo = 0;

 private:
  // Resolve without regard to the members around it.
  MemberLayout ResolveMember(std::size_t i);
  // True when the member's data is whole: stored data whose CRC-32 is the
  // member's, or deflate data that ends within it and decodes to the
  // member's size and CRC-32. Other methods cannot be checked.
  bool DataIsWhole(const MemberLayout& m);
  // The header, name, extra field and sizes at index i, and whether a
  // streamed member needs the search for its descriptor.
  MemberLayout ReadMember(std::size_t i);
  // Finds the descriptors (and the next record signatures) of every member
  // from index `from` on that needs the search, in one sweep of the file.
  void SearchStreamedDescriptors(std::size_t from);
};

// The member's name as the preview lists it and the extraction writes it:
// the Unicode Path block's when it speaks for the header, else the header's
// `name` bytes read by their flag bit 11.
std::wstring MemberName(const MemberLayout& member, const std::vector<unsigned char>& name);

}  // namespace zip_records
