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
