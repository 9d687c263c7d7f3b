// Zip engine benchmark on generated inputs:
//   archive: a ZIP of large members (default 512 MiB):
//            scan:       Zip::PreviewArchive against plainly reading the file in 1 MiB pieces
//            rebuild:    Zip::RepairArchive of the archive with its central directory cut off,
//                        against `cp` and `zip -FF`
//            extraction: every member with Zip::ExtractEntry, against `bsdtar -xf`
//   noise:   PreviewArchive of random bytes with no header (default 512 MiB), against `dd bs=1M`
//   fake:    PreviewArchive of a file holding an empty local header every 30 bytes (64 MiB, and
//            32 MiB to show the time per MiB), against `bsdtar -tf`: time and peak memory
//   small:   RepairArchive of an archive of small members (default 100,000) with its central
//            directory cut off, against `cp` and `zip -FF`
// Every measured run happens in a child process so that its peak resident
// memory can be reported on its own; the page cache is warm, and each
// comparison takes the fastest of three runs.
//
//   bench_zip [--size-mib N] [--noise-mib N] [--members N] [--cases archive,noise,fake,small]
//             [--dir FOLDER]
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
#include "engines/zip/zip.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"

namespace fs = std::filesystem;

namespace {

using bench::Command;
using bench::InChild;
using bench::Measured;
using bench::Put16;
using bench::Put32;
using bench::Quote;
using bench::Rng;

constexpr std::size_t kMiB = 1048576;

// Writes a ZIP of at least `target` bytes: stored members of random data,
// deflated members of text, and one stretch of random bytes with no header
// between members. Returns the offset of the central directory.
struct Generated {
  std::int64_t centralOffset = 0;
  std::int64_t unpackedBytes = 0;
  int members = 0;
};

Generated Generate(const fs::path& path, std::int64_t target) {
  Generated g;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path.string());
  Rng rng{0x9E3779B97F4A7C15ull};
  std::string central;
  std::vector<unsigned char> data;
  std::vector<unsigned char> packed;
  std::int64_t offset = 0;
  bool junkWritten = false;
  auto writeMember = [&](const std::string& name, const std::vector<unsigned char>& raw, bool deflated) {
    // Each member's data is always run through crc32 uncompressed; the sizes written to both
    // headers are the body size (compressed when deflated) and the raw size.
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, raw.data(), static_cast<uInt>(raw.size())));
    const std::vector<unsigned char>* body = &raw;
    if (deflated) {
      z_stream s{};
      // Level 1 and a negative window size give a raw deflate stream with no zlib wrapper, which
      // is the form a ZIP member body takes with method 8.
      deflateInit2(&s, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      // Sizing the output with deflateBound lets the single deflate call with Z_FINISH consume the
      // whole input in one step.
      packed.resize(deflateBound(&s, raw.size()));
      s.next_in = const_cast<Bytef*>(raw.data());
      s.avail_in = static_cast<uInt>(raw.size());
      s.next_out = packed.data();
      s.avail_out = static_cast<uInt>(packed.size());
      deflate(&s, Z_FINISH);
      // total_out trims the buffer to the bytes actually produced, so body->size() below is the
      // compressed size.
      packed.resize(s.total_out);
      deflateEnd(&s);
      body = &packed;
    }
    const std::string h = bench::LocalHeader(name, deflated, crc, body->size(), raw.size());
    std::fwrite(h.data(), 1, h.size(), f);
    std::fwrite(body->data(), 1, body->size(), f);
    // The central directory record is built in memory and written only after all members. Its
    // fields follow the ZIP layout: signature, versions, flags, method, time, date, CRC, sizes,
    // name length, then two zero words covering extra and comment lengths, disk and internal
    // attributes, then external attributes and the local header offset.
    Put32(central, 0x02014B50);
    Put16(central, 20);
    Put16(central, 20);
    Put16(central, 0);
    Put16(central, deflated ? 8 : 0);
    Put16(central, 0);
    Put16(central, 0x5A21);
    Put32(central, crc);
    Put32(central, static_cast<std::uint32_t>(body->size()));
    Put32(central, static_cast<std::uint32_t>(raw.size()));
    Put16(central, static_cast<std::uint32_t>(name.size()));
    Put32(central, 0);
    Put32(central, 0);
    Put32(central, 0x20);
    // `offset` still holds the start of this member's local header here, because it is advanced
    // only afterwards.
    Put32(central, static_cast<std::uint32_t>(offset));
    central += name;
    // Advancing by header plus body keeps `offset` equal to the file position, so the next
    // member's central record points at its real header.
    offset += static_cast<std::int64_t>(h.size() + body->size());
    g.unpackedBytes += static_cast<std::int64_t>(raw.size());
    ++g.members;
  };
  const char* words[] = {"archive ", "member ", "central ", "directory ", "header ", "record ", "deflate ", "zip\n"};
  while (offset < target) {
    // The size is 1 to 8 whole MiB plus up to one MiB less a byte: a draw of 3 and 524288 gives 4
    // MiB + 512 KiB.
    const std::size_t size = (1 + rng.Next() % 8) * kMiB + rng.Next() % kMiB;
    // Members 1, 4, 7, … are deflated text; the others are stored random data, which would not
    // compress.
    const bool deflate = g.members % 3 == 1;
    data.resize(size);
    if (deflate) {
      bench::FillText(rng, words, data.data(), size);
    } else {
      rng.Fill(data.data(), size);
    }
    writeMember("dir" + std::to_string(g.members % 10) + "/member" + std::to_string(g.members) + ".bin", data, deflate);
    // The junk is written once, after the first member that takes the output past half the target,
    // so it always sits between two members or before the central directory.
    if (!junkWritten && offset > target / 2) {
      // A stretch with no header, which the scan must test byte by byte.
      const std::size_t junk = static_cast<std::size_t>(target / 10);
      std::vector<unsigned char> bytes(kMiB);
      // For a 512 MiB target the junk is 53687091 bytes: 51 full 1 MiB pieces, then a last piece
      // of the remainder, cut by the std::min.
      for (std::size_t done = 0; done < junk; done += kMiB) {
        rng.Fill(bytes.data(), kMiB);
        std::fwrite(bytes.data(), 1, std::min(kMiB, junk - done), f);
      }
      // Counting the junk in `offset` keeps later members' central offsets and the final central
      // offset right.
      offset += static_cast<std::int64_t>(junk);
      junkWritten = true;
    }
  }
  // Everything before this offset is members and junk; BenchArchive truncates the damaged copy
  // here, which removes the central directory and the end record.
  g.centralOffset = offset;
  std::fwrite(central.data(), 1, central.size(), f);
  std::string end;
  // End of central directory record: signature, two zero disk numbers in one word, the entry
  // counts for this disk and in total, the directory's size and offset, and a zero comment length.
  Put32(end, 0x06054B50);
  Put32(end, 0);
  Put16(end, static_cast<std::uint32_t>(g.members));
  Put16(end, static_cast<std::uint32_t>(g.members));
  Put32(end, static_cast<std::uint32_t>(central.size()));
  Put32(end, static_cast<std::uint32_t>(offset));
  Put16(end, 0);
  std::fwrite(end.data(), 1, end.size(), f);
  std::fclose(f);
  return g;
}

