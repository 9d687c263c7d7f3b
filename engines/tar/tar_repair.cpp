// The TAR repair: the header scan, and a copy of every member it found.
//
// 1. The scan (tar_scan.cpp) records the position of every header. Each
//    member is copied as soon as the scan has found it, from the bytes the
//    scan holds and, where the member reaches beyond them, through a 1 MiB
//    window on the source; small members are gathered in a 1 MiB buffer
//    before they are written. The source is therefore read about once, and
//    a run of small members costs a few large reads and writes rather than
//    several calls each.
// 2. The copy phase that follows the scan only reports the members one by
//    one. A stop anywhere keeps every member written whole before it; the
//    one being copied when it came is left out. The output always ends with
//    the two zero blocks that close a TAR.
// 3. Each member is its header, the sparse-map blocks of an old GNU sparse
//    header, its data and its fill to a multiple of 512. A member whose
//    data ends early (the end of the source, or a gap in a recovered gzip
//    stream) keeps its size when the zeros that complete it are no more
//    than the source's length. A larger completion would only be a
//    declared size that the data never had (a damaged or forged size field
//    can claim terabytes): such a member is written with the bytes there
//    are, its size field and checksum rewritten to match. Either way it is
//    counted damaged: written, but not whole. So is a member any byte of
//    which could not be read (the source's reads failed there, or a page
//    it lost while it was read, given as zeros), and, in a recovered gzip
//    stream, one that holds data decoded from input that could not be read.
// 4. The output never grows past twice the source (plus the end blocks).
//    Headers found inside the data of a member already copied (a nested
//    .tar, or forged headers that each claim the rest of the file) are
//    copied again, so a small file could otherwise make an enormous one.
//    A member that would pass the bound is first written without its zero
//    completion (damaged); when even its own bytes do not fit it is left
//    out and counted lost. Members are taken in the order found, so the
//    outer member of a nested archive always comes first.
// 5. A member's bytes reach the output whole or not at all. When a write
//    fails (a full disk, a size the file system refuses), the output is cut
//    back to where that member began, the member counts as lost and the
//    copy goes on with the next one; at the end the first such failure is
//    thrown again, so the caller knows the output could not be written
//    whole. Any other failure also reaches the caller, after m_recovery has
//    counted what was written and found.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <new>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "engines/member_path.h"
#include "engines/output_writer.h"
#include "engines/source_reader.h"
#include "engines/tar/tar.h"
#include "engines/tar/tar_header.h"
#include "engines/tar/tar_names.h"
#include "platform/path_text.h"

using tar_format::kBlockSize;

namespace {

constexpr std::size_t kWindowSize = static_cast<std::size_t>(kChunkSize);
constexpr std::int64_t kBlock = static_cast<std::int64_t>(kBlockSize);

// The name a lost member is reported under: its header's name field.
std::wstring HeaderName(const unsigned char* header) {
  std::wstring name =
      platform::NarrowName(reinterpret_cast<const char*>(header + tar_format::kNameOffset), tar_format::kNameWidth);
  const auto space = [](wchar_t c) { return c == L' ' || (c >= 0x09 && c <= 0x0D); };
  while (!name.empty() && space(name.back())) name.pop_back();
  std::size_t b = 0;
  while (b < name.size() && space(name[b])) ++b;
  return name.substr(b);
}

// The repair's output, a member at a time. Members that fit are gathered in
// the writer's buffer and written with the next flush; a larger one goes
// straight to the file. Either way a member that cannot be written is taken
// out again. What became of each member is kept by its number.
class MemberWriter {
 public:
  static constexpr std::int64_t kNotWritten = -2;
  static constexpr std::int64_t kLost = -1;

  // A refused flush keeps the gathered members so that each can be tried
  // on its own.
  explicit MemberWriter(platform::File& file) : m_file(file), m_out(file, GatherOptions()) {}
  // Members still gathered when the run ends early are counted lost: they
  // never reach the output.
  ~MemberWriter() { m_out.Discard(); }
  MemberWriter(const MemberWriter&) = delete;
  MemberWriter& operator=(const MemberWriter&) = delete;

  bool Allocate() { return m_out.Allocate(); }

