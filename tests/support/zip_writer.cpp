/*
 * Builds ZIP archives in memory with choices per member: stored or deflated, data descriptor,
 * zip64 sizes and raw extra bytes. It returns a ZipLayout with the bytes, each local header and
 * data offset, the packed data and the central directory offset. Central entries are gathered
 * while members are written and appended after them. Damage helpers and a check with Python's
 * zipfile module work on the results.
 */
#include "tests/support/zip_writer.h"

#include <zlib.h>

#include <filesystem>
#include <stdexcept>

#include "tests/support/recorders.h"

namespace testing_support {

namespace {

void Put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
void Put64(std::string& out, std::uint64_t v) {
  Put32(out, static_cast<std::uint32_t>(v));
  Put32(out, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace

std::string DeflateRaw(const std::string& data, int level) {
  z_stream s{};
  // Negative window bits make zlib write raw deflate data with no wrapper.
  if (deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&s, data.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  // The whole input goes through one Z_FINISH call into a deflateBound-sized buffer; any result
  // but Z_STREAM_END throws.
  const int rc = deflate(&s, Z_FINISH);
  deflateEnd(&s);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(s.total_out);
  return out;
}

std::string LocalHeaderBytes(std::uint16_t version, std::uint16_t flags, std::uint32_t compressed,
                             std::uint32_t uncompressed, std::uint16_t nameLength, std::uint16_t extraLength,
                             std::uint32_t crc, std::uint16_t method) {
  // Writes the 30 fixed bytes only. Name and extra follow from the caller, and their lengths are
  // taken as given, not measured.
  std::string h;
  Put32(h, 0x04034B50);
  Put16(h, version);
  Put16(h, flags);
  Put16(h, method);
  Put16(h, 0x6000);  // time
  Put16(h, 0x5A21);  // date
  Put32(h, crc);
  Put32(h, compressed);
  Put32(h, uncompressed);
  Put16(h, nameLength);
  Put16(h, extraLength);
  return h;
}

ZipLayout BuildZip(const std::vector<ZipMember>& members, bool withCentralDirectory) {
  ZipLayout z;
  std::string central;
  bool anyZip64 = false;
  std::uint16_t lastVersion = 0;
  for (const ZipMember& m : members) {
    const std::string packed = m.deflate ? DeflateRaw(m.data) : m.data;
    const std::uint32_t crc = Crc32(m.data);
    const std::uint16_t version = m.zip64 ? 45 : m.versionNeeded;
    const std::uint16_t flags = m.descriptor ? 8 : 0;
    const std::uint16_t method = m.deflate ? 8 : 0;
    const bool streamed64 = m.zip64 && m.descriptor;
    std::string extra;
    // Zip64 block: id 1, length 16, then the uncompressed and compressed sizes as 64-bit values.
    // The caller's extra follows it in both headers.
    if (m.zip64) {
      Put16(extra, 1);
      Put16(extra, 16);
      Put64(extra, m.data.size());
      Put64(extra, packed.size());
      anyZip64 = true;
    }
    extra += m.extra;
    std::string localExtra = extra;
    // A streamed zip64 member zeroes both 64-bit sizes (bytes 4 to 19) in the local copy only; the
    // central copy keeps them.
    if (streamed64) localExtra.replace(4, 16, std::string(16, '\0'));
    std::uint32_t localCrc = crc, localComp = static_cast<std::uint32_t>(packed.size()),
                  localUncomp = static_cast<std::uint32_t>(m.data.size());
    // Order matters here. A descriptor zeroes CRC and sizes, headerUncompressed puts back only the
    // uncompressed size, and zip64 runs last and sets both sizes to 0xFFFFFFFF.
    if (m.descriptor) localCrc = localComp = localUncomp = 0;
    if (m.descriptor && m.headerUncompressed) localUncomp = static_cast<std::uint32_t>(m.data.size());
    if (m.zip64) localComp = localUncomp = 0xFFFFFFFF;

    const std::int64_t offset = static_cast<std::int64_t>(z.bytes.size());
    z.headerOffsets.push_back(offset);
    z.bytes += LocalHeaderBytes(version, flags, localComp, localUncomp, static_cast<std::uint16_t>(m.name.size()),
                                static_cast<std::uint16_t>(localExtra.size()), localCrc, method);
    z.bytes += m.name;
    z.bytes += localExtra;
    z.dataOffsets.push_back(static_cast<std::int64_t>(z.bytes.size()));
    z.bytes += packed;
    z.packed.push_back(packed);
    if (m.descriptor) {
      if (m.descriptorSignature) Put32(z.bytes, 0x08074B50);
      Put32(z.bytes, crc);
      // Sizes take 8 bytes each for streamed zip64 or wideDescriptor, else 4. With the signature
      // that makes 24 or 16 bytes.
      if (streamed64 || m.wideDescriptor) {
        Put64(z.bytes, packed.size());
        Put64(z.bytes, m.data.size());
      } else {
        Put32(z.bytes, static_cast<std::uint32_t>(packed.size()));
        Put32(z.bytes, static_cast<std::uint32_t>(m.data.size()));
      }
    }
    lastVersion = version;

    Put32(central, 0x02014B50);
    Put16(central, version);
    Put16(central, version);
    Put16(central, flags);
    Put16(central, method);
    Put16(central, 0x6000);
    Put16(central, 0x5A21);
    // The central entry always has the real CRC, descriptor members included, and the full extra
    // without the zeroing.
    Put32(central, crc);
    Put32(central, m.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(packed.size()));
    Put32(central, m.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(m.data.size()));
    Put16(central, static_cast<std::uint32_t>(m.name.size()));
    Put16(central, static_cast<std::uint32_t>(extra.size()));
    // Comment length, disk and internal attributes are zero; then come external attributes and the
    // local header offset, cut to 32 bits.
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put32(central, 0x20);
    Put32(central, static_cast<std::uint32_t>(offset));
    central += m.name;
    central += extra;
  }
  // Set even without a central directory, where it marks the end of the last member.
  z.centralOffset = static_cast<std::int64_t>(z.bytes.size());
  if (!withCentralDirectory) return z;
  z.bytes += central;
  if (anyZip64) {
    Put32(z.bytes, 0x06064B50);
    // 44 is the record's 56 bytes minus its 4-byte signature and this 8-byte field.
    Put64(z.bytes, 44);
    Put16(z.bytes, lastVersion);
    Put16(z.bytes, lastVersion);
    Put32(z.bytes, 0);
    Put32(z.bytes, 0);
    Put64(z.bytes, members.size());
    Put64(z.bytes, members.size());
    Put64(z.bytes, central.size());
    Put64(z.bytes, z.centralOffset);
    // The locator gives disk 0, the zip64 record's offset (right after the central directory) and
    // one disk.
    Put32(z.bytes, 0x07064B50);
    Put32(z.bytes, 0);
    Put64(z.bytes, z.centralOffset + central.size());
    Put32(z.bytes, 1);
  }
  Put32(z.bytes, 0x06054B50);
  Put16(z.bytes, 0);
  Put16(z.bytes, 0);
  Put16(z.bytes, static_cast<std::uint32_t>(members.size()));
  Put16(z.bytes, static_cast<std::uint32_t>(members.size()));
  Put32(z.bytes, static_cast<std::uint32_t>(central.size()));
  Put32(z.bytes, static_cast<std::uint32_t>(z.centralOffset));
  Put16(z.bytes, 0);
  return z;
}

platform::LRESULT ShrinkingSource::SendMessage(platform::UINT message, platform::WPARAM wParam,
                                               platform::LPARAM lParam) {
  // m_seen counts progress positions. The file is resized only when the count equals m_atPosition,
  // before that message is recorded.
  if (message == platform::WM_PROGRESS_POS && ++m_seen == m_atPosition)
    std::filesystem::resize_file(m_file, static_cast<std::uintmax_t>(m_length));
  return RecordingNotifyWindow::SendMessage(message, wParam, lParam);
}

std::string CutAt(const std::string& bytes, std::int64_t length) {
  return bytes.substr(0, static_cast<std::size_t>(length));
}

std::string ZeroStretch(std::string bytes, std::int64_t offset, std::int64_t length) {
  // Works on a copy. The run stops at the end, and an offset past the end changes nothing.
  for (std::int64_t i = offset; i < offset + length && i < static_cast<std::int64_t>(bytes.size()); ++i)
    bytes[static_cast<std::size_t>(i)] = '\0';
  return bytes;
}

std::string WithPrefix(const std::string& prefix, const std::string& bytes) { return prefix + bytes; }

std::string CheckWithPython(const std::string& archive,
                            const std::vector<std::pair<std::string, std::string>>& expected, bool exact) {
  TempDir dir;
  std::string args;
  // Each expected content goes into its own file; the name and that file's path are passed as a
  // pair of arguments.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto file = dir / ("expected" + std::to_string(i));
    WriteFileBytes(file, expected[i].second);
    args += " " + ShellQuote(expected[i].first) + " " + ShellQuote(file.string());
  }
  // With exact, names must match as sorted lists, so a name stored twice in the archive fails.
  // Otherwise each expected name must be present. Contents are compared byte for byte.
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "exact = sys.argv[2] == '1'\n"
      "want = dict(zip(sys.argv[3::2], sys.argv[4::2]))\n"
      "names = z.namelist()\n"
      "if exact: assert sorted(names) == sorted(want), 'names %r' % names\n"
      "assert set(want) <= set(names), 'names %r' % names\n"
      "for n, f in want.items():\n"
      "    assert z.read(n) == open(f, 'rb').read(), 'content of ' + n\n";
  WriteFileBytes(dir / "check.py", script);
  std::string output;
  const int rc = RunCommand(
      "python3 " + ShellQuote((dir / "check.py").string()) + " " + ShellQuote(archive) + (exact ? " 1" : " 0") + args,
      &output);
  // An empty string means success. Otherwise it is the script's output, or a fixed text when
  // nothing was printed.
  return rc == 0 ? std::string() : output.empty() ? "python3 failed" : output;
}

}  // namespace testing_support
