/*
 * Checks number formatting, rounding and parsing in the runtime's math functions against tables of
 * literal cases. Formatting goes through a local helper that turns the C-style call, which hands
 * back a counted string, into a plain value that a table can compare. Rounding and parsing are
 * called directly. The parsing table checks value, end position and status together, because a
 * parse that stops early, or finds no number at all, still reports success.
 */
#include "platform/componentrt/OUString.hpp"
#include "platform/componentrt/RtlMath.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
// The last argument passed on is true, which drops trailing zeros after the separator: 1.25 with 3
// decimals gives "1.25", not "1.250".
std::u16string format(double value, rtl_math_StringFormat kind, sal_Int32 decimals, sal_Unicode separator = u'.')
{
    rtl_uString* text = nullptr;
    rtl_math_doubleToUString(&text, nullptr, 0, value, kind, decimals, separator, nullptr, 0, true);
    // The view points into the string's own buffer, so the characters are copied out before the
    // release below.
    std::u16string result(rtl::OUString(text).view());
    rtl_uString_release(text);
    return result;
}
} // namespace

TEST(MathTest, FormattingForMeasurements)
{
    struct Case
    {
        double value;
        rtl_math_StringFormat kind;
        sal_Int32 decimals;
        std::u16string expected;
    };
    // Negative zero loses its sign. The automatic format keeps as many digits as the value needs
    // and switches to an exponent of at least two digits for very large or small values, so 2.5e-7
    // ends in "E-07".
    const Case cases[] = {
        {3.0, rtl_math_StringFormat_F, 0, u"3"},
        {-17.0, rtl_math_StringFormat_F, 0, u"-17"},
        {-0.0, rtl_math_StringFormat_F, 0, u"0"},
        {212.0, rtl_math_StringFormat_Automatic, rtl_math_DecimalPlaces_Max, u"212"},
        {3.3, rtl_math_StringFormat_Automatic, rtl_math_DecimalPlaces_Max, u"3.3"},
        {3.2808398950131235, rtl_math_StringFormat_Automatic, rtl_math_DecimalPlaces_Max, u"3.2808398950131235"},
        {-17.8, rtl_math_StringFormat_Automatic, rtl_math_DecimalPlaces_Max, u"-17.8"},
        {100.0, rtl_math_StringFormat_Automatic, rtl_math_DecimalPlaces_Max, u"100"},
        {1.5e20, rtl_math_StringFormat_Automatic, rtl_math_DecimalPlaces_Max, u"1.5E+20"},
        {2.5e-7, rtl_math_StringFormat_Automatic, rtl_math_DecimalPlaces_Max, u"2.5E-07"},
        {1.25, rtl_math_StringFormat_F, 3, u"1.25"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format(c.value, c.kind, c.decimals), c.expected) << c.value;
    EXPECT_EQ(format(1.5, rtl_math_StringFormat_Automatic, rtl_math_DecimalPlaces_Max, u','), u"1,5");
    // Group sizes count leftwards from the decimal separator. The zero ends the list and the last
    // size repeats, so 1234567 splits into 567, 234 and 1.
    const sal_Int32 groups[] = {3, 0};
    rtl_uString* text = nullptr;
    rtl_math_doubleToUString(&text, nullptr, 0, -1234567.5, rtl_math_StringFormat_F, 1, u'.', groups, u' ', false);
    EXPECT_EQ(rtl::OUString(text), u"-1 234 567.5");
    rtl_uString_release(text);
}

TEST(MathTest, RoundingCorrectsRepresentationErrors)
{
    struct Case
    {
        double value;
        int decimals;
        double expected;
    };
    // 0.285 is stored slightly below its decimal value, and 0.285 * 100 gives 28.499999999999996,
    // so plain rounding would yield 0.28. Corrected mode gives 0.29. Halves go away from zero, and
    // negative decimals round to the left of the separator: -2 turns 1234.5 into 1200.
    const Case cases[] = {
        {3.2808398950131235, 0, 3.0}, {3.2808398950131235, 1, 3.3}, {3.2808398950131235, 2, 3.28},
        {0.285, 2, 0.29},             {2.5, 0, 3.0},                {-2.5, 0, -3.0},
        {-17.77777777777778, 1, -17.8}, {1234.5, -2, 1200.0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(rtl_math_round(c.value, c.decimals, rtl_math_RoundingMode_Corrected), c.expected) << c.value;
    EXPECT_EQ(rtl_math_round(2.5, 0, rtl_math_RoundingMode_HalfEven), 2.0);
    EXPECT_EQ(rtl_math_round(-2.5, 0, rtl_math_RoundingMode_HalfDown), -2.0);
    EXPECT_DOUBLE_EQ(rtl_math_pow10Exp(3.6, 3), 3600.0);
    EXPECT_DOUBLE_EQ(rtl_math_pow10Exp(1000.0, -3), 1.0);
}

TEST(MathTest, ParsingReportsWhereTheNumberEnds)
{
    struct Case
    {
        std::u16string text;
        double value;
        std::size_t end;
    };
    // The end index is the first unit not used. In "5e" the exponent has no digits, so the number
    // ends before the "e". In " 7 " the leading blank is skipped and counted, the trailing one is
    // left, which gives 2. Without a number the value and the end are both 0.
    const Case cases[] = {
        {u"2*3", 2, 1},   {u"3.5", 3.5, 3},  {u".5x", 0.5, 2},   {u"-4e2+", -400, 4},
        {u"5e", 5, 1},    {u"+", 0, 0},      {u"", 0, 0},        {u"x1", 0, 0},
        {u" 7 ", 7, 2},   {u"1,5", 1, 1},
    };
    for (const Case& c : cases)
    {
        // Starts at the opposite of the expected status, so the check below fails if the parser
        // leaves it unwritten.
        rtl_math_ConversionStatus status = rtl_math_ConversionStatus_OutOfRange;
        const sal_Unicode* end = nullptr;
        const sal_Unicode* begin = c.text.data();
        double value = rtl_math_uStringToDouble(begin, begin + c.text.size(), u'.', 0, &status, &end);
        EXPECT_EQ(value, c.value) << rtl::OUString(c.text).toUtf8().getStr();
        EXPECT_EQ(static_cast<std::size_t>(end - begin), c.end) << rtl::OUString(c.text).toUtf8().getStr();
        EXPECT_EQ(status, rtl_math_ConversionStatus_Ok);
    }
    std::u16string huge = u"1e999";
    rtl_math_ConversionStatus status = rtl_math_ConversionStatus_Ok;
    EXPECT_TRUE(std::isinf(rtl_math_uStringToDouble(huge.data(), huge.data() + huge.size(), u'.', 0, &status, nullptr)));
    EXPECT_EQ(status, rtl_math_ConversionStatus_OutOfRange);
}