class CountingWindow : public platform::NotifyWindow {
 public:
  // Every message sent to the window is counted, and WM_ADD_ENTRY messages also go into `entries`;
  // 0 is always returned, whatever the message.
  platform::LRESULT SendMessage(platform::UINT message, platform::WPARAM, platform::LPARAM) override {
    ++messages;
    entries += message == platform::WM_ADD_ENTRY;
    return 0;
  }
  long messages = 0;
  long entries = 0;
};

// The fastest of `runs` runs, each after the previous run's writes have been
// flushed and its output removed by `cleanup`.
Measured Best(const std::function<Measured()>& run, const std::function<void()>& cleanup, int runs = 3) {
  Measured best;
  for (int i = 0; i < runs; ++i) {
    ::sync();
    const Measured m = run();
    // Cleanup runs after every run, the last included, so files left by a run never reach the next
    // one. CompareRebuild relies on this to check the last rebuild before removing it.
    cleanup();
    if (i == 0 || m.seconds < best.seconds) best = m;
  }
  return best;
}

// Megabytes here are 10^6 bytes, not MiB: 512 MiB read in 1 s gives about 536.9 MB/s.
double Mbps(std::int64_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

// Writes `size` bytes made by `fill` (called for each 1 MiB piece).
void WriteGenerated(const fs::path& path, std::int64_t size,
                    const std::function<void(unsigned char*, std::size_t, std::int64_t)>& fill) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path.string());
  std::vector<unsigned char> bytes(kMiB);
  for (std::int64_t done = 0; done < size; done += static_cast<std::int64_t>(kMiB)) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(kMiB), size - done));
    // `fill` gets the piece's file offset as well, so a pattern can continue across 1 MiB pieces;
    // BenchFakeHeaders needs that.
    fill(bytes.data(), n, done);
    std::fwrite(bytes.data(), 1, n, f);
  }
  std::fclose(f);
}

