#pragma once
// UTF-16 to UTF-8 for the stand-ins' own output, through the C library's iconv.

#include <string>
#include <string_view>

namespace Platform
{
/// The UTF-8 form of text; what iconv cannot convert is dropped.
std::string utf16ToUtf8(std::u16string_view text);
} // namespace Platform
