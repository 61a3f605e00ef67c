/*
 * Runs tables of texts through the three integer parsers and compares the value, the status and
 * the position where reading stopped. The shared check() does the comparing; the tests supply the
 * tables and the parser. Together the rows fix the limits of the types and what happens to signs,
 * blanks, trailing text and overflow.
 */
#include <gtest/gtest.h>

#include "common/Util.hpp"

namespace
{
template <typename T> struct ReadCase
{
    const char* text;
    std::size_t start;
    T value;
    // 0: number read to the end of the text; 1: other text follows; 2: nothing but blanks, or a
    // start past the end; 3: no number; 4: out of range, which wins over 1, as in "-2147483649x".
    uint8_t status;
    // With status 2 or 3 the position stays at the start; after an overflow it is behind the last
    // digit.
    std::size_t end;
};

// T must be named by the caller, as it cannot be deduced from a braced list.
template <typename T, typename F> void check(const std::vector<ReadCase<T>>& cases, F read)
{
    for (const auto& c : cases)
    {
        std::size_t pos = c.start;
        // The parser moves pos itself, so a copy of the start is handed over.
        const auto [value, status] = read(c.text, pos);
        EXPECT_EQ(value, c.value) << '[' << c.text << ']';
        EXPECT_EQ(status, c.status) << '[' << c.text << ']';
        EXPECT_EQ(pos, c.end) << '[' << c.text << ']';
    }
}
} // namespace

TEST(NumberParse, Int32)
{
    // The smallest value is written as -2147483647 - 1 because 2147483648 does not fit an int
    // before the minus is applied.
    check<int32_t>(
        {
            {"123", 0, 123, 0, 3},
            {"-2147483648", 0, -2147483647 - 1, 0, 11},
            {"2147483647", 0, 2147483647, 0, 10},
            {"2147483648", 0, 2147483647, 4, 10},
            {"-2147483649x", 0, -2147483647 - 1, 4, 11},
            {"99999999999999999999 z", 0, 2147483647, 4, 20},
            {"12ab", 0, 12, 1, 2},
            {" \t+7", 0, 7, 0, 4},
            {"- 5", 0, 0, 3, 0},
            {"+", 0, 0, 3, 0},
            {"abc", 0, 0, 3, 0},
            {"", 0, 0, 2, 0},
            {"   ", 0, 0, 2, 0},
            {"x=42", 2, 42, 0, 4},
            {"x", 5, 0, 2, 5},
            {"007", 0, 7, 0, 3},
        },
        Util::parseInt32);
}

TEST(NumberParse, UInt32)
{
    // A minus sign with something behind it counts as out of range and gives the largest value,
    // even for "-x"; a lone "-" is no number.
    check<uint32_t>(
        {
            {"4294967295", 0, 4294967295u, 0, 10},
            {"4294967296", 0, 4294967295u, 4, 10},
            {"-1", 0, 4294967295u, 4, 2},
            {"-x", 0, 4294967295u, 4, 1},
            {"-", 0, 0, 3, 0},
            {"+5y", 0, 5, 1, 2},
            {"+y", 0, 0, 3, 0},
            {"\t", 0, 0, 2, 0},
        },
        Util::parseUInt32);
}

TEST(NumberParse, UInt64)
{
    check<uint64_t>(
        {
            {"123", 0, 123, 0, 3},
            {" 42x", 0, 42, 1, 3},
            {"", 0, 0, 2, 0},
            {"   ", 0, 0, 2, 0},
            {"abc", 0, 0, 3, 0},
            {"+", 0, 0, 3, 0},
            {"+7", 0, 7, 0, 2},
            {"-5", 0, 18446744073709551615ull, 4, 2},
            {"18446744073709551615", 0, 18446744073709551615ull, 0, 20},
            {"18446744073709551616", 0, 18446744073709551615ull, 4, 20},
            {"99999999999999999999999 ", 0, 18446744073709551615ull, 4, 23},
        },
        Util::parseUInt64);
}
