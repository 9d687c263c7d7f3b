/*
 * Implements SourceReader's refills and reads. A request the window does not cover goes through
 * FetchThrough to Refill, which first tries to point the window into the mapped view and otherwise
 * reads the file into m_data. ReadFile is where the file is asked for bytes, so each short read
 * lowers m_end there and later refills and direct reads keep below it. Allocate comes before any
 * request, since the buffer and capacity come from it.
 */
#include "engines/source_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

bool SourceReader::Allocate(std::size_t capacity) {
  // A failed allocation leaves capacity 0; Forget points the window at the new buffer so nothing
  // of the old one is used.
  m_data.reset(new (std::nothrow) unsigned char[capacity]);
  m_capacity = m_data ? capacity : 0;
  Forget();
  // Only without a shared view; an unknown end maps the file's length now. Allocate returns true
  // even if mapping fails: windows are then read.
  if (m_data && m_options.mapped && m_options.view == nullptr && !m_view.IsMapped())
    m_view.Map(m_file, m_end == kUnknownEnd ? m_file.GetLength() : m_end);
  return m_data != nullptr;
}

bool SourceReader::MapWindow(std::int64_t position, std::size_t wanted) {
  const platform::FileView& view = View();
  if (!m_options.mapped || !view.IsMapped() || view.PagesLost() || position < 0) return false;
  const std::int64_t last = position + static_cast<std::int64_t>(wanted);
  if (last > std::min(m_end, view.length()) || last > m_file.GetLength()) return false;
  // The window's pages are entered in one call, and those far behind given
  // back, so the process holds no more of a large source than a few
  // windows.
  view.Prepare(position, last);
  // Pages go back only once the window has moved more than 8 MiB past m_releasedTo, up to one
  // capacity behind it; e.g. capacity 4 MiB, position 12 MiB, releasedTo 0 gives back [0, 8 MiB).
  // A move backwards gives back nothing.
  if (position - m_releasedTo > kReleaseStep) {
    view.Release(m_releasedTo, position - static_cast<std::int64_t>(m_capacity));
    m_releasedTo = position - static_cast<std::int64_t>(m_capacity);
  }
  m_start = position;
  m_window = view.data() + position;
  m_length = wanted;
  m_held = wanted;
  m_endsSource = false;
  return true;
}

std::size_t SourceReader::ReadFile(std::int64_t position, unsigned char* into, std::size_t wanted) {
  // Past the end found so far nothing is asked of the file.
  const std::size_t asked =
      position >= m_end
          ? 0
          : static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(wanted), m_end - position));
  if (asked == 0) return 0;
  m_file.Seek(position, platform::File::begin);
  // Read gives fewer bytes than asked only at the end of the file.
  const std::size_t got = m_file.Read(into, asked);
  // E.g. m_end 1000, position 900, wanted 200 asks 100; getting 60 lowers m_end to 960.
  if (got < asked) NoteShortRead(position + static_cast<std::int64_t>(got));
  return got;
}

void SourceReader::Refill(std::int64_t position, std::size_t wanted) {
  if (MapWindow(position, wanted)) return;
  // A read that fails (the file throws) leaves a window that holds nothing.
  Forget();
  m_start = position;
  m_length = ReadFile(position, m_data.get(), wanted);
  const std::int64_t reached = position + static_cast<std::int64_t>(m_length);
  m_endsSource = m_length < wanted && reached >= m_end;
  if (m_options.zerosPastEnd) {
    std::memset(m_data.get() + m_length, 0, m_capacity - m_length);
    // Only a window that met the end answers for its whole capacity; elsewhere the zeros are
    // buffer, not held.
    m_held = m_endsSource ? m_capacity : m_length;
  } else {
    m_held = m_length;
  }
}

const unsigned char* SourceReader::FetchThrough(std::int64_t position, std::size_t count, std::size_t& available,
                                                std::size_t readAhead) {
  const std::int64_t end = m_start + static_cast<std::int64_t>(m_length);
  const bool starts = position >= m_start && position <= end;
  // The window stays when the request starts inside it and fits, or the last refill met the end;
  // e.g. a window [0, 100) ending the source answers position 80, count 50 with 20 bytes and no
  // call.
  if (!(starts && (position + static_cast<std::int64_t>(count) <= end || m_endsSource))) {
    Refill(position, std::min(m_capacity, std::max(count, readAhead)));
  }
  const std::int64_t held = m_start + static_cast<std::int64_t>(m_length) - position;
  // Counted on m_length, not m_held, so zeros past the end are never reported as available.
  available = static_cast<std::size_t>(std::clamp<std::int64_t>(held, 0, static_cast<std::int64_t>(count)));
  return m_window + (position - m_start);
}

std::size_t SourceReader::Read(std::int64_t position, unsigned char* out, std::size_t count, std::size_t readAhead) {
  std::size_t available = 0;
  if (m_options.directFrom != 0 && count >= m_options.directFrom) {
    available = ReadFile(position, out, count);
  } else {
    const unsigned char* bytes = Fetch(position, count, available, readAhead);
    if (available > 0) std::memcpy(out, bytes, available);
  }
  if (available < count) std::memset(out + available, 0, count - available);
  return available;
}

const unsigned char* SourceReader::At(std::int64_t position, std::size_t count) {
  // Checked against m_held, so a window that met the end answers requests within its capacity with
  // zeros and no refill.
  if (position < m_start || position + static_cast<std::int64_t>(count) > HeldEnd()) Refill(position, m_capacity);
  return m_window + (position - m_start);
}

std::int64_t SourceReader::UnreadableBytes() const {
  std::int64_t total = m_file.UnreadableBytes();
  const auto& read = m_file.UnreadableRanges();
  for (const auto& [from, to] : View().LostSpans()) {
    total += to - from;
    // Less what the file's reads lost of the same bytes.
    auto it = std::lower_bound(read.begin(), read.end(), from,
                               [](const auto& range, std::int64_t at) { return range.second <= at; });
    // The search above needs the file's ranges sorted and apart. E.g. lost [100, 200) and a read
    // range [150, 250) add 100, then take back 50.
    for (; it != read.end() && it->first < to; ++it) total -= std::min(to, it->second) - std::max(from, it->first);
  }
  return total;
}
