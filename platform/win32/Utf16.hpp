#pragma once
// UTF-16 and UTF-8 conversion for the stand-ins, through the C library's iconv, and
// the native form of a path the host wrote with Windows separators.

#include <string>
#include <string_view>

namespace Platform
{
/// The UTF-8 form of text; what iconv cannot convert is dropped.
std::string utf16ToUtf8(std::u16string_view text);

/// The UTF-16 form of UTF-8 text; invalid bytes are dropped.
std::u16string utf8ToUtf16(std::string_view text);

/// Text of the OEM code page (what console programs write) as UTF-16; the stand-in's
/// OEM code page is UTF-8.
std::u16string oemToUtf16(std::string_view text);

/// A path as the file system takes it: UTF-8, with every '\' read as '/' (Windows
/// accepts both separators, and the host joins paths with '\').
std::string nativePath(std::u16string_view path);
} // namespace Platform