  // Starts member `index` of `length` bytes, whose first 512 are its header.
  // An entry that only describes the member after it (a long name, a pax
  // header) is copied like any other but not counted as a member.
  // A member known not to be whole is `damaged`, named after `header`.
  void Begin(std::size_t index, std::int64_t length, bool describesNext, bool damaged, const unsigned char* header) {
    Grow(index);
    m_describesNext[index] = describesNext;
    if (damaged) m_damagedNames.emplace_back(index, HeaderName(header));
    m_index = index;
    m_failed = false;
    const std::size_t capacity = m_out.capacity();
    m_direct = length > static_cast<std::int64_t>(capacity);
    if (m_direct || length > static_cast<std::int64_t>(capacity - m_out.Held().size())) Flush();
    m_memberStart = m_out.Held().size();
    m_directStart = m_fileEnd;
    m_position = m_fileEnd;
    m_headerKept = false;
    m_open = true;
  }

  void Write(const unsigned char* bytes, std::size_t count) {
    if (count == 0 || m_failed) return;
    if (!m_direct) {
      // The member fits what the buffer has left (Begin saw to it).
      m_out.Write(bytes, count);
      return;
    }
    if (!m_headerKept) {
      std::copy_n(bytes, std::min(count, kBlockSize), m_header);
      m_headerKept = true;
    }
    Try([&] {
      m_file.Write(bytes, count);
      m_position += static_cast<std::int64_t>(count);
    });
  }

