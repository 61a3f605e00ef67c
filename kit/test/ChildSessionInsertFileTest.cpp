/*
 * Tests how a ChildSession stores uploaded data and has the core insert it. An insertfile line
 * carries base64 data, which is decoded into a new "mirl-" folder below the temporary directory;
 * the file's URL then goes to the core as the argument of a command, or to a waiting file pick.
 * The tests follow that URL back to the stored file, compare its content and remove the folder.
 * Others check which failures refuse the line, which still post an empty file name, and how
 * insertfilelist handles a list of URLs.
 */
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/TempFolders.hpp"
#include "common/Uri.hpp"
#include "common/Util.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"
#include "kit/test/DocumentFixture.hpp"
#include "kit/test/SessionFixture.hpp"

namespace
{
const std::string Content = "picture bytes";
// The 13 bytes of Content give 20 characters of base64 including the padding, so the cases also
// cover padded input.
const std::string Data = Util::base64Encode(Content.data(), Content.size());

/// The local path of the "FileName" or "URL" value of a posted insertion.
std::string postedPath(std::string arguments)
{
    // Erasing the backslash moves the '/' to position at, so the search goes on from there without
    // skipping an escape: "\/\/" becomes "//" in two rounds.
    for (std::size_t at = arguments.find("\\/"); at != std::string::npos; at = arguments.find("\\/", at))
        arguments.erase(at, 1); // the JSON escapes '/'
    const std::string marker = "\"value\":\"file://";
    const std::size_t at = arguments.find(marker);
    if (at == std::string::npos)
        return std::string();
    const std::size_t start = at + marker.size();
    return Uri::decode(arguments.substr(start, arguments.find('"', start) - start));
}

// The line stops after "data=", which lets the tests append either valid data or broken data to
// the same cases.
struct StoredCase
{
    const char* line;
    const char* command;
    const char* storedName;
    const char* notify;
};

// The type chooses the command and also whether the name is decoded: "my%20pic.png" is stored as
// "my pic.png" for graphic but keeps its escape for graphicurl. Of these types, multimediaurl is
// the one that asks for a notification.
const StoredCase Stored[] = {
    { "insertfile name=a.png type=graphic data=", ".uno:InsertGraphic", "a.png", "false" },
    { "insertfile name=my%20pic.png type=graphic data=", ".uno:InsertGraphic", "my pic.png", "false" },
    { "insertfile name=my%20pic.png type=graphicurl data=", ".uno:InsertGraphic", "my%20pic.png", "false" },
    { "insertfile name=bg.png type=selectbackground data=", ".uno:SelectBackground", "bg.png", "false" },
    { "insertfile name=old.odt type=comparedocuments data=", ".uno:CompareDocuments", "old.odt", "false" },
    { "insertfile name=v.mp4 type=multimediaurl data=", ".uno:InsertAVMedia", "v.mp4", "true" },
};

TEST(ChildSessionInsertFileTest, StoresTheFileInAFreshFolderAndPostsItsInsertion)
{
    for (const StoredCase& c : Stored)
    {
        SCOPED_TRACE(c.line);
        SessionFixture f("doc.odt", "Hello");
        ASSERT_TRUE(f.session->insertFile(SessionFixture::tokens(c.line + Data)));
        EXPECT_TRUE(f.texts().empty());

        const auto posted = f.callsOf("postUnoCommand");
        // A posted command is recorded as its name, its JSON arguments and the notify flag, in
        // that order.
        ASSERT_EQ(1u, posted.size());
        EXPECT_EQ(c.command, posted[0][0]);
        EXPECT_EQ(c.notify, posted[0][2]);
        // The folder's name is plain, so it reads the same however the URL encodes the file name.
        const std::filesystem::path folder = std::filesystem::path(postedPath(posted[0][1])).parent_path();
        EXPECT_EQ(FileUtil::getTempDirectory(), folder.parent_path().string());
        EXPECT_EQ(0u, folder.filename().string().rfind("mirl-", 0));
        const std::filesystem::path stored = folder / c.storedName;
        EXPECT_EQ(Content, readAll(stored.string()));
        // The folder must hold the stored file and nothing else, such as a leftover of a partial
        // write.
        EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
        std::filesystem::remove_all(folder);
    }
}

/// A folder whose path is too long for a "mirl-" folder below it, though not for a file name.
std::string folderWithoutRoomForFolders(const TempDirectory& base)
{
    // The sum for a folder is 4080 + 6 + 16 = 4102, above the limit, and for the file it is 4080 +
    // 6 = 4086, below it. Creating the folder therefore fails, while writing straight into the
    // base would still work and would be noticed.
    constexpr std::size_t length = 4080; // 4095 at most: "/mirl-" and 16 characters no longer fit, "/a.png" does
    std::string path = base.path();
    while (path.size() < length)
    {
        const std::size_t left = length - path.size();
        // Builds the path from components short enough for a file system, 201 characters at most.
        // The bound of 202 keeps the last component from being empty: with 202 left, taking 200
        // and a slash would leave 1, room for a slash alone, so 201 are taken at once.
        path += '/' + std::string(left > 202 ? 200 : left - 1, 'd');
        std::filesystem::create_directory(path);
    }
    return path;
}

TEST(ChildSessionInsertFileTest, WithoutAFreshFolderNothingIsStoredAndTheInsertionHasNoFile)
{
    SessionFixture f("doc.odt", "Hello");
    const TempDirectory base;
    const std::string tmp = folderWithoutRoomForFolders(base);
    const ScopedEnv tmpdir("TMPDIR", tmp.c_str());
    // Makes sure the long path is really in use; with a fallback to another folder the rest would
    // prove nothing.
    ASSERT_EQ(tmp, FileUtil::getTempDirectory());
    LogCapture capture("error");

    // Failing to store is no failure of the line: it returns true, sends no error and still posts
    // the command, with an empty file name.
    ASSERT_TRUE(f.session->insertFile(SessionFixture::tokens("insertfile name=a.png type=graphic data=" + Data)));
    EXPECT_TRUE(f.texts().empty());
    const auto posted = f.callsOf("postUnoCommand");
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ("{\"FileName\":{\"type\":\"string\",\"value\":\"\"}}", posted[0][1]);
    // Shows that the file was not written next to the missing folder instead.
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    EXPECT_TRUE(capture.contains("Failed to write " + std::to_string(Content.size()) + " bytes to [a.png]"));
}

TEST(ChildSessionInsertFileTest, MultimediaHandsOnItsSize)
{
    SessionFixture f("doc.odt", "Hello");
    ASSERT_TRUE(f.session->insertFile(
        SessionFixture::tokens("insertfile name=v.mp4 type=multimedia data=" + Data + " width=640 height=360")));
    const auto posted = f.callsOf("postUnoCommand");
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ(".uno:InsertAVMedia", posted[0][0]);
    EXPECT_NE(std::string::npos, posted[0][1].find("\"Width\":{\"type\":\"long\",\"value\":640},"
                                                   "\"Height\":{\"type\":\"long\",\"value\":360}"));
    EXPECT_EQ("false", posted[0][2]);
    std::filesystem::remove_all(std::filesystem::path(postedPath(posted[0][1])).parent_path());
}

TEST(ChildSessionInsertFileTest, MalformedLinesAreSyntaxErrors)
{
    // The attributes have a fixed order, and how many are needed depends on the type: multimedia
    // wants a numeric width and height, filepicker an id that is not negative.
    const char* lines[] = {
        "insertfile name=a.png type=graphic",
        "insertfile name=a.png type=graphic data=x extra",
        "insertfile type=graphic name=a.png data=x",
        "insertfile name=v.mp4 type=multimedia data=x width=640",
        "insertfile name=v.mp4 type=multimedia data=x width=640 height=high",
        "insertfile name=0a-r.pdf type=filepicker data=x",
        "insertfile name=0a-r.pdf type=filepicker data=x id=-1",
        "insertfile name=0a-r.pdf type=filepicker data=x id=",
    };
    for (const char* line : lines)
    {
        SCOPED_TRACE(line);
        SessionFixture f("doc.odt", "Hello");
        EXPECT_FALSE(f.session->insertFile(SessionFixture::tokens(line)));
        EXPECT_EQ("error: cmd=insertfile kind=syntax", f.only());
        EXPECT_TRUE(f.callsOf("postUnoCommand").empty());
        // The refusal must come before the view is switched, so the core sees nothing of the line.
        EXPECT_TRUE(f.callsOf("switchToView").empty());
    }
}

// One way each to break the encoding: characters outside the alphabet, a valid group followed by
// such characters, a length of 10 that is no multiple of four, padding inside a group, and the '-'
// and '_' of the URL alphabet.
const char* const NotBase64[] = { "!!!!", "Zm9v****", "cGljdHVyZQ", "Y=Q=", "cGlj-_8=" };

TEST(ChildSessionInsertFileTest, DataThatIsNotBase64IsRefusedAndNothingIsStored)
{
    for (const StoredCase& c : Stored)
    {
        // Each type is tried with each broken value, since a type with a path of its own through
        // the handler could miss the check.
        for (const char* data : NotBase64)
        {
            SCOPED_TRACE(std::string(c.line) + data);
            SessionFixture f("doc.odt", "Hello");
            const TempDirectory tmp;
            // With an empty temporary folder of its own, the test can tell that not even a "mirl-"
            // folder was created before the data was checked.
            const ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
            LogCapture capture("error");
            EXPECT_FALSE(f.session->insertFile(SessionFixture::tokens(c.line + std::string(data))));
            EXPECT_EQ("error: cmd=insertfile kind=syntax", f.only());
            EXPECT_TRUE(capture.contains("insertfile: the data is not base64: Input data"));
            EXPECT_TRUE(f.calls().empty());
            EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
        }
    }
}

TEST(ChildSessionInsertFileTest, UnknownTypeDoesNothing)
{
    SessionFixture f("doc.odt", "Hello");
    // An unknown type is no error: the line returns true without a reply, a view switch or a
    // command.
    EXPECT_TRUE(f.session->insertFile(SessionFixture::tokens("insertfile name=x type=unknown data=")));
    EXPECT_TRUE(f.texts().empty());
    EXPECT_TRUE(f.calls().empty());
}

TEST(ChildSessionInsertFileTest, NameWithAPathIsNotStoredButStillPosted)
{
    // The separators are encoded, so the name has none until it is decoded; a backslash counts as
    // one as well. The check therefore has to look at the decoded name.
    for (const char* name : { "..%2F..%2Fescaped.png", "sub%5Cx.png" })
    {
        SCOPED_TRACE(name);
        SessionFixture f("doc.odt", "Hello");
        LogCapture capture("error");
        ASSERT_TRUE(f.session->insertFile(
            SessionFixture::tokens(std::string("insertfile name=") + name + " type=graphic data=" + Data)));
        EXPECT_TRUE(capture.contains("a file name holds no path"));
        EXPECT_FALSE(std::filesystem::exists(FileUtil::getTempDirectory() + "/escaped.png"));
        const auto posted = f.callsOf("postUnoCommand");
        ASSERT_EQ(1u, posted.size());
        // The command goes out with an empty value, as when the folder cannot be made, and the
        // line still returns true.
        EXPECT_EQ("{\"FileName\":{\"type\":\"string\",\"value\":\"\"}}", posted[0][1]);
    }
}

TEST(ChildSessionInsertFileTest, MalformedEscapeInAGraphicNameThrows)
{
    SessionFixture f("doc.odt", "Hello");
    // The broken escape leaves the handler as an exception, not as a syntax error, and it does so
    // before the command is posted.
    EXPECT_ANY_THROW(f.session->insertFile(SessionFixture::tokens("insertfile name=a%zz.png type=graphic data=")));
    EXPECT_TRUE(f.callsOf("postUnoCommand").empty());
}

/// A session of a real Document with file pick 3 pending for its view.
struct PickFixture
{
    PickFixture()
    {
        EXPECT_TRUE(doc.load());
        session = doc.addSession("s1", 0);
        // The callback captures this, so the fixture must stay where it was built and must not be
        // copied while the pick is open.
        DocumentTestAccess::filePicks(*doc.document)[3] =
            PendingFilePick{ [this](void*, const char* path) { answers.push_back(path ? path : "(none)"); }, nullptr,
                             0 };
        // Forgets the calls made while loading and adding the session, so that the count of view
        // switches below belongs to insertFile alone.
        doc.office.testing->clearCalls();
    }

