/*
 * Checks the general text, stream, base64 and rectangle helpers. Most tests pin what happens at
 * the edges: empty or null input, limits beyond the end, overlapping matches and malformed data.
 * Failure is reported in different ways, by an empty result, -1, false, an error text or an
 * exception, so callers rely on the particular form pinned here.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "common/Util.hpp"

using Strings = std::vector<std::string>;
using Pair = std::pair<std::string, std::string>;

TEST(UtilText, SplitAndCase)
{
    EXPECT_EQ(Util::split("x=y=z", '='), Pair("x", "y=z"));
    // With false, the second part keeps the delimiter.
    EXPECT_EQ(Util::split("x=y=z", '=', false), Pair("x", "=y=z"));
    EXPECT_EQ(Util::split("xyz", '='), Pair("xyz", ""));
    // Only ASCII letters change case; the two bytes of the accented capital stay as they are.
    EXPECT_EQ(Util::toLower("AbZ-\xc3\x89"), "abz-\xc3\x89");
    EXPECT_TRUE(Util::startsWith("abc", "ab"));
    EXPECT_TRUE(Util::startsWith("abc", ""));
    EXPECT_FALSE(Util::startsWith("ab", "abc"));
    // The two-byte letter is kept whole, so the result is three bytes long.
    EXPECT_EQ(Util::utf8SafePrefix("a\xc3\xa9z", 4, 2), "a\xc3\xa9");
    EXPECT_EQ(Util::utf8SafePrefix("ab", 2, 5), "ab");
}

TEST(UtilText, SplitStringToVector)
{
    // Empty pieces are dropped, wherever the delimiters stand.
    EXPECT_EQ(Util::splitStringToVector("//a//b/", '/'), (Strings{"a", "b"}));
    EXPECT_EQ(Util::splitStringToVector("", '/'), Strings{});
    EXPECT_EQ(Util::splitStringToVector("///", '/'), Strings{});
    EXPECT_EQ(Util::splitStringToVector("a b", '/'), Strings{"a b"});
}

TEST(UtilText, SplitAtLast)
{
    // The length limits the search, and the flag says whether the delimiter is dropped from the
    // second part.
    EXPECT_EQ(Util::splitAtLast("a.tar.gz", 8, '.', true), Pair("a.tar", "gz"));
    EXPECT_EQ(Util::splitAtLast("a.tar.gz", 8, '.', false), Pair("a.tar", ".gz"));
    EXPECT_EQ(Util::splitAtLast("abc", 3, '.', true), Pair("abc", ""));
    EXPECT_EQ(Util::splitAtLast("abc", 3, '.', false), Pair("abc", ""));
    EXPECT_EQ(Util::splitAtLast(".profile", 8, '.', true), Pair("", "profile"));
    EXPECT_EQ(Util::splitAtLast("a.b.c", 3, '.', true), Pair("a", "b")); // only length bytes
    // A null pointer or a negative length gives two empty parts.
    EXPECT_EQ(Util::splitAtLast(nullptr, 3, '.', true), Pair("", ""));
    EXPECT_EQ(Util::splitAtLast("a.b", -1, '.', true), Pair("", ""));
}

TEST(UtilText, ToHexPadded)
{
    // The width is a minimum: longer numbers are not cut, and a width of zero or less adds no
    // padding.
    EXPECT_EQ(Util::toHexPadded(0, 3, '0'), "000");
    EXPECT_EQ(Util::toHexPadded(0x1f, 1, '0'), "1f");
    EXPECT_EQ(Util::toHexPadded(0xabc, 3, '0'), "abc");
    EXPECT_EQ(Util::toHexPadded(0x1234, 3, '0'), "1234");
    // Padding stops at 32 characters in total, here 31 dots and one digit, although 40 were asked
    // for.
    EXPECT_EQ(Util::toHexPadded(1, 40, '.'), std::string(31, '.') + "1");
    EXPECT_EQ(Util::toHexPadded(0xff, 0, '0'), "ff");
    EXPECT_EQ(Util::toHexPadded(0xff, -4, '0'), "ff");
    EXPECT_EQ(Util::toHexPadded(0xffffffffffffffffull, 16, '0'), "ffffffffffffffff");
}

TEST(UtilText, IsNumericOrGuid)
{
    // Hex digits of either case are accepted, but the braces and the dash positions are fixed.
    const std::string guid = "{0123abcd-89AB-cdef-0123-456789abcdef}";
    EXPECT_TRUE(Util::isNumericOrGuid("0"));
    EXPECT_TRUE(Util::isNumericOrGuid("0123"));
    EXPECT_TRUE(Util::isNumericOrGuid(guid));
    EXPECT_FALSE(Util::isNumericOrGuid(""));
    EXPECT_FALSE(Util::isNumericOrGuid("-1"));
    EXPECT_FALSE(Util::isNumericOrGuid("1a"));
    std::string bad = guid;
    bad[3] = 'g';
    EXPECT_FALSE(Util::isNumericOrGuid(bad));
    bad = guid;
    std::swap(bad[9], bad[10]); // dash moved by one
    EXPECT_FALSE(Util::isNumericOrGuid(bad));
    // The first 37 characters leave out the closing brace, so the length of 38 is right and only
    // the last character is wrong.
    EXPECT_FALSE(Util::isNumericOrGuid(guid.substr(0, 37) + "]"));
    EXPECT_FALSE(Util::isNumericOrGuid(guid + "0"));
}

TEST(UtilText, ReplaceAll)
{
    // The inserted text is not searched again; otherwise a replacement containing the pattern
    // would not end.
    EXPECT_EQ(Util::replaceAll("a.b.c", ".", ".."), "a..b..c");
    // Matches are taken from the left without overlap: the first two letters become b and the
    // third remains.
    EXPECT_EQ(Util::replaceAll("aaa", "aa", "b"), "ba");
    // An empty pattern leaves the text as it is.
    EXPECT_EQ(Util::replaceAll("abc", "", "x"), "abc");
    EXPECT_EQ(Util::replaceAll("ab", "abc", "x"), "ab");
    std::string text = "x-y-z";
    Util::replaceAllInPlace(text, "-", "");
    EXPECT_EQ(text, "xyz");
}

TEST(UtilText, FindInVector)
{
    const std::vector<char> data{'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(Util::findInVector(data, "ll"), 2);
    // The match begins at 2, so a search from 3 misses it.
    EXPECT_EQ(Util::findInVector(data, "ll", 3), -1);
    EXPECT_EQ(Util::findInVector(data, "o", 5), -1);
    EXPECT_EQ(Util::findInVector(data, "lo!"), -1);
    // An empty pattern matches at the start offset, but in empty data it gives -1.
    EXPECT_EQ(Util::findInVector(data, "", 1), 1);
    EXPECT_EQ(Util::findInVector({}, ""), -1);
}

TEST(UtilText, CopyStreamUntilMarkerAcrossReads)
{
    // These 12 bytes follow a body of 65530, so six fall on each side of the boundary.
    const std::string marker = "--BOUNDARY--";
    // The marker straddles the 65536-byte read boundary.
    std::string body(65530, 'a');
    // A run of 26 different letters makes bytes that were moved or repeated visible, which a
    // single repeated letter would hide.
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 26);
    std::istringstream input(body + marker + "tail");
    std::ostringstream output;
    EXPECT_TRUE(Util::copyStreamUntil(input, &output, marker));
    EXPECT_EQ(output.str(), body);
    // The stream must be left at the first byte of the marker, not after it, so that the caller
    // can read the marker itself.
    std::string rest((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, marker + "tail");
}

TEST(UtilText, CopyStreamUntilWithoutMarker)
{
    // 200000 bytes take more than three reads of 65536. Without a marker everything is still
    // copied, including any tail that might have begun one.
    const std::string body(200000, 'q');
    std::istringstream input(body);
    std::ostringstream output;
    EXPECT_FALSE(Util::copyStreamUntil(input, &output, "xyz"));
    EXPECT_EQ(output.str(), body);

    std::istringstream skip("abc<M>def");
    // A null output skips the data but still stops at the marker.
    EXPECT_TRUE(Util::copyStreamUntil(skip, nullptr, "<M>"));
    EXPECT_EQ(skip.get(), '<');

    std::istringstream empty("abc");
    std::ostringstream none;
    // An empty marker matches at once, so nothing is copied or consumed.
    EXPECT_TRUE(Util::copyStreamUntil(empty, &none, ""));
    EXPECT_EQ(none.str(), "");
    EXPECT_EQ(empty.get(), 'a');
}

TEST(UtilBase64, EncodeDecode)
{
    const struct
    {
        std::string plain;
        std::string encoded;
    } cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}, {std::string("\0\xff\x10", 3), "AP8Q"}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(Util::base64Encode(c.plain), c.encoded);
        EXPECT_EQ(Util::base64Encode(std::vector<char>(c.plain.begin(), c.plain.end())), c.encoded);
        // Old content must be replaced on success, even by an empty result.
        std::string out = "junk";
        EXPECT_EQ(Util::base64DecodeChecked(c.encoded, out), "");
        EXPECT_EQ(out, c.plain);
        EXPECT_EQ(Util::base64Decode(c.encoded), c.plain);
    }
}

TEST(UtilBase64, OnlyBase64IsDecoded)
{
    const std::string NotMultiple = "Input data size is not a multiple of 4";
    const std::string Outside = "Input data has a byte outside the base64 alphabet at byte ";
    const std::string Padding = "Input data has padding before its end, at byte ";
    // The length is checked first: "YWJj\nYWJj" has 9 bytes and fails on that, while the form with
    // two CRLF pairs has 12 and fails at byte 4. Padding may fill only the last one or two places,
    // so "A===" fails at byte 1.
    const struct
    {
        std::string encoded;
        std::string error; // empty: decodes to plain
        std::string plain;
    } cases[] = {
        {"Zm9vYmFy", "", "foobar"},
        {"+/+/", "", "\xfb\xff\xbf"},
        {"YR==", "", "a"}, // bits that padding leaves over are dropped
        {"YQ", NotMultiple, ""},
        {"!!!!", Outside + "0", ""},
        {"Zm9v****", Outside + "4", ""},
        {"a b c d ", Outside + "1", ""},
        {"AAA*", Outside + "3", ""},
        {std::string("AA\0A", 4), Outside + "2", ""},
        {"YQ==\n", NotMultiple, ""},
        {"YWJj\nYWJj", NotMultiple, ""},
        {"YWJj\r\nYWJj\r\n", Outside + "4", ""},
        {"-_-_", Outside + "0", ""}, // the URL-safe alphabet is another encoding
        {"Y=Q=", Padding + "1", ""},
        {"YQ==YQ==", Padding + "2", ""},
        {"====", Padding + "0", ""},
        {"A===", Padding + "1", ""},
        {"=AAA", Padding + "0", ""},
    };
    for (const auto& c : cases)
    {
        std::string out = "kept";
        EXPECT_EQ(Util::base64DecodeChecked(c.encoded, out), c.error) << c.encoded;
        // On an error the output keeps its old content.
        EXPECT_EQ(out, c.error.empty() ? c.plain : "kept") << c.encoded;
        // The unchecked form has no error text and returns an empty string instead.
        EXPECT_EQ(Util::base64Decode(c.encoded), c.plain) << c.encoded;
    }
}

TEST(UtilBase64, EveryByteValueRoundTrips)
{
    std::string bytes;
    // The counter is an int because an 8-bit one could not reach 256 and end the loop.
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    // The lengths 0, 85, 170 and 255 leave 0, 1, 2 and 0 bytes after groups of three, which covers
    // each form of padding.
    for (std::size_t length = 0; length <= bytes.size(); length += 85)
    {
        const std::string plain = bytes.substr(bytes.size() - length);
        std::string out;
        EXPECT_EQ(Util::base64DecodeChecked(Util::base64Encode(plain), out), "");
        EXPECT_EQ(out, plain);
    }
}

TEST(UtilRectangle, Parse)
{
    // The input is left, top, width and height, but the result holds edges: 10 + 30 = 40 and 20 +
    // 40 = 60.
    EXPECT_EQ(Util::parseRectangle("10, 20, 30, 40"), (Util::Rectangle{10, 20, 40, 60}));
    // Fewer than four numbers give the default rectangle, not an exception.
    EXPECT_EQ(Util::parseRectangle("1,2,3"), Util::Rectangle{});
    EXPECT_EQ(Util::parseRectangle(""), Util::Rectangle{});
    // Text after the digits is ignored, so "3px" counts as 3 and the right edge is -5 + 3 = -2.
    EXPECT_EQ(Util::parseRectangle("-5,0,3px,4"), (Util::Rectangle{-5, 0, -2, 4}));
    // A field without a leading number throws, as does one too large for 32 bits.
    EXPECT_THROW(Util::parseRectangle("1,2,x,4"), std::invalid_argument);
    EXPECT_THROW(Util::parseRectangle("1,2,3,99999999999"), std::out_of_range);
    // Edges beyond the 32-bit range saturate instead of wrapping.
    EXPECT_EQ(Util::parseRectangle("2147483647,-2147483648,10,-10"),
              (Util::Rectangle{2147483647, -2147483647 - 1, 2147483647, -2147483647 - 1}));
}
