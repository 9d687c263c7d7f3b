// 7z extraction benchmark. Two kinds of solid LZMA2 archive (one folder
// each) are extracted by sevenZ::RepairArchive and by `7zz x` (one thread
// and default threads), each into a fresh folder; wall time and peak memory
// are printed:
//   - about 500 MiB in ten members of mixed text and random bytes;
//   - many small members (100,000 by default), where the cost per member
//     shows.
//   - seeded random bytes (512 MiB by default) read as a 7z: no member, and
//     the search for a header database ends within a few seconds.
//   - with --big-gib=2,5: one solid LZMA2 folder of each size in GiB (a
//     16 MiB dictionary), made once into --big-dir (kept there for later
//     runs) and extracted --big-rounds times into --big-out by the engine
//     and by `7zz x -mmt1`, each in a process of its own, the two taking
//     turns: wall time and peak resident size of each, min and median.
//     With --big-repeated, each member repeats one MiB of text: packed and
//     decoded many times faster, for the peak memory of large sizes.
//   bench_7z [MiB] [members...] [--random-mib=N] [--big-gib=G,...]
//            [--big-repeated] [--big-rounds=N] [--big-dir=DIR] [--big-out=DIR]
//   (default: 500 100000, random 512, no big folder, 5 rounds, both
//   folders in the system's temporary folder; 0 leaves a kind out)
// Targets: our time within 1.2 times `7zz x -mmt1` for every archive (1.1
// for the big folders); our peak resident size no more than the folder's
// dictionary plus 64 MiB; random bytes give no member within 5 s for
// preview and repair each.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engines/sevenz/seven_z.h"
#include "engines/sevenz/sz_archive.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"

