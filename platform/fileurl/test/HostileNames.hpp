#pragma once
// Document names that have broken URLs made of paths: escapes, delimiters, blanks, UTF-8, a
// leading dash and a name near the file system's 255 bytes. Shared by the tests that make URLs
// of paths.

#include <string>
#include <vector>

namespace Testing
{
inline const std::vector<std::string>& hostileNames()
{
    static const std::vector<std::string> names = {
        "Budget 100%.odt", "up 15% now.odt", "%.odt",        "%25.odt",   "a%41b.odt",
        "My%20Report.odt", "..%2Fup.odt",    "%2F.odt",      "x#y.odt",   "what?.odt",
        "a b  c .odt",     "Grüße 東京.odt", "-leading.odt", "+&;=,.odt", "%%%41%4.odt",
        std::string(251, 'n') + ".odt", std::string(120, '%') + std::string(131, 'z') + ".odt"};
    return names;
}
} // namespace Testing
