// The one way an engine reads a source: a window over a platform::File.
//
// Rules:
//   1. A request names a position and a count; the reader answers from the
//      bytes it holds when they cover the request, else it refills from the
//      requested position (any position, backwards too). A refill reads
//      max(count, readAhead) bytes, at most the capacity, in as few calls as
//      the file allows.
//   2. The source's end is its length as given (or unknown). A refill that
//      gets fewer bytes than it asked for has found the end earlier: a
//      source that shrank is noticed once, and End() says so from then on;
//      no refill asks for bytes past End() again.
//   3. A refill that reached the end holds everything there is from its
//      start: a later request past it costs no call and gets what is held.
//   4. With `zerosPastEnd`, the buffer beyond the bytes read is zeros: a
//      caller may look at the whole window (HeldFrom) and count on zeros
//      where the source has ended, checking End() where that matters.
//   5. Bytes the caller reads from the file itself stay valid in the window
//      (the file's position is not the window's); Forget() drops what is
//      held when the source itself may have changed.
//   6. With `mapped`, a window that lies wholly inside the source as it is
//      at the refill (its length asked anew each time) is the file's own
//      bytes in memory (platform::FileView), not a copy: no bytes move until
//      the caller copies them. Every other refill reads into the buffer as
//      above, so the end of the source is found and noticed as in rules 2-4.
//      What a mapped window shows is the file as it is while it is looked
//      at; a page that cannot be looked at (the disk cannot read it, or the
//      file lost it meanwhile) is read again by the view, and what stays
//      unreadable reads as zeros (also when the span goes to File::Write).
//      Once the view lost a page no window is mapped any more: the next
//      refill reads the file, which finds the end where it now lies.
//   7. With `directFrom`, a Read() of at least that many bytes goes from the
//      file straight into the caller's buffer (a copy through the window
//      would cost more than the call it saves). It keeps to End() like a
//      refill, notes a short read the same way, and leaves the window as
//      it is.
//   8. Two readers of one source may share one view (Options::view): the
//      pages one of them entered are there for the other. Each gives back
//      the pages far behind its own windows; a page given back that the
//      other still looks at is entered again, the file's bytes as before.
//   9. A read error never ends a request: the file retries the failing
//      stretch in small pieces and gives what stays unreadable as zeros
//      (platform/file.h), a mapped window likewise (platform/file_view.h).
//      The reader never calls those zeros the source's bytes: Unreadable
//      says, for any span, whether a byte of it came from bytes that could
//      not be read, whichever way they were read; UnreadableBytes counts
//      them, each byte once. Such zeros are not the end of the source: the
//      bytes behind them are read as usual.
//
// The file and the reader belong to one thread; the file outlives the
// reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/file.h"
#include "platform/file_view.h"

class SourceReader {
 public:
  static constexpr std::int64_t kUnknownEnd = INT64_MAX;

  struct Options {
    // Zeros fill the window past the bytes read (rule 4).
    bool zerosPastEnd = false;
    // Windows inside the source are looked at in place (rule 6).
    bool mapped = false;
    // Reads of this many bytes or more bypass the window (rule 7); 0: none.
    std::size_t directFrom = 0;
    // With `mapped`: another reader's view of the same file, which outlives
    // this reader, looked through instead of a view of its own (rule 8).
    const platform::FileView* view = nullptr;
  };

  explicit SourceReader(platform::File& file, std::int64_t length = kUnknownEnd) : m_file(file), m_end(length) {}
  SourceReader(platform::File& file, std::int64_t length, Options options)
      : m_file(file), m_end(length), m_options(options) {}
  SourceReader(const SourceReader&) = delete;
  SourceReader& operator=(const SourceReader&) = delete;

  // False when the memory cannot be had; the reader then holds nothing.
  // With `mapped`, the source is mapped here too when it can be.
  bool Allocate(std::size_t capacity);
  std::size_t capacity() const { return m_capacity; }
  // The view the mapped windows come from (rule 6), for another reader of
  // the same file to share (rule 8); not mapped when the file is read.
  const platform::FileView& View() const { return m_options.view != nullptr ? *m_options.view : m_view; }

