/*
 * Opens a file, then opens it again under another name, and counts the tabs to see whether both
 * names were taken for one document. Each case supplies a function that makes the second name on
 * disk, such as a symbolic or a hard link, and says whether it means the same file. A file of
 * equal name and different content is the counter-case. One host program serves all cases, so each
 * closes its windows before the next begins.
 */
#include "windows/nimb/OpenDocument.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/test/TempDirectory.hpp"
#include "windows/nimb/DocumentRequest.hpp"
#include "windows/nimb/Windows.hpp"
#include "windows/nimb/test/HostProgram.hpp"

namespace fs = std::filesystem;

namespace
{
struct OtherName
{
    const char* what;
    // Gets the path of the first file, creates what the other name needs on disk and returns that
    // name.
    std::function<std::string(const fs::path& file)> make;
    bool sameFile;
};
} // namespace

// A file the host shows already is shown again under any other name of it: its tab is
// activated and no second tab (a second document of one file) is made.
TEST(OpenDocumentTest, AFileAlreadyOpenUnderAnotherNameActivatesItsTab)
{
    const OtherName cases[] = {
        {"the same path", [](const fs::path& file) { return file.string(); }, true},
        {"a link to the file",
         [](const fs::path& file)
         {
             // The file lies in a "docs" folder of its own, so two steps up is the temporary
             // folder; the link is made there, beside that folder.
             const fs::path link = file.parent_path().parent_path() / ("link to " + file.filename().string());
             fs::create_symlink(file, link);
             return link.string();
         },
         true},
        {"a link to its folder",
         [](const fs::path& file)
         {
             const fs::path link = file.parent_path().parent_path() / (file.parent_path().filename().string() + " linked");
             fs::create_directory_symlink(file.parent_path(), link);
             return (link / file.filename()).string();
         },
         true},
        {"a hard link",
         [](const fs::path& file)
         {
             // A hard link is no link that a path could be resolved through: only the identity of
             // the file on disk shows that both names are one.
             const fs::path link = file.parent_path().parent_path() / ("hard " + file.filename().string());
             fs::create_hard_link(file, link);
             return link.string();
         },
         true},
        {"another file of the same name",
         [](const fs::path& file)
         {
             const fs::path other = file.parent_path().parent_path() / "elsewhere" / file.filename();
             fs::create_directories(other.parent_path());
             std::ofstream(other) << "other";
             return other.string();
         },
         false},
    };
    HostProgram host;
    int number = 0;
    for (const OtherName& name : cases)
    {
        TempDirectory folder;
        const std::string n = std::to_string(++number);
        fs::create_directories(folder.path() + "/docs" + n);
        // Spaces, "%" and "#" have a meaning of their own in URLs, so the path must survive being
        // turned into a document request.
        const fs::path file = folder.write("docs" + n + "/report 100% #" + n + ".odt", "Hello");
        const std::string other = name.make(file);
        const auto [tabs, active] = host.onMain(
            [&]
            {
                WindowState& window = *createDocumentWindow(nullptr);
                openDocument(documentRequestForPath(file.string()), File);
                const int first = window.tabs.front();
                openDocument(documentRequestForPath(other), File);
                // A third document, made active, so that the reopening must activate the first again.
                openDocument(documentRequestForPath(folder.write("third.odt", "3")), File);
                openDocument(documentRequestForPath(other), File);
                // All tabs are expected in this one window, whose first tab was noted before the
                // other names were opened.
                return std::make_pair(window.tabs.size(), window.activeViewId == first);
            });
        // The same file leaves the first and the third document, 2 tabs, with the first active
        // again. Another file adds its own tab, 3 in all, and is itself the active one.
        EXPECT_EQ(name.sameFile ? 2u : 3u, tabs) << name.what;
        EXPECT_EQ(name.sameFile, active) << name.what;
        host.onMain(
            []
            {
                // The handles are gathered first, so that no loop over gWindows is running when
                // destroying a window may change that map.
                std::vector<Platform::HWND> tabbed;
                for (const auto& [hwnd, window] : gWindows)
                    if (window.tabbed)
                        tabbed.push_back(hwnd);
                for (const Platform::HWND hwnd : tabbed)
                    Platform::destroyWindow(hwnd);
            });
    }
}