  void WriteZeros(std::int64_t count) {
    if (count <= 0 || m_failed) return;
    if (!m_direct) {
      static constexpr unsigned char kZeros[64 * 1024] = {};
      for (std::int64_t left = count; left > 0;) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof kZeros));
        m_out.Write(kZeros, piece);
        left -= static_cast<std::int64_t>(piece);
      }
      return;
    }
    // The file grows in one step; the new bytes read as zeros.
    Try([&] {
      m_position += count;
      m_file.SetLength(m_position);
      m_file.Seek(m_position, platform::File::begin);
    });
  }

  // The member being written is known not to be whole after all.
  void MarkDamaged(const unsigned char* header) {
    if (m_damagedNames.empty() || m_damagedNames.back().first != m_index)
      m_damagedNames.emplace_back(m_index, HeaderName(header));
  }

  // Ends the member. A gathered one is settled by the flush that writes it.
  void End() {
    m_open = false;
    if (!m_direct) {
      if (!m_failed) m_pending.push_back({m_memberStart, m_index});
      return;
    }
    if (m_failed) {
      Lost(m_index, m_header);
      return;
    }
    m_fileEnd = m_position;
    m_ends[m_index] = m_fileEnd;
  }

  // Member `index` is found but not written.
  void Skip(std::size_t index, bool describesNext, const unsigned char* header) {
    Grow(index);
    m_describesNext[index] = describesNext;
    Lost(index, header);
  }

  // Drops the member being written, if one is (the job was stopped, or the
  // run failed).
  void Abandon() {
    if (!m_open) return;
    m_open = false;
    if (!m_direct) {
      const std::size_t taken = m_out.Held().size() - m_memberStart;
      m_out.Truncate(m_out.length() - static_cast<std::int64_t>(taken));
    } else if (!m_failed) {
      CutBack(m_directStart);
    }
  }

  // Writes every gathered member; one that cannot be written is left out.
  void Flush() {
    const std::span<const unsigned char> held = m_out.Held();
    const std::size_t used = held.size();
    if (used == 0) return;
    const std::int64_t start = m_fileEnd;
    bool written = true;
    try {
      m_out.Flush();
      m_fileEnd += static_cast<std::int64_t>(used);
    } catch (const platform::FileError& e) {
      NoteWriteError(e);
      CutBack(m_fileEnd);
      written = false;
    }
    if (written) {
      for (std::size_t i = 0; i < m_pending.size(); ++i) {
        const std::size_t to = i + 1 < m_pending.size() ? m_pending[i + 1].at : used;
        m_ends[m_pending[i].index] = start + static_cast<std::int64_t>(to);
      }
    } else {
      // One member at a time, so only those that fail are lost.
      for (std::size_t i = 0; i < m_pending.size(); ++i) {
        const std::size_t from = m_pending[i].at;
        const std::size_t to = i + 1 < m_pending.size() ? m_pending[i + 1].at : used;
        if (TryWrite(held.data() + from, to - from))
          m_ends[m_pending[i].index] = m_fileEnd;
        else
          Lost(m_pending[i].index, held.data() + from);
      }
      m_out.Discard();
    }
    m_pending.clear();
  }

  // Writes what is gathered and counts every member: written whole ones as
  // recovered, written ones known not to be whole as damaged, those that
  // could not be written as lost. `damagedStarts` gets the output offsets
  // of the damaged ones, ascending.
  void Finish(RecoveryCount& recovery, std::vector<std::int64_t>& damagedStarts) {
    Flush();
    Count(recovery, &damagedStarts);
  }

  // The count as things stand, after a failure that ends the run: members
  // still gathered (not written) count as lost.
  void Count(RecoveryCount& recovery, std::vector<std::int64_t>* damagedStarts = nullptr) const {
    recovery.Reset();
    std::int64_t start = 0;
    std::size_t named = 0;
    std::size_t damagedNamed = 0;
    for (std::size_t i = 0; i < m_ends.size(); ++i) {
      const bool damaged = damagedNamed < m_damagedNames.size() && m_damagedNames[damagedNamed].first == i;
      const std::wstring damagedName = damaged ? m_damagedNames[damagedNamed++].second : std::wstring();
      const bool pending =
          std::any_of(m_pending.begin(), m_pending.end(), [i](const Pending& p) { return p.index == i; });
      if (m_ends[i] >= 0 && !pending) {
        if (!m_describesNext[i]) {
          if (damaged) {
            recovery.AddDamaged(damagedName);
            if (damagedStarts != nullptr) damagedStarts->push_back(start);
          } else {
            recovery.AddRecovered();
          }
        }
        start = m_ends[i];
      } else if (m_ends[i] == kLost || pending) {
        const bool haveName = named < m_lostNames.size() && m_lostNames[named].first == i;
        const std::wstring name = haveName ? m_lostNames[named++].second : std::wstring();
        if (!m_describesNext[i]) recovery.AddLost(pending ? damagedName : name);
      }
    }
  }

  // The text of the first write that failed; empty when none did.
  const std::string& WriteError() const { return m_writeError; }

 private:
  struct Pending {
    std::size_t at;     // where the member starts in the buffer
    std::size_t index;  // the member's number
  };

  void Grow(std::size_t index) {
    if (m_ends.size() <= index) {
      m_ends.resize(index + 1, kNotWritten);
      m_describesNext.resize(index + 1, false);
    }
  }

  void NoteWriteError(const platform::FileError& e) {
    if (m_writeError.empty()) m_writeError = e.what();
  }

  void Lost(std::size_t index, const unsigned char* header) {
    m_ends[index] = kLost;
    if (m_lostNames.size() < RecoveryCount::kNamesKept) m_lostNames.emplace_back(index, HeaderName(header));
  }

  template <class Step>
  void Try(Step step) {
    try {
      step();
    } catch (const platform::FileError& e) {
      NoteWriteError(e);
      m_failed = true;
      CutBack(m_directStart);
    }
  }

  // Writes bytes at the end of the output, or leaves the output as it was.
  bool TryWrite(const unsigned char* bytes, std::size_t count) {
    try {
      m_file.Write(bytes, count);
      m_fileEnd += static_cast<std::int64_t>(count);
      return true;
    } catch (const platform::FileError& e) {
      NoteWriteError(e);
      CutBack(m_fileEnd);
      return false;
    }
  }

  // An output that cannot even be cut back is beyond repair: that failure
  // reaches the caller.
  void CutBack(std::int64_t length) {
    m_file.SetLength(length);
    m_file.Seek(length, platform::File::begin);
    m_fileEnd = std::min(m_fileEnd, length);
  }

  static OutputWriter::Options GatherOptions() {
    OutputWriter::Options options;
    options.capacity = OutputWriter::kCachedCapacity;
    options.onFailure = OutputWriter::OnFailure::kKeep;
    return options;
  }

  platform::File& m_file;
  OutputWriter m_out;
  std::vector<Pending> m_pending;
  std::int64_t m_fileEnd = 0;  // the output's length, all of it written
  // Per member: the output's length after it, kLost or kNotWritten.
  std::vector<std::int64_t> m_ends;
  std::vector<bool> m_describesNext;
  // The first lost members' names, with their numbers.
  std::vector<std::pair<std::size_t, std::wstring>> m_lostNames;
  // Every damaged member's name, with its number, ascending.
  std::vector<std::pair<std::size_t, std::wstring>> m_damagedNames;
  std::string m_writeError;
  std::size_t m_index = 0;
  bool m_direct = false;
  bool m_failed = false;
  bool m_open = false;  // a member is begun and not ended
  std::size_t m_memberStart = 0;
  std::int64_t m_directStart = 0;
  std::int64_t m_position = 0;
  bool m_headerKept = false;
  unsigned char m_header[kBlockSize] = {};
};

