/*
 * Feeds the parsing, URL and file helpers of sessions with tables of accepted and refused input
 * and compares what comes back. Each test stands alone, with its own local data. Where a helper
 * answers through an out parameter, the test also pins what that variable holds after a refusal,
 * as the helpers differ in this. Helpers that return a string report a refusal as an empty one.
 * Two tests need more than plain values: one builds real directories, the other captures the error
 * log.
 */
#include "kit/SessionUtil.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"

TEST(SessionUtilTest, GetTokenKeyword)
{
    const std::map<std::string, int> kinds{ { "input", 0 }, { "end", 1 } };
    struct Case
    {
        const char* token;
        bool found;
        int value;
    };
    // Quotes are taken off only as a pair, so "type='input" is looked up with its quote still on
    // and is not found. The name before the equals sign must match too, as the "typo" row shows.
    for (const Case& c : std::vector<Case>{ { "type=input", true, 0 },
                                            { "type='input'", true, 0 },
                                            { "type=end", true, 1 },
                                            { "type='input", false, -1 },
                                            { "type=", false, -1 },
                                            { "type=other", false, -1 },
                                            { "typo=input", false, -1 } })
    {
        // Starts at a number no keyword maps to, so the refused rows also prove that a failed
        // lookup leaves the variable alone.
        int value = -1;
        EXPECT_EQ(c.found, Protocol::getTokenKeyword(c.token, "type", kinds, value)) << c.token;
        EXPECT_EQ(c.value, value) << c.token;
    }

    const std::map<std::string, int> withEmpty{ { "", 7 } };
    int value = -1;
    EXPECT_TRUE(Protocol::getTokenKeyword("type='", "type", withEmpty, value)) << "a lone quote becomes empty";
    EXPECT_EQ(7, value);
}

TEST(SessionUtilTest, GetTokenDigits)
{
    EXPECT_EQ("150", Protocol::getTokenDigits(".uno:PageZoomChange=150"));
    // The digits are read from just after the first equals sign up to the first other character:
    // 12 ends at "p", and the later "=3" plays no part. A blank right after the sign therefore
    // gives nothing.
    EXPECT_EQ("12", Protocol::getTokenDigits("x=12px=3"));
    EXPECT_EQ("", Protocol::getTokenDigits("x= 12"));
    EXPECT_EQ("", Protocol::getTokenDigits("x="));
    EXPECT_EQ("", Protocol::getTokenDigits("x12"));
}

TEST(SessionUtilTest, ParseInteger)
{
    struct Case
    {
        const char* text;
        bool ok;
        int value;
    };
    // Text after the number is ignored, so "-5abc" gives -5. A number out of range fails but still
    // stores the nearest limit. The lowest int is written as a subtraction because 2147483648 by
    // itself does not fit an int.
    for (const Case& c : std::vector<Case>{ { "", false, 0 },
                                            { "   ", false, 0 },
                                            { "-5abc", true, -5 },
                                            { " \t+7", true, 7 },
                                            { "x1", false, 0 },
                                            { "2147483648", false, 2147483647 },
                                            { "-2147483649", false, -2147483647 - 1 } })
    {
        // 42 appears in no row, so each row proves that the variable is written, even on failure;
        // a caller's default would not survive.
        int value = 42;
        EXPECT_EQ(c.ok, Util::parseInteger(c.text, value)) << c.text;
        EXPECT_EQ(c.value, value) << c.text;
    }
}

