#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/ClipboardData.hpp"

namespace
{
struct ReadResult
{
    bool complete;
    std::vector<std::string> mimeTypes;
    std::vector<std::string> contents;
};

ReadResult readAll(const std::string& bytes)
{
    std::istringstream stream(bytes);
    ClipboardData data;
    const bool complete = data.read(stream);
    return { complete, data.mimeTypes, data.contents };
}
} // namespace

TEST(ClipboardDataTest, ReadsRecords)
{
    const std::string ten = "0123\n56789";
    const ReadResult r = readAll("text/plain\n5\nhello\ntext/html\na\n" + ten + "\n");
    EXPECT_TRUE(r.complete);
    EXPECT_EQ((std::vector<std::string>{ "text/plain", "text/html" }), r.mimeTypes);
    EXPECT_EQ((std::vector<std::string>{ "hello", ten }), r.contents);
}

TEST(ClipboardDataTest, EdgeCasesOfTheStream)
{
    struct Case
    {
        std::string bytes;
        bool complete;
        std::vector<std::string> mimeTypes;
        std::vector<std::string> contents;
    };
    const Case cases[] = {
        { "", true, {}, {} },
        // A short second record: the first stays.
        { "text/plain\n5\nhello\ntext/html\nff\nshort\n", false, { "text/plain" }, { "hello" } },
        // An empty mime line takes the next line with it as one dropped header.
        { "\nx\ntext/plain\n2\nhi\n", true, { "text/plain" }, { "hi" } },
        // Lengths as strtoll reads them in base 16; a missing last line feed is fine.
        { "a\n 0x3\nabc\nb\n+1A\n" + std::string(26, 'z'), true, { "a", "b" }, { "abc", std::string(26, 'z') } },
        // The rest of the line after the content is dropped.
        { "a\n1\nxyz\nb\n0\n\n", true, { "a", "b" }, { "x", "" } },
        // A header without its length line ends the stream.
        { "text/plain\n", true, {}, {} },
        // A length far beyond the data is a short read, not a huge buffer.
        { "a\n7fffffffffff\nabc\n", false, {}, {} },
    };
    for (const Case& c : cases)
    {
        const ReadResult r = readAll(c.bytes);
        EXPECT_EQ(c.complete, r.complete) << c.bytes;
        EXPECT_EQ(c.mimeTypes, r.mimeTypes) << c.bytes;
        EXPECT_EQ(c.contents, r.contents) << c.bytes;
    }
}

TEST(ClipboardDataTest, NegativeLengthThrows)
{
    std::istringstream stream("a\n1\nx\nb\n-2\nyy\n");
    ClipboardData data;
    EXPECT_THROW(data.read(stream), std::length_error);
    EXPECT_EQ(std::vector<std::string>{ "a" }, data.mimeTypes);
}

TEST(ClipboardDataTest, RecordsReadBack)
{
    const std::string binary("\0\n\r\n\xff", 5);
    EXPECT_EQ("text/plain\n5\nhello\n", ClipboardData::record("text/plain", "hello", 5));
    EXPECT_EQ("x\n1a\n" + std::string(26, 'q') + "\n", ClipboardData::record("x", std::string(26, 'q').data(), 26));
    EXPECT_EQ("e\n0\n\n", ClipboardData::record("e", "", 0));

    const ReadResult r = readAll(ClipboardData::record("bin", binary.data(), binary.size()) +
                                 ClipboardData::record("e", "", 0));
    EXPECT_TRUE(r.complete);
    EXPECT_EQ((std::vector<std::string>{ "bin", "e" }), r.mimeTypes);
    EXPECT_EQ((std::vector<std::string>{ binary, "" }), r.contents);
}
