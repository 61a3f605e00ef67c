/*
 * Runs a session's thumbnail rendering beside a saved document and compares three traces of it:
 * the calls recorded by the core, the files left in the output folder and the log lines. The
 * fixture loads a small document, hands the session its box sizes and owns the temporary folder. A
 * test sets the core's answers and any old files first, then calls renderThumbnails, then reads
 * the traces. The size arithmetic is also tested by itself through the static thumbnailCanvas,
 * which needs no session.
 */
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"
#include "kit/test/SessionFixture.hpp"

namespace
{
struct ThumbnailFixture : SessionFixture
{
    // An empty size list turns thumbnails off, so a test that expects painting must leave at least
    // one box here.
    ThumbnailFixture(const std::string& name, const std::string& content,
                     std::vector<std::pair<int, int>> sizes = { { 256, 256 } })
        : SessionFixture(name, content)
        , saved(out / "report.odt")
    {
        session->thumbnailSizes = std::move(sizes);
    }

    // The name carries the requested box, not the painted size: a 181x256 picture made for a
    // 256x256 box is still report.odt-thumbnail-256x256.png.
    std::string thumbnail(const std::string& size) const { return saved + "-thumbnail-" + size + ".png"; }

    /// The names in the output folder.
    std::set<std::string> files() const
    {
        std::set<std::string> names;
        // The iterator lists hidden names and folders too but does not descend, so a leftover
        // temporary file shows up while the content of a subfolder does not. The set makes the
        // result independent of directory order.
        for (const auto& entry : std::filesystem::directory_iterator(out.path()))
            names.insert(entry.path().filename().string());
        return names;
    }

    // Must stay declared before saved, which the constructor builds from it; members are
    // initialised in declaration order.
    TempDirectory out;
    std::string saved;
};

/// Width and height of a PNG file from its header.
std::pair<unsigned, unsigned> pngSize(const std::string& path)
{
    const std::string png = readAll(path);
    EXPECT_EQ(0u, png.rfind("\x89PNG", 0));
    // Width and height end at byte 24: 8 bytes of signature, 4 of chunk length, 4 of chunk type,
    // then 4 for each number. A shorter file gives 0x0 instead of a read past the end.
    if (png.size() < 24)
        return {};
    const auto at = [&png](std::size_t i)
    {
        unsigned value = 0;
        // PNG stores numbers with the highest byte first, so 0, 0, 1, 0 gives 256. Without the
        // cast a byte such as 181 would be negative where char is signed and would spoil the
        // higher bits.
        for (std::size_t k = 0; k < 4; ++k)
            value = value << 8 | static_cast<unsigned char>(png[i + k]);
        return value;
    };
    return { at(16), at(20) };
}
} // namespace

TEST(ChildSessionThumbnailsTest, NoSizesTouchesNothing)
{
    ThumbnailFixture f("doc.odt", "Hello\n", {});
    // This name is one that a 256x256 run would replace; it has to survive because no size is
    // asked for.
    f.out.write("report.odt-thumbnail-256x256.png", "old");
    f.session->renderThumbnails(f.saved);
    EXPECT_TRUE(f.calls().empty());
    EXPECT_EQ(std::set<std::string>{ "report.odt-thumbnail-256x256.png" }, f.files());
}

TEST(ChildSessionThumbnailsTest, TextDocumentPaintsItsFirstPageInProportion)
{
    ThumbnailFixture f("doc.odt", "Hello\n");
    // Two pages are answered and just the first may be painted. Its height fills the box, and 256
    // * 11906 / 16838 gives a width of 181.
    f.core->setDocumentAnswer("pageRectangles", "284, 284, 11906, 16838; 284, 17406, 11906, 16838");
    LogCapture capture("debug");
    f.session->renderThumbnails(f.saved);

    const auto paints = f.callsOf("paintTileArea");
    ASSERT_EQ(1u, paints.size());
    EXPECT_EQ((std::vector<std::string>{ "181", "256", "284", "284", "11906", "16838" }),
              std::vector<std::string>(paints[0].begin() + 1, paints[0].end()));
    EXPECT_EQ(std::make_pair(181u, 256u), pngSize(f.thumbnail("256x256")));
    EXPECT_EQ(std::set<std::string>{ "report.odt-thumbnail-256x256.png" }, f.files()) << "no temporary file stays";
    EXPECT_TRUE(capture.contains("Wrote the 181x256 pixel thumbnail [" + f.thumbnail("256x256") + "]"));
    EXPECT_TRUE(f.sent().empty());
}

