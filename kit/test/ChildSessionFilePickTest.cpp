/*
 * Tests how a ChildSession finishes a file pick and how it sends a rendered search result.
 * PickFixture opens pick 3 on a real Document, feeds it filepickerresult lines and records what
 * the pick's callback receives: a file URL, or "(none)" for a null path. The tests separate lines
 * refused before the pick is touched, which leave it open, from bad names found later, which end
 * it empty. SearchFixture covers rendersearchresult, where the core's bitmap must reach the client
 * as one binary PNG message.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/URI.h>

#include "common/TempFolders.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/PngDecode.hpp"
#include "kit/test/DocumentFixture.hpp"
#include "kit/test/SessionFixture.hpp"

namespace fs = std::filesystem;

namespace
{
// These replies are read at the far end of the connection, so they carry the "client-s1 " prefix
// that the SessionFixture tests do not see in text replies.
const std::string PickSyntax = "client-s1 error: cmd=filepickerresult kind=syntax";
const std::string PickFailure = "client-s1 error: cmd=filepickerresult kind=failure";
std::string insertFolder() { return ChildSession::getJailDocRoot() + "insertfile/"; }

/// A document with session "s1" on view 0 and pick 3 of view 0 open.
struct PickFixture : DocumentFixture
{
    PickFixture()
    {
        session = addSession("s1", 0);
        // The address of answers travels as the callback's user data, and the last field is the
        // view that owns the pick. The key 3 is the id the lines must name.
        DocumentTestAccess::filePicks(*document)[3] = PendingFilePick{ complete, &answers, 0 };
        fs::create_directories(insertFolder());
    }

    // The document's end cancels a pick still open into answers, so it ends before them.
    ~PickFixture()
    {
        // Members of a derived class die before its base. Without these resets the base would end
        // the document after answers is gone, and complete would write into a dead vector.
        session.reset();
        document.reset();
    }

    static void complete(void* userData, const char* path)
    {
        // A null path means nothing was picked. It is recorded as "(none)" so that it cannot be
        // confused with an empty path, and because a std::string cannot be built from null.
        static_cast<std::vector<std::string>*>(userData)->push_back(path ? path : "(none)");
    }

    bool pick(const std::string& line) { return session->filePickerResult(StringVector::tokenize(line)); }

    /// Every message the kit sent so far.
    std::vector<std::string> sent()
    {
        std::vector<std::string> messages;
        // Reads without waiting until the queue is empty, so a message can be seen here just once.
        // A test that needs the list twice has to keep it.
        for (std::string message = pair.read(0); message != "<timeout>"; message = pair.read(0))
            messages.push_back(message);
        return messages;
    }

    bool pickOpen() { return DocumentTestAccess::filePicks(*document).count(3) == 1; }

    std::shared_ptr<ChildSession> session;
    std::vector<std::string> answers;
};
} // namespace

TEST(ChildSessionFilePickTest, APickedFileMovesToADirectoryOfItsOwn)
{
    // The process id keeps the name apart from that of another test process using the same folder.
    // The "1f2e-" in front is the hex prefix that must be gone from the final name.
    const std::string source = insertFolder() + "1f2e-My File " + std::to_string(::getpid()) + ".png";
    PickFixture f;
    // Written after the fixture, whose constructor creates the insert folder.
    std::ofstream(source, std::ios::binary) << "picture bytes";

    EXPECT_TRUE(f.pick("filepickerresult id=3 name=1f2e-My%20File%20" + std::to_string(::getpid()) + ".png"));
    EXPECT_TRUE(f.sent().empty());
    ASSERT_EQ(1u, f.answers.size());
    const Poco::URI uri(f.answers[0]);
    EXPECT_EQ("file", uri.getScheme());
    // The answer is an encoded URL, so blanks show as %20 here, while getPath() below returns them
    // decoded.
    EXPECT_NE(std::string::npos, f.answers[0].find("/My%20File%20"));
    const fs::path target = uri.getPath();
    EXPECT_EQ("My File " + std::to_string(::getpid()) + ".png", target.filename().string());
    // The file lies two levels down, as <temp>/mirl-.../My File <pid>.png. The folder of its own
    // lets it keep its plain name without clashing with other picks.
    EXPECT_EQ(fs::path(FileUtil::getTempDirectory()), target.parent_path().parent_path());
    EXPECT_TRUE(target.parent_path().filename().string().starts_with("mirl-"));
    EXPECT_EQ("picture bytes", readAll(target.string()));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_FALSE(f.pickOpen());
    fs::remove_all(target.parent_path());
}

TEST(ChildSessionFilePickTest, NothingPickedCompletesWithAnEmptyAnswer)
{
    // A missing name and an empty one both mean that nothing was picked. The id is read as a
    // leading number, so "3abc" and "+3" both find pick 3.
    for (const char* line : { "filepickerresult id=3", "filepickerresult id=3 name=", "filepickerresult id=3abc",
                              "filepickerresult id=+3" })
    {
        PickFixture f;
        EXPECT_TRUE(f.pick(line)) << line;
        EXPECT_TRUE(f.sent().empty()) << line;
        EXPECT_EQ(std::vector<std::string>{ "(none)" }, f.answers) << line;
    }
}

TEST(ChildSessionFilePickTest, MalformedLinesLeaveThePickOpen)
{
    // These checks run on the line as sent, before the name is decoded: token count, attribute
    // names, an id that is not negative and fits its type, and no plain path or dot name. The pick
    // survives, so a correct line can still answer it.
    for (const char* line : { "filepickerresult", "filepickerresult id=-1", "filepickerresult id=x",
                              "filepickerresult id=", "filepickerresult id=99999999999", "filepickerresult x=3",
                              "filepickerresult id=3 x=1", "filepickerresult id=3 name=a.png extra=1",
                              "filepickerresult id=3 name=../a.png", "filepickerresult id=3 name=a/b.png",
                              "filepickerresult id=3 name=a\\b.png", "filepickerresult id=3 name=.",
                              "filepickerresult id=3 name=.." })
    {
        PickFixture f;
        EXPECT_FALSE(f.pick(line)) << line;
        EXPECT_EQ(std::vector<std::string>{ PickSyntax }, f.sent()) << line;
        EXPECT_TRUE(f.answers.empty()) << line;
        EXPECT_TRUE(f.pickOpen()) << line;
    }
}

TEST(ChildSessionFilePickTest, NamesWithoutAHexPrefixAreRefusedAndThePickEnds)
{
    // These names pass the checks on the raw line and fail after decoding, or lack the hex digits
    // and '-' in front, or have nothing usable behind them: "0a-" leaves an empty name, "1f-.."
    // leaves "..", and "1f-a%2F..%2F..%2Fetc" gains slashes. By then the pick is taken, so it has
    // to be completed with null or its caller would wait on.
    for (const char* line : { "filepickerresult id=3 name=0a-", "filepickerresult id=3 name=report.pdf",
                              "filepickerresult id=3 name=1f-a%2F..%2F..%2Fetc", "filepickerresult id=3 name=1f-..",
                              "filepickerresult id=3 name=%2e%2e", "filepickerresult id=3 name=1f-a%5Cb",
                              "filepickerresult id=3 name=1f-a%00b" })
    {
        PickFixture f;
        EXPECT_FALSE(f.pick(line)) << line;
        EXPECT_EQ(std::vector<std::string>{ PickSyntax }, f.sent()) << line;
        EXPECT_EQ(std::vector<std::string>{ "(none)" }, f.answers) << line;
    }
}

TEST(ChildSessionFilePickTest, ABackslashInTheDecodedNameMovesNothingAndMakesNoFolder)
{
    PickFixture f;
    // A file with exactly the decoded name exists, so the refusal cannot come from a missing
    // source.
    const std::string source = insertFolder() + "1f-a\\b";
    std::ofstream(source, std::ios::binary) << "x";
    const TempDirectory tmp;
    // Points the temporary folder at an empty directory, so that the emptiness check below proves
    // no "mirl-" folder was made.
    const ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());

    EXPECT_FALSE(f.pick("filepickerresult id=3 name=1f-a%5Cb"));
    EXPECT_EQ(std::vector<std::string>{ PickSyntax }, f.sent());
    EXPECT_EQ(std::vector<std::string>{ "(none)" }, f.answers);
    EXPECT_EQ("x", readAll(source));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    fs::remove(source);
}

TEST(ChildSessionFilePickTest, AFileThatCannotBeMovedFailsThePick)
{
    LogCapture capture("warning");
    PickFixture f;
    // The name is well formed but no such file exists. That is a failure and not a syntax error,
    // and the pick still ends.
    EXPECT_FALSE(f.pick("filepickerresult id=3 name=ab-missing%20file.png"));
    EXPECT_EQ(std::vector<std::string>{ PickFailure }, f.sent());
    EXPECT_EQ(std::vector<std::string>{ "(none)" }, f.answers);
    // The log names the source decoded and with its prefix, and the target without it.
    EXPECT_TRUE(capture.contains("Failed to move the picked file [ab-missing file.png] to ["));
    EXPECT_TRUE(capture.contains("/missing file.png] (ENOENT: "));
}

TEST(ChildSessionFilePickTest, AMalformedEscapeEndsTheName)
{
    // "1f-a.png%zz" is read as "1f-a.png": that file is moved.
    const std::string name = "1f-trunc" + std::to_string(::getpid()) + ".png";
    PickFixture f;
    std::ofstream(insertFolder() + name, std::ios::binary) << "x";
    // The name still ends in ".png" after the cut, so it matches the file written above and the
    // pick succeeds.
    EXPECT_TRUE(f.pick("filepickerresult id=3 name=" + name + "%zz"));
    ASSERT_EQ(1u, f.answers.size());
    const fs::path target = Poco::URI(f.answers[0]).getPath();
    EXPECT_EQ("x", readAll(target.string()));
    fs::remove_all(target.parent_path());
}

TEST(ChildSessionFilePickTest, AnAnswerForAnotherViewIsIgnored)
{
    PickFixture f;
    // Pick 3 belongs to view 0. The line counts as handled and returns true, but it must not
    // complete another view's pick.
    f.session->viewId = 1;
    EXPECT_TRUE(f.pick("filepickerresult id=3"));
    EXPECT_TRUE(f.answers.empty());
    EXPECT_TRUE(f.pickOpen());
}

namespace
{
struct SearchFixture : SessionFixture
{
    SearchFixture()
        : SessionFixture("find.odt", "Needle in a haystack\n")
    {
    }

    bool render(const std::string& message)
    {
        return session->renderSearchResult(message.data(), static_cast<int>(message.size()), tokens(message));
    }
};
} // namespace

TEST(ChildSessionFilePickTest, SearchResultIsSentAsOnePngMessage)
{
    // The payload runs to the end of the message, newline and second line included, unlike a form
    // field event, which stops at the first newline.
    const std::string search = "[{\"part\":\"0\",\"rectangles\":\"0, 0, 100, 100\"}]\nsecond line";
    SearchFixture f;
    f.core->setTileMode(TOKIT_TILEMODE_RGBA);
    // Drops what was recorded during setup, so the comparison below holds just the calls made by
    // the render.
    f.clear();
    EXPECT_TRUE(f.render("rendersearchresult " + search));
    EXPECT_EQ((std::vector<std::string>{ "switchToView 0", "tileMode", "renderSearchResultBitmap " + search }),
              f.calls());

    const std::vector<std::string> frames = f.framesOf(WSOpCode::Binary);
    ASSERT_EQ(1u, frames.size());
    EXPECT_TRUE(f.texts().empty());
    // The text header ends with a newline and the PNG bytes start right behind it, which is why
    // the decoder is given the frame from prefix.size() on.
    const std::string prefix = "client-s1 rendersearchresult:\n";
    ASSERT_TRUE(frames[0].starts_with(prefix));
    const DecodedPng image = decodePng(frames[0].data() + prefix.size(), frames[0].size() - prefix.size());
    ASSERT_TRUE(image.ok);
    // The test core makes the bitmap 8 pixels wide per payload byte and 12 high. The payload has
    // 56 bytes, so a width of 448 shows that all of it arrived.
    EXPECT_EQ(search.size() * 8, image.width);
    EXPECT_EQ(12u, image.height);
}

TEST(ChildSessionFilePickTest, SearchResultFailures)
{
    struct Case
    {
        std::string message;
        std::string reply;
        bool result;
    };
    // A missing payload returns false. When the core yields no bitmap the client also gets an
    // error, yet the handler returns true, because the message itself was well formed.
    const std::vector<Case> cases = {
        { "rendersearchresult", "error: cmd=rendersearchresult kind=syntax", false },
        { "rendersearchresult ", "error: cmd=rendersearchresult kind=syntax", false },
        { "rendersearchresult [{}]", "error: cmd=rendersearchresult kind=failure", true },
    };
    for (const Case& c : cases)
    {
        SearchFixture f;
        // The core is told to fail just for the well-formed message; the other two must be refused
        // before they get that far.
        if (c.result)
            f.core->failNext("renderSearchResultBitmap", "");
        EXPECT_EQ(c.result, f.render(c.message)) << c.message;
        EXPECT_EQ(std::vector<std::string>{ c.reply }, f.take()) << c.message;
        EXPECT_TRUE(f.framesOf(WSOpCode::Binary).empty());
    }
}
