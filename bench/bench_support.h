// What the engine benchmarks share: a seeded generator, little-endian
// writers for hand-made headers, and the child-process measurement (each
// run in a process of its own, so its peak resident memory is its own).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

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

inline void Put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
inline void Put64(std::string& out, std::uint64_t v) {
  Put32(out, static_cast<std::uint32_t>(v));
  Put32(out, static_cast<std::uint32_t>(v >> 32));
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