TEST(ChildSessionThumbnailsTest, PresentationAndSpreadsheetAreas)
{
    struct Case
    {
        std::string name;
        std::pair<int, int> box;
        std::vector<std::string> paint; // paintPartTile without the buffer and its size
    };
    // Drawings fit the answered document size into the box: 256 * 15750 / 28000 = 144, and 100 *
    // 15750 / 28000 = 56.25 becomes 56. The spreadsheet ignores that size and paints an area 15
    // times its box, 200x100 giving 3000x1500.
    const Case cases[] = {
        { "deck.odp", { 256, 256 }, { "0", "0", "256", "144", "0", "0", "28000", "15750", "true" } },
        { "deck.odg", { 100, 200 }, { "0", "0", "100", "56", "0", "0", "28000", "15750", "true" } },
        { "sheet.ods", { 200, 100 }, { "0", "0", "200", "100", "0", "0", "3000", "1500", "false" } },
    };
    for (const Case& c : cases)
    {
        ThumbnailFixture f(c.name, "A\n\f\nB\n", { c.box });
        f.core->setDocumentAnswer("documentSize", "28000, 15750");
        f.session->renderThumbnails(f.saved);
        const auto paints = f.callsOf("paintPartTile");
        ASSERT_EQ(1u, paints.size()) << c.name;
        EXPECT_EQ(c.paint, std::vector<std::string>(paints[0].begin() + 2, paints[0].end())) << c.name;
        const std::string size = std::to_string(c.box.first) + 'x' + std::to_string(c.box.second);
        // Entries 2 and 3 of the expected call are the canvas width and height, so a column added
        // before them shifts these indexes.
        EXPECT_EQ(std::make_pair(static_cast<unsigned>(std::stoi(c.paint[2])), static_cast<unsigned>(std::stoi(c.paint[3]))),
                  pngSize(f.thumbnail(size)))
            << c.name;
        EXPECT_EQ("switchToView 0", f.calls().at(0));
    }
}

