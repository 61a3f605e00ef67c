#pragma once
// Test helper: tells the name of the copy that keeps another program's
// version of a file beside it, "<stem> (changed elsewhere YYYY-MM-DD HH-MM-SS)<ext>".

#include <cctype>
#include <string>

inline bool isConflictCopyName(const std::string& name, const std::string& stem, const std::string& extension)
{
    const std::string head = stem + " (changed elsewhere ";
    const std::string when = "dddd-dd-dd dd-dd-dd";
    const std::string tail = ')' + extension;
    if (name.size() != head.size() + when.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail))
        return false;
    for (std::size_t i = 0; i < when.size(); ++i)
    {
        const char c = name[head.size() + i];
        if (when[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != when[i])
            return false;
    }
    return true;
}
