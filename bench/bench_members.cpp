// Many-member benchmark: where the cost per member shows, on generated
// inputs (outputs go where TMPDIR or --dir says; a tmpfs such as /dev/shm
// keeps the disk out of the figures):
//   rebuild: Zip::RepairArchive of small members (100 to 600 bytes, every
//            third one deflated; 100,000 and 1,000,000 by default) with the
//            central directory cut off, against `cp` of the same file and
//            against its floor: the source mapped and a file of the
//            rebuild's output size written from it through a 128 KiB
//            buffer. Target: at most 1.25 times the floor.
//   preview: sevenZ::PreviewArchive of a 7z of 1,000,000 empty members, which
//            makes one empty file per member. Target: under 8 s.
//   many-a:  Zip::ExtractEntry of every member of 64 MiB of empty stored
//            members all named "a" (2,164,802 of them), each of which gets a
//            numbered file of its own. Target: under 14 s.
// Every measured run happens in a child process (its peak resident memory
// is reported on its own); the page cache is warm; a comparison takes the
// fastest of its runs, taken in turns (the rebuild rows give the fastest
// and the median).
//
//   bench_members [--members N,N...] [--sz-members N] [--a-mib N] [--runs N]
//                 [--cases rebuild,preview,many-a] [--dir FOLDER]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engines/sevenz/seven_z.h"
#include "engines/zip/zip.h"
#include "platform/path_text.h"
#include "platform/running_flag.h"

namespace fs = std::filesystem;

namespace {

using bench::Command;
using bench::InChild;
using bench::LocalHeader;
using bench::Measured;
using bench::Put16;
using bench::Put32;
using bench::Put64;
using bench::Quote;

void Keep(Measured& best, const Measured& m, int run) {
  if (run == 0 || m.seconds < best.seconds) best = m;
}

// The floor of the rebuild: map the source, and write a file of the
// rebuild's output size through a 128 KiB buffer filled from the mapped
// source (taken from its start again once it runs out), so that every byte
// of the source is read and every byte of the output written once, with
// nothing else done.
void WriteFloor(const fs::path& source, const fs::path& target, std::uint64_t outputSize) {
  const int in = ::open(source.c_str(), O_RDONLY);
  if (in < 0) std::abort();
  const std::size_t size = static_cast<std::size_t>(fs::file_size(source));
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in, 0);
  if (mapped == MAP_FAILED) std::abort();
  const auto* src = static_cast<const unsigned char*>(mapped);
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) std::abort();
  std::vector<unsigned char> buffer(128 * 1024);
  std::size_t at = 0;
  for (std::uint64_t left = outputSize; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
    for (std::size_t filled = 0; filled < n;) {
      if (at == size) at = 0;
      const std::size_t piece = std::min(n - filled, size - at);
      std::memcpy(buffer.data() + filled, src + at, piece);
      filled += piece;
      at += piece;
    }
    if (::write(out, buffer.data(), n) != static_cast<ssize_t>(n)) std::abort();
    left -= n;
  }
  if (::close(out) != 0) std::abort();
  ::munmap(mapped, size);
  ::close(in);
}

struct Rounds {
  std::vector<Measured> runs;
  double Min() const {
    double best = runs.front().seconds;
    for (const Measured& m : runs) best = std::min(best, m.seconds);
    return best;
  }
  double Median() const {
    std::vector<double> s;
    for (const Measured& m : runs) s.push_back(m.seconds);
    std::sort(s.begin(), s.end());
    return s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
  }
  long PeakKiB() const {
    long peak = 0;
    for (const Measured& m : runs) peak = std::max(peak, m.peakKiB);
    return peak;
  }
};

