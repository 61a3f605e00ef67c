// Search of UTF-16 text in time linear in both lengths, for the string steps of rule programs and
// the built-ins: a plain search can cost the product of the two, which no string cap bounds.
// Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace tamsel
{
// The first occurrence of the needle at or after from, or npos; an empty needle is found at from.
std::size_t findText(std::u16string_view text, std::u16string_view needle, std::size_t from = 0);
} // namespace tamsel
