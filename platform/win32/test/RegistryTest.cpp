/*
 * Checks the registry calls against a store file that is new for each test, chosen through an
 * environment variable. Values are written with regSetKeyValue and read back with regGetValue,
 * covering names in another case, the reader's errors and a store with damaged lines.
 */
#include <gtest/gtest.h>

#include "platform/win32/Error.hpp"
#include "platform/win32/Registry.hpp"
#include "platform/win32/test/ScratchDir.hpp"

#include <cstdlib>
#include <fstream>

using namespace Platform;

namespace
{
class RegistryTest : public ::testing::Test
{
protected:
    void SetUp() override { ::setenv("TARNWICK_REGISTRY_FILE", dir.file("store").c_str(), 1); }
    ScratchDir dir;
};
} // namespace

TEST_F(RegistryTest, ReadsWhatWasWrittenWhateverTheCase)
{
    const DWORD dark = 0;
    ASSERT_EQ(regSetKeyValue(HKEY_CURRENT_USER, u"Software\\Themes\\Personalize", u"AppsUseLightTheme", REG_DWORD,
                             &dark, 4),
              0);
    // value starts at 7 because the stored value is 0 and would otherwise match an untouched
    // variable.
    DWORD value = 7, type = 0, size = 4;
    EXPECT_EQ(regGetValue(HKEY_CURRENT_USER, u"SOFTWARE\\themes\\personalize\\", u"appsuselighttheme",
                          RRF_RT_REG_DWORD, &type, &value, &size),
              0);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(type, REG_DWORD);
}

TEST_F(RegistryTest, ErrorsOfTheReader)
{
    const char16_t text[] = u"abcdef";
    regSetKeyValue(HKEY_CURRENT_USER, u"K", u"s", REG_SZ, text, sizeof text);
    DWORD size = 4;
    char16_t buffer[2];
    struct Case
    {
        const char16_t* key;
        const char16_t* name;
        DWORD flags;
        LSTATUS expected;
    };
    // The order matters: the case that is too big for the buffer comes last, because the check
    // after the loop reads the size it left behind.
    for (const Case& c : {Case{u"K", u"missing", RRF_RT_ANY, static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)},
                          Case{u"Other", u"s", RRF_RT_ANY, static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)},
                          Case{u"K", u"s", RRF_RT_REG_DWORD, static_cast<LSTATUS>(ERROR_UNSUPPORTED_TYPE)},
                          Case{u"K", u"s", RRF_RT_REG_SZ, static_cast<LSTATUS>(ERROR_MORE_DATA)}})
    {
        size = 4;
        EXPECT_EQ(regGetValue(HKEY_CURRENT_USER, c.key, c.name, c.flags, nullptr, buffer, &size), c.expected);
    }
    // Six letters and the terminator at 2 bytes each make 14 bytes, against the 4 that were
    // offered.
    EXPECT_EQ(size, sizeof text);
    size = 0;
    // Without a buffer the call just reports the size and succeeds.
    EXPECT_EQ(regGetValue(HKEY_CURRENT_USER, u"K", u"s", RRF_RT_REG_SZ, nullptr, nullptr, &size), 0);
    EXPECT_EQ(size, sizeof text);
}

TEST_F(RegistryTest, DamagedLinesAreSkipped)
{
    const DWORD one = 1;
    regSetKeyValue(HKEY_CURRENT_USER, u"K", u"v", REG_DWORD, &one, 4);
    std::ofstream(dir.file("store"), std::ios::app) << "zz\tnot hex\tx\n\n";
    DWORD value = 0, size = 4;
    EXPECT_EQ(regGetValue(HKEY_CURRENT_USER, u"K", u"v", RRF_RT_REG_DWORD, nullptr, &value, &size), 0);
    EXPECT_EQ(value, 1u);
    // Writing has to cope with the damaged store too, and must leave no store.new beside it.
    regSetKeyValue(HKEY_CURRENT_USER, u"K", u"w", REG_DWORD, &one, 4);
    EXPECT_FALSE(std::filesystem::exists(dir.file("store.new")));
}
