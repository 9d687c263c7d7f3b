// What the engine benchmarks share: a seeded generator, little-endian
// writers for hand-made headers (byte_writers.h, which the page benchmarks
// include on its own), the ZIP of small members the rebuild rows use, and
// the child-process measurement (each run in a process of its own, so its
// peak resident memory is its own).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/byte_writers.h"

namespace bench {

// xorshift64: the same bytes for the same seed on every machine.
struct Rng {
  std::uint64_t state;
  std::uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  void Fill(unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 8) {
      const std::uint64_t v = Next();
      std::memcpy(p + i, &v, std::min<std::size_t>(8, n - i));
    }
  }
};

// Fills `out` with words drawn from `words` (eight of them) until `size`
// bytes are written; the last word is cut at the end.
inline void FillText(Rng& rng, const char* const (&words)[8], unsigned char* out, std::size_t size) {
  for (std::size_t at = 0; at < size;) {
    const char* w = words[rng.Next() % 8];
    const std::size_t n = std::min(std::strlen(w), size - at);
    std::memcpy(out + at, w, n);
    at += n;
  }
}

// A ZIP local header (version 20, no flags, a fixed time) and its name.
inline std::string LocalHeader(const std::string& name, bool deflated, std::uint32_t crc, std::size_t packed,
                               std::size_t size) {
  std::string h;
  Put32(h, 0x04034B50);
  Put16(h, 20);
  Put16(h, 0);
  Put16(h, deflated ? 8 : 0);
  Put16(h, 0);
  Put16(h, 0x5A21);
  Put32(h, crc);
  Put32(h, static_cast<std::uint32_t>(packed));
  Put32(h, static_cast<std::uint32_t>(size));
  Put16(h, static_cast<std::uint32_t>(name.size()));
  Put16(h, 0);
  h += name;
  return h;
}

// `members` small members (100 to 600 bytes; every third one deflated
// text, the others random bytes) with no central directory: the ZIP the
// rebuild meets after a cut.
inline void WriteSmallZipMembers(const std::filesystem::path& path, long members) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path.string());
  Rng rng{777};
  std::vector<unsigned char> raw;
  std::vector<unsigned char> packed(2048);
  const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "member ", "small ", "zip ", "record\n"};
  for (long i = 0; i < members; ++i) {
    const std::size_t size = 100 + rng.Next() % 500;
    const bool deflated = i % 3 == 1;
    raw.resize(size);
    if (deflated) {
      FillText(rng, words, raw.data(), size);
    } else {
      rng.Fill(raw.data(), size);
    }
    std::size_t bodySize = size;
    const unsigned char* body = raw.data();
    if (deflated) {
      z_stream s{};
      deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      s.next_in = raw.data();
      s.avail_in = static_cast<uInt>(size);
      s.next_out = packed.data();
      s.avail_out = static_cast<uInt>(packed.size());
      deflate(&s, Z_FINISH);
      bodySize = s.total_out;
      deflateEnd(&s);
      body = packed.data();
    }
    const std::string h =
        LocalHeader("d" + std::to_string(i % 100) + "/m" + std::to_string(i) + ".txt", deflated,
                    static_cast<std::uint32_t>(crc32(0, raw.data(), static_cast<uInt>(size))), bodySize, size);
    std::fwrite(h.data(), 1, h.size(), f);
    std::fwrite(body, 1, bodySize, f);
  }
  std::fclose(f);
}

struct Measured {
  double seconds = 0;
  long value1 = 0;  // what the run reports (messages, entries, ...)
  long value2 = 0;
  long peakKiB = 0;
  int status = 0;
};

// Runs `work` in a child process; the child reports its timing and values
// through a pipe, the parent takes its peak memory from wait4.
inline Measured InChild(const std::function<void(Measured&)>& work) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Measured m;
    const auto start = std::chrono::steady_clock::now();
    work(m);
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (::write(fds[1], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) _exit(2);
    _exit(0);
  }
  ::close(fds[1]);
  Measured m;
  if (::read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m.status = -1;
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  m.peakKiB = usage.ru_maxrss;
  if (status != 0) m.status = status;
  return m;
}

// A shell command, measured as a run.
inline Measured Command(const std::string& command) {
  return InChild([&](Measured& m) { m.value1 = std::system(command.c_str()); });
}

inline std::string Quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace bench
