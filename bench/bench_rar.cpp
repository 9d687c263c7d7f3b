// RAR engine throughput on generated inputs.
//
//   bench_rar [size in MiB]   (default 1024)
//
// 1. The walk over a file that holds no block at all: random bytes in which
//    no byte is a file-header type (so nothing passes, while about one
//    position in 43 still carries a type the walk must examine), previewed
//    and repaired.
// 2. The walk over a file in which every byte is 0x74: every position holds
//    a file-header type and none passes, against `dd bs=1M` of the same file.
// 3. The repair of file blocks of 33 bytes back to back (a header with a
//    one-byte name and no data), against `cp` of the same file.
// 4. The repair of an archive of stored members against a plain copy of the
//    same file in 1 MiB pieces.
// 5. 512 MiB of seeded random bytes, every byte value included: a header
//    that passes the plausibility tests turns up every few hundred MB, and
//    none may be taken for a member. Previewed and repaired; the rows, the
//    members found and the output size are shown with the time.
// Inputs are written to a temporary folder and removed at the end; each
// timed case is the best of three runs.
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engines/little_endian.h"
#include "engines/rar/rar.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMiB = 1048576;

// Counts what it receives, as a page would handle it.
class CountingWindow : public platform::NotifyWindow {
 public:
  platform::LRESULT SendMessage(platform::UINT message, platform::WPARAM, platform::LPARAM) override {
    ++count;
    if (message == platform::WM_ADD_ENTRY) ++entries;
    return 0;
  }
  std::uint64_t count = 0;
  std::uint64_t entries = 0;
};

struct Random {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  Random() = default;
  explicit Random(std::uint64_t seed) : state(seed) {}
  void Fill(unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 8) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      for (std::size_t k = 0; k < 8 && i + k < n; ++k) p[i + k] = static_cast<unsigned char>(state >> (8 * k));
    }
  }
};

double Seconds(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void WriteBlockless(const fs::path& path, std::size_t size) {
  platform::File out;
  if (!out.Open(platform::WideFromPath(path), platform::File::modeCreate | platform::File::modeReadWrite)) std::exit(1);
  std::vector<unsigned char> buf(kMiB);
  Random rng;
  for (std::size_t done = 0; done < size; done += kMiB) {
    rng.Fill(buf.data(), buf.size());
    for (auto& b : buf)
      if (b == 0x74) b = 0x75;
    out.Write(buf.data(), std::min(kMiB, size - done));
  }
}

// Stored members of 4 MiB (the last one shorter) behind a marker and main
// header; returns the member count.
std::size_t WriteArchive(const fs::path& path, std::size_t size) {
  platform::File out;
  if (!out.Open(platform::WideFromPath(path), platform::File::modeCreate | platform::File::modeReadWrite)) std::exit(1);
  const unsigned char prefix[20] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00, 0xCF, 0x90, 0x73,
                                    0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  out.Write(prefix, sizeof prefix);
  std::vector<unsigned char> data(4 * kMiB);
  Random rng;
  std::size_t written = sizeof prefix, members = 0;
  while (written + 64 < size) {
    const std::string name = "member" + std::to_string(members) + ".bin";
    const std::size_t length = std::min(data.size(), size - written - 32 - name.size());
    rng.Fill(data.data(), length);
    unsigned char h[32] = {};
    h[2] = 0x74;
    WriteLE16(h + 3, 0x8000);
    WriteLE16(h + 5, static_cast<std::uint16_t>(32 + name.size()));
    WriteLE32(h + 7, static_cast<std::uint32_t>(length));
    WriteLE32(h + 11, static_cast<std::uint32_t>(length));
    h[15] = 3;
    WriteLE32(h + 16, static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(length))));
    h[24] = 29;
    h[25] = 0x30;
    WriteLE16(h + 26, static_cast<std::uint16_t>(name.size()));
    WriteLE32(h + 28, 0100644);
    std::string header(reinterpret_cast<char*>(h), sizeof h);
    header += name;
    const auto crc = static_cast<std::uint16_t>(
        crc32(0, reinterpret_cast<const Bytef*>(header.data() + 2), static_cast<uInt>(header.size() - 2)));
    WriteLE16(reinterpret_cast<unsigned char*>(header.data()), crc);
    out.Write(header.data(), header.size());
    out.Write(data.data(), length);
    written += header.size() + length;
    ++members;
  }
  return members;
}

void WriteRandom(const fs::path& path, std::size_t size, std::uint64_t seed) {
  platform::File out;
  if (!out.Open(platform::WideFromPath(path), platform::File::modeCreate | platform::File::modeReadWrite)) std::exit(1);
  std::vector<unsigned char> buf(kMiB);
  Random rng(seed);
  for (std::size_t done = 0; done < size; done += kMiB) {
    rng.Fill(buf.data(), buf.size());
    out.Write(buf.data(), std::min(kMiB, size - done));
  }
}

