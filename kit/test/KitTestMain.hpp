#pragma once
// The entry of test programs that run kits. A kit leaves "qvkit_runloop"
// running, detached, for the rest of the process, as the program does; so,
// like the program, the test process ends without running static destructors
// under that thread (a sanitized build checks for leaks before that end).
// Temporary files (the office core's exports among them) go to a private
// TMPDIR; without a server the kits' jail document root is a temporary folder
// inside it. Whatever is left in it when the tests end fails them, and it is
// removed.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "common/Process.hpp"
#include "common/test/TempDirectory.hpp"
#include "kit/HostHooks.hpp"

namespace kittest
{
/// Names the private folder to the processes that the test process starts: a death test's child
/// runs the program anew and takes the folder instead of making its own.
constexpr const char* OwnedTempFolderVariable = "TARNWICK_TEST_TMPDIR";

/// The private folder this process made, empty when it made none.
inline std::string& ownedTempFolder()
{
    static std::string folder;
    return folder;
}

/// When set, the process's own end checks the private folder instead of the tests' end (its
/// server runs past the tests).
inline bool& tempFolderCheckedAtTheEnd()
{
    static bool atTheEnd = false;
    return atTheEnd;
}

/// Test folders that live until the process ends without its destructors (a server that runs past
/// the tests, a death test's child): that end removes them, before the private folder is checked.
inline std::vector<std::unique_ptr<TempDirectory>>& foldersUntilTheEnd()
{
    static std::vector<std::unique_ptr<TempDirectory>> folders;
    return folders;
}

/// A new folder that the process's end removes.
inline const TempDirectory& folderUntilTheEnd()
{
    return *foldersUntilTheEnd().emplace_back(std::make_unique<TempDirectory>());
}

/// A private folder for the process's temporary files, made TMPDIR; empty when none could be made,
/// and in a death test's child, which uses its parent's.
inline std::string makePrivateTempFolder()
{
    const char* owned = std::getenv(OwnedTempFolderVariable);
    const char* tmpdir = std::getenv("TMPDIR");
    if (owned && tmpdir && std::string(owned) == tmpdir)
        return std::string();
    std::error_code noTemp;
    std::string pattern = (std::filesystem::temp_directory_path(noTemp) / "kit-tests-XXXXXX").string();
    if (noTemp || ::mkdtemp(pattern.data()) == nullptr)
        return std::string();
    ::setenv("TMPDIR", pattern.c_str(), 1);
    ::setenv(OwnedTempFolderVariable, pattern.c_str(), 1);
    return pattern;
}

/// What is left in the private folder this process made; it is removed. The tests' own folders are
/// gone by then, so anything left is what the program under test (or a test's child) left behind.
inline std::vector<std::string> removeOwnedTempFolder()
{
    foldersUntilTheEnd().clear();
    std::vector<std::string> left;
    std::string& folder = ownedTempFolder();
    if (folder.empty())
        return left;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ignored))
        left.push_back(entry.path().string().substr(folder.size() + 1));
    std::sort(left.begin(), left.end());
    std::filesystem::remove_all(folder, ignored);
    folder.clear();
    return left;
}

/// Made when tests run (listing them makes nothing); at their end, anything left in it fails them.
class TempFolders : public testing::Environment
{
public:
    void SetUp() override { ownedTempFolder() = makePrivateTempFolder(); }

    void TearDown() override
    {
        if (tempFolderCheckedAtTheEnd())
            return;
        // Without a server, the tests end the kits' run as the server's end does.
        releaseJailDocRoot();
        for (const std::string& left : removeOwnedTempFolder())
            ADD_FAILURE() << "left in the temporary folder: " << left;
    }
};

/// Runs the tests and ends the process at once with their result; in a sanitized build, after
/// checking for leaks. An environment inTheTempFolder is set up once the private folder is
/// TMPDIR, and torn down before the folder is checked.
[[noreturn]] inline void runTests(int argc, char** argv, testing::Environment* inTheTempFolder = nullptr)
{
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new TempFolders);
    if (inTheTempFolder)
        testing::AddGlobalTestEnvironment(inTheTempFolder);
    const int result = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
    Util::endProcess(result);
}
} // namespace kittest
