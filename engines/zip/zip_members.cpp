// One recorded header as the second pass and the rebuild take it.
//
// 1. The header, name and extra field are read through the pass's window. A
//    position without the signature, a header without a name, or one whose
//    name and extra field run past the end of the file names no member.
// 2. Sizes come from the header, or from its zip64 block when the extra field
//    holds one (whatever the version needed says).
// 3. A streamed member (flag bit 3, zero compressed size) takes CRC and sizes
//    from its descriptor: the one that ends at the next recorded header when
//    it fits (its compressed size is its distance from the data start), else
//    the first one after the data that fits, signed or not, found by one
//    sweep over the rest of the file shared by every member that needs it.
//    The form with the sizes the header announces (8 bytes with a zip64
//    block, else 4) is taken before the other.
// 4. With no descriptor that fits, the data runs to the next record
//    signature (the next recorded header at most) or to the end of the file,
//    as a cut member: its length is what lies there (where deflate data ends
//    first, up to that end), its uncompressed size what the data decodes to;
//    its CRC stays the header's. A member with no byte there has no sizes.
// 5. The name: an Info-ZIP Unicode Path block whose CRC-32 is that of the
//    header's name bytes gives the member's name; else the header's name.
// 6. A recorded header inside the data of the member before it (an archive
//    stored in that member, or bytes that happen to look like a header) is
//    part of that data when the data is whole. Only then is the data
//    checked (CRC-32, and for deflate data its end and size); while it
//    holds, every recorded header up to the end of that data names no
//    member. Data that fails the check may hold members that damage moved
//    there: its headers stay members.
#include "engines/zip/zip_members.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

#include "engines/crc32.h"
#include "engines/engine_frame.h"
#include "engines/zip/zip_inflate.h"
#include "engines/zip/zip_search.h"
#include "platform/path_text.h"

using namespace zip_records;

namespace {

constexpr std::size_t kNearRead = 65536;

// What a raw deflate stream read from `start` gives before it ends, fails or
// `length` bytes have been fed: the bytes it decodes to, and when it reached
// its end, the bytes it took.
struct Inflated {
  std::uint64_t produced = 0;
  std::uint64_t consumed = 0;
  bool ended = false;
  std::uint32_t crc = 0;  // of the bytes produced
};

Inflated CountInflated(platform::File& file, std::int64_t start, std::uint64_t length) {
  Inflated r;
  InflateStream inflater;
  z_stream& s = inflater.stream();
  std::vector<unsigned char> input(kNearRead);
  std::vector<unsigned char> output(kNearRead);
  file.Seek(start, platform::File::begin);
  std::uint64_t fed = 0;
  while (fed < length) {
    if (!IsRunning()) break;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), length - fed));
    const std::size_t got = file.Read(input.data(), want);
    if (got == 0) break;
    fed += got;
    s.next_in = input.data();
    s.avail_in = static_cast<uInt>(got);
    int rc;
    do {
      s.next_out = output.data();
      s.avail_out = static_cast<uInt>(output.size());
      rc = inflater.Inflate();
      const std::size_t produced = output.size() - s.avail_out;
      r.crc = Crc32Update(r.crc, output.data(), produced);
      r.produced += produced;
    } while (rc == Z_OK && s.avail_out == 0);
    if (rc == Z_STREAM_END) {
      r.ended = true;
      r.consumed = fed - s.avail_in;
      return r;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  return r;
}

}  // namespace

std::wstring zip_records::MemberName(const MemberLayout& member, const std::vector<unsigned char>& name) {
  if (!member.unicodeName.empty()) return platform::ZipName(member.unicodeName.data(), member.unicodeName.size(), true);
  return platform::ZipName(reinterpret_cast<const char*>(name.data()), name.size(),
                           (member.header.flags & kUtf8NameFlag) != 0);
}

StreamedSearch::Need* StreamedSearch::Find(std::int64_t dataStart, bool zip64) {
  const auto it = std::lower_bound(needs.begin(), needs.end(), std::make_pair(dataStart, zip64),
                                   [](const Need& n, const std::pair<std::int64_t, bool>& key) {
                                     return std::make_pair(n.dataStart, n.zip64) < key;
                                   });
  return it != needs.end() && it->dataStart == dataStart && it->zip64 == zip64 ? &*it : nullptr;
}

