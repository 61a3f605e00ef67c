/*
 * Checks how an installation folder becomes an office object, a library handle or an error line.
 * The load helper calls loadOfficeCore and returns the office together with the text caught on
 * stderr, because the tests compare the messages word for word. CandidateSelection and the
 * fall-through test call loadOfficeLibrary instead, to see the handle and the chosen path. A
 * TempDirectory is filled with empty files, plain bytes or copied libraries under the candidate
 * names, while OFFICECORE_LIBRARY provides a library with the hook.
 */
#include "kit/OfficeCoreLoader.hpp"

#include <dlfcn.h>
#include <zlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/test/TempDirectory.hpp"

namespace
{
// A real shared library without any hook: the loader opens it, then finds nothing to call.
std::string hooklessLibrary()
{
    Dl_info info{};
    // dladdr returns 0 when no loaded object contains the address; otherwise it names the file
    // zlibVersion came from. A failed lookup shows up in putLibrary, where copy_file throws for a
    // source that is no file.
    if (!::dladdr(reinterpret_cast<void*>(&zlibVersion), &info) || !info.dli_fname)
        return std::string();
    return info.dli_fname;
}

void putLibrary(const TempDirectory& dir, const std::string& name)
{
    std::filesystem::copy_file(hooklessLibrary(), dir / name);
}

std::string sized(std::size_t bytes) { return std::string(bytes, 'x'); }

struct LoadResult
{
    TOKit* office;
    std::string err;
};

LoadResult load(const std::string& installPath, const char* profile)
{
    // gtest allows one stderr capture at a time, so this one is ended before the helper returns
    // and another load can start its own.
    testing::internal::CaptureStderr();
    TOKit* office = loadOfficeCore(installPath.c_str(), profile);
    return { office, testing::internal::GetCapturedStderr() };
}
} // namespace

TEST(OfficeCoreLoaderTest, MissingInstallationPathIsReported)
{
    const LoadResult result = load("/nonexistent/tarnwick-install", "file:///profile");
    EXPECT_EQ(nullptr, result.office);
    EXPECT_EQ("installation path \"/nonexistent/tarnwick-install\" does not exist\n", result.err);
}

TEST(OfficeCoreLoaderTest, NoCandidateLoadsNothingSilently)
{
    TempDirectory dir;
    dir.write("mergedov.dll", "");
    dir.write("unitedov.dll", "");
    const LoadResult result = load(dir.path(), "file:///profile");
    EXPECT_EQ(nullptr, result.office);
    EXPECT_EQ("", result.err);
}

TEST(OfficeCoreLoaderTest, CandidateSelection)
{
    struct Case
    {
        std::string merged, united, vofficeapp; // "" absent, "empty", "lib", or a byte count
        std::string expectedFile;               // the file the loader tries; "" for none
    };
    // mergedov.dll wins over unitedov.dll when both are libraries, an empty file is passed over,
    // and vofficeapp.dll counts from 1001 bytes on: with 1000 there is no candidate.
    const Case cases[] = {
        { "lib", "lib", "", "mergedov.dll" },
        { "empty", "lib", "", "unitedov.dll" },
        { "", "", "1000", "" },
        { "", "", "1001", "vofficeapp.dll" },
        { "empty", "empty", "1001", "vofficeapp.dll" },
    };

    for (const Case& c : cases)
    {
        TempDirectory dir;
        const auto make = [&](const std::string& what, const std::string& name) {
            if (what == "empty")
                dir.write(name, "");
            else if (what == "lib")
                putLibrary(dir, name);
            else if (!what.empty())
                dir.write(name, sized(std::stoul(what)));
        };
        make(c.merged, "mergedov.dll");
        make(c.united, "unitedov.dll");
        make(c.vofficeapp, "vofficeapp.dll");

        std::string libraryPath;
        testing::internal::CaptureStderr();
        void* library = loadOfficeLibrary(dir.path().c_str(), libraryPath);
        const std::string err = testing::internal::GetCapturedStderr();

        const std::string expectedPath = c.expectedFile.empty() ? "" : dir.path() + "/" + c.expectedFile;
        if (c.expectedFile.empty())
        {
            EXPECT_EQ(nullptr, library);
            EXPECT_EQ("", err);
        }
        else if (library)
        {
            EXPECT_EQ(expectedPath, libraryPath);
            ::dlclose(library);
        }
        else
        {
            // A file that is not a library is still the accepted candidate: its failure names it.
            EXPECT_EQ(0u, err.find("failed to open library '" + expectedPath + "': ")) << err;
            // The first line break has to be the last character: in a text of 80 characters, find
            // must return 79.
            EXPECT_EQ(err.size() - 1, err.find('\n')) << "one line only: " << err;
        }
    }
}

