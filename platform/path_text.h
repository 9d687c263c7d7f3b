// Conversions between the program's wide strings and the platform's texts.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// A wide path as the operating system wants it: UTF-8 on this platform.
// Returns an empty string for a path holding a zero character.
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
// per byte as NarrowName gives. TAR names (header fields, GNU long names,
// pax records) and the RAR names stored without their Unicode form.
std::wstring NameFromUtf8OrBytes(const char* bytes, std::size_t length);
std::wstring NameFromUtf8OrBytes(const std::string& bytes);

// A ZIP member name. With general-purpose flag bit 11 (`utf8Flag`) the
// name is UTF-8: decoded as such, any byte that starts no valid sequence
// taken as the character of the same value. Without it, a name that is
// valid UTF-8 is UTF-8 (what most writers store today), and any other name
// is code page 437, the format's own default.
std::wstring ZipName(const char* bytes, std::size_t length, bool utf8Flag);

// One byte of code page 437 as a character.
wchar_t Cp437Character(unsigned char byte);

// The platform's path separator.
inline constexpr wchar_t kPathSeparator = L'/';

}  // namespace platform
