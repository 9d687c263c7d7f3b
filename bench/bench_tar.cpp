// TAR and TAR.GZ engine throughput on generated inputs.
//
//   bench_tar [--size-mib N] [--skip-gzip] [--skip-small]   (default N = 512)
//
// Files go to the temporary folder (TMPDIR); with TMPDIR=/dev/shm the
// figures show the engines rather than the disk's write-back.
//
// Measures against plain file work (reading in 1 MiB pieces, dd bs=1M, cp):
//   - a TAR of about N MiB (members of mixed sizes, incompressible data):
//     the header scan (tar::CollectEntries) against reading the file, the
//     repair (tar::RepairArchive) against copying it;
//   - TARs of 100,000 and 1,000,000 small members: the repair against cp;
//   - files that hold no member at all, where every offset is tested: N MiB
//     of random bytes against dd bs=1M, and fillers of octal digits (all
//     '0', random octal digits, digits and spaces) against reading;
//   - the gzip recovery of the .tar.gz, healthy, with 4 KiB and 64 KiB
//     zeroed in the middle, and of random bytes, against gzrecover (Debian
//     gzrt) and gzip -dc; and the TAR.GZ save (RepairGzipArchive: the
//     recovery, then the repair of what it decoded) against gzrecover.
// Every file is removed at the end. Times are the best of a few runs with a
// warm page cache.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engines/tar/tar.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMiB = 1048576;

using bench::Rng;

// The generators' seed.
constexpr std::uint64_t kSeed = 0x9E3779B97F4A7C15ull;

std::string Header(const std::string& name, std::uint64_t size) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  std::snprintf(h.data() + 100, 8, "%07o", 0644);
  std::snprintf(h.data() + 108, 8, "%07o", 1000);
  std::snprintf(h.data() + 116, 8, "%07o", 1000);
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h.data() + 136, 12, "%011o", 1700000000);
  h[156] = '0';
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 7, "%06o", sum);
  return h;
}

void MakeTar(const fs::path& path, std::size_t bytes, std::size_t* members) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  Rng rng{kSeed};
  std::vector<unsigned char> data(8 * kMiB);
  std::size_t written = 0, count = 0;
  while (written + 2 * kMiB < bytes) {
    // Sizes from a few bytes to 8 MiB, most small.
    const std::uint64_t r = rng.Next();
    std::size_t size = (r & 3) == 0 ? (r >> 8) % (8 * kMiB) : (r >> 8) % 200000;
    size = std::min(size, bytes - written - 2 * kMiB);
    char name[64];
    std::snprintf(name, sizeof name, "dir/member%zu.bin", count);
    const std::string h = Header(name, size);
    std::fwrite(h.data(), 1, 512, f);
    rng.Fill(data.data(), size);
    std::fwrite(data.data(), 1, size, f);
    const std::size_t fill = (512 - size % 512) % 512;
    std::memset(data.data(), 0, fill);
    std::fwrite(data.data(), 1, fill, f);
    written += 512 + size + fill;
    ++count;
  }
  std::memset(data.data(), 0, 1024);
  std::fwrite(data.data(), 1, 1024, f);
  std::fclose(f);
  *members = count;
}

enum class Filler { kRandom, kOctalText, kZeroDigits, kDigitCycle, kRandomDigits };

// Bytes where no header is meant to be: random bytes, text of octal numbers
// and spaces, the digit '0' throughout, the digits 0 to 7 over and over, or
// random octal digits (the worst cases for the header test: most offsets
// look like the start of a number; random digits and the text hold a block
// that passes the checksum test now and then).
void MakeGarbage(const fs::path& path, std::size_t bytes, Filler filler) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  Rng rng{kSeed};
  std::vector<unsigned char> data(kMiB);
  for (std::size_t done = 0; done < bytes; done += kMiB) {
    rng.Fill(data.data(), kMiB);
    for (unsigned char& c : data) {
      switch (filler) {
        case Filler::kRandom:
          break;
        case Filler::kOctalText:
          c = "0123456701234567 \n"[c % 18];
          break;
        case Filler::kZeroDigits:
          c = '0';
          break;
        case Filler::kDigitCycle:
          c = static_cast<unsigned char>('0' + (&c - data.data()) % 8);
          break;
        case Filler::kRandomDigits:
          c = static_cast<unsigned char>('0' + (c & 7));
          break;
      }
    }
    std::fwrite(data.data(), 1, kMiB, f);
  }
  std::fclose(f);
}

