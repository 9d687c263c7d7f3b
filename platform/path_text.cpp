/*
 * Converts between the program's wide-character names and the UTF-8 byte paths the file system
 * takes. Names read from archives become wide text by UTF-8 decoding, by widening each byte, or
 * through code page 437. ByteName and ZipName turn each byte that starts no valid UTF-8 sequence
 * into the escape kEscapedByteBase plus that byte, and NativePath turns such an escape back into
 * the single byte, so an undecodable name reaches the disk with the bytes it was read as.
 * DisplayName maps the same escapes to plain characters for showing.
 */
#include "platform/path_text.h"

#include <cstring>

namespace platform {

namespace {

// UTF-8 encoding by range: one byte below 0x80, two below 0x800, three below 0x10000, four above;
// its only caller passes nothing above U+10FFFF.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Appends one code point as wide text: one unit where wchar_t holds 32
// bits, a surrogate pair above U+FFFF where it holds 16.
void AppendWide(std::wstring& out, char32_t c) {
  if constexpr (sizeof(wchar_t) == 2) {
    // U+1F600, for example, becomes 0xF600 after the subtraction, giving the pair 0xD83D and
    // 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (c >> 10));
      out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
      return;
    }
  }
  out += static_cast<wchar_t>(c);
}

// The UTF-8 sequence starting at s[i] (of n bytes): its code point and
// length, or a length of 0 when no valid sequence starts there (overlong
// forms, surrogates and values above U+10FFFF are not valid).
struct Utf8Step {
  char32_t c;
  std::size_t length;
};

Utf8Step DecodeUtf8(const unsigned char* s, std::size_t n, std::size_t i) {
  const unsigned char b = s[i];
  if (b < 0x80) return {b, 1};
  // Lead bytes C2 to DF take one continuation byte, E0 to EF two, F0 to F4 three; C0, C1 and F5
  // upward start nothing, since they could only give overlong forms or values above U+10FFFF.
  const std::size_t extra = b >= 0xF0 && b < 0xF5 ? 3 : b >= 0xE0 && b < 0xF0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : 0;
  // The last continuation byte must lie inside the buffer, so a sequence cut off by the end counts
  // as invalid.
  if (extra == 0 || i + extra >= n) return {b, 0};
  // The lead byte keeps 5, 4 or 3 payload bits: for C3 A9 that is 0x03, then (0x03 << 6) | 0x29
  // gives U+00E9 with length 2.
  char32_t c = b & (0x3F >> extra);
  for (std::size_t k = 1; k <= extra; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return {b, 0};
    c = (c << 6) | (s[i + k] & 0x3F);
  }
  const char32_t minimum = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
  // The minimums reject overlong forms: E0 80 80 decodes to 0 in three bytes and is refused.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {b, 0};
  return {c, extra + 1};
}

// UTF-8 to wide text; a byte that starts no valid sequence becomes the
// character of the same value, or with `escape` the escape of that byte.
std::wstring DecodeUtf8Lenient(const unsigned char* s, std::size_t n, bool escape = false) {
  std::wstring out;
  out.reserve(n);
  for (std::size_t i = 0; i < n;) {
    const Utf8Step step = DecodeUtf8(s, n, i);
    if (step.length == 0) {
      // Only a byte of 0x80 or above lands here, since every ASCII byte decodes with length 1.
      out += escape ? static_cast<wchar_t>(kEscapedByteBase + s[i]) : static_cast<wchar_t>(s[i]);
      ++i;
      continue;
    }
    AppendWide(out, step.c);
    i += step.length;
  }
  return out;
}

// Only bytes 0x80 to 0xFF are ever escaped, so only that range of escapes is recognised.
bool IsEscapedByte(char32_t c) { return c >= kEscapedByteBase + 0x80 && c <= kEscapedByteBase + 0xFF; }

bool IsValidUtf8(const unsigned char* s, std::size_t n) {
  for (std::size_t i = 0; i < n;) {
    const std::size_t length = DecodeUtf8(s, n, i).length;
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// The name's bytes up to the first zero byte.
std::size_t NameLength(const char* bytes, std::size_t length) {
  const void* zero = std::memchr(bytes, 0, length);
  return zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - bytes) : length;
}

// Code page 437, bytes 0x80 to 0xFF (0x00 to 0x7F are ASCII).
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

}  // namespace

std::string NativePath(const std::wstring& path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<char32_t>(path[i]);
    // A zero character yields an empty result, which Folder's callers treat as failure, so the
    // system never sees a path cut short at that zero.
    if (c == 0) return {};
    if constexpr (sizeof(wchar_t) == 2) {
      // With a 16-bit wchar_t a high surrogate followed by a low one is joined into one code point
      // before encoding.
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < path.size() && path[i + 1] >= 0xDC00 && path[i + 1] < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(path[i + 1]) - 0xDC00);
        ++i;
      }
    }
    if (IsEscapedByte(c)) {
      // An escape becomes the single byte it stands for, so a name from ByteName or ZipName
      // reaches the file system with the bytes it was read as.
      out += static_cast<char>(c - kEscapedByteBase);
      continue;
    }
    // Only a 32-bit wchar_t can hold a value above U+10FFFF; it is written as U+FFFD.
    AppendUtf8(out, c > 0x10FFFF ? 0xFFFD : c);
  }
  return out;
}