namespace fs = std::filesystem;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Text-like lines with some random stretches: compresses about 3:1.
void WriteMember(const fs::path& path, std::size_t bytes, std::uint32_t seed) {
  static const char* const kWords[] = {"archive", "member", "folder", "stream", "header", "record", "offset",
                                       "length",  "value",  "buffer", "window", "repair", "output", "entry"};
  std::mt19937 rng(seed);
  std::ofstream out(path, std::ios::binary);
  std::string chunk;
  std::size_t written = 0;
  while (written < bytes) {
    chunk.clear();
    while (chunk.size() < std::min<std::size_t>(1u << 20, bytes - written)) {
      if (rng() % 8 == 0) {
        for (int i = 0; i < 256; ++i) chunk.push_back(static_cast<char>(rng()));
      } else {
        for (int w = 0; w < 10; ++w) {
          chunk += kWords[rng() % 14];
          chunk += std::to_string(rng() % 1000);
          chunk.push_back(' ');
        }
        chunk.push_back('\n');
      }
    }
    const std::size_t n = std::min(chunk.size(), bytes - written);
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

int Run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long PeakKiB(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_maxrss;
}

// Packs the folder `work`/src into `work`/a.7z as one solid LZMA2 folder at
// compression `level` and removes the sources; returns false when 7zz fails.
bool Pack(const fs::path& work, int level) {
  const auto t = std::chrono::steady_clock::now();
  if (Run("cd '" + (work / "src").string() + "' && 7zz a -bd -y -t7z -m0=LZMA2 -mx=" + std::to_string(level) +
          " -ms=4000000f64g -mqs=off ../a.7z . >/dev/null") != 0) {
    std::fprintf(stderr, "7zz a failed\n");
    return false;
  }
  std::printf("packed in %.1f s\n", Seconds(t));
  fs::remove_all(work / "src");
  return true;
}

// Extracts `work`/a.7z with the engine and with 7zz; prints the figures.
// Peak memory is measured for the engine only when `measurePeak` (the
// process's peak is not reset between archives).
bool Measure(const fs::path& work, const char* label, bool measurePeak) {
  const fs::path archive = work / "a.7z";
  std::uint64_t largestFolder = 0;
  std::uint32_t folders = 0;
  std::uint32_t files = 0;
  {
    CFileInStream stream;
    if (!stream.Open(platform::WideFromPath(archive))) return false;
    CSzArEx db;
    SzArEx_Init(&db);
    if (SzArEx_Open(&db, &stream, &g_SzAlloc, &g_SzAlloc) != SZ_OK) return false;
    folders = db.db.NumFolders;
    files = db.db.NumFiles;
    for (const CSzFolder& f : db.db.Folders) largestFolder = std::max(largestFolder, SzFolder_GetUnpackSize(&f));
    SzArEx_Free(&db, &g_SzAlloc);
  }
  std::printf("%s: %.1f MiB packed, %u member(s), %u folder(s), largest folder %.1f MiB unpacked\n", label,
              static_cast<double>(fs::file_size(archive)) / 1048576.0, files, folders,
              static_cast<double>(largestFolder) / 1048576.0);

  const long baseline = PeakKiB(RUSAGE_SELF);
  platform::SetRunning(1);
  auto t = std::chrono::steady_clock::now();
  sevenZ engine;
  const bool ok = engine.RepairArchive(platform::WideFromPath(archive), platform::WideFromPath(work / "ours"));
  const double ours = Seconds(t);
  const long ourPeak = PeakKiB(RUSAGE_SELF);
  fs::remove_all(work / "ours");

  t = std::chrono::steady_clock::now();
  Run("7zz x -bd -y -mmt1 -o'" + (work / "x1").string() + "' '" + archive.string() + "' >/dev/null");
  const double sevenZipOne = Seconds(t);
  fs::remove_all(work / "x1");
  t = std::chrono::steady_clock::now();
  Run("7zz x -bd -y -o'" + (work / "xn").string() + "' '" + archive.string() + "' >/dev/null");
  const double sevenZipMany = Seconds(t);
  const long childPeak = PeakKiB(RUSAGE_CHILDREN);
  fs::remove_all(work / "xn");

  const double budgetMiB = static_cast<double>(largestFolder) / 1048576.0 + 64.0;
  std::printf("  sevenZ::RepairArchive: %.2f s (%s, %lld written)", ours, ok ? "ok" : "FAILED",
              static_cast<long long>(engine.m_recovery.recovered));
  if (measurePeak)
    std::printf(", peak RSS %.1f MiB (before the run %.1f MiB; budget %.1f MiB)", ourPeak / 1024.0, baseline / 1024.0,
                budgetMiB);
  std::printf("\n  7zz x -mmt1:           %.2f s   ratio ours/7zz %.2f (target <= 1.20)\n", sevenZipOne,
              ours / sevenZipOne);
  std::printf("  7zz x:                 %.2f s   ratio ours/7zz %.2f; 7zz peak RSS %.1f MiB\n", sevenZipMany,
              ours / sevenZipMany, childPeak / 1024.0);
  return ok;
}

// Random bytes are no archive: the preview and the repair find no member,
// and the bounded searches for a header keep each within the target.
bool MeasureRandom(const fs::path& work, std::size_t mib) {
  fs::create_directories(work);
  const fs::path file = work / "random.7z";
  {
    std::mt19937_64 rng(20240611);
    std::ofstream out(file, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t i = 0; i < mib; ++i) {
      for (std::uint64_t& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  platform::SetRunning(1);
  sevenZ engine;
  auto t = std::chrono::steady_clock::now();
  const bool listed = engine.PreviewArchive(platform::WideFromPath(file), platform::WideFromPath(work / "preview"));
  const double preview = Seconds(t);
  t = std::chrono::steady_clock::now();
  engine.RepairArchive(platform::WideFromPath(file), platform::WideFromPath(work / "repair"));
  const double repair = Seconds(t);
  const bool none = !listed && engine.m_entries.empty() && engine.m_recovery.found() == 0;
  std::printf("random bytes, %zu MiB: preview %.2f s, repair %.2f s (target <= 5 s each), %s\n", mib, preview, repair,
              none ? "no member" : "MEMBERS FOUND");
  fs::remove_all(work);
  return none && preview <= 5.0 && repair <= 5.0;
}

// Wall time and peak resident size of one run in a process of its own.
struct ChildRun {
  bool ok = false;
  double seconds = 0;
  double peakMiB = 0;
};

ChildRun RunChild(const std::function<int()>& work) {
  ChildRun run;
  const auto t = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work());
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return run;
  run.seconds = Seconds(t);
  run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// Bytes of the regular files below `folder`.
std::uint64_t TreeBytes(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

// "min / median" of `values`.
std::string MinMedian(std::vector<double> values, const char* format) {
  if (values.empty()) return "-";
  std::sort(values.begin(), values.end());
  char text[96];
  std::snprintf(text, sizeof text, format, values.front());
  std::string out = text;
  std::snprintf(text, sizeof text, format, values[values.size() / 2]);
  return out + " / " + text;
}

// One solid LZMA2 folder of `gib` GiB in members of at most 512 MiB, made
// once as `dir`/big_<gib>.7z. With `repeated`, each member is one MiB of
// text over and over (big_<gib>_repeated.7z), which packs and decodes many
// times faster: for the peak memory of large sizes.
fs::path BigArchive(const fs::path& dir, std::size_t gib, bool repeated) {
  const std::string stem = "big_" + std::to_string(gib) + (repeated ? "_repeated" : "");
  const fs::path archive = dir / (stem + ".7z");
  if (fs::exists(archive)) return archive;
  const fs::path src = dir / (stem + "_src");
  fs::create_directories(src);
  const std::uint64_t total = std::uint64_t{gib} << 30;
  const std::uint64_t piece = std::uint64_t{512} << 20;
  int index = 0;
  for (std::uint64_t done = 0; done < total; done += piece, ++index) {
    char name[32];
    std::snprintf(name, sizeof name, "m%02d.dat", index);
    const std::size_t size = static_cast<std::size_t>(std::min(piece, total - done));
    if (!repeated) {
      WriteMember(src / name, size, static_cast<std::uint32_t>(100 + index));
      continue;
    }
    WriteMember(src / "block", std::size_t{1} << 20, static_cast<std::uint32_t>(100 + index));
    std::ifstream in(src / "block", std::ios::binary);
    const std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(src / "block");
    std::ofstream out(src / name, std::ios::binary);
    for (std::size_t written = 0; written < size; written += block.size())
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
  }
  const auto t = std::chrono::steady_clock::now();
  const int status = Run("cd '" + src.string() + "' && 7zz a -bd -y -t7z -m0=LZMA2 -mx=1 -md=16m -mmt=3 " +
                         "-ms=4000000f64g -mqs=off '" + archive.string() + ".part' . >/dev/null");
  fs::remove_all(src);
  if (status != 0) {
    std::fprintf(stderr, "7zz a failed\n");
    return {};
  }
  fs::rename(archive.string() + ".part", archive);
  std::printf("big folder of %zu GiB packed in %.1f s\n", gib, Seconds(t));
  return archive;
}

// Extracts each big folder `rounds` times by the engine and by 7zz -mmt1,
// taking turns, and prints time and peak memory.
bool MeasureBig(const std::vector<std::size_t>& sizes, bool repeated, std::size_t rounds, const fs::path& dir,
                const fs::path& out) {
  bool ok = true;
  fs::create_directories(dir);
  for (const std::size_t gib : sizes) {
    const fs::path archive = BigArchive(dir, gib, repeated);
    if (archive.empty()) return false;
    const fs::path target = out / ("bench_7z_big_" + std::to_string(::getpid()));
    std::vector<double> ourTime, ourPeak, refTime, refPeak;
    std::uint64_t ourBytes = 0;
    for (std::size_t r = 0; r < rounds; ++r) {
      const ChildRun ours = RunChild([&] {
        platform::SetRunning(1);
        sevenZ engine;
        const bool done = engine.RepairArchive(platform::WideFromPath(archive), platform::WideFromPath(target));
        return done && engine.m_recovery.lost == 0 && engine.m_recovery.damaged == 0 ? 0 : 1;
      });
      ourBytes = TreeBytes(target);
      fs::remove_all(target);
      const ChildRun ref = RunChild([&] {
        const std::string o = "-o" + target.string();
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 1);
        ::execlp("7zz", "7zz", "x", "-bd", "-y", "-mmt1", o.c_str(), archive.c_str(), static_cast<char*>(nullptr));
        return 127;
      });
      fs::remove_all(target);
      std::printf(
          "  %zu GiB round %zu: ours %.2f s, %.1f MiB peak (%s, %.2f GiB written); 7zz -mmt1 %.2f s, %.1f MiB peak\n",
          gib, r + 1, ours.seconds, ours.peakMiB, ours.ok ? "ok" : "MEMBERS LOST",
          static_cast<double>(ourBytes) / 1073741824.0, ref.seconds, ref.peakMiB);
      std::fflush(stdout);
      ok = ours.ok && ref.ok && ok;
      ourTime.push_back(ours.seconds);
      ourPeak.push_back(ours.peakMiB);
      refTime.push_back(ref.seconds);
      refPeak.push_back(ref.peakMiB);
    }
    std::vector<double> ratios;
    for (std::size_t r = 0; r < ourTime.size(); ++r) ratios.push_back(ourTime[r] / refTime[r]);
    std::printf(
        "big folder %zu GiB (min / median of %zu): ours %s s, peak %s MiB; 7zz -mmt1 %s s, peak %s MiB; "
        "ratio %s (target <= 1.10)\n",
        gib, rounds, MinMedian(ourTime, "%.2f").c_str(), MinMedian(ourPeak, "%.1f").c_str(),
        MinMedian(refTime, "%.2f").c_str(), MinMedian(refPeak, "%.1f").c_str(), MinMedian(ratios, "%.3f").c_str());
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t randomMiB = 512;
  std::vector<std::size_t> bigGiB;
  std::size_t bigRounds = 5;
  bool bigRepeated = false;
  fs::path bigDir = fs::temp_directory_path();
  fs::path bigOut = fs::temp_directory_path();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--random-mib=", 0) == 0) {
      randomMiB = std::strtoul(arg.c_str() + 13, nullptr, 10);
    } else if (arg.rfind("--big-gib=", 0) == 0) {
      for (const char* p = arg.c_str() + 10; *p != '\0';) {
        char* end = nullptr;
        bigGiB.push_back(std::strtoul(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != '\0') break;
      }
    } else if (arg == "--big-repeated") {
      bigRepeated = true;
    } else if (arg.rfind("--big-rounds=", 0) == 0) {
      bigRounds = std::strtoul(arg.c_str() + 13, nullptr, 10);
    } else if (arg.rfind("--big-dir=", 0) == 0) {
      bigDir = arg.substr(10);
    } else if (arg.rfind("--big-out=", 0) == 0) {
      bigOut = arg.substr(10);
    } else {
      args.push_back(arg);
    }
  }
  if (!bigGiB.empty()) return MeasureBig(bigGiB, bigRepeated, bigRounds, bigDir, bigOut) ? 0 : 1;
  const std::size_t totalMiB = !args.empty() ? std::strtoul(args[0].c_str(), nullptr, 10) : 500;
  std::vector<std::size_t> memberCounts;
  for (std::size_t i = 1; i < args.size(); ++i) memberCounts.push_back(std::strtoul(args[i].c_str(), nullptr, 10));
  if (args.size() <= 1) memberCounts.push_back(100000);
  const fs::path work = fs::temp_directory_path() / ("bench_7z_" + std::to_string(::getpid()));
  bool ok = true;

  if (randomMiB != 0) ok = MeasureRandom(work, randomMiB) && ok;

  if (totalMiB != 0) {
    fs::create_directories(work / "src");
    const int members = 10;
    const std::size_t memberBytes = totalMiB * 1048576 / members;
    for (int i = 0; i < members; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "m%d.dat", i);
      WriteMember(work / "src" / name, memberBytes, static_cast<std::uint32_t>(i + 1));
    }
    ok = Pack(work, 5) && Measure(work, "large members", true) && ok;
    fs::remove_all(work);
  }

  // Many small members, a hundred to a folder: sizes of 100 to 2,000 bytes,
  // packed fast (the decoder's speed hardly depends on the level).
  for (const std::size_t count : memberCounts) {
    if (count == 0) continue;
    fs::create_directories(work / "src");
    std::mt19937 rng(static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
      char folder[32], name[32];
      std::snprintf(folder, sizeof folder, "d%04zu", i / 100);
      std::snprintf(name, sizeof name, "f%07zu.txt", i);
      if (i % 100 == 0) fs::create_directories(work / "src" / folder);
      WriteMember(work / "src" / folder / name, 100 + rng() % 1900, static_cast<std::uint32_t>(i));
    }
    const std::string label = std::to_string(count) + " small members";
    ok = Pack(work, 1) && Measure(work, label.c_str(), false) && ok;
    fs::remove_all(work);
  }
  return ok ? 0 : 1;
}
