// Small TAR and gzip writers for tests, and the mutators that damage them.
// Everything is built in memory; offsets are kept so tests can check what
// an engine recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

enum class TarFlavor {
  kUstar,  // "ustar\0" "00"
  kGnu,    // "ustar  \0"; long names through an 'L' entry
  kV7,     // no magic at all (bytes 257 to 264 zero)
};

struct TarMember {
  std::string name;
  std::string data;
  char type = '0';
  std::string linkName = {};
};

// One 512-byte header with a correct checksum. `size` goes into the size
// field as octal (11 digits), or in base-256 form when it needs more.
std::string TarHeader(const std::string& name, std::uint64_t size, char type = '0',
                      TarFlavor flavor = TarFlavor::kUstar, const std::string& linkName = {});

// Re-seals a header after a test changed it: writes the checksum of the 512
// bytes at `offset` into its checksum field.
void ResealTarHeader(std::string& bytes, std::size_t offset);

class TarBuilder {
 public:
  explicit TarBuilder(TarFlavor flavor = TarFlavor::kUstar) : m_flavor(flavor) {}
  // Appends a member with its data and fill. With the GNU flavor a name over
  // 100 bytes first gets an 'L' entry. Returns the offset of the member's
  // own header (after any 'L' entry).
  std::size_t Add(const TarMember& member);
  // Appends raw bytes (garbage between members, say).
  void AddRaw(const std::string& bytes) { m_bytes += bytes; }
  // The archive; with the two zero blocks that end a TAR when asked.
  std::string Finish(bool endBlocks = true) const;
  const std::string& bytes() const { return m_bytes; }
  // Offsets of every header written (the 'L' entries included), in order.
  const std::vector<std::size_t>& headerOffsets() const { return m_headers; }

 private:
  TarFlavor m_flavor;
  std::string m_bytes;
  std::vector<std::size_t> m_headers;
};

// A gzip member holding `data` (deflate level 0 to 9), with the optional
// header fields asked for.
struct GzipOptions {
  int level = 6;
  std::string name = {};     // FNAME when not empty
  std::string comment = {};  // FCOMMENT when not empty
  std::string extra = {};    // FEXTRA when not empty
  bool headerCrc = false;
};
std::string GzipBytes(const std::string& data, const GzipOptions& options = {});

// Mutators.
void OverwriteStretch(std::string& bytes, std::size_t offset, std::size_t length, char value = '\0');

}  // namespace testing_support