void WriteFilled(const fs::path& path, std::size_t size, unsigned char byte) {
  platform::File out;
  if (!out.Open(platform::WideFromPath(path), platform::File::modeCreate | platform::File::modeReadWrite)) std::exit(1);
  const std::vector<unsigned char> buf(kMiB, byte);
  for (std::size_t done = 0; done < size; done += kMiB) out.Write(buf.data(), std::min(kMiB, size - done));
}

// Marker and main header, then 33-byte file blocks (a one-byte name, no
// data) up to `size`; returns the block count.
std::size_t WriteTinyBlocks(const fs::path& path, std::size_t size) {
  platform::File out;
  if (!out.Open(platform::WideFromPath(path), platform::File::modeCreate | platform::File::modeReadWrite)) std::exit(1);
  const unsigned char prefix[20] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00, 0xCF, 0x90, 0x73,
                                    0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  unsigned char h[33] = {};
  h[2] = 0x74;
  WriteLE16(h + 3, 0x8000);
  WriteLE16(h + 5, 33);
  h[15] = 3;
  h[24] = 29;
  h[25] = 0x30;
  WriteLE16(h + 26, 1);
  WriteLE32(h + 28, 0100644);
  h[32] = 'x';
  WriteLE16(h, static_cast<std::uint16_t>(crc32(0, h + 2, sizeof h - 2)));
  const std::size_t blocks = (size - sizeof prefix) / sizeof h;
  out.Write(prefix, sizeof prefix);
  const std::size_t perChunk = kMiB / sizeof h;
  std::string chunk;
  for (std::size_t i = 0; i < perChunk; ++i) chunk.append(reinterpret_cast<const char*>(h), sizeof h);
  for (std::size_t left = blocks; left > 0;) {
    const std::size_t n = std::min(left, perChunk);
    out.Write(chunk.data(), n * sizeof h);
    left -= n;
  }
  return blocks;
}

std::string Quote(const fs::path& p) {
  std::string quoted = p.string();
  quoted.insert(quoted.begin(), '\'');
  quoted.push_back('\'');
  return quoted;
}

// The fastest of three runs of `f`, each after a sync and `cleanup`.
double Best(
    const std::function<void()>& f, const std::function<void()>& cleanup = [] {}) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    ::sync();
    best = std::min(best, Seconds(f));
    cleanup();
  }
  return best;
}

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::exit(1);
}

void Copy(const fs::path& from, const fs::path& to) {
  platform::File in, out;
  if (!in.Open(platform::WideFromPath(from), platform::File::modeRead) ||
      !out.Open(platform::WideFromPath(to), platform::File::modeCreate | platform::File::modeReadWrite))
    std::exit(1);
  std::vector<unsigned char> buf(kMiB);
  while (std::size_t n = in.Read(buf.data(), buf.size())) out.Write(buf.data(), n);
}

