// The core's save as an unprivileged user meets it: the user's own permissions decide, not those of the
// folder. Each save runs in a forked child that has become such a user.

#include "platform/officecore/test/StandInFixture.hpp"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
/// An unprivileged user and group that own no file of the tests.
constexpr uid_t Nobody = 65534;

std::set<std::string> namesIn(const std::filesystem::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}
} // namespace

TEST_F(StandInTest, AnUnprivilegedUsersSaveIsDecidedByTheFilesOwnPermissions)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    struct Case
    {
        const char* name;
        /// The file's folder below the test's own (owned by the user unless made otherwise here).
        std::function<void(const std::filesystem::path& folder, const std::string& file)> whileOpen;
        bool saved;
    };
    const Case cases[] = {
        // Made read-only while open: the save fails and the file is left as it was, read-only.
        {"a file made 0444 while open", [](const auto&, const std::string& file) { ::chmod(file.c_str(), 0444); },
         false},
        // The folder takes no new file, the file itself is writable: it is saved.
        {"a 0666 file in a 0555 folder",
         [](const std::filesystem::path& folder, const std::string& file)
         {
             ::chmod(file.c_str(), 0666);
             ASSERT_EQ(0, ::chown(folder.c_str(), 0, 0));
             ::chmod(folder.c_str(), 0555);
         },
         true},
    };
    ASSERT_EQ(0, ::chmod(_dir.c_str(), 0755));
    // The copy of a save's new bytes goes here when the file's folder takes none.
    const std::filesystem::path temporary = _dir / "tmp";
    std::filesystem::create_directory(temporary);
    ASSERT_EQ(0, ::chown(temporary.c_str(), Nobody, Nobody));
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = _dir / ("f" + std::to_string(++n));
        std::filesystem::create_directory(folder);
        ASSERT_EQ(0, ::chown(folder.c_str(), Nobody, Nobody));
        std::unique_ptr<TOKitDocument> document = load(folder.filename().string() + "/a.odt", "text");
        ASSERT_TRUE(document);
        const std::string file = (folder / "a.odt").string();
        ASSERT_EQ(0, ::chown(file.c_str(), Nobody, Nobody));
        type(*document, "new ");
        c.whileOpen(folder, file);
        struct stat before{};
        ASSERT_EQ(0, ::stat(file.c_str(), &before));

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            if (::setgid(Nobody) != 0 || ::setuid(Nobody) != 0)
                ::_exit(3);
            ::setenv("TMPDIR", temporary.c_str(), 1);
            document->postUnoCommand(".uno:Save", "", true);
            const std::vector<std::string> results = _view.payloads(KIT_CALLBACK_UNO_COMMAND_RESULT);
            if (results.empty())
                ::_exit(4);
            const bool succeeded = results.back().find("\"success\":true") != std::string::npos;
            ::_exit(succeeded == c.saved ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status)) << "1: the save " << (c.saved ? "failed" : "succeeded");
        EXPECT_EQ(c.saved ? "new text" : "text", readFile(file));
        struct stat after{};
        ASSERT_EQ(0, ::stat(file.c_str(), &after));
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_mode, after.st_mode);
        EXPECT_EQ(Nobody, after.st_uid);
        EXPECT_EQ(std::set<std::string>{"a.odt"}, namesIn(folder));
        EXPECT_EQ(std::set<std::string>{}, namesIn(temporary));
        ::chmod(folder.c_str(), 0755);
    }
}