// Copies members as the scan finds them, from the bytes the scan holds or
// through a window on the source.
class MemberCopier {
 public:
  // `endIsAStop`: the source ends where a stop ended the data's making, so
  // a member it cuts is one the stop interrupted, not a damaged one.
  // `tainted`: ascending byte ranges of the source that hold data decoded
  // from input that could not be read.
  MemberCopier(platform::File& source, SourceReader& window, MemberWriter& writer,
               const std::vector<std::int64_t>& gaps, const std::vector<std::pair<std::int64_t, std::int64_t>>& tainted,
               bool endIsAStop)
      : m_endIsAStop(endIsAStop),
        m_window(window),
        m_writer(writer),
        m_gaps(gaps),
        m_tainted(tainted),
        m_sourceLength(source.GetLength()),
        m_budget(2 * m_sourceLength) {}

  // Member `index`, whose header is at `position` and whose data is
  // `dataSize` bytes (a pax size record may say so); `held` bytes from
  // `heldStart` are what the scan read.
  void Copy(std::size_t index, std::int64_t position, std::int64_t dataSize, const unsigned char* held,
            std::int64_t heldStart, std::size_t heldLength) {
    m_held = held;
    m_heldStart = heldStart;
    m_heldLength = heldLength;
    unsigned char header[kBlockSize] = {};
    const auto headerBytes = Get(position, kBlockSize);
    std::copy(headerBytes.begin(), headerBytes.end(), header);

    // The member's bytes end at the end of the source or at the first gap
    // after its header.
    const auto gap = std::upper_bound(m_gaps.begin(), m_gaps.end(), position);
    const std::int64_t limit = gap == m_gaps.end() ? m_sourceLength : std::min(*gap, m_sourceLength);
    std::int64_t mapBlocks = 0;
    if (tar_format::HasSparseMapBlocks(header)) {
      mapBlocks = tar_format::SparseExtensionBlocks(header, [&](std::int64_t block, unsigned char* into) {
        const std::int64_t at = position + (block + 1) * kBlock;
        if (at + kBlock > limit) return false;
        const auto bytes = Get(at, kBlockSize);
        std::copy(bytes.begin(), bytes.end(), into);
        return bytes.size() == kBlockSize;
      });
    }
    const std::int64_t dataStart = position + (mapBlocks + 1) * kBlock;
    std::int64_t size = dataSize;
    const std::int64_t present = std::clamp<std::int64_t>(limit - dataStart, 0, size);
    const bool damaged = present < size;
    // Like a member being copied when a stop comes, it is left out.
    if (damaged && m_endIsAStop && limit == m_sourceLength) return;
    const auto length = [&] { return dataStart - position + tar_format::PaddedSize(size); };
    if (size - present > m_sourceLength || (damaged && m_spent + length() > m_budget)) {
      size = present;
      tar_format::RewriteMemberSize(header, size);
    }
    const bool describesNext = tar_format::IsExtensionEntry(header[tar_format::kTypeflagOffset]);
    if (m_spent + length() > m_budget) {
      m_writer.Skip(index, describesNext, header);
      return;
    }
    m_spent += length();
    const std::int64_t fill = tar_format::PaddedSize(size) - size;

    m_writer.Begin(index, length(), describesNext, damaged, header);
    m_writer.Write(header, kBlockSize);
    for (std::int64_t at = position + kBlock; at < dataStart;) {
      const auto bytes = Get(at, static_cast<std::size_t>(dataStart - at));
      if (bytes.empty()) {
        m_writer.WriteZeros(dataStart - at);
        break;
      }
      m_writer.Write(bytes.data(), bytes.size());
      at += static_cast<std::int64_t>(bytes.size());
    }
    std::int64_t copied = 0;
    while (copied < present) {
      if (!IsRunning()) {
        m_writer.Abandon();
        return;
      }
      const auto bytes = Get(dataStart + copied, static_cast<std::size_t>(std::min(present - copied, kChunkSize)));
      // The source shrank while it was read: the rest is zeros.
      if (bytes.empty()) break;
      m_writer.Write(bytes.data(), bytes.size());
      copied += static_cast<std::int64_t>(bytes.size());
    }
    // Zeros in place of bytes the source lost or could not give: a source
    // cut while it was read, a read that failed, data decoded from such.
    const std::int64_t end = dataStart + copied;
    if (copied < present || m_window.Unreadable(position, end) || Tainted(position, end)) m_writer.MarkDamaged(header);
    m_writer.WriteZeros(size - copied + fill);
    m_writer.End();
  }

