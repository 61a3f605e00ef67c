/*
 * Checks that the desktop name is the gecos text before the first comma, or the login name when
 * that part is empty, and that initialization fills the global from the running user's entry.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include "common/DesktopUserName.hpp"

TEST(DesktopUserName, FullNameElseLoginName)
{
    struct Case
    {
        const char* gecos;
        const char* login;
        const char* expected;
    };
    const Case cases[] = {
        {"Ann Smith,Room 4,,", "ann", "Ann Smith"},
        {"Ann Smith", "ann", "Ann Smith"},
        {"", "ann", "ann"},
        {",Room 4", "ann", "ann"},
        {"", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chooseDesktopUserName(c.gecos, c.login), c.expected) << c.gecos << '|' << c.login;
}

TEST(DesktopUserName, InitializedFromUserDatabase)
{
    // Holds while nothing earlier in the process has initialized the global.
    ASSERT_EQ(desktopUserName, nullptr);
    initializeDesktopUserName();
    const passwd* entry = getpwuid(getuid());
    if (!entry || !*entry->pw_name)
        GTEST_SKIP() << "the running user has no entry";
    ASSERT_NE(desktopUserName, nullptr);
    EXPECT_EQ(desktopUserName, chooseDesktopUserName(entry->pw_gecos, entry->pw_name));
}
