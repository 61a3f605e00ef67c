/*
 * Checks how a session answers an exportslides line: the words become a page list, the core writes
 * those pages to a temporary file, and the file's bytes come back in one binary frame behind a
 * JSON status line. ExportFixture sends the command through the session, then reads the recorded
 * core call and the frames. A refused or failed export leaves a bare status line instead. The last
 * two tests call ChildSession::readSlideExport directly, because the size limit and missing files
 * are easier to reach there.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/URI.h>

#include "common/test/LogCapture.hpp"
#include "kit/test/SessionFixture.hpp"

namespace fs = std::filesystem;

namespace
{
const std::string Deck = "Intro\n\f\nMiddle\n\f\nEnd\n";
const std::string Guid = "{A1B2C3D4-0000-1111-2222-333344445555}";
// Ends in a newline because the file's bytes follow it in the same frame. The failure lines below
// are whole messages and have none.
const std::string Written = "exportslides: {\"status\":\"written\"}\n";
const std::string Syntax = "exportslides: {\"status\":\"failed\",\"kind\":\"syntax\"}";
const std::string Failed = "exportslides: {\"status\":\"failed\",\"kind\":\"failed\"}";
const std::string TooLarge = "exportslides: {\"status\":\"failed\",\"kind\":\"toolarge\"}";

struct ExportFixture : SessionFixture
{
    explicit ExportFixture(const std::string& content = Deck)
        : SessionFixture("deck.odp", content)
    {
    }

    bool exportSlides(const std::string& line) { return session->exportSlides(tokens(line)); }

    /// The page list and target file of the one export call.
    std::pair<std::string, std::string> exported() const
    {
        // A wrong number of calls marks the test as failed but does not stop it, so the empty case
        // must still return a pair instead of indexing all[0].
        const auto all = callsOf("exportSlides");
        EXPECT_EQ(1u, all.size());
        return all.empty() ? std::pair<std::string, std::string>() : std::make_pair(all[0][0], all[0][1]);
    }

    /// The binary answer without its "client-s1 " prefix.
    std::string binary() const
    {
        const std::vector<std::string> frames = framesOf(WSOpCode::Binary);
        EXPECT_EQ(1u, frames.size());
        return frames.empty() ? std::string() : frames[0].substr(std::string("client-s1 ").size());
    }
};

/// A file of size bytes that takes no room on disk.
std::string sparseFile(const TempDirectory& dir, off_t size)
{
    const std::string path = dir / "big.odp";
    // The temporary stream closes at the end of this statement, so the byte is in the file before
    // truncate stretches it. The bytes added that way read as zero.
    std::ofstream(path, std::ios::binary).put('x');
    EXPECT_EQ(0, ::truncate(path.c_str(), size));
    return path;
}
} // namespace

TEST(ChildSessionSlideExportTest, ChosenPartsAreWrittenAndSentBehindTheHeader)
{
    ExportFixture f;
    ASSERT_TRUE(f.exportSlides("exportslides slides=2,,0,"));

    // Empty items are dropped and the requested order is kept, so 2,,0, becomes 2,0. End brings
    // the deck's final newline with it and the page separator follows, hence two newlines in a
    // row.
    const auto [pageList, target] = f.exported();
    EXPECT_EQ("2,0", pageList);
    EXPECT_EQ(Written + "End\n\n\f\nIntro", f.binary());
    EXPECT_TRUE(f.texts().empty());

    // The file and its directory are gone once answered.
    const fs::path path = Poco::URI(target).getPath();
    EXPECT_EQ("sourceslides.odp", path.filename().string());
    EXPECT_TRUE(path.parent_path().filename().string().starts_with("mirl-"));
    EXPECT_TRUE(target.starts_with("file:///"));
    EXPECT_FALSE(fs::exists(path.parent_path()));
}

TEST(ChildSessionSlideExportTest, PageListsHandedToTheCore)
{
    struct Case
    {
        std::string line;
        std::string pageList;
    };
    // An option without a value, or no option at all, gives an empty page list that still reaches
    // the core. Numbers and identifiers may be mixed under slides=, and a repeated identifier
    // stays repeated.
    const std::vector<Case> cases = {
        { "exportslides slides=1,3", "1,3" },
        { "exportslides slides=1,,3", "1,3" },
        { "exportslides slides=2," + Guid, "2," + Guid },
        { "exportslides guids=" + Guid + ",," + Guid, Guid + "," + Guid },
        { "exportslides", "" },
        { "exportslides slides=", "" },
        { "exportslides guids=", "" },
    };
    for (const Case& c : cases)
    {
        ExportFixture f;
        f.exportSlides(c.line);
        EXPECT_EQ(c.pageList, f.exported().first) << c.line;
        EXPECT_EQ("switchToView 0", f.calls().at(0)) << c.line;
    }
}

TEST(ChildSessionSlideExportTest, MalformedRequestsAreSyntaxFailures)
{
    struct Case
    {
        std::string line;
        std::string logged;
    };
    // A lone comma is refused although an empty value is accepted: it is a list that holds no
    // page. Guid.substr(1) loses the opening brace and so is no identifier.
    const std::vector<Case> cases = {
        { "exportslides guids=2", "exportslides: [2] is no list of slide identifiers" },
        { "exportslides slides=,", "exportslides: [,] is no list of parts" },
        { "exportslides slides=1,x", "exportslides: [1,x] is no list of parts" },
        { "exportslides slides=-1", "exportslides: [-1] is no list of parts" },
        { "exportslides guids=" + Guid.substr(1), "is no list of slide identifiers" },
        { "exportslides pages=1", "exportslides: the request names no pages this document can write" },
        { "exportslides slides=1 guids=2", "exportslides: the request names no pages this document can write" },
    };
    for (const Case& c : cases)
    {
        LogCapture capture("error");
        ExportFixture f;
        // True even for a refused line, since the handler has answered it; the status line alone
        // tells the outcome.
        EXPECT_TRUE(f.exportSlides(c.line)) << c.line;
        EXPECT_EQ(std::vector<std::string>{ Syntax }, f.take()) << c.line;
        EXPECT_TRUE(capture.contains(c.logged)) << c.line;
        EXPECT_TRUE(f.calls().empty()) << c.line;
    }
}

TEST(ChildSessionSlideExportTest, NothingWrittenIsAFailure)
{
    struct Case
    {
        const char* name;
        std::string content;
        bool coreFails;
    };
    // Both ways lead to the same answer: the core reports an error, or it reports none but a
    // document without content yields nothing to send.
    for (const Case& c : { Case{ "core fails", Deck, true }, Case{ "empty file", "", false } })
    {
        LogCapture capture("error");
        ExportFixture f(c.content);
        if (c.coreFails)
            f.core->failNext("exportSlides", "disk full");
        EXPECT_TRUE(f.exportSlides("exportslides")) << c.name;
        EXPECT_EQ(std::vector<std::string>{ Failed }, f.take()) << c.name;
        EXPECT_TRUE(capture.contains("exportslides: the pages of this document were not written")) << c.name;
        EXPECT_FALSE(fs::exists(fs::path(Poco::URI(f.exported().second).getPath()).parent_path())) << c.name;
    }
}

TEST(ChildSessionSlideExportTest, TheSizeLimitIsInclusive)
{
    constexpr off_t Limit = 104857600;
    TempDirectory dir;
    std::vector<char> answer;

    const std::string atLimit = sparseFile(dir, Limit);
    ASSERT_EQ(ChildSession::SlideExportRead::Read, ChildSession::readSlideExport(atLimit, answer));
    // The limit counts the file alone. The header comes on top, so the answer may be longer than
    // Limit.
    EXPECT_EQ(Written.size() + std::size_t(Limit), answer.size());
    EXPECT_EQ(Written, std::string(answer.data(), Written.size()));
    EXPECT_EQ('x', answer[Written.size()]);

    LogCapture capture("error");
    const std::string overLimit = sparseFile(dir, Limit + 1);
    EXPECT_EQ(ChildSession::SlideExportRead::TooLarge, ChildSession::readSlideExport(overLimit, answer));
    // The vector still held the bytes of the first read, so this shows that a refused file also
    // clears the old answer.
    EXPECT_TRUE(answer.empty());
    EXPECT_TRUE(capture.contains(
        "exportslides: the pages of this document come to 104857601 bytes, over the 104857600 one export carries"));
}

TEST(ChildSessionSlideExportTest, MissingOrEmptyFilesGiveNoAnswer)
{
    TempDirectory dir;
    // Filled beforehand, so that the empty vector below proves the failed read cleared it.
    std::vector<char> answer{ 'o', 'l', 'd' };
    EXPECT_EQ(ChildSession::SlideExportRead::Failed, ChildSession::readSlideExport(dir / "none.odp", answer));
    EXPECT_TRUE(answer.empty());
    EXPECT_EQ(ChildSession::SlideExportRead::Failed,
              ChildSession::readSlideExport(dir.write("empty.odp", ""), answer));
    EXPECT_TRUE(answer.empty());
}