 private:
  // True when [from, to) meets a tainted range.
  bool Tainted(std::int64_t from, std::int64_t to) const {
    const auto after = std::upper_bound(m_tainted.begin(), m_tainted.end(), from,
                                        [](std::int64_t at, const auto& range) { return at < range.second; });
    return after != m_tainted.end() && after->first < to;
  }

  // Up to `count` bytes from `position`: from the scan's bytes when they
  // start there, else through the window.
  std::span<const unsigned char> Get(std::int64_t position, std::size_t count) {
    if (position >= m_heldStart && position < m_heldStart + static_cast<std::int64_t>(m_heldLength)) {
      const std::size_t at = static_cast<std::size_t>(position - m_heldStart);
      return {m_held + at, std::min(count, m_heldLength - at)};
    }
    // A refill reads what was asked for, up to the window's size: the scan
    // reads the rest.
    return m_window.Get(position, count, count);
  }

  const bool m_endIsAStop;
  SourceReader& m_window;
  MemberWriter& m_writer;
  const std::vector<std::int64_t>& m_gaps;
  const std::vector<std::pair<std::int64_t, std::int64_t>>& m_tainted;
  const std::int64_t m_sourceLength;
  // What the members may take of the output, and what they took.
  const std::int64_t m_budget;
  std::int64_t m_spent = 0;
  const unsigned char* m_held = nullptr;
  std::int64_t m_heldStart = 0;
  std::size_t m_heldLength = 0;
};

// After a stop, lets one more step run over what the stopped one made: the
// job is marked running again for that step (a second stop ends it too) and
// unmarked at its end.
struct ResumeAfterStop {
  const bool stopped = !IsRunning();
  ResumeAfterStop() {
    if (stopped) platform::SetRunning(1);
  }
  ~ResumeAfterStop() {
    if (stopped) platform::SetRunning(0);
  }
  ResumeAfterStop(const ResumeAfterStop&) = delete;
  ResumeAfterStop& operator=(const ResumeAfterStop&) = delete;
};

// Sets a count aside while a later step counts from zero, and adds it back
// however that step ends.
class CarriedCount {
 public:
  explicit CarriedCount(std::int64_t& count) : m_count(count), m_carried(std::exchange(count, 0)) {}
  ~CarriedCount() { m_count += m_carried; }
  CarriedCount(const CarriedCount&) = delete;
  CarriedCount& operator=(const CarriedCount&) = delete;
  std::int64_t carried() const { return m_carried; }

 private:
  std::int64_t& m_count;
  const std::int64_t m_carried;
};

