/*
 * Checks the tokenizer and the access built on it: splitting on one delimiter or a set of them,
 * reading name=value tokens, comparing, and joining tokens or taking the original text between
 * them. The vector keeps the whole text beside its tokens, so copies must stay valid when their
 * source is replaced. An index past the end gives an empty string or false.
 */
#include <gtest/gtest.h>

#include "common/StringVector.hpp"

namespace
{
std::vector<std::string> all(const StringVector& v)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < v.size(); ++i)
        out.push_back(v[i]);
    return out;
}
} // namespace

TEST(StringVector, TokenizeCases)
{
    using V = std::vector<std::string>;
    // Runs of delimiters give no empty tokens, and splitting ends at the first line feed, so a
    // text starting with one has no tokens. A NUL further in is an ordinary byte.
    const struct
    {
        std::string text;
        char delimiter;
        V tokens;
    } cases[] = {
        {"", ' ', {}},
        {" ", ' ', {}},
        {"\nabc", ' ', {}},
        {"word", ' ', {"word"}},
        {"a  b ", ' ', {"a", "b"}},
        {" x", ' ', {"x"}},
        {"cmd a=1\nmore text", ' ', {"cmd", "a=1"}},
        {std::string("a\0b c", 5), ' ', {std::string("a\0b", 3), "c"}},
        {"1,,2,", ',', {"1", "2"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(all(StringVector::tokenize(c.text, c.delimiter)), c.tokens) << c.text;
}

TEST(StringVector, LeadingNulGivesNothing)
{
    // The explicit length matters: built from the bare literal, the string would end at the NUL
    // and be empty.
    const std::string text("\0abc", 4);
    EXPECT_TRUE(StringVector::tokenize(text.data(), text.size()).empty());
    EXPECT_TRUE(StringVector::tokenize(nullptr, 4).empty());
    EXPECT_TRUE(StringVector::tokenize(text).text().size() == 4);
}

TEST(StringVector, KeepsTextAfterLineFeed)
{
    const std::string text = std::string("tile part=0\n\x89PNG\0\xff", 17);
    const StringVector v = StringVector::tokenize(text.data(), text.size());
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], "tile");
    EXPECT_EQ(v[1], "part=0");
    EXPECT_EQ(v.text(), text);
    EXPECT_EQ(v[2], "");
    // A span reaching past the last token runs to the end of the text, binary bytes included.
    EXPECT_EQ(v.spanText(0, 5), text);
}

TEST(StringVector, TokenizeAnyOfTrimsFields)
{
    const StringVector v = StringVector::tokenizeAnyOf(" x , y ,,z  ", ",");
    EXPECT_EQ(all(v), (std::vector<std::string>{"x", "y", "z"}));
    // Each character of the set delimits on its own; the empty field between \r and \n is dropped.
    EXPECT_EQ(all(StringVector::tokenizeAnyOf("a\r\nb\r\n", "\r\n")), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(StringVector::tokenizeAnyOf("   ", ",").empty());
    EXPECT_TRUE(StringVector::tokenizeAnyOf("a,b", "").empty());
}

TEST(StringVector, CopiesKeepTokensValid)
{
    StringVector a = StringVector::tokenize(std::string("alpha beta"));
    StringVector b = a;
    a = StringVector::tokenize(std::string("x"));
    EXPECT_EQ(b[1], "beta");
    // Text this short is often held inside the std::string object, so a move changes its address
    // and tokens kept as pointers would go stale.
    StringVector c = std::move(b);
    EXPECT_EQ(c[0], "alpha");
}

TEST(StringVector, Comparisons)
{
    const StringVector a = StringVector::tokenize(std::string(".uno:QuickFind tile"));
    const StringVector b = StringVector::tokenize(std::string("tile"));
    EXPECT_TRUE(a.equals(1, b, 0));
    EXPECT_FALSE(a.equals(0, b, 0));
    EXPECT_FALSE(a.equals(2, b, 0));
    EXPECT_TRUE(a.equals(1, "tile"));
    EXPECT_FALSE(a.equals(1, "til"));
    // Index 5 does not exist, which is not the same as an empty token.
    EXPECT_FALSE(a.equals(5, ""));
    EXPECT_TRUE(a.startsWith(0, ".uno:QuickFind"));
    EXPECT_FALSE(a.startsWith(1, ".uno:QuickFind"));
    EXPECT_FALSE(a.startsWith(9, "t"));
}

TEST(StringVector, GetKeyInteger)
{
    const StringVector v = StringVector::tokenize(std::string("wid=4294967295 wid=4294967296 wid=-1 wid= widx=1 wid=12px"));
    uint32_t value = 7;
    EXPECT_TRUE(v.getKeyInteger(0, "wid", value));
    EXPECT_EQ(value, 4294967295u);
    value = 7;
    // In turn: too large for 32 bits, negative, no digits, and a longer name that merely starts
    // with wid. A failed read leaves value alone.
    for (std::size_t i : {1, 2, 3, 4})
        EXPECT_FALSE(v.getKeyInteger(i, "wid", value)) << i;
    EXPECT_EQ(value, 7u);
    // Reading stops at the first non-digit, so 12px gives 12.
    EXPECT_TRUE(v.getKeyInteger(5, "wid", value));
    EXPECT_EQ(value, 12u);
}

TEST(StringVector, GetNameIntegerPair)
{
    const StringVector v = StringVector::tokenize(std::string("width=256 =5 name=abc plain"));
    std::string name;
    int value = 0;
    EXPECT_TRUE(v.getNameIntegerPair(0, name, value));
    EXPECT_EQ(name, "width");
    EXPECT_EQ(value, 256);
    EXPECT_TRUE(v.getNameIntegerPair(1, name, value));
    EXPECT_EQ(name, "");
    EXPECT_EQ(value, 5);
    EXPECT_FALSE(v.getNameIntegerPair(2, name, value));
    EXPECT_EQ(name, "name"); // stored although the number fails
    EXPECT_EQ(value, 5);
    name = "kept";
    // Without an equals sign neither output is touched.
    EXPECT_FALSE(v.getNameIntegerPair(3, name, value));
    EXPECT_EQ(name, "kept");
}

TEST(StringVector, JoinAndSpan)
{
    const StringVector v = StringVector::tokenize(std::string("a  b c"));
    // Both bounds are inclusive and the last one is cut to the final token. join puts one
    // separator between tokens, whereas spanText keeps the original double space.
    EXPECT_EQ(v.join('-', 0, 99), "a-b-c");
    EXPECT_EQ(v.join('-', 1, 1), "b");
    EXPECT_EQ(v.join('-', 3, 4), "");
    EXPECT_EQ(v.join('-', 2, 1), "");
    EXPECT_EQ(v.spanText(0, 1), "a  b");
    EXPECT_EQ(v.spanText(1, 9), "b c");
    EXPECT_EQ(v.spanText(3, 3), "");
    EXPECT_EQ(v.spanText(1, 0), "");
}
