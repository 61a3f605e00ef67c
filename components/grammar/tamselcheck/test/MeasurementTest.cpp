/*
 * Checks convertMeasurement() by its exact output text. A result is one value written at rising
 * precision on separate lines, from whole units to the full value, ending early once more digits
 * add nothing; input it cannot read, or units that do not go together, give an empty string.
 */
#include "components/grammar/tamselcheck/Measurement.hpp"

#include <gtest/gtest.h>

using tamsel::convertMeasurement;

namespace
{
struct Case
{
    std::u16string_view number, from, to, suffix, decimal, thousands;
    bool fractions;
    std::u16string_view expected;
};
} // namespace

TEST(MeasurementTest, Conversions)
{
    // For example, 5 ft is 1.524 m and gives four lines, while 100 C is exactly 212 F and stops
    // after 212.0. Arithmetic is worked out before converting: 2*3+4 l is 10 l, or 100 dl. A
    // fraction such as 3 1/2 is read only when the flag is set.
    const Case cases[] = {
        {u"1", u"m", u"ft", u" ft", u".", u"", false,
         u"3 ft\n3.3 ft\n3.28 ft\n3.2808398950131235 ft"},
        {u"100", u"C", u"F", u"", u".", u"", false, u"212\n212.0"},
        {u"0", u"F", u"C", u"", u".", u"", false,
         u"\u221218\n\u221217.8\n\u221217.78\n\u221217.77777777777777"},
        {u"2*3+4", u"l", u"dl", u"", u".", u"", false, u"100\n100.0"},
        {u"3 1/2", u"in", u"in", u"", u".", u"", true, u"4\n3.5\n3.4999999999999996"},
        {u"3 1/2", u"in", u"in", u"", u".", u"", false, u""},
        {u"3\u00BD", u"in", u"in", u"", u".", u"", true, u"4\n3.5\n3.4999999999999996"},
        {u"1,5", u"m", u"m", u"", u",", u"", false, u"2\n1,5"},
        {u"1.000,5", u"g", u"g", u"", u",", u".", false, u"1001\n1000,5"},
        {u"5+", u"m", u"m", u"", u".", u"", false, u"5\n5.0"},
        {u"5 +", u"m", u"m", u"", u".", u"", false, u""},
        {u"\u22125", u"m", u"m", u"", u".", u"", false, u"\u22125\n\u22125.0"},
        {u"", u"m", u"m", u"", u".", u"", false, u""},
        {u"1", u"kg", u"m", u"", u".", u"", false, u""},
        {u"1", u"m", u"parsec", u"", u".", u"", false, u""},
        {u"1", u"M", u"m", u"", u".", u"", false, u""},
        {u"5", u"ft", u"m", u" m", u",", u"", false, u"2 m\n1,5 m\n1,52 m\n1,524 m"},
        {u"36", u"km/h", u"m/s", u"", u".", u"", false, u"10\n10.0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(convertMeasurement(c.number, c.from, c.to, c.suffix, c.decimal, c.thousands, c.fractions),
                  c.expected)
            << std::string(c.number.begin(), c.number.end()) << " " << std::string(c.from.begin(), c.from.end());
}

// The suffix is the rule's own text: separators change inside the numbers only.
TEST(MeasurementTest, SuffixIsKeptOnEveryLine)
{
    // 1 m is 100 cm: the decimal comma turns 100.0 into 100,0, while the dot in c.m stays.
    EXPECT_EQ(convertMeasurement(u"1", u"m", u"cm", u" c.m-x", u",", u"", false), u"100 c.m-x\n100,0 c.m-x");
}
