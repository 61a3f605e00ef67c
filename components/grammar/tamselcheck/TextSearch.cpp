/*
 * Tabulates, for each prefix of the needle, the longest shorter prefix that also ends it, then
 * scans the text once without stepping back.
 */
#include "components/grammar/tamselcheck/TextSearch.hpp"

#include <vector>

namespace tamsel
{
// Knuth-Morris-Pratt.
std::size_t findText(std::u16string_view text, std::u16string_view needle, std::size_t from)
{
    if (needle.empty())
        return from <= text.size() ? from : std::u16string_view::npos;
    std::vector<std::size_t> border(needle.size(), 0);
    for (std::size_t i = 1, k = 0; i < needle.size(); ++i)
    {
        while (k > 0 && needle[i] != needle[k])
            k = border[k - 1];
        if (needle[i] == needle[k])
            ++k;
        border[i] = k;
    }
    for (std::size_t i = from, k = 0; i < text.size(); ++i)
    {
        // Only k falls back, never i: for needle aab the borders are 0 1 0, so in aaab the third a
        // drops k from 2 to 1, and the match is returned at 1.
        while (k > 0 && text[i] != needle[k])
            k = border[k - 1];
        if (text[i] == needle[k] && ++k == needle.size())
            return i + 1 - needle.size();
    }
    return std::u16string_view::npos;
}
} // namespace tamsel
