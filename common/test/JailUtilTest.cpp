/*
 * Checks how FileUtil turns a path seen from inside a jail into a path on disk, and which paths it
 * refuses. localPathToJail joins and normalises the text and returns it with the root;
 * buildLocalPathToJail also creates the directories, and findFileInJail wants the target to exist.
 * A refusal is an empty result, with a warning when the path leads out of the jail. The tests work
 * on real folders in a TempDirectory and read the warnings through LogCapture.
 */
#include <filesystem>
#include <string>
#include <utility>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/JailUtil.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"

namespace fs = std::filesystem;

TEST(JailUtilTest, NormalisesLocalPaths)
{
    struct Case
    {
        std::string root;
        std::string local;
        std::string expected;
    };
    // The root gets a trailing slash if it lacks one, and the local path keeps its own leading
    // slash, hence the double slash in "/j//tmp". Dot segments are resolved before joining:
    // "/a/../b/./c" becomes "/b/c", then "/j//b/c". An empty root adds no slash, and names such as
    // "..b" are ordinary names.
    const Case cases[] = {
        {"/j", "/tmp/user/docs/a.odt", "/j//tmp/user/docs/a.odt"},
        {"/j/", "/tmp/user/docs/a.odt", "/j//tmp/user/docs/a.odt"},
        {"/j", "a/./b/", "/j/a/b/"},
        {"/j", "x/..", "/j/"},
        {"/j", "/", "/j//"},
        {"/j", "", "/j/"},
        {"/j", "a/b/.", "/j/a/b/"},
        {"/j", "a/b/..", "/j/a/"},
        {"/j", "//a///b", "/j//a/b"},
        {"/j", "/a/../b/./c", "/j//b/c"},
        {"/j", "a/..b/c..", "/j/a/..b/c.."},
        {"", "a/b", "a/b"},
        {"", "/a", "/a"},
    };
    for (const Case& c : cases)
    {
        const auto [root, jailPath] = FileUtil::localPathToJail(false, c.root, c.local);
        EXPECT_EQ(c.root, root) << c.local;
        EXPECT_EQ(c.expected, jailPath) << c.root << " + " << c.local;
    }
}

TEST(JailUtilTest, RefusesPathsAboveTheRoot)
{
    TempDirectory dir;
    const std::string jail = dir / "jail";
    // "/a/../../b" goes one level down, back to the root and then above it, so it is refused
    // although it ends in a plain name.
    for (const std::string local : {"/..", "../a", "/a/../../b", "a/../..", "../../etc/passwd"})
    {
        LogCapture capture("warning");
        EXPECT_EQ((std::pair<std::string, std::string>()), FileUtil::localPathToJail(false, jail, local));
        // The warning quotes the path as it was passed in, not a normalised form.
        EXPECT_TRUE(capture.contains("Path [" + local + "] goes above the jail root")) << local;
        EXPECT_EQ("", FileUtil::buildLocalPathToJail(false, jail, local));
        EXPECT_EQ("", FileUtil::findFileInJail(false, jail, local));
    }
    EXPECT_TRUE(fs::is_empty(dir.path())); // Nothing was created.
}

TEST(JailUtilTest, BuildCreatesTheDirectoryTree)
{
    TempDirectory dir;
    const std::string jail = dir / "j";
    const std::string built = FileUtil::buildLocalPathToJail(false, jail, "/tmp/user/docs/abc");
    // The returned text keeps the double slash, which the file system reads as one; the next check
    // therefore finds the same directory with a single slash.
    EXPECT_EQ(jail + "//tmp/user/docs/abc", built);
    EXPECT_TRUE(fs::is_directory(jail + "/tmp/user/docs/abc"));
    // Building it again is no error.
    EXPECT_EQ(built, FileUtil::buildLocalPathToJail(false, jail, "/tmp/user/docs/abc"));
}

