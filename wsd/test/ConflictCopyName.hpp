#pragma once
// Test helper: tells the names of the copies that keep the versions of a
// conflict: another program's beside the file, "<stem> (changed elsewhere
// YYYY-MM-DD HH-MM-SS)<ext>", and the user's where that could not be made,
// "<stem> (not saved over a newer version YYYY-MM-DD HH-MM-SS)<ext>".

#include <cctype>
#include <string>

inline bool isMarkedCopyName(const std::string& name, const std::string& stem, const std::string& label,
                             const std::string& extension)
{
    const std::string head = stem + " (" + label + ' ';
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

inline bool isConflictCopyName(const std::string& name, const std::string& stem, const std::string& extension)
{
    return isMarkedCopyName(name, stem, "changed elsewhere", extension);
}

inline bool isUsersCopyName(const std::string& name, const std::string& stem, const std::string& extension)
{
    return isMarkedCopyName(name, stem, "not saved over a newer version", extension);
}