// A TAR of `count` small members (0 to 511 bytes of data each).
void MakeSmallTar(const fs::path& path, std::size_t count) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  Rng rng{kSeed};
  std::vector<unsigned char> data(1024);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = rng.Next() % 512;
    char name[64];
    std::snprintf(name, sizeof name, "d%zu/small%zu.txt", i / 1000, i);
    const std::string h = Header(name, size);
    std::fwrite(h.data(), 1, 512, f);
    rng.Fill(data.data(), size);
    std::memset(data.data() + size, 0, 1024 - size);
    std::fwrite(data.data(), 1, (size + 511) / 512 * 512, f);
  }
  std::memset(data.data(), 0, 1024);
  std::fwrite(data.data(), 1, 1024, f);
  std::fclose(f);
}

void Gzip(const fs::path& from, const fs::path& to) {
  gzFile out = gzopen(to.c_str(), "wb1");
  std::FILE* in = std::fopen(from.c_str(), "rb");
  std::vector<char> buf(kMiB);
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) gzwrite(out, buf.data(), static_cast<unsigned>(n));
  std::fclose(in);
  gzclose(out);
}

// Best of `runs`; `prepare` runs untimed before each (removing an output, so
// that no run pays for truncating the previous one).
double Seconds(const std::function<void()>& work, const std::function<void()>& prepare = {}, int runs = 5) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    if (prepare) prepare();
    const auto t0 = std::chrono::steady_clock::now();
    work();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

void PlainRead(const fs::path& path) {
  platform::File f;
  if (!f.Open(platform::WideFromPath(path), platform::File::modeRead)) std::abort();
  std::vector<unsigned char> buf(kMiB);
  while (f.Read(buf.data(), buf.size()) > 0) {
  }
}