  // The bytes [position, position + count) as far as the source holds them;
  // `available` says how many: fewer at the end, or where count passes the
  // capacity (a window's worth then).
  const unsigned char* Fetch(std::int64_t position, std::size_t count, std::size_t& available, std::size_t readAhead) {
    // The common case, a request the window holds whole, costs no call.
    if (position >= m_start &&
        position + static_cast<std::int64_t>(count) <= m_start + static_cast<std::int64_t>(m_length)) {
      available = count;
      return m_window + (position - m_start);
    }
    return FetchThrough(position, count, available, readAhead);
  }
  // Fetch as a span of the bytes there are.
  std::span<const unsigned char> Get(std::int64_t position, std::size_t count, std::size_t readAhead) {
    std::size_t available = 0;
    const unsigned char* bytes = Fetch(position, count, available, readAhead);
    return {bytes, available};
  }
  // Copies `count` bytes at `position` to `out`; the bytes the source does
  // not hold are zeros. Returns how many it holds. A read that bypasses the
  // window (rule 6) is not bound by the capacity.
  std::size_t Read(std::int64_t position, unsigned char* out, std::size_t count, std::size_t readAhead);
  // With zerosPastEnd: `count` bytes at `position`, zeros past the end, the
  // refill reading the whole window.
  const unsigned char* At(std::int64_t position, std::size_t count);
  // With zerosPastEnd: how many bytes from `position` (which the window
  // holds) on the window holds, zeros past the end included.
  std::size_t HeldFrom(std::int64_t position) const { return static_cast<std::size_t>(HeldEnd() - position); }

  // True when any byte of [from, to) the reader gave came from bytes that
  // could not be read (given as zeros): a read error that stayed after the
  // retries, or a page the source lost while it was looked at.
  bool Unreadable(std::int64_t from, std::int64_t to) const {
    return m_file.ReadFailedIn(from, to) || View().LostIn(from, to);
  }
  // How many bytes of the source could not be read so far (a byte the file
  // and the view both lost counts once).
  std::int64_t UnreadableBytes() const;

  // The end of the source as far as the reads have found it.
  std::int64_t End() const { return m_end; }
  // A read of the source outside the window found its bytes ending at `end`.
  void NoteShortRead(std::int64_t end) {
    if (end < m_end) m_end = end;
  }
  // Nothing held is trusted any more.
  void Forget() {
    m_window = m_data.get();
    m_length = 0;
    m_held = 0;
    m_endsSource = false;
  }

 private:
  std::int64_t HeldEnd() const { return m_start + static_cast<std::int64_t>(m_held); }
  void Refill(std::int64_t position, std::size_t wanted);
  // Fetch, for every request the window does not simply hold.
  const unsigned char* FetchThrough(std::int64_t position, std::size_t count, std::size_t& available,
                                    std::size_t readAhead);
  // A refill from the view (rule 6); false when the window is not wholly
  // inside the source, or nothing is mapped.
  bool MapWindow(std::int64_t position, std::size_t wanted);
  // Reads up to `wanted` bytes at `position` into `into`, asking nothing
  // past End(); returns how many it got.
  std::size_t ReadFile(std::int64_t position, unsigned char* into, std::size_t wanted);

  platform::File& m_file;
  std::int64_t m_end;
  Options m_options;
  std::unique_ptr<unsigned char[]> m_data;
  platform::FileView m_view;
  // The window's first byte: in m_data, or in the view.
  const unsigned char* m_window = nullptr;
  // Where what the process holds of the view begins.
  static constexpr std::int64_t kReleaseStep = std::int64_t{8} << 20;
  std::int64_t m_releasedTo = 0;
  std::size_t m_capacity = 0;
  std::int64_t m_start = 0;
  // Bytes read at m_start, and bytes the window answers for (the same, or
  // the whole capacity once zeros fill it past the end).
  std::size_t m_length = 0;
  std::size_t m_held = 0;
  // The last refill met the end: nothing lies past the bytes read.
  bool m_endsSource = false;
};
