/*
 * Checks conversion between UTF-8, other byte encodings and UTF-16, together with the string
 * class's searching, number parsing, code point iteration and sharing. The conversion tests pin
 * down both policies for bad input: replace and go on, or stop and report. Expected results are
 * literals, so each case can be read without knowing the implementation.
 */
#include "platform/componentrt/OUString.hpp"

#include <gtest/gtest.h>

using rtl::OString;
using rtl::OUString;

TEST(StringTest, Utf8ConversionReplacesBadBytes)
{
    struct Case
    {
        std::string bytes;
        std::u16string text;
    };
    // Each byte that cannot start or continue a valid sequence gives its own U+FFFD, so the
    // encoded surrogate yields three, while a valid start that is cut short yields one. The "\xFF"
    // "b" literal is split because a hex escape would otherwise take in the b as another digit.
    const Case cases[] = {
        {"abc", u"abc"},
        {"\xC3\xA4\xE2\x82\xAC", u"\u00E4\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"a\xFF" "b", u"a\uFFFDb"},
        {"\xE2\x82" "x", u"\uFFFDx"},        // a cut sequence is one replacement
        {"\xC0\xAF", u"\uFFFD\uFFFD"},      // overlong form
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"}, // encoded surrogate
        {"\xE2\x82", u"\uFFFD"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rtl::OStringToOUString(c.bytes, RTL_TEXTENCODING_UTF8, OSTRING_TO_OUSTRING_CVTFLAGS).view(),
                  c.text)
            << c.bytes;
}

TEST(StringTest, ErrorFlagsStopAtTheFault)
{
    // Although the conversion returns false, the target holds the text up to the fault, "ok", and
    // must still be released.
    rtl_uString* target = nullptr;
    std::string bytes = "ok\xFFrest";
    EXPECT_FALSE(rtl_convertStringToUString(&target, bytes.data(), static_cast<sal_Int32>(bytes.size()),
                                            RTL_TEXTENCODING_UTF8, RTL_TEXTTOUNICODE_FLAGS_INVALID_ERROR));
    EXPECT_EQ(OUString(target), u"ok");
    rtl_uString_release(target);
}

TEST(StringTest, Utf16ToBytes)
{
    std::u16string loneSurrogate = u"a";
    loneSurrogate.push_back(0xD800);
    EXPECT_EQ(rtl::OUStringToOString(u"\u00E4\U0001F600", RTL_TEXTENCODING_UTF8), "\xC3\xA4\xF0\x9F\x98\x80");
    EXPECT_EQ(rtl::OUStringToOString(loneSurrogate, RTL_TEXTENCODING_UTF8), "a\xEF\xBF\xBD");
    // A character the target encoding cannot hold becomes "?"; ISO 8859-1 can hold this one as a
    // single byte.
    EXPECT_EQ(rtl::OUStringToOString(u"a\u00E4", RTL_TEXTENCODING_ASCII_US), "a?");
    EXPECT_EQ(rtl::OUStringToOString(u"a\u00E4", RTL_TEXTENCODING_ISO_8859_1), "a\xE4");
}

TEST(StringTest, Helpers)
{
    OUString text(u" \t mixed Case\u3000 ");
    EXPECT_EQ(text.trim(), u"mixed Case");
    EXPECT_EQ(OUString(u"a\\nb\\n").replaceAll(u"\\n", u"\n"), u"a\nb\n");
    // The search starts at index 2, so the X at index 1 stays and the one at index 3 is replaced.
    EXPECT_EQ(OUString(u"aXbXc").replaceAll(u"X", u"--", 2), u"aXb--c");
    EXPECT_EQ(rtl_ustr_indexOfAscii_WithLength(u"see http://x", 12, "://", 3), 8);
    // Parsing stops at the first non-digit. Overflow gives 0, just as text without digits does, so
    // the result alone does not tell them apart.
    EXPECT_EQ(OUString(u"12abc").toInt32(), 12);
    EXPECT_EQ(OUString(u"-7").toInt32(), -7);
    EXPECT_EQ(OUString(u"99999999999").toInt32(), 0);
    EXPECT_EQ(OUString(u"name").toInt32(), 0);
    char digits[RTL_STR_MAX_VALUEOFINT64];
    // The lowest 64-bit value is written as a subtraction because its magnitude does not fit a
    // signed literal.
    EXPECT_EQ(std::string(digits, rtl_str_valueOfInt64(digits, -9223372036854775807LL - 1, 10)),
              "-9223372036854775808");
}

TEST(StringTest, IterateCodePointsCountsPairsOnce)
{
    OUString text(u"a\U0001F600b");
    sal_Int32 index = 0;
    EXPECT_EQ(text.iterateCodePoints(&index), U'a');
    EXPECT_EQ(index, 1);
    EXPECT_EQ(text.iterateCodePoints(&index), 0x1F600u);
    EXPECT_EQ(index, 3);
    // A negative step moves the index back first and then returns the code point found there. It
    // crosses the whole surrogate pair, from 3 to 1.
    EXPECT_EQ(text.iterateCodePoints(&index, -1), 0x1F600u);
    EXPECT_EQ(index, 1);
}

TEST(StringTest, CopiesShareAndCompare)
{
    OUString a(u"same");
    OUString b = a;
    // Copying shares one buffer rather than duplicating the characters, hence the equal handles.
    EXPECT_EQ(a.handle(), b.handle());
    OUString moved = std::move(b);
    EXPECT_TRUE(b.isEmpty());
    EXPECT_EQ(moved, a);
    EXPECT_LT(OUString(u"a"), u"b");
    EXPECT_EQ(OUString("ascii"), u"ascii");
    EXPECT_EQ(OUString::number(-42), u"-42");
    EXPECT_TRUE(OUString(u"AbC").equalsIgnoreAsciiCase(u"aBc"));
}