void PlainCopy(const fs::path& from, const fs::path& to) {
  platform::File in, out;
  if (!in.Open(platform::WideFromPath(from), platform::File::modeRead) ||
      !out.Open(platform::WideFromPath(to), platform::File::modeCreate | platform::File::modeReadWrite))
    std::abort();
  std::vector<unsigned char> buf(kMiB);
  std::size_t n;
  while ((n = in.Read(buf.data(), buf.size())) > 0) out.Write(buf.data(), n);
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

std::string Q(const fs::path& p) {
  std::string quoted = "'";
  quoted += p.string();
  quoted += '\'';
  return quoted;
}

void Row(const char* what, double seconds, std::uintmax_t bytes, double reference = 0) {
  const double mbps = bytes / seconds / 1e6;
  if (reference > 0)
    std::printf("  %-44s %8.3f s  %8.0f MB/s  (%.2fx of reference)\n", what, seconds, mbps, reference / seconds);
  else
    std::printf("  %-44s %8.3f s  %8.0f MB/s\n", what, seconds, mbps);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t sizeMiB = 512;
  bool gzipToo = true;
  bool smallToo = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--size-mib") == 0 && i + 1 < argc) {
      sizeMiB = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--skip-gzip") == 0) {
      gzipToo = false;
    } else if (std::strcmp(argv[i], "--skip-small") == 0) {
      smallToo = false;
    } else {
      std::fprintf(stderr, "usage: %s [--size-mib N] [--skip-gzip] [--skip-small]\n", argv[0]);
      return 2;
    }
  }
  if (sizeMiB < 4) sizeMiB = 4;
  std::string pattern = (fs::temp_directory_path() / "bench-tar-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path dir = pattern;
  const fs::path tarPath = dir / "bench.tar", outPath = dir / "out.tar", copyPath = dir / "copy.bin";
  platform::SetRunning(1);

  std::size_t members = 0;
  MakeTar(tarPath, sizeMiB * kMiB, &members);
  const std::uintmax_t tarSize = fs::file_size(tarPath);
  std::printf("TAR of %.0f MiB, %zu members\n", tarSize / double(kMiB), members);

  const double read = Seconds([&] { PlainRead(tarPath); });
  Row("plain read (1 MiB pieces)", read, tarSize);
  for (unsigned char advance : {0, 1}) {
    tar engine;
    engine.m_bAdvanceScan = advance;
    std::size_t found = 0;
    const double scan = Seconds([&] {
      engine.CollectEntries(platform::WideFromPath(tarPath));
      found = engine.m_entries.size();
    });
    Row(advance ? "scan (CollectEntries, advance scanning)" : "scan (CollectEntries)", scan, tarSize, read);
    if (found != members) std::printf("  !! scan found %zu of %zu members\n", found, members);
  }
  const auto removeCopy = [&] { fs::remove(copyPath); };
  const auto removeOut = [&] { fs::remove(outPath); };
  // The repair against a copy in 1 MiB pieces and against cp.
  const auto repairAgainstCopy = [&](const fs::path& source, std::size_t expectedMembers, int runs) {
    const std::uintmax_t size = fs::file_size(source);
    const double copy = Seconds([&] { PlainCopy(source, copyPath); }, removeCopy, runs);
    Row("plain copy (1 MiB pieces)", copy, size);
    const double cp = Seconds([&] { Shell("cp " + Q(source) + " " + Q(copyPath)); }, removeCopy, runs);
    Row("cp", cp, size);
    fs::remove(copyPath);
    tar engine;
    engine.m_bAdvanceScan = 0;
    const double repair = Seconds(
        [&] {
          engine.m_headerOffsets.clear();
          engine.RepairArchive(platform::WideFromPath(source), platform::WideFromPath(outPath));
        },
        removeOut, runs);
    Row("repair (RepairArchive)", repair, size, cp);
    std::printf("  repair / cp time: %.2f, repair / copy time: %.2f (target <= 1.5)\n", repair / cp, repair / copy);
    if (engine.m_headerOffsets.size() != expectedMembers)
      std::printf("  !! repair found %zu headers\n", engine.m_headerOffsets.size());
    fs::remove(outPath);
  };
  repairAgainstCopy(tarPath, members, 5);

  if (smallToo) {
    for (const std::size_t count : {std::size_t{100000}, std::size_t{1000000}}) {
      const fs::path small = dir / "small.tar";
      MakeSmallTar(small, count);
      std::printf("TAR of %zu small members, %.0f MiB:\n", count, fs::file_size(small) / double(kMiB));
      repairAgainstCopy(small, count, count > 100000 ? 3 : 5);
      fs::remove(small);
    }
  }

  struct GarbageCase {
    Filler filler;
    const char* name;
    std::size_t mib;
  };
  const GarbageCase garbageCases[] = {
      {Filler::kRandom, "random bytes", sizeMiB},
      {Filler::kZeroDigits, "the digit '0' throughout", std::min<std::size_t>(sizeMiB, 128)},
      {Filler::kDigitCycle, "the digits 0 to 7 over and over", std::min<std::size_t>(sizeMiB, 128)},
      {Filler::kRandomDigits, "random octal digits", std::min<std::size_t>(sizeMiB, 128)},
      {Filler::kOctalText, "octal digits and spaces", std::min<std::size_t>(sizeMiB, 128)},
  };
  for (const GarbageCase& c : garbageCases) {
    const fs::path garbage = dir / "garbage.bin";
    MakeGarbage(garbage, c.mib * kMiB, c.filler);
    tar engine;
    engine.m_bAdvanceScan = 0;
    const double readG = Seconds([&] { PlainRead(garbage); });
    const double dd = Seconds([&] { Shell("dd if=" + Q(garbage) + " of=/dev/null bs=1M 2>/dev/null"); });
    const double scanG = Seconds([&] { engine.CollectEntries(platform::WideFromPath(garbage)); });
    std::printf("%s, %zu MiB, no member (every offset tested):\n", c.name, c.mib);
    // A chance header whose size runs past the end ends the scan early.
    if (!engine.m_entries.empty())
      std::printf("  (a block passed the checksum test at %lld: the scan passed over the rest)\n",
                  static_cast<long long>(engine.m_entries.front().dataOffset));
    Row("plain read (1 MiB pieces)", readG, c.mib * kMiB);
    Row("dd bs=1M", dd, c.mib * kMiB);
    Row("scan (CollectEntries)", scanG, c.mib * kMiB, readG);
    std::printf("  scan speed: %.0f %% of a read, %.0f %% of dd bs=1M (target >= 50 %%)\n", 100 * readG / scanG,
                100 * dd / scanG);
    fs::remove(garbage);
  }

  if (gzipToo) {
    const fs::path gzPath = dir / "bench.tar.gz", damagedPath = dir / "damaged.tar.gz",
                   brokenPath = dir / "broken.tar.gz";
    Gzip(tarPath, gzPath);
    const std::uintmax_t gzSize = fs::file_size(gzPath);
    // 4 KiB zeroed in the middle (which may fall inside one stored block and
    // break nothing), and 64 KiB zeroed there, which surely hits a block
    // header and makes the decoders resynchronise.
    auto damage = [&](const fs::path& path, std::size_t length) {
      fs::copy_file(gzPath, path);
      std::FILE* f = std::fopen(path.c_str(), "r+b");
      std::fseek(f, static_cast<long>(gzSize / 2), SEEK_SET);
      std::vector<char> zeros(length, 0);
      std::fwrite(zeros.data(), 1, zeros.size(), f);
      std::fclose(f);
    };
    damage(damagedPath, 4096);
    damage(brokenPath, 65536);
    // No gzip data at all: a restart at every byte.
    const fs::path randomPath = dir / "random.gz";
    MakeGarbage(randomPath, 64 * kMiB, Filler::kRandom);
    const bool haveGzrecover = Shell("command -v gzrecover >/dev/null 2>&1") == 0;
    for (const fs::path& source : {gzPath, damagedPath, brokenPath, randomPath}) {
      const std::uintmax_t sourceSize = fs::file_size(source);
      std::printf("%s of %.0f MiB, %s:\n", source == randomPath ? "random bytes" : ".tar.gz", sourceSize / double(kMiB),
                  source == gzPath        ? "healthy"
                  : source == damagedPath ? "4 KiB zeroed in the middle"
                  : source == brokenPath  ? "64 KiB zeroed in the middle"
                                          : "as a .gz");
      double reference = 0;
      if (haveGzrecover) {
        reference = Seconds([&] { Shell("gzrecover -o " + Q(outPath) + " " + Q(source)); }, removeOut);
        Row("gzrecover", reference, sourceSize);
        std::printf("  %-44s %12ju bytes\n", "gzrecover output", fs::file_size(outPath));
        fs::remove(outPath);
      } else {
        std::printf("  gzrecover not installed (Debian package gzrt)\n");
      }
      const double gzipDc =
          Seconds([&] { Shell("gzip -dc " + Q(source) + " > " + Q(outPath) + " 2>/dev/null"); }, removeOut, 2);
      Row("gzip -dc", gzipDc, sourceSize);
      fs::remove(outPath);
      tar engine;
      const double ours = Seconds(
          [&] { engine.RecoverGzipToTar(platform::WideFromPath(source), platform::WideFromPath(outPath)); }, removeOut);
      Row("RecoverGzipToTar", ours, sourceSize, reference);
      std::printf("  %-44s %12ju bytes\n", "RecoverGzipToTar output", fs::file_size(outPath));
      fs::remove(outPath);
      // The TAR.GZ save: the recovery and the repair of what it decoded.
      const fs::path working = dir / "working.tmp";
      const double save = Seconds(
          [&] {
            engine.m_bAdvanceScan = 0;
            engine.RepairGzipArchive(platform::WideFromPath(source), platform::WideFromPath(outPath),
                                     platform::WideFromPath(working));
          },
          removeOut);
      Row("RepairGzipArchive (the save)", save, sourceSize, reference);
      std::printf("  %-44s %12ju bytes\n", "RepairGzipArchive output", fs::file_size(outPath));
      fs::remove(outPath);
    }
  }

  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory: %.1f MiB\n", usage.ru_maxrss / 1024.0);
  fs::remove_all(dir);
  return 0;
}
