#include <string>

#include <gtest/gtest.h>

#include "wsd/ForeignVersion.hpp"

// The name of the copy that keeps another program's version: the time of the
// copy in the name, a number on a clash, the extension kept, and never more
// than a file name's 255 bytes, cut on a character's boundary.
TEST(ForeignVersionTest, CopyNameSaysWhenAndKeepsTheExtension)
{
    std::tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 15;
    when.tm_hour = 21;
    when.tm_min = 2;
    when.tm_sec = 3;
    const std::string mark = " (changed elsewhere 2026-12-15 21-02-03";
    const std::string longStem(240, 'x');
    // "é" is two bytes; the cut must not fall between them.
    std::string accented;
    for (int i = 0; i < 120; ++i)
        accented += "\xC3\xA9";
    struct Case
    {
        std::string file;
        int n;
        std::string copy;
    };
    const Case cases[] = {
        {"report.odt", 1, "report" + mark + ").odt"},
        {"report.odt", 2, "report" + mark + " 2).odt"},
        {"a.tar.gz", 3, "a.tar" + mark + " 3).gz"},
        {"notes", 1, "notes" + mark + ")"},
        {".profile", 1, ".profile" + mark + ")"},
        {longStem + ".odt", 1, std::string(255 - mark.size() - 5, 'x') + mark + ").odt"},
        {accented + ".odt", 1, accented.substr(0, 210) + mark + ").odt"},
        {"a." + std::string(230, 'e'), 1, ("a." + std::string(230, 'e')).substr(0, 255 - mark.size() - 1) + mark + ")"},
    };
    for (const Case& c : cases)
    {
        const std::string name = ForeignVersion::copyName(c.file, when, c.n);
        EXPECT_EQ(c.copy, name) << c.file;
        EXPECT_LE(name.size(), 255u) << c.file;
    }
}

// The user's version kept apart under a name without an extension leaves room
// for the one the kit's save-as adds when it retries there: the name so
// extended still fits in 255 bytes. A name with an extension takes them all.
TEST(ForeignVersionTest, UsersCopyNameWithoutAnExtensionLeavesRoomForTheKitsRetry)
{
    std::tm when{};
    when.tm_year = 2026 - 1900;
    const std::string mark = " (not saved over a newer version 2026-01-00 00-00-00)";
    struct Case
    {
        std::string file;
        std::string copy;
    };
    const Case cases[] = {
        {"notes", "notes" + mark},
        {"trailing dot.", "trailing dot" + mark + "."},
        {std::string(255, 'n'), std::string(251 - mark.size(), 'n') + mark},
        {std::string(250, 'd') + '.', std::string(250 - mark.size(), 'd') + mark + "."},
        {std::string(251, 'x') + ".odt", std::string(255 - mark.size() - 4, 'x') + mark + ".odt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.copy, ForeignVersion::usersCopyName(c.file, when, 1)) << c.file;
}