std::filesystem::path FsPath(const std::wstring& path) { return std::filesystem::path(NativePath(path)); }

std::wstring WideFromUtf8(const std::string& text) {
  return DecodeUtf8Lenient(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// path.native() is a narrow string here, decoded as UTF-8 without escapes.
std::wstring WideFromPath(const std::filesystem::path& path) { return WideFromUtf8(path.native()); }

std::wstring NarrowName(const char* bytes, std::size_t length) {
  length = NameLength(bytes, length);
  std::wstring out(length, L'\0');
  // Each byte becomes the character of the same value, 0x00 to 0xFF, with no decoding.
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
  return out;
}

std::wstring NarrowName(const std::string& bytes) { return NarrowName(bytes.data(), bytes.size()); }

std::wstring NameFromUtf8OrBytes(const char* bytes, std::size_t length) {
  length = NameLength(bytes, length);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes);
  // The name is decoded only when all of it is valid UTF-8; otherwise every byte is widened as it
  // stands, never a mix of both.
  if (!IsValidUtf8(s, length)) return NarrowName(bytes, length);
  return DecodeUtf8Lenient(s, length);
}

std::wstring NameFromUtf8OrBytes(const std::string& bytes) { return NameFromUtf8OrBytes(bytes.data(), bytes.size()); }

std::wstring ByteName(const char* bytes, std::size_t length) {
  length = NameLength(bytes, length);
  // Escaping keeps undecodable bytes apart from real characters, so NativePath can give them back
  // exactly.
  return DecodeUtf8Lenient(reinterpret_cast<const unsigned char*>(bytes), length, true);
}

std::wstring ByteName(const std::string& bytes) { return ByteName(bytes.data(), bytes.size()); }

std::wstring DisplayName(std::wstring name) {
  for (wchar_t& c : name) {
    // The escape of byte 0xE9, for example, is shown as U+00E9.
    if (IsEscapedByte(static_cast<char32_t>(c))) c = static_cast<wchar_t>(c - kEscapedByteBase);
  }
  return name;
}

wchar_t Cp437Character(unsigned char byte) {
  // ASCII bytes stand for themselves; the table is indexed from 0x80.
  return byte < 0x80 ? static_cast<wchar_t>(byte) : static_cast<wchar_t>(kCp437High[byte - 0x80]);
}

std::wstring ZipName(const char* bytes, std::size_t length, bool utf8Flag) {
  length = NameLength(bytes, length);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes);
  // With the flag set, or with bytes that are valid UTF-8 anyway, the name is decoded with
  // escapes; otherwise each byte is read through code page 437.
  if (utf8Flag || IsValidUtf8(s, length)) return DecodeUtf8Lenient(s, length, true);
  std::wstring out(length, L'\0');
  for (std::size_t i = 0; i < length; ++i) out[i] = Cp437Character(s[i]);
  return out;
}

}  // namespace platform