TEST(JailUtilTest, FindsFilesInsideOnly)
{
    TempDirectory dir;
    const std::string jail = dir / "j";
    fs::create_directories(jail + "/tmp/user/docs");
    dir.write("j/tmp/user/docs/a.odt", "x");

    LogCapture capture("trace");
    EXPECT_EQ(jail + "//tmp/user/docs/a.odt", FileUtil::findFileInJail(false, jail, "/tmp/user/docs/a.odt"));
    // A directory is found as well as a file, and a root that already ends in a slash gets no
    // second one.
    EXPECT_EQ(jail + "/tmp/user/docs/", FileUtil::findFileInJail(false, jail + "/", "tmp/user/docs/"));
    EXPECT_EQ("", FileUtil::findFileInJail(false, jail, "/tmp/user/docs/missing.odt"));
    // A missing file is an ordinary answer and logs nothing even at trace, unlike a path outside
    // the jail.
    EXPECT_TRUE(capture.lines().empty());
}

TEST(JailUtilTest, EmptyRootWithRelativePathIsOutside)
{
    TempDirectory dir;
    fs::create_directories(dir / "a");
    dir.write("a/b.txt", "x");
    // The relative path resolves against the current directory, which belongs to the whole
    // process. It is put back before the checks so that a failure cannot leave other tests in this
    // folder.
    const fs::path oldCwd = fs::current_path();
    fs::current_path(dir.path());

    LogCapture capture("warning");
    const std::string found = FileUtil::findFileInJail(false, "", "a/b.txt");
    fs::current_path(oldCwd);
    // The file does exist at that moment, so the empty result comes from the jail check and not
    // from a missing file.
    EXPECT_EQ("", found);
    EXPECT_TRUE(capture.contains("File [a/b.txt] is outside the jail"));
}

TEST(JailUtilTest, SymbolicLinksCannotLeadOut)
{
    TempDirectory dir;
    const std::string jail = dir / "jail";
    fs::create_directories(jail);
    fs::create_directories(dir / "outside");
    dir.write("outside/secret.txt", "secret");
    // The path "/docs/secret.txt" has no ".." in it, so normalising the text cannot reveal that it
    // leaves the jail; the link has to be resolved on disk.
    fs::create_directory_symlink(dir / "outside", jail + "/docs");
    dir.write("jail/own.txt", "mine");
    fs::create_symlink("own.txt", jail + "/alias.txt"); // A link that stays inside is fine.

    LogCapture capture("warning");
    EXPECT_EQ("", FileUtil::findFileInJail(false, jail, "/docs/secret.txt"));
    EXPECT_TRUE(capture.contains("File [" + jail + "//docs/secret.txt] is outside the jail"));

    EXPECT_EQ("", FileUtil::buildLocalPathToJail(false, jail, "/docs/newdir"));
    // The refusal must come before any directory is made, or newdir would appear outside through
    // the link.
    EXPECT_FALSE(fs::exists(dir / "outside/newdir"));

    // The answer names the link as it was asked for, not own.txt behind it.
    EXPECT_EQ(jail + "//alias.txt", FileUtil::findFileInJail(false, jail, "/alias.txt"));
}

TEST(JailUtilTest, JailRootBehindALinkStillWorks)
{
    TempDirectory dir;
    fs::create_directories(dir / "real/tmp");
    dir.write("real/tmp/a.odt", "x");
    // Here the root itself is a link. Resolving only the file would give real/tmp/a.odt, which
    // does not lie under link, so a comparison needs both sides resolved. The returned paths still
    // go through link.
    fs::create_directory_symlink(dir / "real", dir / "link");
    EXPECT_EQ(dir / "link//tmp/a.odt", FileUtil::findFileInJail(false, dir / "link", "/tmp/a.odt"));
    EXPECT_EQ(dir / "link//tmp/new", FileUtil::buildLocalPathToJail(false, dir / "link", "/tmp/new"));
    EXPECT_TRUE(fs::is_directory(dir / "real/tmp/new"));
}