Measured Preview(const fs::path& path) {
  // The scan runs in a child so its peak memory is measured on its own. An abort on failure makes
  // the preview of a generated input fail loudly rather than report a time.
  return InChild([&](Measured& m) {
    Zip zip;
    CountingWindow window;
    zip.m_hNotifyWnd = &window;
    if (!zip.PreviewArchive(platform::WideFromPath(path))) std::abort();
    // value1 is the count of all notifications, value2 the count of those that add an entry.
    m.value1 = window.messages;
    m.value2 = window.entries;
  });
}

// Rebuild of `damaged` against cp and zip -FF, checked by unzip -t.
void CompareRebuild(const fs::path& dir, const fs::path& damaged) {
  const std::int64_t damagedSize = static_cast<std::int64_t>(fs::file_size(damaged));
  // Plain copying sets the floor for reading and writing the damaged file once.
  const Measured cp = Best([&] { return Command("cp " + Quote(damaged) + " " + Quote(dir / "copy.zip")); },
                           [&] { fs::remove(dir / "copy.zip"); });
  const Measured zipFF = Best(
      [&] {
        // `yes` answers any prompt zip -FF raises, so the command never waits for input.
        return Command("yes | zip -FF " + Quote(damaged) + " --out " + Quote(dir / "fixed.zip") + " >/dev/null 2>&1");
      },
      [&] { fs::remove(dir / "fixed.zip"); });
  // `check` is set by the cleanup, so it reflects the rebuild of the last run only.
  Measured check;
  const Measured rebuild = Best(
      [&] {
        return InChild([&](Measured& m) {
          Zip zip;
          CountingWindow window;
          zip.m_hNotifyWnd = &window;
          if (!zip.RepairArchive(platform::WideFromPath(damaged), platform::WideFromPath(dir / "Rep_damaged.zip"),
                                 platform::WideFromPath(dir / "Archive.txt")))
            std::abort();
          m.value1 = window.messages;
          // value2 reports the engine's own count of recovered members.
          m.value2 = static_cast<long>(zip.m_recovery.recovered);
        });
      },
      [&] {
        check = Command("unzip -tqq " + Quote(dir / "Rep_damaged.zip") + " >/dev/null 2>&1");
        fs::remove(dir / "Rep_damaged.zip");
        fs::remove(dir / "Archive.txt");
      });
  std::printf("cp                : %8.3f s  %8.1f MB/s\n", cp.seconds, Mbps(damagedSize, cp.seconds));
  std::printf("zip -FF           : %8.3f s  %8.1f MB/s  (exit %ld)\n", zipFF.seconds, Mbps(damagedSize, zipFF.seconds),
              zipFF.value1);
  std::printf("RepairArchive     : %8.3f s  %8.1f MB/s  peak %ld KiB, messages %ld, members %ld; unzip -t %s\n",
              rebuild.seconds, Mbps(damagedSize, rebuild.seconds), rebuild.peakKiB, rebuild.value1, rebuild.value2,
              check.value1 == 0 ? "passes" : "FAILS");
  // Ratios above 1 mean the first tool is slower than the second.
  std::printf("rebuild / cp %.2f, zip -FF / cp %.2f, rebuild / zip -FF %.2f\n", rebuild.seconds / cp.seconds,
              zipFF.seconds / cp.seconds, rebuild.seconds / zipFF.seconds);
}

