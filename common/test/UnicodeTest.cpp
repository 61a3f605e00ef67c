/*
 * Checks conversion between UTF-8 and UTF-16 in both directions, above all that malformed input
 * turns into U+FFFD instead of failing.
 */
#include <gtest/gtest.h>

#include "common/Util.hpp"

TEST(Unicode, Utf8ToWideReplacement)
{
    // A valid start that is cut short gives one replacement, but a byte that cannot follow its
    // lead is replaced on its own: 80 may not follow E0, so E0 80 80 gives three.
    const struct
    {
        std::string utf8;
        std::u16string wide;
    } cases[] = {
        {"", u""},
        {"abc", u"abc"},
        {"\xc3\xa9", u"\u00e9"},
        {"\xe2\x82\xac", u"\u20ac"},
        {"\xf0\x9f\x98\x80", u"\U0001F600"},
        {"a\xff" "b", u"a\ufffdb"},
        {"\xe2\x82" "A", u"\ufffd" u"A"}, // a cut sequence is one replacement
        {"\xf0\x9f\x98", u"\ufffd"},
        {"\xc0\xaf", u"\ufffd\ufffd"}, // overlong lead byte
        {"\xe0\x80\x80", u"\ufffd\ufffd\ufffd"}, // overlong
        {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"}, // encoded surrogate
        {"\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"}, // past U+10FFFF
        {"\x80x", u"\ufffdx"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::utf8ToWide(c.utf8), c.wide) << c.utf8;
}

TEST(Unicode, WideToUtf8)
{
    EXPECT_EQ(Util::wideToUtf8(u""), "");
    EXPECT_EQ(Util::wideToUtf8(u"\u00e9"), "\xc3\xa9");
    EXPECT_EQ(Util::wideToUtf8(u"\U0001F600"), "\xf0\x9f\x98\x80");
    // Surrogates without a partner become EF BF BD, the UTF-8 form of U+FFFD.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00};
    EXPECT_EQ(Util::wideToUtf8(std::u16string_view(lone, 4)), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
    EXPECT_EQ(Util::wideToUtf8(Util::utf8ToWide("\xc3\xa9")), "\xc3\xa9");
    EXPECT_EQ(Util::utf8ToWide("\xc3\xa9").size(), 1u);
}