    std::vector<std::string> answers; // before doc: its end cancels the open pick into it
    DocumentFixture doc;
    std::shared_ptr<ChildSession> session;
};

TEST(ChildSessionInsertFileTest, FilePickerStoresTheNamedFileAndCompletesThePick)
{
    PickFixture f;
    LogCapture capture("error");
    ASSERT_TRUE(f.session->insertFile(
        SessionFixture::tokens("insertfile name=0a1b-report.pdf type=filepicker data=" + Data + " id=3")));
    ASSERT_EQ(1u, f.answers.size());
    const std::string path = Uri::decode(f.answers[0].substr(std::string("file://").size()));
    EXPECT_EQ(0u, f.answers[0].rfind("file:///", 0));
    // The hex prefix "0a1b-" serves the transfer only and is taken off the stored name.
    EXPECT_EQ("report.pdf", std::filesystem::path(path).filename().string());
    EXPECT_EQ(Content, readAll(path));
    // The pick belongs to view 0, and that view has to be made current exactly once.
    EXPECT_EQ(1u, countCalls(*f.doc.office.testing, "switchToView", "0"));
    EXPECT_FALSE(capture.contains("cmd=insertfile"));
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

TEST(ChildSessionInsertFileTest, FilePickerWithoutAPlainNameCompletesThePickEmpty)
{
    // In turn: no name, no prefix, a prefix that is not hex, nothing behind the prefix, a dot
    // name, and an encoded slash, backslash and null character that show up after decoding.
    for (const char* name :
         { "", "report.pdf", "zz-report.pdf", "0a1b-", "0a1b-..", "0a1b-a%2Fb", "0a-a%5Cb", "0a-a%00b" })
    {
        SCOPED_TRACE(name);
        PickFixture f;
        LogCapture capture("error");
        EXPECT_FALSE(f.session->insertFile(SessionFixture::tokens(std::string("insertfile name=") + name +
                                                                  " type=filepicker data=" + Data + " id=3")));
        EXPECT_TRUE(capture.contains("error: cmd=insertfile kind=syntax"));
        // The line is refused, but its id was valid, so the pick must still be completed with
        // null; otherwise whoever opened it would get no answer.
        EXPECT_EQ(std::vector<std::string>{ "(none)" }, f.answers);
    }
}

TEST(ChildSessionInsertFileTest, FilePickerNameWithBackslashesCreatesNothing)
{
    PickFixture f;
    LogCapture capture("error");
    const TempDirectory tmp;
    const ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    // Decoded, the name is "0a-..\..\evil.txt". The backslashes must be caught before a folder is
    // made, not when the file is written.
    EXPECT_FALSE(f.session->insertFile(
        SessionFixture::tokens("insertfile name=0a-..%5C..%5Cevil.txt type=filepicker data=" + Data + " id=3")));
    EXPECT_TRUE(capture.contains("error: cmd=insertfile kind=syntax"));
    EXPECT_EQ(std::vector<std::string>{ "(none)" }, f.answers);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(ChildSessionInsertFileTest, FilePickerDataThatIsNotBase64CompletesThePickEmpty)
{
    for (const char* data : NotBase64)
    {
        SCOPED_TRACE(data);
        PickFixture f;
        LogCapture capture("error");
        const TempDirectory tmp;
        const ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
        // The name and the id are good here, so the data alone causes the refusal, and it has to
        // end the pick just as a bad name does.
        EXPECT_FALSE(f.session->insertFile(SessionFixture::tokens(
            std::string("insertfile name=0a1b-report.pdf type=filepicker data=") + data + " id=3")));
        EXPECT_TRUE(capture.contains("insertfile: the data is not base64: Input data"));
        EXPECT_TRUE(capture.contains("error: cmd=insertfile kind=syntax"));
        EXPECT_EQ(std::vector<std::string>{ "(none)" }, f.answers);
        EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    }
}

TEST(ChildSessionInsertFileTest, RefusedPickIdCompletesNothing)
{
    PickFixture f;
    // An id of -1 names no pick, so there is none to complete and pick 3 gets no answer.
    EXPECT_FALSE(f.session->insertFile(SessionFixture::tokens("insertfile name=0a-r.pdf type=filepicker data= id=-1")));
    EXPECT_TRUE(f.answers.empty());
}

TEST(ChildSessionInsertFileListTest, ReadOnlySessionIsRefused)
{
    SessionFixture f("doc.odt", "Hello");
    f.session->setReadOnly(true);
    const std::string message = "insertfilelist\nfile:///etc/hostname";
    // Permission is checked first: the list holds an entry, yet the reply is "notallowed" and the
    // core gets no call.
    EXPECT_FALSE(f.session->insertFileList(message.data(), static_cast<int>(message.size()),
                                           SessionFixture::tokens("insertfilelist")));
    EXPECT_EQ("error: cmd=insertfilelist kind=notallowed", f.only());
    EXPECT_TRUE(f.calls().empty());
}

TEST(ChildSessionInsertFileListTest, EmptyListDoesNothing)
{
    // The first line is the command and further words on it are ignored. The list starts after the
    // newline, so all three messages hold no entry and count as success.
    for (const std::string message : { "insertfilelist", "insertfilelist\n", "insertfilelist more words\n" })
    {
        SessionFixture f("doc.odt", "Hello");
        EXPECT_TRUE(f.session->insertFileList(message.data(), static_cast<int>(message.size()),
                                              SessionFixture::tokens("insertfilelist")));
        EXPECT_TRUE(f.texts().empty());
        EXPECT_TRUE(f.calls().empty());
    }
}

TEST(ChildSessionInsertFileListTest, InsertsTheReadableFilesInListOrder)
{
    SessionFixture f("doc.odt", "Hello");
    TempDirectory files;
    const std::string first = files.write("one.txt", "1");
    const std::string second = files.write("two.txt", "2");
    const std::string missing = files / "missing.txt";
    // Lines may end in CRLF or LF, and the '\r' must not become part of a path. The '#' line, the
    // http URL and the missing file are skipped without ending the list, so the file after them is
    // still inserted.
    const std::string message = "insertfilelist\n# a comment\r\nfile://" + first + "\r\nhttp://example.invalid/x\n" +
                                "file://" + missing + "\nfile://" + second + "\r\n";
    LogCapture capture("warning");
    EXPECT_TRUE(f.session->insertFileList(message.data(), static_cast<int>(message.size()),
                                          SessionFixture::tokens("insertfilelist")));
    EXPECT_TRUE(capture.contains("Skipping the file [" + missing + "] of the list: cannot read it"));
    // The readable files go to the core in a single call with a count of 2, not one call per file.
    EXPECT_EQ(std::vector<std::string>({ "switchToView 0", "insertFiles 2" }), f.calls());
    const std::string text = f.core->documentText(f.docs.document.get());
    // The files must appear side by side in list order, which a check for each name alone would
    // not show.
    EXPECT_NE(std::string::npos, text.find("[one.txt][two.txt]")) << text;
}
} // namespace
