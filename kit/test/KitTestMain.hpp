#pragma once
// The entry of test programs that run kits. A kit leaves "qvkit_runloop"
// running, detached, for the rest of the process, as the program does; so,
// like the program, the test process ends without running static destructors
// under that thread (a sanitized build checks for leaks before that end).
// Temporary files (the office core's exports among them) go to a private
// TMPDIR, which is removed at the end; without a server the kits' jail
// document root is a temporary folder inside it.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "common/Process.hpp"

namespace kittest
{
/// A private folder for the process's temporary files, made TMPDIR; empty when none could be made.
inline std::string makePrivateTempFolder()
{
    std::error_code noTemp;
    std::string pattern = (std::filesystem::temp_directory_path(noTemp) / "kit-tests-XXXXXX").string();
    if (noTemp || ::mkdtemp(pattern.data()) == nullptr)
        return std::string();
    ::setenv("TMPDIR", pattern.c_str(), 1);
    return pattern;
}

/// Made when tests run (listing them makes nothing), removed after them.
class TempFolders : public testing::Environment
{
public:
    void SetUp() override { _tempFolder = makePrivateTempFolder(); }

    void TearDown() override
    {
        std::error_code ignored;
        if (!_tempFolder.empty())
            std::filesystem::remove_all(_tempFolder, ignored);
    }

private:
    std::string _tempFolder;
};

/// Runs the tests and ends the process at once with their result; in a sanitized build, after
/// checking for leaks.
[[noreturn]] inline void runTests(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new TempFolders);
    const int result = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
    Util::endProcess(result);
}
} // namespace kittest
