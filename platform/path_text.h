// Conversions between the program's wide strings and the platform's texts.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// A byte of an archive name that is not part of valid UTF-8 is carried in
// wide text as U+DC00 plus the byte (0x80 to 0xFF: lone low surrogates,
// which no valid text holds), so that the name reaches the file system
// with its own bytes and never meets a name of valid text that reads alike.
inline constexpr char32_t kEscapedByteBase = 0xDC00;

// A wide path as the operating system wants it: UTF-8 on this platform,
// except that an escaped byte becomes that byte again. Returns an empty
// string for a path holding a zero character.
std::string NativePath(const std::wstring& path);
std::filesystem::path FsPath(const std::wstring& path);

// UTF-8 (or any bytes) back to wide text; bytes that are not valid UTF-8
// become the character of the same value.
std::wstring WideFromUtf8(const std::string& text);
std::wstring WideFromPath(const std::filesystem::path& path);

// Names that archives store as 8-bit text. Each ends at the first zero
// byte or after `length` bytes.
//
// NarrowName: each byte becomes the character of the same value (0x00 to
// 0xFF).
std::wstring NarrowName(const char* bytes, std::size_t length);
std::wstring NarrowName(const std::string& bytes);

// A name in UTF-8 when the whole of it is valid UTF-8, else one character
// per byte as NarrowName gives. The RAR names stored without their Unicode
// form (shown, never written to disk).
std::wstring NameFromUtf8OrBytes(const char* bytes, std::size_t length);
std::wstring NameFromUtf8OrBytes(const std::string& bytes);

// A name whose bytes are the name, as a Unix file system takes them: UTF-8
// decoded, any byte that starts no valid sequence escaped (see
// kEscapedByteBase), so NativePath gives the same bytes back. TAR names
// (header fields, GNU long names, pax records).
std::wstring ByteName(const char* bytes, std::size_t length);
std::wstring ByteName(const std::string& bytes);

// A ZIP member name. With general-purpose flag bit 11 (`utf8Flag`) the
// name is UTF-8: decoded as such, any byte that starts no valid sequence
// escaped. Without it, a name that is valid UTF-8 is UTF-8 (what most
// writers store today), and any other name is code page 437, the format's
// own default.
std::wstring ZipName(const char* bytes, std::size_t length, bool utf8Flag);

// A name as a person reads it: each escaped byte shown as the character of
// the same value (the byte read as Latin-1).
std::wstring DisplayName(std::wstring name);

// One byte of code page 437 as a character.
wchar_t Cp437Character(unsigned char byte);

// The platform's path separator.
inline constexpr wchar_t kPathSeparator = L'/';

}  // namespace platform