void BenchArchive(const fs::path& dir, std::int64_t sizeMiB) {
  const fs::path intact = dir / "intact.zip";
  const fs::path damaged = dir / "damaged.zip";
  std::printf("\n== archive: generating %lld MiB\n", static_cast<long long>(sizeMiB));
  const Generated g = Generate(intact, sizeMiB * static_cast<std::int64_t>(kMiB));
  fs::copy_file(intact, damaged);
  // The damaged copy keeps the members and junk but loses the central directory and end record.
  fs::resize_file(damaged, static_cast<std::uintmax_t>(g.centralOffset));
  const std::int64_t intactSize = static_cast<std::int64_t>(fs::file_size(intact));
  std::printf("archive: %lld bytes, %d members, %lld bytes unpacked\n", static_cast<long long>(intactSize), g.members,
              static_cast<long long>(g.unpackedBytes));

  // A child that does nothing gives the peak memory every child has anyway, for comparison with
  // the other peaks.
  const Measured idle = InChild([](Measured&) {});
  auto plainRead = [&](Measured& m) {
    platform::File file;
    if (!file.Open(platform::WideFromPath(intact), platform::File::modeRead)) std::abort();
    std::vector<unsigned char> buffer(kMiB);
    std::size_t got;
    while ((got = file.Read(buffer.data(), buffer.size())) > 0) m.value1 += static_cast<long>(got);
  };
  // The first read only warms the page cache; its timing is dropped.
  InChild(plainRead);  // warm the cache
  const Measured read = InChild(plainRead);
  const Measured scan = Preview(intact);
  std::printf("\n-- scan (PreviewArchive)\n");
  std::printf("plain 1 MiB reads : %8.3f s  %8.1f MB/s  peak %ld KiB\n", read.seconds, Mbps(intactSize, read.seconds),
              read.peakKiB);
  std::printf("scan              : %8.3f s  %8.1f MB/s  peak %ld KiB  (%.0f%% of plain read)\n", scan.seconds,
              Mbps(intactSize, scan.seconds), scan.peakKiB, 100.0 * read.seconds / scan.seconds);
  std::printf("messages %ld, entries %ld (of %d members); idle child peak %ld KiB\n", scan.value1, scan.value2,
              g.members, idle.peakKiB);

  std::printf("\n-- rebuild of the archive with its central directory cut off (%lld bytes)\n",
              static_cast<long long>(g.centralOffset));
  CompareRebuild(dir, damaged);
  fs::remove(damaged);

  std::printf("\n-- extraction of every member (%lld bytes unpacked)\n", static_cast<long long>(g.unpackedBytes));
  const Measured bsdtar = Best(
      [&] {
        // The output folder is created inside the timed lambda because each cleanup removes it.
        fs::create_directory(dir / "bsdtar");
        return Command("bsdtar -xf " + Quote(intact) + " -C " + Quote(dir / "bsdtar"));
      },
      [&] { fs::remove_all(dir / "bsdtar"); });
  std::int64_t extractedBytes = 0;
  const Measured extract = Best(
      [&] {
        fs::create_directory(dir / "ours");
        return InChild([&](Measured& m) {
          Zip zip;
          if (!zip.CollectEntries(platform::WideFromPath(intact))) std::abort();
          // CollectEntries fills m_entries from the archive; the archive file is also opened on
          // the same Zip object before any ExtractEntry call.
          if (!zip.m_archiveFile.Open(platform::WideFromPath(intact), platform::File::modeRead)) std::abort();
          for (const ArchiveEntry& e : zip.m_entries)
            m.value1 += zip.ExtractEntry(e, platform::WideFromPath(dir / "ours"));
          m.value2 = static_cast<long>(zip.m_entries.size());
        });
      },
      [&] {
        extractedBytes = 0;
        // Bytes on disk are totalled before the folder is removed, so the printed byte count comes
        // from the last run.
        for (const auto& e : fs::recursive_directory_iterator(dir / "ours"))
          if (e.is_regular_file()) extractedBytes += static_cast<std::int64_t>(e.file_size());
        fs::remove_all(dir / "ours");
      });
  std::printf("bsdtar -xf        : %8.3f s  %8.1f MB/s unpacked  (exit %ld)\n", bsdtar.seconds,
              Mbps(g.unpackedBytes, bsdtar.seconds), bsdtar.value1);
  std::printf("ExtractEntry      : %8.3f s  %8.1f MB/s unpacked  peak %ld KiB, %ld of %ld members, %lld bytes\n",
              extract.seconds, Mbps(g.unpackedBytes, extract.seconds), extract.peakKiB, extract.value1, extract.value2,
              static_cast<long long>(extractedBytes));
  std::printf("extraction / bsdtar %.2f\n", extract.seconds / bsdtar.seconds);
  fs::remove(intact);
}

