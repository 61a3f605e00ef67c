/*
 * Checks the version details the program reports about itself and the random strings and bytes it
 * generates. Version values are fixed or compared with the library headers, and the JSON is
 * compared character by character. Random results cannot be predicted, so their length, alphabet
 * and spread are tested instead.
 */
#include <algorithm>
#include <set>
#include <string>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <png.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include "common/Rng.hpp"
#include "common/Version.hpp"

namespace
{
// True for an empty text as well, so callers that need content also check the size.
bool allOf(const std::string& text, const std::string& alphabet)
{
    return std::all_of(text.begin(), text.end(), [&](char c) { return alphabet.find(c) != std::string::npos; });
}

/// "major.minor.patch" in decimal digits.
bool isVersionTriple(const std::string& text)
{
    // Two dots alone would let "1..2" or ".1.2" pass; the other checks make sure that no part is
    // empty.
    return std::count(text.begin(), text.end(), '.') == 2 && allOf(text, "0123456789.") &&
           !text.starts_with('.') && !text.ends_with('.') && text.find("..") == std::string::npos;
}
} // namespace

TEST(VersionTest, VersionInfo)
{
    std::string version;
    std::string hash;
    Util::getVersionInfo(version, hash);
    EXPECT_EQ("26.04.6.2", version);
    EXPECT_EQ(10u, hash.size());
    EXPECT_TRUE(allOf(hash, "0123456789abcdef")) << hash;
    EXPECT_EQ("0.1", Protocol::getProtocolVersion());
}

TEST(VersionTest, ProcessIdentifierIsFixed)
{
    const std::string& id = Util::getProcessIdentifier();
    EXPECT_EQ(8u, id.size());
    EXPECT_TRUE(allOf(id, "0123456789ABCDEF")) << id;
    // The same address shows that one stored string is returned, not a new one for each call.
    EXPECT_EQ(&id, &Util::getProcessIdentifier());
    EXPECT_EQ(id, Util::getProcessIdentifier());
}

TEST(VersionTest, VersionJsonShape)
{
    const std::string json = Util::getVersionJSON();
    std::string version;
    std::string hash;
    Util::getVersionInfo(version, hash);

    Poco::JSON::Parser parser;
    const auto object = parser.parse(json).extract<Poco::JSON::Object::Ptr>();
    // Parsing proves that the text is valid JSON; the literal comparison below also fixes its
    // layout.
    EXPECT_EQ(9u, object->size());
    const std::string poco = object->getValue<std::string>("PocoVersion");
    const std::string png = object->getValue<std::string>("LibPngVersion");
    EXPECT_TRUE(isVersionTriple(poco)) << poco;
    // The reported version may be shorter than the header's string, so only a common start is
    // required.
    EXPECT_TRUE(std::string(PNG_LIBPNG_VER_STRING).starts_with(png)) << png;

    // Keys, order, blanks and quotes exactly; the values as built.
    const std::string expected = "{ \"Version\":     \"26.04.6.2\", \"Hash\":        \"" + hash +
                                 "\", \"BuildConfig\": \"\", \"PocoVersion\": \"" + poco +
                                 "\", \"ZstdVersion\": \"" ZSTD_VERSION_STRING "\", \"LibPngVersion\": \"" + png +
                                 "\", \"Protocol\":    \"0.1\", \"Id\":          \"" + Util::getProcessIdentifier() +
                                 "\", \"Options\":     \"\" }";
    EXPECT_EQ(expected, json);
}

TEST(RngTest, HexStrings)
{
    // Odd lengths are included because a byte makes two hex digits, and the last one must then be
    // cut.
    for (const std::size_t n : {0, 1, 2, 8, 33})
    {
        const std::string text = Util::rng::getHexString(n);
        EXPECT_EQ(n, text.size());
        EXPECT_TRUE(allOf(text, "0123456789ABCDEF")) << text;
    }
    // 32 hex digits hold 128 bits, so two equal results mean a broken generator, not chance.
    EXPECT_NE(Util::rng::getHexString(32), Util::rng::getHexString(32));
}

TEST(RngTest, Filenames)
{
    // A name may be shorter than asked for, so the full length has to appear only once in 50
    // tries.
    bool sawFull = false;
    for (int i = 0; i < 50; ++i)
    {
        const std::string name = Util::rng::getFilename(16);
        EXPECT_LE(name.size(), 16u);
        EXPECT_TRUE(allOf(name, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")) << name;
        sawFull = sawFull || name.size() == 16;
    }
    EXPECT_TRUE(sawFull);
    EXPECT_EQ("", Util::rng::getFilename(0));
    EXPECT_LE(Util::rng::getFilename(1).size(), 1u);
}

TEST(RngTest, BytesUseEveryPartOfEachDraw)
{
    EXPECT_TRUE(Util::rng::getBytes(0).empty());
    EXPECT_EQ(7u, Util::rng::getBytes(7).size());

    // Each byte position of a draw must vary over the whole range.
    const std::vector<char> bytes = Util::rng::getBytes(4096);
    // Bytes are grouped by position modulo 4, so that a weak position is not hidden by the other
    // three.
    for (std::size_t lane = 0; lane < 4; ++lane)
    {
        std::set<unsigned char> seen;
        for (std::size_t i = lane; i < bytes.size(); i += 4)
            seen.insert(static_cast<unsigned char>(bytes[i]));
        // Each position gets 4096 / 4 = 1024 samples, which should show about 251 of the 256
        // values. A position stuck in half the range could show 128 at most and would fail.
        EXPECT_GT(seen.size(), 200u) << lane;
    }
}
