// 7z extraction benchmark: a solid LZMA2 archive of about 500 MiB (ten
// members of mixed text and random bytes, one folder) is extracted by
// sevenZ::RepairArchive and by `7zz x` (one thread and default threads),
// each into a fresh folder; wall time and peak memory are printed.
//   bench_7z [MiB]   (default 500)
// Targets: our time within 1.2 times `7zz x -mmt1`; our peak resident size
// no more than the folder's unpacked size plus 64 MiB.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engines/seven_z.h"
#include "engines/sz_archive.h"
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
    while (chunk.size() < (1u << 20)) {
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

}  // namespace

int main(int argc, char** argv) {
  const std::size_t totalMiB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
  const fs::path work = fs::temp_directory_path() / ("bench_7z_" + std::to_string(::getpid()));
  fs::create_directories(work / "src");
  const int members = 10;
  const std::size_t memberBytes = totalMiB * 1048576 / members;
  for (int i = 0; i < members; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "m%d.dat", i);
    WriteMember(work / "src" / name, memberBytes, static_cast<std::uint32_t>(i + 1));
  }

  auto t = std::chrono::steady_clock::now();
  if (Run("cd '" + (work / "src").string() + "' && 7zz a -bd -y -t7z -m0=LZMA2 -mx=5 -ms=on ../a.7z . >/dev/null") != 0) {
    std::fprintf(stderr, "7zz a failed\n");
    return 1;
  }
  const double packSeconds = Seconds(t);
  fs::remove_all(work / "src");
  const fs::path archive = work / "a.7z";

  // The archive's shape, for the memory target.
  std::uint64_t largestFolder = 0;
  std::uint32_t folders = 0;
  {
    CFileInStream stream;
    if (!stream.Open(platform::WideFromPath(archive))) return 1;
    CSzArEx db;
    SzArEx_Init(&db);
    if (SzArEx_Open(&db, &stream, &g_SzAlloc, &g_SzAlloc) != SZ_OK) return 1;
    folders = db.db.NumFolders;
    for (const CSzFolder& f : db.db.Folders) largestFolder = std::max(largestFolder, SzFolder_GetUnpackSize(&f));
    SzArEx_Free(&db, &g_SzAlloc);
  }
  std::printf("archive: %.1f MiB packed, %u folder(s), largest folder %.1f MiB unpacked (made in %.1f s)\n",
              static_cast<double>(fs::file_size(archive)) / 1048576.0, folders,
              static_cast<double>(largestFolder) / 1048576.0, packSeconds);

  const long baseline = PeakKiB(RUSAGE_SELF);
  platform::SetRunning(1);
  t = std::chrono::steady_clock::now();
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
  fs::remove_all(work);

  const double budgetMiB = static_cast<double>(largestFolder) / 1048576.0 + 64.0;
  std::printf("sevenZ::RepairArchive: %.2f s (%s), peak RSS %.1f MiB (before the run %.1f MiB; budget %.1f MiB)\n",
              ours, ok ? "ok" : "FAILED", ourPeak / 1024.0, baseline / 1024.0, budgetMiB);
  std::printf("7zz x -mmt1:           %.2f s   ratio ours/7zz %.2f (target <= 1.20)\n", sevenZipOne, ours / sevenZipOne);
  std::printf("7zz x:                 %.2f s   ratio ours/7zz %.2f; 7zz peak RSS %.1f MiB\n", sevenZipMany,
              ours / sevenZipMany, childPeak / 1024.0);
  return ok ? 0 : 1;
}
