/*
 * Checks how the document root of the jail is chosen: a private temporary folder by default, or a
 * folder given to setJailDocRoot, which is created or closed to others. The root is state of the
 * whole process, so each test that tries to set it holds a RestoreRoot, whose destructor releases
 * the root so that no setting outlives the test.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/test/TempDirectory.hpp"
#include "kit/HostHooks.hpp"

namespace fs = std::filesystem;

namespace
{
/// The root as the test found it; at the end, released as the server's end does.
struct RestoreRoot
{
    ~RestoreRoot() { releaseJailDocRoot(); }
    std::string before = getJailDocRoot();
};

// lstat reads a link itself, not its target; a path that cannot be read gives 0.
unsigned modeOf(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
} // namespace

TEST(JailDocRootTest, WithoutASettingTheRootIsAPrivateFolderOfItsOwn)
{
    const std::string root = getJailDocRoot();
    EXPECT_NE("/tmp/user/docs/", root);
    ASSERT_TRUE(root.ends_with('/'));
    // Without the cut, the trailing slash would make the check follow a symlink.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root.substr(0, root.size() - 1))));
    EXPECT_EQ(0700u, modeOf(root));
    EXPECT_EQ(root, getJailDocRoot());
}

TEST(JailDocRootTest, TheSettingIsCreatedPrivateOrMadePrivate)
{
    const RestoreRoot restore;
    TempDirectory dir;

    // Missing, parents included: created with mode 0700. The temporary root it replaces is gone.
    ASSERT_TRUE(setJailDocRoot(dir / "a/docs"));
    EXPECT_EQ(dir / "a/docs/", getJailDocRoot());
    EXPECT_EQ(0700u, modeOf(dir / "a/docs"));
    EXPECT_FALSE(fs::exists(restore.before)) << restore.before;

    // Existing and open to others: closed.
    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms::all);
    ASSERT_TRUE(setJailDocRoot(dir / "open/"));
    EXPECT_EQ(dir / "open/", getJailDocRoot());
    EXPECT_EQ(0700u, modeOf(dir / "open"));
}

TEST(JailDocRootTest, ASymlinkOrAFileIsRefusedAndTheRootStays)
{
    const RestoreRoot restore;
    TempDirectory dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    dir.write("file", "x");

    // A trailing slash makes the link's path resolve to the real folder, so both spellings are
    // tried.
    for (const std::string& folder : { dir / "link", dir / "link/", dir / "file", std::string() })
    {
        EXPECT_FALSE(setJailDocRoot(folder)) << folder;
        EXPECT_EQ(restore.before, getJailDocRoot()) << folder;
    }
}
