// The request for a file named on the command line, dropped or printed: ".." is taken as the system
// takes it, never collapsed as text.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/test/TempDirectory.hpp"
#include "platform/fileurl/FileUrl.hpp"
#include "windows/nimb/DocumentRequest.hpp"

TEST(DocumentRequest, DotDotAfterALinkNamesTheFileBesideItsTarget)
{
    TempDirectory dir;
    const std::string root = std::filesystem::canonical(dir.path()).string();
    std::filesystem::create_directories(root + "/p/a");
    std::filesystem::create_directories(root + "/q/sub");
    std::filesystem::create_symlink("../q/sub", root + "/p/link");
    struct Case
    {
        std::string path;
        std::string name;
        std::string named;
    };
    const Case cases[] = {
        {root + "/p/link/../x.odt", "x.odt", root + "/q/x.odt"},
        {root + "/p/a/../x.odt", "x.odt", root + "/p/x.odt"},
        {root + "/p/link/y.odt", "y.odt", root + "/p/link/y.odt"},
        // Nothing the system can resolve: kept as written, for the server to refuse.
        {root + "/p/missing/../x.odt", "x.odt", root + "/p/missing/../x.odt"},
    };
    for (const Case& c : cases)
    {
        const DocumentRequest request = documentRequestForPath(c.path);
        EXPECT_EQ(c.name, request.name) << c.path;
        EXPECT_EQ(Platform::fileUrlOfPath(c.named), request.uri) << c.path;
    }
}