TEST(ChildSessionThumbnailsTest, CanvasKeepsTheAreaProportions)
{
    struct Case
    {
        int64_t width, height;
        int boxWidth, boxHeight;
        std::pair<int, int> canvas;
    };
    // The tighter side decides, so a square in 64x32 becomes 32x32. A side that would shrink to
    // nothing stays at 1, and an area with a zero or negative side gives 1x1. The last row exceeds
    // 32 bits before any scaling.
    const Case cases[] = {
        { 11906, 16838, 256, 256, { 181, 256 } }, { 28000, 15750, 256, 256, { 256, 144 } },
        { 100, 100, 64, 32, { 32, 32 } },         { 1000000, 1, 16, 16, { 16, 1 } },
        { 1, 1000000, 16, 16, { 1, 16 } },        { 0, 500, 64, 64, { 1, 1 } },
        { 500, -1, 64, 64, { 1, 1 } },            { 4000000000LL, 3000000000LL, 2048, 2048, { 2048, 1536 } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.canvas, ChildSession::thumbnailCanvas(c.width, c.height, c.boxWidth, c.boxHeight))
            << c.width << 'x' << c.height;
}

TEST(ChildSessionThumbnailsTest, SkippedRunsStillRemoveOldThumbnails)
{
    enum class Why
    {
        Password,
        Watermark,
        NotesPages,
        UnreadablePages
    };
    struct Case
    {
        Why why;
        std::string name;
        // Goes to the core as the edit mode or the page rectangles, depending on why; the password
        // and watermark rows leave it unused.
        std::string answer;
        std::string log;
    };
    const Case cases[] = {
        { Why::Password, "doc.odt", "", "the document is password protected" },
        { Why::Watermark, "doc.odt", "", "the session has a watermark" },
        { Why::NotesPages, "deck.odp", "2", "the view shows the notes or handout pages, edit mode 2" },
        { Why::UnreadablePages, "doc.odt", "1, 2, 3", "cannot read the page rectangles [1, 2, 3]" },
        { Why::UnreadablePages, "doc.odt", "", "cannot read the page rectangles []" },
        { Why::UnreadablePages, "doc.odt", "1, 2, x, 4", "cannot read the page rectangles [1, 2, x, 4]" },
    };
    for (const Case& c : cases)
    {
        // Two boxes, so that clearing just the first old file would not pass.
        ThumbnailFixture f(c.name, "A\n", { { 64, 64 }, { 32, 16 } });
        f.out.write("report.odt-thumbnail-64x64.png", "old");
        f.out.write("report.odt-thumbnail-32x16.png", "old");
        f.docs.passwordProtected = c.why == Why::Password;
        if (c.why == Why::Watermark)
            f.session->setWatermarkText("Draft");
        if (c.why == Why::NotesPages)
            f.core->setDocumentAnswer("editMode", c.answer);
        if (c.why == Why::UnreadablePages)
            f.core->setDocumentAnswer("pageRectangles", c.answer);

        LogCapture capture("debug");
        f.session->renderThumbnails(f.saved);
        EXPECT_TRUE(f.files().empty()) << c.log;
        EXPECT_TRUE(capture.contains("No thumbnails of [" + f.saved + "]: " + c.log)) << c.log;
        EXPECT_TRUE(f.callsOf("paintTileArea").empty() && f.callsOf("paintPartTile").empty()) << c.log;
    }
}

TEST(ChildSessionThumbnailsTest, RunsOfCommasGiveNoEmptyField)
{
    ThumbnailFixture f("doc.odt", "A\n", { { 16, 16 } });
    // Splitting drops the empty fields and accepts the blank before 3, which leaves the rectangle
    // 1, 2, 3, 4. Its 3x4 area in a 16x16 box gives 12x16.
    f.core->setDocumentAnswer("pageRectangles", ",1,,2,, 3,4");
    f.session->renderThumbnails(f.saved);
    const auto paints = f.callsOf("paintTileArea");
    ASSERT_EQ(1u, paints.size());
    EXPECT_EQ((std::vector<std::string>{ "12", "16", "1", "2", "3", "4" }),
              std::vector<std::string>(paints[0].begin() + 1, paints[0].end()));
}

TEST(ChildSessionThumbnailsTest, FailedRenameRemovesTheTemporaryFileAndGoesOn)
{
    ThumbnailFixture f("doc.odt", "A\n", { { 64, 64 }, { 32, 32 } });
    // A folder that is not empty cannot be removed nor replaced by a file.
    std::filesystem::create_directory(f.thumbnail("64x64"));
    f.out.write("report.odt-thumbnail-64x64.png/keep", "x");

    LogCapture capture("debug");
    f.session->renderThumbnails(f.saved);
    EXPECT_TRUE(capture.contains("Failed to rename [" + (f.out / ".tmp"))); // beside the thumbnail
    EXPECT_TRUE(capture.contains("] to [" + f.thumbnail("64x64") + "] (EISDIR: "));
    // No temporary name is left, and the second box was still rendered after the first one failed.
    EXPECT_EQ((std::set<std::string>{ "report.odt-thumbnail-64x64.png", "report.odt-thumbnail-32x32.png" }), f.files());
    EXPECT_TRUE(std::filesystem::is_directory(f.thumbnail("64x64")));
    EXPECT_GT(pngSize(f.thumbnail("32x32")).first, 0u);
}

TEST(ChildSessionThumbnailsTest, ExceptionEndsTheRunWithAnErrorLine)
{
    SessionFixture f; // no document loaded: the core's document cannot be reached
    TempDirectory out;
    const std::string saved = out / "a.odt";
    // A size is needed to get as far as the document; with an empty list the run would end without
    // a core call.
    f.session->thumbnailSizes = { { 16, 16 } };
    LogCapture capture("error");
    f.session->renderThumbnails(saved);
    EXPECT_TRUE(capture.contains("Failed to render the thumbnails of [" + saved + "]: Document is not loaded."));
    EXPECT_TRUE(f.sent().empty());
}