// Random bytes: nothing to jump over, every offset is tested.
void BenchNoise(const fs::path& dir, std::int64_t sizeMiB) {
  const fs::path noise = dir / "noise.bin";
  const std::int64_t size = sizeMiB * static_cast<std::int64_t>(kMiB);
  // The noise file is written from its own fixed seed, separate from the archive generator's.
  Rng rng{12345};
  WriteGenerated(noise, size, [&](unsigned char* p, std::size_t n, std::int64_t) { rng.Fill(p, n); });
  std::printf("\n== noise: random bytes, no header (%lld MiB)\n", static_cast<long long>(sizeMiB));
  const std::string dd = "dd if=" + Quote(noise) + " of=/dev/null bs=1M 2>/dev/null";
  Command(dd);  // warm the cache
  // Reads of page-cached data vary from run to run on a busy machine: the
  // two are taken in turns, the fastest of five each.
  Measured read, scan;
  // Taking dd and the scan in turns exposes both to the same load changes; the first pass sets
  // both bests, later passes keep the fastest of each.
  for (int i = 0; i < 5; ++i) {
    const Measured r = Command(dd);
    const Measured p = Preview(noise);
    if (i == 0 || r.seconds < read.seconds) read = r;
    if (i == 0 || p.seconds < scan.seconds) scan = p;
  }
  std::printf("dd bs=1M          : %8.3f s  %8.1f MB/s\n", read.seconds, Mbps(size, read.seconds));
  std::printf("scan              : %8.3f s  %8.1f MB/s  peak %ld KiB, messages %ld  (%.0f%% of dd)\n", scan.seconds,
              Mbps(size, scan.seconds), scan.peakKiB, scan.value1, 100.0 * read.seconds / scan.seconds);
  fs::remove(noise);
}