void Warm(const fs::path& path) {
  platform::File in;
  if (!in.Open(platform::WideFromPath(path), platform::File::modeRead)) std::exit(1);
  std::vector<unsigned char> buf(kMiB);
  while (in.Read(buf.data(), buf.size()) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  if (mib == 0) {
    std::fprintf(stderr, "usage: bench_rar [size in MiB]\n");
    return 2;
  }
  const std::size_t size = mib * kMiB;
  std::string pattern = (fs::temp_directory_path() / "bench-rar-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path dir = pattern;
  platform::SetRunning(1);
  CountingWindow window;
  rar engine;
  engine.m_hNotifyWnd = &window;
  const double mb = static_cast<double>(size) / 1e6;

  const fs::path blockless = dir / "blockless.bin";
  WriteBlockless(blockless, size);
  Warm(blockless);
  double t = Seconds([&] { engine.PreviewArchive(platform::WideFromPath(blockless)); });
  std::printf("blockless %zu MiB  preview  %.2f s  %.0f MB/s  (%llu messages, %llu rows)\n", mib, t, mb / t,
              static_cast<unsigned long long>(window.count), static_cast<unsigned long long>(window.entries));
  window = CountingWindow();
  t = Seconds(
      [&] { engine.RepairArchive(platform::WideFromPath(blockless), platform::WideFromPath(dir / "rep.bin")); });
  std::printf("blockless %zu MiB  repair   %.2f s  %.0f MB/s  (output %llu bytes)\n", mib, t, mb / t,
              static_cast<unsigned long long>(fs::file_size(dir / "rep.bin")));
  fs::remove(blockless);
  fs::remove(dir / "rep.bin");

  const fs::path filled = dir / "filled.bin";
  WriteFilled(filled, size, 0x74);
  Warm(filled);
  const double ddFilled = Best([&] { Run("dd if=" + Quote(filled) + " of=/dev/null bs=1M status=none"); });
  std::uint64_t walkMessages = 0;
  const double walkFilled = Best([&] {
    window = CountingWindow();
    engine.PreviewArchive(platform::WideFromPath(filled));
    walkMessages = window.count;
  });
  std::printf(
      "0x74 bytes %zu MiB  dd bs=1M %.2f s (%.0f MB/s)  preview %.2f s (%.0f MB/s, %.0f%% of dd)  (%llu messages)\n",
      mib, ddFilled, mb / ddFilled, walkFilled, mb / walkFilled, 100.0 * ddFilled / walkFilled,
      static_cast<unsigned long long>(walkMessages));
  fs::remove(filled);

  const fs::path tiny = dir / "tiny.rar";
  const std::size_t tinyBlocks = WriteTinyBlocks(tiny, size);
  Warm(tiny);
  const double cpTiny =
      Best([&] { Run("cp " + Quote(tiny) + " " + Quote(dir / "copy.rar")); }, [&] { fs::remove(dir / "copy.rar"); });
  std::uintmax_t tinyRepaired = 0;
  const double repairTiny = Best(
      [&] {
        window = CountingWindow();
        engine.RepairArchive(platform::WideFromPath(tiny), platform::WideFromPath(dir / "Rep_TINY.RAR"));
      },
      [&] {
        tinyRepaired = fs::file_size(dir / "Rep_TINY.RAR");
        fs::remove(dir / "Rep_TINY.RAR");
      });
  std::printf(
      "33-byte blocks %zu MiB, %zu blocks  cp %.2f s  repair %.2f s (%.0f MB/s)  ratio %.2f  (output %llu bytes, %llu "
      "messages)\n",
      mib, tinyBlocks, cpTiny, repairTiny, mb / repairTiny, repairTiny / cpTiny,
      static_cast<unsigned long long>(tinyRepaired), static_cast<unsigned long long>(window.count));
  fs::remove(tiny);

  const fs::path archive = dir / "stored.rar";
  const std::size_t members = WriteArchive(archive, size);
  Warm(archive);
  double copyBest = 1e9, repairBest = 1e9;
  std::uintmax_t repairedSize = 0;
  for (int round = 0; round < 3; ++round) {
    copyBest = std::min(copyBest, Seconds([&] { Copy(archive, dir / "copy.rar"); }));
    fs::remove(dir / "copy.rar");
    window = CountingWindow();
    repairBest = std::min(repairBest, Seconds([&] {
                            engine.RepairArchive(platform::WideFromPath(archive),
                                                 platform::WideFromPath(dir / "Rep_STORED.RAR"));
                          }));
    repairedSize = fs::file_size(dir / "Rep_STORED.RAR");
    fs::remove(dir / "Rep_STORED.RAR");
  }
  std::printf(
      "archive   %zu MiB, %zu stored members  copy %.2f s (%.0f MB/s)  repair %.2f s (%.0f MB/s)  ratio %.2f\n"
      "          repaired output %llu bytes of %llu\n",
      mib, members, copyBest, mb / copyBest, repairBest, mb / repairBest, repairBest / copyBest,
      static_cast<unsigned long long>(repairedSize), static_cast<unsigned long long>(fs::file_size(archive)));
  window = CountingWindow();
  t = Seconds([&] { engine.PreviewArchive(platform::WideFromPath(archive)); });
  std::printf("archive   %zu MiB  preview  %.3f s  (%llu rows)\n", mib, t,
              static_cast<unsigned long long>(window.entries));

  fs::remove(archive);

  constexpr std::size_t kRandomMiB = 512;
  constexpr std::uint64_t kRandomSeed = 20261213;
  const fs::path random = dir / "random.bin";
  WriteRandom(random, kRandomMiB * kMiB, kRandomSeed);
  Warm(random);
  const double randomMb = static_cast<double>(kRandomMiB * kMiB) / 1e6;
  window = CountingWindow();
  t = Seconds([&] { engine.PreviewArchive(platform::WideFromPath(random)); });
  std::printf("random    %zu MiB, seed %llu  preview  %.2f s  %.0f MB/s  (%llu rows)\n", kRandomMiB,
              static_cast<unsigned long long>(kRandomSeed), t, randomMb / t,
              static_cast<unsigned long long>(window.entries));
  window = CountingWindow();
  t = Seconds([&] { engine.RepairArchive(platform::WideFromPath(random), platform::WideFromPath(dir / "rep.bin")); });
  std::printf("random    %zu MiB, seed %llu  repair   %.2f s  %.0f MB/s  (%lld members found, output %llu bytes)\n",
              kRandomMiB, static_cast<unsigned long long>(kRandomSeed), t, randomMb / t,
              static_cast<long long>(engine.m_recovery.found()),
              static_cast<unsigned long long>(fs::file_size(dir / "rep.bin")));
  fs::remove(random);
  fs::remove(dir / "rep.bin");

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident set %ld KiB\n", usage.ru_maxrss);
  fs::remove_all(dir);
  return 0;
}
