// A path made a URL reads back, byte for byte, as the path: the names users give documents.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <Poco/URI.h>

#include "platform/fileurl/FileUrl.hpp"
#include "platform/fileurl/test/HostileNames.hpp"

namespace
{
TEST(FileUrlTest, EveryHostileNameReadsBackAsTheSameBytes)
{
    for (const std::string& name : Testing::hostileNames())
    {
        const std::string path = "/home/u/My Docs %41/" + name;
        const std::string url = Platform::fileUrlOfPath(path);
        SCOPED_TRACE(url);
        // As the core reads the URL of a save-as: no query, no fragment, the path decoded once.
        const Poco::URI read(url);
        EXPECT_EQ("file", read.getScheme());
        EXPECT_EQ("", read.getHost());
        EXPECT_EQ("", read.getRawQuery());
        EXPECT_EQ("", read.getFragment());
        EXPECT_EQ(path, read.getPath());
        // One token of a kit command: no blank.
        EXPECT_EQ(std::string::npos, url.find(' '));
    }
}

TEST(FileUrlTest, DrivePathsAndServersTakeTheirUsualForm)
{
    EXPECT_EQ("file:///C:/a%2541%20b.odt", Platform::fileUrlOfPath("C:/a%41 b.odt"));
    EXPECT_EQ("file://srv/share/100%25.odt", Platform::fileUrlOfPath("/share/100%.odt", "srv"));
    EXPECT_EQ("file:///a/x%23y%3Fz.odt", Platform::fileUrlOfPath("/a/x#y?z.odt"));
}
} // namespace
