/*
 * Checks Base64 conversion in both directions and the start of a program through a wide WinMain.
 * The conversions are called twice, first for the size and then for the data. The fake entry point
 * leaves what it received in globals for the test to compare.
 */
#include <gtest/gtest.h>

#include "platform/win32/Crypt.hpp"
#include "platform/win32/WinMain.hpp"

#include <string>

using namespace Platform;

namespace
{
// The first size includes the closing zero, the second call sets it to the characters written
// without it, and the last resize cuts the text to that.
std::string toBase64(const std::string& bytes, DWORD flags)
{
    DWORD size = 0;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    EXPECT_TRUE(cryptBinaryToString(data, static_cast<DWORD>(bytes.size()), flags, nullptr, &size));
    std::string text(size, '\0');
    EXPECT_TRUE(cryptBinaryToString(data, static_cast<DWORD>(bytes.size()), flags, text.data(), &size));
    text.resize(size);
    return text;
}

// fakeWinMain has no parameter for a context, so its findings go here.
int seenArgc = 0;
std::u16string seenSecond;
std::u16string seenCommandLine;

int fakeWinMain(HINSTANCE, HINSTANCE, char16_t* commandLine, int)
{
    seenArgc = __argc;
    seenSecond = __wargv[1];
    seenCommandLine = commandLine;
    // The 7 proves both that the vector ends in null and that runWinMain passes the result on.
    return __wargv[__argc] == nullptr ? 7 : 0;
}
} // namespace

TEST(Crypt, Base64BothWays)
{
    const DWORD oneLine = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    struct Case
    {
        std::string bytes;
        std::string text;
    };
    // One, two and three bytes cover two, one and no padding signs. The last case needs its
    // explicit length because it starts with a zero byte.
    for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                          Case{std::string("\0\xff\x10", 3), "AP8Q"}})
    {
        EXPECT_EQ(toBase64(c.bytes, oneLine), c.text);
        DWORD size = 0;
        ASSERT_TRUE(cryptStringToBinary(c.text.c_str(), 0, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr));
        std::string back(size, '\0');
        ASSERT_TRUE(cryptStringToBinary(c.text.c_str(), 0, CRYPT_STRING_BASE64,
                                        reinterpret_cast<std::uint8_t*>(back.data()), &size, nullptr, nullptr));
        EXPECT_EQ(back, c.bytes);
    }
    const std::string lines = toBase64(std::string(60, 'x'), CRYPT_STRING_BASE64);
    // 60 bytes make 80 characters, broken after 64 and closed with another line end.
    EXPECT_EQ(lines.find("\r\n"), 64u);
    EXPECT_EQ(lines.substr(lines.size() - 2), "\r\n");
    DWORD size = 0;
    EXPECT_FALSE(cryptStringToBinary("Zm9v!", 0, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr));
    // Three characters are no whole group of four.
    EXPECT_FALSE(cryptStringToBinary("Zm9", 0, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr));
}

TEST(WinMain, FillsTheWideArgumentVector)
{
    char program[] = "/opt/nimb";
    char first[] = "/docs/\xc3\xa9t\xc3\xa9.odt";
    char second[] = "b.ods";
    char* argv[] = {program, first, second, nullptr};
    EXPECT_EQ(runWinMain(3, argv, fakeWinMain), 7);
    EXPECT_EQ(seenArgc, 3);
    EXPECT_EQ(seenSecond, u"/docs/\u00e9t\u00e9.odt");
    // The command line leaves out the program, though the count of 3 includes it.
    EXPECT_EQ(seenCommandLine, u"/docs/\u00e9t\u00e9.odt b.ods");
}
