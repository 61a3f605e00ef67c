#pragma once
// Document names without an extension, as a save-as sees them: the kit saves
// a failed save-as there once more with the document type's extension. Shared
// by the tests of an end that keeps the user's version under a name of its own.

#include <string>
#include <vector>

namespace Testing
{
inline const std::vector<std::string>& namesWithoutExtension()
{
    static const std::vector<std::string> names = {"notes", "Budget 100%", "trailing dot.", "a#b c%41",
                                                   std::string(255, 'n')};
    return names;
}
} // namespace Testing
