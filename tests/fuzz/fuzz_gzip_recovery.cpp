// The TAR.GZ save on arbitrary bytes: the gzip recovery and the TAR repair
// of what it decoded, then the TAR listing of the written .tar, which must
// be whole members and the two end blocks (or, for data with no TAR header
// in it, that data as it was decoded). With bit 1 of the first byte,
// the rest follows a healthy member of almost 1 MiB, so that it straddles
// the boundary of the 1 MiB input pieces.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "engines/tar/tar.h"
#include "platform/file.h"
#include "platform/running_flag.h"
#include "tests/fuzz/fuzz_tar_common.h"

namespace {

// A stored gzip member of 1 MiB - 1000 bytes.
const std::string& LeadingMember() {
  static const std::string member = [] {
    const std::size_t length = 1048576 - 1000 - 18 - 5 * 16;
    std::string data(length, 'x');
    z_stream zs{};
    if (deflateInit2(&zs, 0, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string out(deflateBound(&zs, length) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(length);
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
  }();
  return member;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_support;
  if (size < 1) return 0;
  platform::SetRunning(1);
  BeginInput();
  const auto input = WorkFolder() / "in.tar.gz";
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    if (data[0] & 1) out.write(LeadingMember().data(), static_cast<std::streamsize>(LeadingMember().size()));
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  const auto output = WorkFolder() / "out.tar";
  tar engine;
  engine.m_bAdvanceScan = data[0] >> 2 & 1;
  if (!engine.RepairGzipArchive(Wide(input), Wide(output), Wide(WorkFolder() / "work.tar"))) std::abort();
  std::error_code ec;
  if (std::filesystem::exists(WorkFolder() / "work.tar")) std::abort();
  const auto written = static_cast<std::int64_t>(std::filesystem::file_size(output, ec));
  if (engine.m_plainData ? written != engine.m_plainSize || engine.m_recovery.found() != 1
                         : written % 512 != 0 || written < 1024)
    std::abort();
  engine.m_bAdvanceScan = 0;
  engine.CollectEntries(Wide(output));
  EndInput();
  return 0;
}