MemberLayout MemberPass::ReadMember(std::size_t i) {
  MemberLayout m;
  const std::size_t count = headers.size();
  m.offset = headers[i];
  // Headers close together are read a window at a time; a header far from
  // the next one with a short read of its own.
  const bool nextIsNear = i + 1 < count && headers[i + 1] > m.offset &&
                          headers[i + 1] - m.offset < static_cast<std::int64_t>(window.capacity() / 2);
  const std::size_t readAhead = nextIsNear ? window.capacity() : kNearRead;
  if (m.offset < 0 || m.offset > fileLength) return m;
  std::size_t available = 0;
  const unsigned char* const at = window.Fetch(m.offset, sizeof m.raw, available, readAhead);
  if (available < sizeof m.raw || !IsLocalSignature(at)) return m;
  std::memcpy(m.raw, at, sizeof m.raw);
  m.isHeader = true;
  // Parsed where the window shows it, not from the copy just made.
  m.header = LocalHeader::Parse(at);
  const LocalHeader& h = m.header;
  m.dataStart = m.offset + kLocalHeaderSize + h.nameLength + h.extraLength;
  if (h.nameLength == 0 || m.dataStart > fileLength) return m;
  const std::int64_t nameAt = m.offset + kLocalHeaderSize;
  // Name and extra field lie side by side: taken from one look at the
  // window when it shows both, else each read on its own.
  const std::size_t fieldsSize = std::size_t{h.nameLength} + h.extraLength;
  std::size_t fieldsAvailable = 0;
  const unsigned char* const fields = window.Fetch(nameAt, fieldsSize, fieldsAvailable, readAhead);
  if (fieldsAvailable == fieldsSize) {
    name.assign(fields, fields + h.nameLength);
    extra.assign(fields + h.nameLength, fields + fieldsSize);
  } else {
    name.resize(h.nameLength);
    extra.resize(h.extraLength);
    if (window.Read(nameAt, name.data(), name.size(), readAhead) < name.size() ||
        window.Read(nameAt + h.nameLength, extra.data(), extra.size(), readAhead) < extra.size())
      return m;
  }
  m.isMember = true;
  m.unicodeName = UnicodePathName(extra.data(), extra.size(), name.data(), name.size());

  m.crc = h.crc;
  m.compressed = h.compressedSize;
  m.uncompressed = h.uncompressedSize;
  m.block = ReadZip64Block(extra.data(), extra.size());
  const bool zip64 = m.block.isZip64Block;
  if (m.block.hasUncompressed) m.uncompressed = m.block.uncompressed;
  if (m.block.hasCompressed) m.compressed = m.block.compressed;
  m.streamed = h.HasDescriptor() && m.compressed == 0;
  if (!m.streamed) return m;

  if (i + 1 < count && headers[i + 1] >= m.dataStart && headers[i + 1] <= fileLength) {
    const std::int64_t next = headers[i + 1];
    const std::int64_t from = std::max(m.dataStart, next - kZip64DescriptorSize);
    std::size_t available = 0;
    const unsigned char* bytes =
        window.Fetch(from, static_cast<std::size_t>(next - from), available, window.capacity());
    const Descriptor d =
        MatchDescriptorEndingAt(bytes, available, from + static_cast<std::int64_t>(available), m.dataStart, zip64);
    if (d.found && from + static_cast<std::int64_t>(available) == next) {
      m.wideDescriptor = d.length > DescriptorLength(false, true);
      m.crc = d.crc;
      m.compressed = d.compressed;
      m.uncompressed = d.uncompressed;
      return m;
    }
  }
  m.needsSearch = true;
  return m;
}

MemberLayout MemberPass::Resolve(std::size_t i) {
  const std::int64_t at = headers[i];
  const bool inside = at > wholeFrom && at < wholeTo;
  // One layout, built where the caller takes it (every return is `m`): a
  // member is not copied on its way out.
  MemberLayout m = inside ? MemberLayout() : ResolveMember(i);
  if (inside) {
    m.offset = at;
    m.insideMember = true;
    return m;
  }
  if (!m.isMember || !m.sizesFound || m.waitsForHeaders || m.guessed || m.compressed == 0) return m;
  // Only the next header can start inside this member: the headers are
  // recorded in the order of the file.
  const std::int64_t dataEnd = m.dataStart + static_cast<std::int64_t>(m.compressed);
  if (i + 1 >= headers.size() || headers[i + 1] <= m.offset || headers[i + 1] >= dataEnd || dataEnd > fileLength)
    return m;
  if (DataIsWhole(m)) {
    wholeFrom = m.offset;
    wholeTo = dataEnd;
  }
  return m;
}