void BenchRebuild(const fs::path& dir, long members, int runs) {
  const fs::path damaged = dir / "small.zip";
  bench::WriteSmallZipMembers(damaged, members);
  const double mib = static_cast<double>(fs::file_size(damaged)) / 1048576.0;
  std::printf("\n== rebuild: %ld small members, no central directory (%.1f MiB)\n", members, mib);
  Command("cat " + Quote(damaged) + " >/dev/null");  // warm the cache
  auto repair = [&] {
    return InChild([&](Measured& m) {
      Zip zip;
      if (!zip.RepairArchive(platform::WideFromPath(damaged), platform::WideFromPath(dir / "Rep_small.zip"),
                             platform::WideFromPath(dir / "Archive.txt")))
        std::abort();
      m.value1 = static_cast<long>(zip.m_recovery.recovered);
    });
  };
  // One rebuild ahead of the rounds gives the output's size for the floor.
  if (repair().status != 0) throw std::runtime_error("the rebuild failed");
  const std::uint64_t outputSize = fs::file_size(dir / "Rep_small.zip");
  std::printf(
      "unzip -t of the rebuilt archive: %s\n",
      Command("unzip -tqq " + Quote(dir / "Rep_small.zip") + " >/dev/null 2>&1").value1 == 0 ? "passes" : "FAILS");
  fs::remove(dir / "Rep_small.zip");
  fs::remove(dir / "Archive.txt");
  Rounds cp, floor, rebuild;
  for (int i = 0; i < runs; ++i) {
    ::sync();
    cp.runs.push_back(Command("cp " + Quote(damaged) + " " + Quote(dir / "copy.zip")));
    fs::remove(dir / "copy.zip");
    ::sync();
    floor.runs.push_back(InChild([&](Measured&) { WriteFloor(damaged, dir / "floor.zip", outputSize); }));
    fs::remove(dir / "floor.zip");
    ::sync();
    rebuild.runs.push_back(repair());
    fs::remove(dir / "Rep_small.zip");
    fs::remove(dir / "Archive.txt");
  }
  bool failed = false;
  for (const Measured& m : rebuild.runs) failed = failed || m.status != 0;
  std::printf("%d rounds, min / median; output %.1f MiB (%.2f x the source)\n", runs,
              static_cast<double>(outputSize) / 1048576.0, static_cast<double>(outputSize) / 1048576.0 / mib);
  std::printf("cp            : %8.3f / %8.3f s\n", cp.Min(), cp.Median());
  std::printf("floor         : %8.3f / %8.3f s  peak %ld KiB; x cp %.2f / %.2f\n", floor.Min(), floor.Median(),
              floor.PeakKiB(), floor.Min() / cp.Min(), floor.Median() / cp.Median());
  std::printf("RepairArchive : %8.3f / %8.3f s  peak %ld KiB, %ld members recovered%s\n", rebuild.Min(),
              rebuild.Median(), rebuild.PeakKiB(), rebuild.runs.front().value1, failed ? " (FAILED)" : "");
  std::printf("rebuild / cp %.2f / %.2f; rebuild / floor %.2f / %.2f (target <= 1.25)\n", rebuild.Min() / cp.Min(),
              rebuild.Median() / cp.Median(), rebuild.Min() / floor.Min(), rebuild.Median() / floor.Median());
  fs::remove(damaged);
}

void AppendSzNumber(std::string& out, std::uint64_t value) {
  int extra = 0;
  while (extra < 8 && value >= (std::uint64_t{1} << (7 * (extra + 1)))) ++extra;
  unsigned char first = 0;
  for (int i = 0; i < extra; ++i) first |= static_cast<unsigned char>(0x80 >> i);
  if (extra < 8) first |= static_cast<unsigned char>(value >> (8 * extra));
  out += static_cast<char>(first);
  for (int i = 0; i < extra; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A 7z of `members` empty files named "e<n>.txt": a header of files only,
// with no stream at all.
void WriteEmptyMembers7z(const fs::path& path, long members) {
  const std::string allSet((static_cast<std::size_t>(members) + 7) / 8, '\xFF');
  std::string header;
  header += '\x01';  // header
  header += '\x05';  // files info
  AppendSzNumber(header, static_cast<std::uint64_t>(members));
  for (const char property : {'\x0E', '\x0F'}) {  // empty stream, empty file
    header += property;
    AppendSzNumber(header, allSet.size());
    header += allSet;
  }
  std::string names;
  names += '\0';  // not external
  for (long i = 0; i < members; ++i) {
    for (const char c : "e" + std::to_string(i) + ".txt") Put16(names, static_cast<unsigned char>(c));
    Put16(names, 0);
  }
  header += '\x11';
  AppendSzNumber(header, names.size());
  header += names;
  header += '\0';  // end of files info
  header += '\0';  // end of header
  std::string start;
  Put64(start, 0);
  Put64(start, header.size());
  Put32(start, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(header.data()), static_cast<uInt>(header.size()))));
  std::string file("7z\xBC\xAF\x27\x1C\x00\x04", 8);
  Put32(file, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(start.data()), 20)));
  file += start;
  file += header;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path.string());
  std::fwrite(file.data(), 1, file.size(), f);
  std::fclose(f);
}