// A library without hooks is refused with one of two messages, depending on the profile: with one
// given, as here, the error is about the missing profile support; with nullptr, as in the next
// test, it is about the missing hook.
TEST(OfficeCoreLoaderTest, LibraryWithoutHook2RefusesProfile)
{
    TempDirectory dir;
    putLibrary(dir, "mergedov.dll");
    const LoadResult result = load(dir.path(), "file:///profile");
    EXPECT_EQ(nullptr, result.office);
    EXPECT_EQ("the TarnwickOffice version in '" + dir.path() +
                  "/mergedov.dll' does not support passing a user profile to the hook function\n",
              result.err);
}

TEST(OfficeCoreLoaderTest, LibraryWithoutAnyHook)
{
    TempDirectory dir;
    putLibrary(dir, "mergedov.dll");
    const LoadResult result = load(dir.path(), nullptr);
    EXPECT_EQ(nullptr, result.office);
    EXPECT_EQ("failed to find hook in library '" + dir.path() + "/mergedov.dll'\n", result.err);
}

TEST(OfficeCoreLoaderTest, LastErrorTextHasNoTrailingLineBreak)
{
    // The failed load has to come first, as it leaves the error that the next call reads; that
    // read also clears it, so a second one gives an empty text.
    EXPECT_EQ(nullptr, loadLibraryUtf8("/nonexistent/library.so"));
    const std::string text = lastErrorTextUtf8();
    EXPECT_FALSE(text.empty());
    EXPECT_NE('\n', text.back());
    EXPECT_EQ("", lastErrorTextUtf8()) << "the error is reported once";
}

namespace
{
// The loader takes a folder and looks for its own file names there, so the file name is cut off.
std::string standInFolder() { return std::filesystem::path(OFFICECORE_LIBRARY).parent_path().string(); }
} // namespace

TEST(OfficeCoreLoaderTest, StandInCoreLoadsThroughHook2)
{
    const LoadResult result = load(standInFolder(), "file:///tmp/tarnwick-profile");
    ASSERT_NE(nullptr, result.office) << result.err;
    EXPECT_EQ("", result.err);
    EXPECT_FALSE(result.office->versionInfoJson().empty());
}

TEST(OfficeCoreLoaderTest, EmptyFirstCandidateFallsThroughToSecond)
{
    TempDirectory dir;
    dir.write("mergedov.dll", "");
    std::filesystem::copy_file(OFFICECORE_LIBRARY, dir / "unitedov.dll");

    std::string libraryPath;
    void* library = loadOfficeLibrary(dir.path().c_str(), libraryPath);
    ASSERT_NE(nullptr, library);
    EXPECT_EQ(dir.path() + "/unitedov.dll", libraryPath);
    EXPECT_NE(nullptr, ::dlsym(library, "tokit_hook_2"));
    ::dlclose(library);
}

TEST(OfficeCoreLoaderTest, PathnameProfileIsRefused)
{
    const LoadResult result = load(standInFolder(), "/tmp/tarnwick-profile");
    EXPECT_EQ(nullptr, result.office);
    EXPECT_EQ("second parameter to tok_init_2 '/tmp/tarnwick-profile' should be a URL, not a pathname\n",
              result.err);
}
