/*
 * Checks that getModuleFileName gives the absolute path of the running test program, an existing
 * file named platform_win32_tests.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/win32/Module.hpp"

TEST(PlatformModule, FileNameIsThisProgram)
{
    const std::filesystem::path path = Platform::getModuleFileName();
    EXPECT_TRUE(path.is_absolute()) << path;
    EXPECT_EQ(path.filename(), "platform_win32_tests");
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}
