// A raw-deflate decoding stream for ZIP member data: started directly at
// the first deflate block, with no zlib header and no trailer. Internal to
// the Zip engine's sources.
#pragma once

#include <zlib.h>

#include <cstring>

// Owns an inflate stream and ends it on every path.
class InflateStream {
 public:
  InflateStream() {
    std::memset(&m_stream, 0, sizeof m_stream);
    m_active = inflateInit2(&m_stream, -MAX_WBITS) == Z_OK;
  }
  ~InflateStream() { End(); }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;

  z_stream& stream() { return m_stream; }
  // A stream that failed to start or was ended answers every call with an
  // error and produces nothing.
  int Inflate() { return m_active ? inflate(&m_stream, Z_NO_FLUSH) : Z_STREAM_ERROR; }
  void End() {
    if (m_active) inflateEnd(&m_stream);
    m_active = false;
  }

 private:
  z_stream m_stream;
  bool m_active = false;
};