std::vector<unsigned char> TryAllocate(std::size_t size) {
  try {
    return std::vector<unsigned char>(size);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace

bool tar::RepairArchive(std::wstring sourcePath, std::wstring outputPath) {
  return RepairStream(sourcePath, outputPath, ScanKind::kRepair, {}, false);
}

bool tar::RepairStream(const std::wstring& sourcePath, const std::wstring& outputPath, ScanKind kind,
                       const std::vector<std::int64_t>& gaps, bool endIsAStop) {
  m_recovery.Reset();
  m_unreadableBytes = 0;
  m_damagedOffsets.clear();
  m_repairedOutput.clear();
  platform::File source;
  platform::File output;
  if (!OpenSourceAndOutput(source, sourcePath, output, outputPath)) return false;
  if (source.GetLength() < 1) {
    source.Close();
    output.Close();
    ShowEmptyFileMessage();
    return false;
  }
  SourceReader window(source, SourceReader::kUnknownEnd, {.mapped = true});
  const bool haveWindow = window.Allocate(kWindowSize);
  MemberWriter writer(output);
  if (!haveWindow || !writer.Allocate()) return false;
  const std::vector<std::pair<std::int64_t, std::int64_t>> noTaint;
  MemberCopier copier(source, window, writer, gaps,
                      kind == ScanKind::kRecoveredRepair ? m_recoveredUnreadable : noTaint, endIsAStop);
  const HeaderCopy copy = [&](std::int64_t position, std::int64_t dataSize, const unsigned char* held,
                              std::int64_t heldStart, std::size_t heldLength) {
    copier.Copy(m_headerOffsets.size() - 1, position, dataSize, held, heldStart, heldLength);
  };
  try {
    if (!ScanHeaders(source, kind, false, gaps, copy, &window.View())) return false;
    // The members are written; what is left is to report them.
    const std::size_t count = m_headerOffsets.size();
    for (std::size_t i = 0; i < count && IsRunning(); ++i) SendProgressPos(static_cast<std::int64_t>(i * 1000 / count));
    writer.Finish(m_recovery, m_damagedOffsets);
  } catch (...) {
    m_unreadableBytes = window.UnreadableBytes();
    // Whatever ends the run, what was written and found is counted, and the
    // output keeps the members written whole.
    try {
      writer.Abandon();
      writer.Finish(m_recovery, m_damagedOffsets);
      WriteEndBlocks(output);
    } catch (...) {
      writer.Count(m_recovery);
    }
    throw;
  }
  m_unreadableBytes = window.UnreadableBytes();
  WriteEndBlocks(output);
  m_repairedOutput = outputPath;
  SendProgressPos(1000);
  if (!writer.WriteError().empty()) throw platform::FileError(writer.WriteError());
  return true;
}

void tar::WriteEndBlocks(platform::File& output) {
  // Without them the archive is still whole; readers only warn.
  try {
    const unsigned char zeros[2 * kBlockSize] = {};
    output.Seek(0, platform::File::end);
    output.Write(zeros, sizeof zeros);
  } catch (const platform::FileError&) {
  }
}

bool tar::RepairGzipArchive(std::wstring gzPath, std::wstring tarPath, std::wstring workingFile) {
  m_recovery.Reset();
  m_unreadableBytes = 0;
  m_plainData = false;
  m_plainSize = 0;
  m_decodedLength = -1;
  // The working file goes on every way out; one left by an earlier run is
  // replaced, never written through.
  struct WorkingFile {
    std::filesystem::path path;
    void Remove() const {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
    ~WorkingFile() { Remove(); }
  } working{platform::FsPath(workingFile)};
  working.Remove();
  {
    // A working file that cannot be made (its folder gone, a full or
    // read-only disk) is no fault of the archive: the caller hears of it as
    // a failure to write, not as a file that cannot be read.
    platform::File probe;
    if (!probe.Open(workingFile, platform::File::modeCreate | platform::File::modeReadWrite))
      throw platform::FileError("the working file " + platform::NativePath(workingFile) + " cannot be made");
  }
  // A write that fails while decoding (a full disk) still leaves the data
  // decoded before it: its members are kept and counted, then the failure
  // goes on to the caller.
  std::exception_ptr decodeFailure;
  try {
    if (!RecoverGzipToTar(gzPath, workingFile)) return false;
  } catch (const platform::FileError&) {
    decodeFailure = std::current_exception();
  }
  // What the .gz could not give, with anything of the decoded stream that
  // could not be read back, however the repair of it ends.
  const CarriedCount addSource(m_unreadableBytes);
  const bool repaired = RepairDecoded(tarPath, workingFile);
  if (decodeFailure) std::rethrow_exception(decodeFailure);
  return repaired;
}

bool tar::RepairDecoded(const std::wstring& tarPath, const std::wstring& workingFile) {
  const std::filesystem::path workingPath = platform::FsPath(workingFile);
  const std::vector<std::int64_t> gaps = std::move(m_recoveredGaps);
  m_recoveredGaps.clear();
  // The repair below reads the decoded ranges that came from unreadable
  // input; they mean nothing to any later run.
  struct ForgetTainted {
    std::vector<std::pair<std::int64_t, std::int64_t>>& ranges;
    ~ForgetTainted() { ranges.clear(); }
  } forgetTainted{m_recoveredUnreadable};
  std::error_code ec;
  const std::uintmax_t decoded = std::filesystem::file_size(workingPath, ec);
  m_decodedLength = ec ? 0 : static_cast<std::int64_t>(decoded);
  if (ec) {
    // The working folder went away under the run: nothing decoded can be
    // read back, and that is no archive's fault.
    throw platform::FileError("the working file " + platform::NativePath(workingFile) + " is gone: " + ec.message());
  }
  if (decoded == 0) {
    // Nothing was decoded: a TAR without members.
    platform::File output;
    if (!output.Open(tarPath, platform::File::modeCreate | platform::File::modeReadWrite)) {
      ShowAbortMessage();
      return false;
    }
    WriteEndBlocks(output);
    return true;
  }
  // A stop ends the decoding; the part decoded before it is still repaired
  // (one pass over data that took longer to decode), and a second stop
  // ends that too.
  const ResumeAfterStop resume;
  m_headerOffsets.clear();
  if (!RepairStream(workingFile, tarPath, ScanKind::kRecoveredRepair, gaps, resume.stopped)) return false;
  if (!m_headerOffsets.empty() || !IsRunning() || !m_recoveredFromGzip) return true;

  // No TAR header in the decoded data of a gzip file: a plain .gz, whose
  // data is the one member and is kept as it was decoded. (Bytes that are
  // no gzip file at all decode only to noise, and give no member.)
  platform::File from;
  platform::File output;
  if (!from.Open(workingFile, platform::File::modeRead) ||
      !output.Open(tarPath, platform::File::modeCreate | platform::File::modeReadWrite)) {
    ShowAbortMessage();
    return false;
  }
  m_damagedOffsets.clear();
  m_repairedOutput.clear();
  std::vector<unsigned char> piece = TryAllocate(kWindowSize);
  if (piece.empty()) return false;
  std::int64_t copied = 0;
  m_plainData = true;
  m_recovery.Reset();
  try {
    while (IsRunning()) {
      const std::size_t n = from.Read(piece.data(), piece.size());
      if (n == 0) break;
      output.Write(piece.data(), n);
      copied += static_cast<std::int64_t>(n);
    }
  } catch (...) {
    m_recovery.AddLost(m_plainName);
    throw;
  }
  m_plainSize = copied;
  if (copied == static_cast<std::int64_t>(decoded) && m_recoveredWhole && from.UnreadableBytes() == 0)
    m_recovery.AddRecovered();
  else
    m_recovery.AddDamaged(m_plainName);
  return true;
}

bool tar::PreviewGzipArchive(std::wstring gzPath, std::wstring tarPath, std::wstring workingFile) {
  m_entries.clear();
  if (!RepairGzipArchive(gzPath, tarPath, workingFile)) return false;
  // The listing of the repaired stream adds what it could not read back to
  // what the .gz could not give.
  const CarriedCount addRepair(m_unreadableBytes);
  // A stop during the decoding still lists what the repair kept of it.
  const ResumeAfterStop resume;
  if (m_decodedLength == 0) {
    // Nothing could be read: a listing of nothing, and the unreadable bytes
    // say why.
    if (addRepair.carried() > 0) {
      SendProgressPos(1000);
      return true;
    }
    // Nothing could be decoded: as empty as an empty archive.
    ShowEmptyFileMessage();
    return false;
  }
  if (!m_plainData) return PreviewArchive(tarPath);
  ArchiveEntry entry;
  entry.name = m_plainName;
  entry.compressedSize = 0;
  entry.uncompressedSize = m_plainSize;
  entry.dataOffset = 0;
  m_entries.push_back(entry);
  SendEntry(entry);
  SendProgressPos(1000);
  return true;
}

bool tar::ExtractPlainData(std::wstring dataPath, std::wstring extractFolder) {
  if (!IsRunning()) return true;
  const MemberPath path = ResolveMemberPath(m_plainName, extractFolder);
  if (path.kind != MemberPathKind::kFile) return false;
  platform::File from;
  platform::File output;
  if (!from.Open(dataPath, platform::File::modeRead)) return false;
  if (!output.Open(path.outputPath,
                   platform::File::modeCreate | platform::File::modeReadWrite | platform::File::modeNoFollow))
    return false;
  std::vector<unsigned char> piece = TryAllocate(kWindowSize);
  if (piece.empty()) return false;
  try {
    while (IsRunning()) {
      const std::size_t n = from.Read(piece.data(), piece.size());
      if (n == 0) break;
      output.Write(piece.data(), n);
    }
  } catch (const platform::FileError&) {
    output.Close();
    std::error_code ec;
    std::filesystem::remove(platform::FsPath(path.outputPath), ec);
    return false;
  }
  m_lastExtractDamaged = m_recovery.damaged > 0 || from.UnreadableBytes() > 0;
  // The data read back is the engine's own output: what it could not read
  // adds to what the repair met.
  m_unreadableBytes += from.UnreadableBytes();
  return true;
}