// An empty local header (the signature, then zeros) every 30 bytes.
void BenchFakeHeaders(const fs::path& dir) {
  std::printf("\n== fake: an empty local header every 30 bytes\n");
  const Measured idle = InChild([](Measured&) {});
  // perMiB[0] holds the 32 MiB time and perMiB[1] the 64 MiB time, following the loop's order;
  // similar values show the time grows linearly with size.
  double perMiB[2] = {};
  int k = 0;
  for (const std::int64_t sizeMiB : {32, 64}) {
    const fs::path fake = dir / "fake.zip";
    const std::int64_t size = sizeMiB * static_cast<std::int64_t>(kMiB);
    // The same path is reused for both sizes and removed at the end of each pass.
    WriteGenerated(fake, size, [](unsigned char* p, std::size_t n, std::int64_t at) {
      std::memset(p, 0, n);
      for (std::size_t i = 0; i < n; ++i) {
        // The phase comes from the absolute file offset, because 1 MiB is not a multiple of 30:
        // the second piece starts at 1048576, whose phase is 16, so its first 14 bytes stay zero
        // before the next signature.
        const std::int64_t phase = (at + static_cast<std::int64_t>(i)) % 30;
        // Bytes 0 to 3 of each 30-byte block are the local header signature "PK\3\4"; the other 26
        // stay zero, giving a header with every field empty.
        if (phase < 4) p[i] = "PK\3\4"[phase];
      }
    });
    const std::string list = "bsdtar -tf " + Quote(fake) + " >/dev/null 2>&1";
    Command(list);  // warm the cache
    // Nothing is written by either command, so the cleanups do nothing.
    const Measured bsdtar = Best([&] { return Command(list); }, [] {});
    const Measured scan = Best([&] { return Preview(fake); }, [] {});
    std::printf("%3lld MiB: bsdtar -tf %6.3f s  peak %6ld KiB | PreviewArchive %6.3f s  peak %6ld KiB, entries %ld\n",
                static_cast<long long>(sizeMiB), bsdtar.seconds, bsdtar.peakKiB, scan.seconds, scan.peakKiB,
                scan.value2);
    perMiB[k++] = scan.seconds / static_cast<double>(sizeMiB);
    fs::remove(fake);
  }
  std::printf("PreviewArchive time per MiB: 32 MiB %.4f s, 64 MiB %.4f s; idle child peak %ld KiB\n", perMiB[0],
              perMiB[1], idle.peakKiB);
}

// Small members (100 to 600 bytes; every third one deflated text), no
// central directory.
void BenchSmallMembers(const fs::path& dir, long members) {
  const fs::path damaged = dir / "damaged.zip";
  std::printf("\n== small: rebuild of %ld small members with the central directory cut off\n", members);
  // bench::WriteSmallZipMembers writes the members with no central directory, so the file is
  // already damaged as written.
  bench::WriteSmallZipMembers(damaged, members);
  std::printf("archive: %lld bytes\n", static_cast<long long>(fs::file_size(damaged)));
  CompareRebuild(dir, damaged);
  fs::remove(damaged);
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t sizeMiB = 512;
  std::int64_t noiseMiB = 512;
  long members = 100000;
  std::string cases = "archive,noise,fake,small";
  fs::path base = fs::temp_directory_path();
  // Every flag needs a value; an unknown flag or a missing value prints the usage and exits with
  // status 2.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--size-mib" && i + 1 < argc) {
      // std::atoll gives 0 for text that is not a number, and the value is used as it stands.
      sizeMiB = std::atoll(argv[++i]);
    } else if (a == "--noise-mib" && i + 1 < argc) {
      noiseMiB = std::atoll(argv[++i]);
    } else if (a == "--members" && i + 1 < argc) {
      members = std::atol(argv[++i]);
    } else if (a == "--cases" && i + 1 < argc) {
      cases = argv[++i];
    } else if (a == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--size-mib N] [--noise-mib N] [--members N] [--cases archive,noise,fake,small] "
                   "[--dir FOLDER]\n",
                   argv[0]);
      return 2;
    }
  }
  auto wanted = [&](const std::string& name) {
    // Wrapping both sides in commas matches whole names only: with cases "archive,fake" the search
    // is for ",fake," in ",archive,fake,", and a name such as "ake" finds nothing.
    return ("," + cases + ",").find("," + name + ",") != std::string::npos;
  };
  std::string pattern = (base / "bench-zip-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the string's own buffer, so `pattern` holds the created
  // folder's name afterwards.
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  int rc = 0;
  try {
    std::printf("working in %s\n", dir.c_str());
    // The running flag is set once, before any case runs.
    platform::SetRunning(1);
    // The cases always run in this fixed order, whatever order --cases lists them in.
    if (wanted("archive")) BenchArchive(dir, sizeMiB);
    if (wanted("noise")) BenchNoise(dir, noiseMiB);
    if (wanted("fake")) BenchFakeHeaders(dir);
    if (wanted("small")) BenchSmallMembers(dir, members);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_zip: %s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing at exit; any failure is ignored
  // and rc stays as it was.
  fs::remove_all(dir, ec);
  return rc;
}
