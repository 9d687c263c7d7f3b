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

// A name that an archive stores as 8-bit text: each byte becomes the
// character of the same value (0x00 to 0xFF); the name ends at the first
// zero byte or after `length` bytes.
std::wstring NarrowName(const char* bytes, std::size_t length);
std::wstring NarrowName(const std::string& bytes);

// The platform's path separator.
inline constexpr wchar_t kPathSeparator = L'/';

}  // namespace platform
