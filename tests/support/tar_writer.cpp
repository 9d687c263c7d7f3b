/*
 * Builds TAR archives and gzip members in memory. TarHeader fills a zeroed 512-byte block field by
 * field and seals it with ResealTarHeader, which tests also call after editing a header.
 * TarBuilder appends headers, data and 512-byte fill, recording each header's offset.
 */
#include "tests/support/tar_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace testing_support {

namespace {

void PutOctal(char* field, std::size_t width, std::uint64_t value) {
  // width - 1 digits and a terminating zero, as tar writers do.
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
}

void PutText(char* field, std::size_t width, const std::string& text) {
  // No terminator is copied. A 100-byte name fills its field exactly, and shorter text ends in the
  // block's zero fill.
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

}  // namespace

void ResealTarHeader(std::string& bytes, std::size_t offset) {
  char* h = bytes.data() + offset;
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(h[i]);
  // The field is summed as eight spaces, then gets six octal digits, a zero and a space. A block
  // of zeros apart from those spaces sums to 256, written "000400".
  std::snprintf(h + 148, 7, "%06o", sum);
  h[154] = '\0';
  h[155] = ' ';
}

std::string TarHeader(const std::string& name, std::uint64_t size, char type, TarFlavor flavor,
                      const std::string& linkName) {
  std::string block(512, '\0');
  char* h = block.data();
  PutText(h, 100, name);
  PutOctal(h + 100, 8, 0644);
  PutOctal(h + 108, 8, 1000);
  PutOctal(h + 116, 8, 1000);
  // Eleven octal digits hold values below 2^33. Larger sizes set 0x80 in byte 124 and write the
  // value big-endian in bytes 128 to 135.
  if (size < (std::uint64_t{1} << 33)) {
    PutOctal(h + 124, 12, size);
  } else {
    h[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  }
  PutOctal(h + 136, 12, 1700000000);
  h[156] = type;
  PutText(h + 157, 100, linkName);
  if (flavor == TarFlavor::kUstar) {
    std::memcpy(h + 257,
                "ustar\0"
                "00",
                8);
  } else if (flavor == TarFlavor::kGnu) {
    std::memcpy(h + 257, "ustar  \0", 8);
  }
  if (flavor != TarFlavor::kV7) {
    PutText(h + 265, 32, "user");
    PutText(h + 297, 32, "group");
  }
  ResealTarHeader(block, 0);
  return block;
}

std::size_t TarBuilder::Add(const TarMember& member) {
  // Fill counts from the member's own start, so members after raw bytes of
  // any length are still well formed.
  auto pad = [this](std::size_t dataSize) { m_bytes.append((512 - dataSize % 512) % 512, '\0'); };
  if (m_flavor == TarFlavor::kGnu && member.name.size() > 100) {
    m_headers.push_back(m_bytes.size());
    m_bytes += TarHeader("././@LongLink", member.name.size() + 1, 'L', m_flavor);
    m_bytes += member.name;
    m_bytes += '\0';
    pad(member.name.size() + 1);
  }
  const std::size_t offset = m_bytes.size();
  m_headers.push_back(offset);
  m_bytes += TarHeader(member.name.substr(0, 100), member.data.size(), member.type, m_flavor, member.linkName);
  m_bytes += member.data;
  pad(member.data.size());
  return offset;
}

std::string TarBuilder::Finish(bool endBlocks) const { return endBlocks ? m_bytes + std::string(1024, '\0') : m_bytes; }

std::string GzipBytes(const std::string& data, const GzipOptions& options) {
  z_stream zs{};
  // Window bits 31 are 15 plus 16, which selects zlib's gzip wrapper.
  if (deflateInit2(&zs, options.level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  gz_header head{};
  // These local copies give deflateSetHeader writable, zero-terminated strings that outlive the
  // deflate call.
  std::string name = options.name, comment = options.comment, extra = options.extra;
  if (!name.empty()) head.name = reinterpret_cast<Bytef*>(name.data());
  if (!comment.empty()) head.comment = reinterpret_cast<Bytef*>(comment.data());
  if (!extra.empty()) {
    head.extra = reinterpret_cast<Bytef*>(extra.data());
    head.extra_len = static_cast<uInt>(extra.size());
  }
  head.hcrc = options.headerCrc ? 1 : 0;
  head.os = 3;
  deflateSetHeader(&zs, &head);
  std::string out(deflateBound(&zs, data.size()) + 4096 + extra.size() + name.size() + comment.size(), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // A single Z_FINISH call must end the stream; any other result throws.
  const int ret = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (ret != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  return out;
}

void OverwriteStretch(std::string& bytes, std::size_t offset, std::size_t length, char value) {
  // An offset at or past the end changes nothing, and the run stops at the end: size 10, offset 8,
  // length 5 writes 2 bytes.
  if (offset >= bytes.size()) return;
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), std::min(length, bytes.size() - offset), value);
}

}  // namespace testing_support
