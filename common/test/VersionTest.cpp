#include <algorithm>
#include <regex>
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
bool allOf(const std::string& text, const std::string& alphabet)
{
    return std::all_of(text.begin(), text.end(), [&](char c) { return alphabet.find(c) != std::string::npos; });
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
    EXPECT_EQ(&id, &Util::getProcessIdentifier());
    EXPECT_EQ(id, Util::getProcessIdentifier());
}

TEST(VersionTest, VersionJsonShape)
{
    const std::string json = Util::getVersionJSON();
    std::string version;
    std::string hash;
    Util::getVersionInfo(version, hash);

    const std::string expected = std::string("\\{ \"Version\":     \"26\\.04\\.6\\.2\", \"Hash\":        \"") + hash +
                                 "\", \"BuildConfig\": \"\", \"PocoVersion\": \"(\\d+\\.\\d+\\.\\d+)\", "
                                 "\"ZstdVersion\": \"" ZSTD_VERSION_STRING "\", "
                                 "\"LibPngVersion\": \"(\\d+\\.\\d+\\.\\d+)\", \"Protocol\":    \"0\\.1\", "
                                 "\"Id\":          \"" +
                                 Util::getProcessIdentifier() + "\", \"Options\":     \"\" \\}";
    std::smatch match;
    ASSERT_TRUE(std::regex_match(json, match, std::regex(expected))) << json;
    EXPECT_TRUE(std::string(PNG_LIBPNG_VER_STRING).starts_with(match[2].str())) << match[2];

    // Valid JSON with exactly the nine keys, in order.
    Poco::JSON::Parser parser;
    const auto object = parser.parse(json).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(9u, object->size());
    EXPECT_EQ(Util::getProcessIdentifier(), object->getValue<std::string>("Id"));
    const char* const order[] = {"Version",     "Hash",          "BuildConfig", "PocoVersion", "ZstdVersion",
                                 "LibPngVersion", "Protocol",    "Id",          "Options"};
    std::size_t from = 0;
    for (const char* key : order)
    {
        const std::size_t at = json.find(std::string("\"") + key + "\":", from);
        ASSERT_NE(std::string::npos, at) << key;
        from = at;
    }
}

TEST(RngTest, HexStrings)
{
    for (const std::size_t n : {0, 1, 2, 8, 33})
    {
        const std::string text = Util::rng::getHexString(n);
        EXPECT_EQ(n, text.size());
        EXPECT_TRUE(allOf(text, "0123456789ABCDEF")) << text;
    }
    EXPECT_NE(Util::rng::getHexString(32), Util::rng::getHexString(32));
}

TEST(RngTest, Filenames)
{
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
    for (std::size_t lane = 0; lane < 4; ++lane)
    {
        std::set<unsigned char> seen;
        for (std::size_t i = lane; i < bytes.size(); i += 4)
            seen.insert(static_cast<unsigned char>(bytes[i]));
        EXPECT_GT(seen.size(), 200u) << lane;
    }
}