void BenchPreview7z(const fs::path& dir, long members, int runs) {
  const fs::path archive = dir / "empty.7z";
  WriteEmptyMembers7z(archive, members);
  std::printf("\n== preview: 7z of %ld empty members\n", members);
  Measured preview;
  for (int i = 0; i < runs; ++i) {
    Keep(preview, InChild([&](Measured& m) {
           sevenZ engine;
           if (!engine.PreviewArchive(platform::WideFromPath(archive), platform::WideFromPath(dir / "preview")))
             std::abort();
           m.value1 = static_cast<long>(engine.m_entries.size());
         }),
         i);
    long files = 0;
    for (const auto& e : fs::directory_iterator(dir / "preview")) files += e.is_regular_file();
    preview.value2 = files;
    fs::remove_all(dir / "preview");
  }
  std::printf("PreviewArchive: %8.3f s  peak %ld KiB, %ld entries, %ld files%s (target < 8 s)\n", preview.seconds,
              preview.peakKiB, preview.value1, preview.value2, preview.status != 0 ? " (FAILED)" : "");
  fs::remove(archive);
}

void BenchManyA(const fs::path& dir, long mib, int runs) {
  const fs::path archive = dir / "many-a.zip";
  {
    const std::string h = LocalHeader("a", false, 0, 0, 0);
    std::string block;
    for (int k = 0; k < 32768; ++k) block += h;
    FILE* f = std::fopen(archive.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + archive.string());
    const std::size_t total = static_cast<std::size_t>(mib) * 1048576 / h.size() * h.size();
    for (std::size_t done = 0; done < total; done += block.size())
      std::fwrite(block.data(), 1, std::min(block.size(), total - done), f);
    std::fclose(f);
  }
  std::printf("\n== many-a: %ld MiB of empty stored members all named \"a\"\n", mib);
  Measured extract;
  for (int i = 0; i < runs; ++i) {
    Keep(extract, InChild([&](Measured& m) {
           Zip zip;
           if (!zip.CollectEntries(platform::WideFromPath(archive))) std::abort();
           if (!zip.m_archiveFile.Open(platform::WideFromPath(archive), platform::File::modeRead)) std::abort();
           fs::create_directory(dir / "many-a");
           const std::wstring out = platform::WideFromPath(dir / "many-a");
           for (const ArchiveEntry& e : zip.m_entries) m.value1 += zip.ExtractEntry(e, out);
           if (!zip.EndExtraction()) std::abort();
           m.value2 = static_cast<long>(zip.m_entries.size());
         }),
         i);
    fs::remove_all(dir / "many-a");
  }
  std::printf("ExtractEntry  : %8.3f s  peak %ld KiB, %ld of %ld members extracted%s (target < 14 s)\n",
              extract.seconds, extract.peakKiB, extract.value1, extract.value2, extract.status != 0 ? " (FAILED)" : "");
  fs::remove(archive);
}

std::vector<long> Counts(const std::string& list) {
  std::vector<long> counts;
  for (std::size_t at = 0; at < list.size();) {
    std::size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    counts.push_back(std::atol(list.substr(at, comma - at).c_str()));
    at = comma + 1;
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> rebuildCounts = {100000, 1000000};
  long szMembers = 1000000;
  long aMiB = 64;
  int runs = 5;
  std::string cases = "rebuild,preview,many-a";
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--members" && i + 1 < argc) {
      rebuildCounts = Counts(argv[++i]);
    } else if (a == "--sz-members" && i + 1 < argc) {
      szMembers = std::atol(argv[++i]);
    } else if (a == "--a-mib" && i + 1 < argc) {
      aMiB = std::atol(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--cases" && i + 1 < argc) {
      cases = argv[++i];
    } else if (a == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--members N,N...] [--sz-members N] [--a-mib N] [--runs N] "
                   "[--cases rebuild,preview,many-a] [--dir FOLDER]\n",
                   argv[0]);
      return 2;
    }
  }
  auto wanted = [&](const std::string& name) {
    return ("," + cases + ",").find("," + name + ",") != std::string::npos;
  };
  std::string pattern = (base / "bench-members-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  int rc = 0;
  try {
    std::printf("working in %s\n", dir.c_str());
    std::fflush(stdout);
    platform::SetRunning(1);
    if (wanted("rebuild"))
      for (const long members : rebuildCounts) BenchRebuild(dir, members, runs);
    if (wanted("preview")) BenchPreview7z(dir, szMembers, runs);
    if (wanted("many-a")) BenchManyA(dir, aMiB, runs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_members: %s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