TEST(SessionUtilTest, PartIdentifiers)
{
    EXPECT_TRUE(isBracedGuid("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
    EXPECT_TRUE(isBracedGuid("{6f9619ff-8b86-d011-b42d-00c04fc964ff}"));
    EXPECT_FALSE(isBracedGuid("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    // Differs from the first example only in its last digit, G, so it is refused only if the check
    // reads up to the closing brace.
    EXPECT_FALSE(isBracedGuid("{6F9619FF-8B86-D011-B42D-00C04FC964FG}"));
    EXPECT_FALSE(isBracedGuid("007"));
    EXPECT_FALSE(isBracedGuid(""));
}

TEST(SessionUtilTest, TrimmedAndSplitNameValue)
{
    EXPECT_EQ("a b", Util::trimmed("  a b  "));
    // Only blanks are trimmed; a leading tab stays.
    EXPECT_EQ("\ta", Util::trimmed("\ta"));
    EXPECT_EQ("", Util::trimmed("   "));

    std::string name = "old";
    std::string value = "old";
    // Without a separator neither variable is touched, so both still read "old" below.
    EXPECT_FALSE(Util::splitNameValue("abc", name, value, '='));
    EXPECT_FALSE(Util::splitNameValue("", name, value, '='));
    EXPECT_EQ("old", name);
    EXPECT_EQ("old", value);
    // The split is at the first separator; later ones stay in the value, here "b=c".
    EXPECT_TRUE(Util::splitNameValue("a=b=c", name, value, '='));
    EXPECT_EQ("a", name);
    EXPECT_EQ("b=c", value);
    // An empty name still counts as a split, so a true result does not promise a name.
    EXPECT_TRUE(Util::splitNameValue("=x", name, value, '='));
    EXPECT_EQ("", name);
    EXPECT_EQ("x", value);
}

TEST(SessionUtilTest, IntegerLists)
{
    std::vector<int32_t> values{ 9 };
    // The empty piece between the two commas is skipped; it is neither a zero nor an error.
    EXPECT_TRUE(parseIntList("1,,2", values));
    EXPECT_EQ((std::vector<int32_t>{ 9, 1, 2 }), values) << "appended, not replaced";

    values.clear();
    // Numbers read before the bad piece stay in the list, so a caller that gets false may hold
    // part of the input.
    EXPECT_FALSE(parseIntList("1,a", values));
    EXPECT_EQ(std::vector<int32_t>{ 1 }, values);

    values.clear();
    EXPECT_FALSE(parseIntList("", values));
    EXPECT_TRUE(values.empty());

    EXPECT_EQ("", joinIntegers({}));
    EXPECT_EQ("1,2", joinIntegers({ 1, 2 }));
    EXPECT_EQ("-3,40", joinIntegers({ -3, 40 }));
}

TEST(SessionUtilTest, ThumbnailSizes)
{
    using Sizes = std::vector<ThumbnailSize>;
    // 0x10 and 4096x4096 are dropped for their range, and 32x32 because four sizes have been
    // accepted by then.
    EXPECT_EQ((Sizes{ { 256, 256 }, { 120, 80 }, { 16, 2048 }, { 2048, 16 } }),
              parseThumbnailSizes("256x256,0x10,4096x4096,120x80,16x2048,2048x16,32x32"));
    // Refused entries do not use up the four places: three are dropped here, yet four sizes still
    // come out. 0128 is refused for its leading zero, although 128 is in range.
    EXPECT_EQ((Sizes{ { 256, 256 }, { 64, 64 }, { 96, 96 }, { 128, 128 } }),
              parseThumbnailSizes("256x256,0128x64,100x10,4000x300,64x64,96x96,128x128,32x32"));
    EXPECT_EQ(Sizes{}, parseThumbnailSizes(""));
    // Both sides must lie in 16 to 2048, so 2049 and 15 miss by one. The rest fail on form: a
    // capital X, a sign, a side left out, a third number.
    EXPECT_EQ(Sizes{}, parseThumbnailSizes("2049x16,15x16,256X256,+20x20,20x,x20,20x20x"));
    EXPECT_EQ(Sizes{}, parseThumbnailSizes("15x100,0256x256,12345x20"));
    EXPECT_EQ((Sizes{ { 2048, 16 } }), parseThumbnailSizes("2048x16"));
    EXPECT_EQ("/d/a.odt-thumbnail-64x32.png", thumbnailFileName("/d/a.odt", "64x32"));
}

TEST(SessionUtilTest, FileUrls)
{
    // The slash before a drive letter is dropped, while a path without a drive keeps it.
    EXPECT_EQ("D:/x.txt", fileUrlToLocalPath("file:///D:/x.txt"));
    EXPECT_EQ("/tmp/a b.odt", fileUrlToLocalPath("file:///tmp/a%20b.odt"));
    EXPECT_EQ("", fileUrlToLocalPath("file://host/tmp/a.odt"));
    EXPECT_EQ("", fileUrlToLocalPath("https:///tmp/a.odt"));
    EXPECT_EQ("", fileUrlToLocalPath("file:///tmp/%zz"));

    const std::string folder = "/tmp/user/docs/insertfile/";
    EXPECT_TRUE(isFileUrlInFolder("file:///tmp/user/docs/insertfile/a.png", folder));
    // Only a file directly in the folder passes. The escaped cases matter because %2F and %5C turn
    // into separators once decoded, so a check of the raw text would miss them.
    for (const char* url : { "file:///tmp/user/docs/insertfile/", "file:///tmp/user/docs/insertfile/sub/a.png",
                             "file:///tmp/user/docs/insertfile/..", "file:///tmp/user/docs/insertfile/a%2F..",
                             "file:///tmp/user/docs/insertfile/a.png?x=1", "file:///tmp/user/docs/insertfile/a.png#f",
                             "file:///tmp/user/docs/other/a.png", "file:///tmp/user/docs/insertfile/a%5Cb" })
        EXPECT_FALSE(isFileUrlInFolder(url, folder)) << url;

    EXPECT_TRUE(isHttpUrl("HTTPS://example.org"));
    EXPECT_TRUE(isHttpUrl("http://example.org"));
    EXPECT_FALSE(isHttpUrl("http:/example.org"));
    EXPECT_FALSE(isHttpUrl("ftp://example.org"));

    // The first argument switches the encoding on. A slash stays as it is, while a blank and a
    // comma are escaped.
    EXPECT_EQ("a%20b/c%2C", maybeEncodeUrl(true, "a b/c,"));
    EXPECT_EQ("a b/c", maybeEncodeUrl(false, "a b/c"));
}

TEST(SessionUtilTest, StripHexPrefix)
{
    EXPECT_EQ("report.pdf", stripHexPrefix("1a2b-report.pdf"));
    // Only the hex digits up to the first dash are removed; later dashes belong to the name.
    EXPECT_EQ("a-b", stripHexPrefix("F-a-b"));
    // The last entry is given its length, 6, because a plain literal would end at the zero byte
    // and leave "ab-x", which has a proper prefix and name.
    const std::vector<std::string> refused = { "report.pdf", "zz-report.pdf", "-x",     "ab-",
                                               "ab-..",      "ab-.",          "ab-x/y", "ab-x\\y",
                                               "ab-..\\..\\evil.txt", std::string("ab-x\0y", 6) };
    for (const std::string& name : refused)
        EXPECT_EQ("", stripHexPrefix(name)) << name;
}

TEST(SessionUtilTest, RegularFileInside)
{
    TempDirectory dir;
    const std::string file = dir.write("in", "x");
    TempDirectory other;
    const std::string outside = other.write("out", "x");
    // The link lies inside the directory but its target does not, so it is refused only if links
    // are resolved before the place is judged.
    std::filesystem::create_symlink(outside, dir / "link");
    std::filesystem::create_directory(dir / "sub");

    EXPECT_EQ(file, regularFileInside(file, dir.path()));
    // The result is the resolved path, not the one passed in, and a slash at the end of the folder
    // makes no difference.
    EXPECT_EQ(file, regularFileInside(dir / "sub/../in", dir.path() + '/'));
    // The last path begins with the folder's own text but climbs out to the other directory's
    // file. It reaches that file because both temporary directories share a parent.
    for (const std::string& path : { outside, dir / "link", dir / "sub", dir / "missing", dir.path(),
                                     dir / ("../" + std::filesystem::path(other.path()).filename().string() + "/out") })
        EXPECT_EQ("", regularFileInside(path, dir.path())) << path;
}

TEST(SessionUtilTest, PathFromFileUrl)
{
    // Must exist before the calls below, since it is asked afterwards for the message that one of
    // them logs.
    LogCapture capture("error");
    EXPECT_EQ("/tmp/a b.odt.certs", pathFromFileURL("file:///tmp/a%20b.odt.certs"));
    EXPECT_EQ("", pathFromFileURL("/tmp/a.odt.certs"));
    EXPECT_TRUE(capture.contains("Asked to load a very unusual file path: '/tmp/a.odt.certs' -> '/tmp/a.odt.certs'"));
    EXPECT_EQ("", pathFromFileURL("file:/"));
}