bool MemberPass::DataIsWhole(const MemberLayout& m) {
  if (m.header.method == 8) {
    const Inflated inflated = CountInflated(file, m.dataStart, m.compressed);
    return inflated.ended && inflated.produced == m.uncompressed && inflated.crc == m.crc;
  }
  if (m.header.method != 0 || m.compressed != m.uncompressed) return false;
  std::vector<unsigned char> piece(kNearRead);
  file.Seek(m.dataStart, platform::File::begin);
  std::uint32_t crc = 0;
  for (std::uint64_t left = m.compressed; left > 0;) {
    if (!IsRunning()) return false;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left));
    const std::size_t got = file.Read(piece.data(), want);
    if (got < want) return false;
    crc = Crc32Update(crc, piece.data(), got);
    left -= got;
  }
  return crc == m.crc;
}

MemberLayout MemberPass::ResolveMember(std::size_t i) {
  MemberLayout m = ReadMember(i);
  if (!m.needsSearch) return m;
  if (!headersComplete) {
    m.waitsForHeaders = true;
    return m;
  }
  if (!search.done) {
    SearchStreamedDescriptors(i);
    // The search read the later headers through the same buffers.
    m = ReadMember(i);
  }
  // The search offers every descriptor in both forms. One that a record or
  // the end of the file follows is taken first: the first 16 bytes of a
  // 24-byte descriptor also fit the 16-byte form, with the high half of the
  // compressed size read as the uncompressed size, but a record follows
  // only the whole descriptor. Then the form the header announces.
  const bool zip64 = m.block.isZip64Block;
  const StreamedSearch::Need* need = search.Find(m.dataStart, zip64);
  const StreamedSearch::Need* other = search.Find(m.dataStart, !zip64);
  const auto found = [](const StreamedSearch::Need* n) { return n != nullptr && n->descriptorAt >= 0; };
  if (found(need) && found(other) && !need->followed && other->followed) std::swap(need, other);
  for (const StreamedSearch::Need* n : {need, other}) {
    if (!found(n)) continue;
    m.wideDescriptor = n->zip64;
    m.crc = n->descriptor.crc;
    m.compressed = n->descriptor.compressed;
    m.uncompressed = n->descriptor.uncompressed;
    return m;
  }

  // No descriptor: the data runs to the next signature, never past the next
  // recorded header. A member whose data would start after the next
  // recorded header overlaps it and has none.
  std::int64_t end = need != nullptr && need->nextSignature >= 0 ? need->nextSignature : fileLength;
  if (i + 1 < headers.size()) {
    const std::int64_t next = headers[i + 1];
    end = next < m.dataStart ? m.dataStart : std::min(end, next);
  }
  const std::uint64_t run = static_cast<std::uint64_t>(std::max<std::int64_t>(0, end - m.dataStart));
  if (run == 0) {
    m.sizesFound = false;
    return m;
  }
  m.guessed = true;
  m.compressed = run;
  m.uncompressed = run;
  if (m.header.method == 8) {
    const Inflated inflated = CountInflated(file, m.dataStart, run);
    m.uncompressed = inflated.produced;
    if (inflated.ended) m.compressed = inflated.consumed;
    m.guessedWhole = inflated.ended && inflated.crc == m.crc;
  }
  return m;
}

