#pragma once
// Test helper: tells the names of the copies that keep the versions of a
// conflict: another program's beside the file, "<stem> (changed elsewhere
// YYYY-MM-DD HH-MM-SS)<ext>", and the user's where that could not be made,
// "<stem> (not saved over a newer version YYYY-MM-DD HH-MM-SS)<ext>"; and the
// user's where the file took no save, "<stem> (could not be saved ...)<ext>".

#include <cctype>
#include <string>

inline bool isMarkedCopyName(const std::string& name, const std::string& stem, const std::string& label,
                             const std::string& extension)
{
    const std::string mark = " (" + label + ' ';
    const std::string when = "dddd-dd-dd dd-dd-dd";
    const std::string tail = ')' + extension;
    // A stem too long for the mark within a name's 255 bytes is cut, at the start of a UTF-8 character
    // (up to 3 bytes short of 255), before a clash's number (" 100" at most), which is taken off first.
    const std::size_t cut = name.size() < mark.size() + when.size() + tail.size()
                                ? std::string::npos
                                : name.size() - mark.size() - when.size() - tail.size();
    const bool stemKept = cut == stem.size() || (cut < stem.size() && name.size() + 3 + 4 >= 255 &&
                                                 (static_cast<unsigned char>(stem[cut]) & 0xC0) != 0x80);
    if (!stemKept || name.compare(0, cut, stem, 0, cut) != 0 || name.compare(cut, mark.size(), mark) != 0 ||
        !name.ends_with(tail))
        return false;
    const std::string head = name.substr(0, cut) + mark;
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

inline bool isSaveFailedCopyName(const std::string& name, const std::string& stem, const std::string& extension)
{
    return isMarkedCopyName(name, stem, "could not be saved", extension);
}