void MemberPass::SearchStreamedDescriptors(std::size_t from) {
  search.done = true;
  for (std::size_t j = from; j < headers.size(); ++j) {
    if (!IsRunning()) return;
    const MemberLayout m = ReadMember(j);
    if (!m.needsSearch) continue;
    // Both forms: a descriptor need not have the form its header announces.
    for (const bool zip64 : {false, true}) {
      StreamedSearch::Need need;
      need.dataStart = m.dataStart;
      need.zip64 = zip64;
      need.announced = zip64 == m.block.isZip64Block;
      search.needs.push_back(need);
    }
  }
  if (search.needs.empty()) return;
  // Of two members with one data start, the form either announces counts
  // as announced.
  std::sort(search.needs.begin(), search.needs.end(), [](const auto& a, const auto& b) {
    return std::make_tuple(a.dataStart, a.zip64, !a.announced) < std::make_tuple(b.dataStart, b.zip64, !b.announced);
  });
  search.needs.erase(
      std::unique(search.needs.begin(), search.needs.end(),
                  [](const auto& a, const auto& b) { return a.dataStart == b.dataStart && a.zip64 == b.zip64; }),
      search.needs.end());

  // A descriptor at `at` whose compressed size is c fits the member whose
  // data starts at at - c; of several, the first after the data is taken.
  // `followed`: a record signature or the end of the file follows it.
  auto offer = [this](std::int64_t at, const Descriptor& d, bool zip64, bool followed) {
    if (d.compressed > static_cast<std::uint64_t>(at)) return;
    const std::int64_t dataStart = at - static_cast<std::int64_t>(d.compressed);
    StreamedSearch::Need* need = search.Find(dataStart, zip64);
    if (need == nullptr || (need->descriptorAt >= 0 && need->descriptorAt <= at)) return;
    if (!need->announced && !followed) return;
    need->descriptorAt = at;
    need->descriptor = d;
    need->followed = followed;
  };

  const std::int64_t start = search.needs.front().dataStart;
  std::int64_t fileLength = this->fileLength;
  // Each piece also holds the bytes a descriptor before or after one of its
  // positions needs.
  constexpr std::int64_t kBefore = kZip64DescriptorSize;
  constexpr std::int64_t kAfter = kZip64DescriptorSize + 4;
  std::vector<unsigned char> piece(static_cast<std::size_t>(kBefore + kChunkSize + kAfter));
  std::size_t signatureOwner = 0;  // first need without its next signature
  for (std::int64_t base = start; base < fileLength; base += kChunkSize) {
    if (!IsRunning()) return;
    const std::int64_t readFrom = std::max(start, base - kBefore);
    const std::int64_t readTo = std::min(fileLength, base + kChunkSize + kAfter);
    file.Seek(readFrom, platform::File::begin);
    const std::size_t wanted = static_cast<std::size_t>(readTo - readFrom);
    const std::size_t got = file.Read(piece.data(), wanted);
    // A source that has shrunk ends where the reading ends.
    if (got < wanted) fileLength = readFrom + static_cast<std::int64_t>(got);
    const unsigned char* bytes = piece.data();
    auto at = [&](std::int64_t position) { return bytes + (position - readFrom); };
    const std::int64_t last = std::min(base + kChunkSize - 1, fileLength - 4) - readFrom;
    for (std::int64_t o = base - readFrom; o <= last;) {
      o = zip_search::FindPair(bytes, o, last);
      if (o > last) break;
      const std::int64_t s = readFrom + o;
      ++o;
      if (!zip_search::IsRecordSignature(at(s))) continue;
      while (signatureOwner < search.needs.size() && search.needs[signatureOwner].dataStart <= s)
        search.needs[signatureOwner++].nextSignature = s;
      for (const bool zip64 : {false, true}) {
        const std::int64_t signedEnd = s + DescriptorLength(zip64, true);
        if (at(s)[2] == 7 && signedEnd <= fileLength) {
          const bool followed =
              signedEnd == fileLength || (signedEnd + 4 <= readTo && zip_search::IsRecordSignature(at(signedEnd)));
          offer(s, ParseDescriptor(at(s), zip64, true), zip64, followed);
        }
        const std::int64_t unsignedAt = s - DescriptorLength(zip64, false);
        if (unsignedAt >= readFrom) offer(unsignedAt, ParseDescriptor(at(unsignedAt), zip64, false), zip64, true);
      }
    }
    if (readTo >= fileLength) {
      // An unsigned descriptor may also end the file.
      for (const bool zip64 : {false, true}) {
        const std::int64_t unsignedAt = fileLength - DescriptorLength(zip64, false);
        if (unsignedAt >= readFrom) offer(unsignedAt, ParseDescriptor(at(unsignedAt), zip64, false), zip64, true);
      }
      break;
    }
  }
}
