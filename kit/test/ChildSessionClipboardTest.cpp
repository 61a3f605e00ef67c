/*
 * Exercises the three requests that move text between a document and the page: reading the
 * selection, writing the view's clipboard to a file, and loading a clipboard file into the core.
 * Selection text is sent in the reply itself, while clipboard content passes through files under
 * the jail document root and the reply just names the file. The tests drive a session through
 * tokenised request lines and compare replies, recorded core calls, log lines and file bytes.
 * Clipboard files are named by tag and removed by a scope object, and the recordings are cleared
 * after each setup step that touches the core.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <Poco/JSON/Object.h>

#include "common/FileAccess.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"
#include "kit/SessionUtil.hpp"
#include "kit/test/SessionFixture.hpp"

namespace
{
const std::string PlainUtf8 = "text/plain;charset=utf-8";

/// A session over a document whose whole text is selected in view 0.
struct SelectedFixture : SessionFixture
{
    SelectedFixture(const std::string& name, const std::string& content)
        : SessionFixture(name, content)
    {
        // Selecting goes straight to the document and is recorded like any other call, so the
        // recordings are cleared to leave the test with its own calls.
        docs.document->postUnoCommand(".uno:SelectAll", "", false);
        clear();
    }
};

// One clipboard format. The defaulted comparison lets whole lists be compared, including their
// order.
struct Entry
{
    std::string mimeType;
    std::string content;
    bool operator==(const Entry&) const = default;
};

// Hands the core pointers into entries, so entries must stay alive during the call. Clears the
// recordings at the end, so call it before the request under test.
void setViewClipboard(SessionFixture& f, const std::vector<Entry>& entries)
{
    std::vector<const char*> types;
    std::vector<std::size_t> sizes;
    std::vector<const char*> contents;
    for (const Entry& e : entries)
    {
        types.push_back(e.mimeType.c_str());
        sizes.push_back(e.content.size());
        contents.push_back(e.content.data());
    }
    f.docs.document->switchToView(0);
    ASSERT_TRUE(f.docs.document->setClipboard(entries.size(), types.data(), sizes.data(), contents.data()));
    f.clear();
}

// Reads back all formats of the current view; the null list means no filter. Types and contents
// come back as parallel lists. This is itself a call to the core, so tests compare f.calls()
// before using it.
std::vector<Entry> viewClipboard(SessionFixture& f)
{
    std::vector<std::string> types;
    std::vector<std::vector<char>> contents;
    f.docs.document->getClipboard(nullptr, types, contents, true);
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < types.size(); ++i)
        entries.push_back({ types[i], std::string(contents[i].begin(), contents[i].end()) });
    return entries;
}

/// A clipboard tag of this process, with its file removed afterwards.
struct ClipboardFile
{
    // The process id keeps test processes that run at the same time from sharing a file.
    explicit ClipboardFile(const std::string& name)
        : tag(name + '-' + std::to_string(::getpid()))
        , path(ChildSession::getJailDocRoot() + "clipboard." + tag)
    {
        // Tests may put a file, link or folder at the path before a session has run, so the root
        // has to exist by now.
        FileUtil::createDirectories(ChildSession::getJailDocRoot());
    }
    ~ClipboardFile()
    {
        // Some tests leave a directory or a symlink here. remove_all takes both and removes a link
        // without touching its target; the error code keeps the destructor from throwing.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    // Has to stay declared before path: members are initialised in declaration order, and path is
    // built from tag.
    std::string tag;
    std::string path;
};

std::string writeFile(const std::string& path, const std::string& content)
{
    // The temporary stream is destroyed at the end of this statement, so the bytes are flushed
    // before the caller uses the path.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}
} // namespace

TEST(ChildSessionClipboardTest, TextSelectionOfOneTypeInATextDocument)
{
    SelectedFixture f("a.odt", "hello world");
    EXPECT_TRUE(f.session->getTextSelection(SessionFixture::tokens("gettextselection mimetype=" + PlainUtf8)));
    EXPECT_EQ("textselectioncontent: hello world", f.only());
    // A text document gets type and text from one combined call, after the document type has been
    // looked up and the view selected.
    EXPECT_EQ((std::vector<std::string>{ "documentType", "switchToView 0", "selectionTypeAndText " + PlainUtf8 }),
              f.calls());
}

TEST(ChildSessionClipboardTest, SeveralTypesInASpreadsheetGiveSortedJson)
{
    SelectedFixture f("a.ods", "a<b");
    EXPECT_TRUE(f.session->getTextSelection(SessionFixture::tokens("gettextselection mimetype=" + PlainUtf8 + ",text/html")));
    const std::string reply = f.only();
    // Several types are announced with a line feed after the colon, where a single type has a
    // blank followed by the bare text.
    const std::string head = "textselectioncontent:\n";
    ASSERT_EQ(0u, reply.find(head)) << reply;
    const std::string json = reply.substr(head.size());
    // The plain text was requested first, yet text/html leads: keys are sorted by name, not by
    // request order.
    EXPECT_LT(json.find("\"text/html\""), json.find("\"text/plain;charset=utf-8\"")) << json;
    // The search starts behind the HTML because its doctype contains a blank of its own.
    EXPECT_EQ(std::string::npos, json.find(' ', json.find("</html>"))) << "compact: " << json;
    const Poco::JSON::Object::Ptr object = JsonUtil::parseObject(json);
    EXPECT_EQ(2u, object->size());
    EXPECT_EQ("a<b", object->getValue<std::string>(PlainUtf8));
    EXPECT_EQ("<!DOCTYPE html>\n<html><body><pre>a&lt;b</pre></body></html>", object->getValue<std::string>("text/html"));
    // The core is asked once per type, so two types cost two calls.
    EXPECT_EQ(2u, f.callsOf("selectionTypeAndText").size());
}

TEST(ChildSessionClipboardTest, MalformedTextSelectionRequests)
{
    // In turn: a list without a single type in it, no argument, one token too many, and the wrong
    // key. All are refused before the core is asked for anything, even the document type.
    for (const char* line : { "gettextselection mimetype=,", "gettextselection", "gettextselection mimetype=text/plain x",
                              "gettextselection type=text/plain" })
    {
        SelectedFixture f("a.odt", "hello");
        EXPECT_FALSE(f.session->getTextSelection(SessionFixture::tokens(line))) << line;
        EXPECT_EQ("error: cmd=gettextselection kind=syntax", f.only()) << line;
        EXPECT_TRUE(f.calls().empty()) << line;
    }
}

TEST(ChildSessionClipboardTest, PresentationsAnswerWithTheFirstTypeAndNeverAHugeText)
{
    SelectedFixture f("a.odp", "slide text");
    EXPECT_TRUE(f.session->getTextSelection(SessionFixture::tokens("gettextselection mimetype=" + PlainUtf8 + ",text/html")));
    EXPECT_EQ("textselectioncontent: slide text", f.only());
    // Compares just the first three calls. Presentations use textSelection, not the combined call
    // used for text documents and spreadsheets.
    EXPECT_EQ((std::vector<std::string>{ "documentType", "switchToView 0", "textSelection " + PlainUtf8 }),
              (std::vector<std::string>{ f.calls()[0], f.calls()[1], f.calls()[2] }));
    // text/html was requested as well, but the first type settles the answer.
    EXPECT_EQ(std::vector<std::string>{ "textSelection " + PlainUtf8 }, f.calls("textSelection"));

    // The limit lies at 1 MiB: 1048576 bytes are answered as a complex selection, while 1048575
    // bytes are still sent whole. The drawing document takes the same path as a presentation.
    for (const auto& [size, reply] : { std::pair<std::size_t, std::string>{ 1048576, "complexselection:" },
                                       { 1048575, "textselectioncontent: " + std::string(1048575, 'x') } })
    {
        SelectedFixture big("b.odg", std::string(size, 'x'));
        EXPECT_TRUE(big.session->getTextSelection(SessionFixture::tokens("gettextselection mimetype=" + PlainUtf8)));
        EXPECT_EQ(reply, big.only()) << size;
    }
}

TEST(ChildSessionClipboardTest, ComplexSelectionStopsTheAnswer)
{
    // The three bytes are U+FFFC, the object replacement character, which stands for an embedded
    // object in running text.
    SelectedFixture f("a.odt", "before \xEF\xBF\xBC after");
    EXPECT_TRUE(f.session->getTextSelection(SessionFixture::tokens("gettextselection mimetype=text/html," + PlainUtf8)));
    EXPECT_EQ("complexselection:", f.only());
    // text/html comes first and already turns out complex, so the plain text is not requested any
    // more.
    EXPECT_EQ(std::vector<std::string>{ "selectionTypeAndText text/html" }, f.calls("selectionTypeAndText"));
}

TEST(ChildSessionClipboardTest, WithoutDocumentTheErrorLeavesTheHandlers)
{
    SessionFixture f;
    const ClipboardFile file("nodoc");
    // Both read requests let the exception through to their caller without sending a reply.
    // setClipboard differs: it catches and logs the same error.
    EXPECT_THROW(f.session->getTextSelection(SessionFixture::tokens("gettextselection mimetype=text/plain")),
                 std::runtime_error);
    EXPECT_THROW(f.session->getClipboard(SessionFixture::tokens("getclipboard name=" + file.tag)), std::runtime_error);
    EXPECT_TRUE(f.texts().empty());
}

TEST(ChildSessionClipboardTest, GetClipboardWritesRecords)
{
    SessionFixture f("a.odt", "text");
    const ClipboardFile file("records");
    // The length is given because the literal starts with a NUL. The line feeds inside show that a
    // record is delimited by its size, not by line ends.
    const std::string binary("\0\n\r\n", 4);
    setViewClipboard(f, { { "text/plain", "hello" }, { "application/x-bin", binary }, { "z", std::string(26, 'z') } });

    // A third token other than "mimetype=" asks for every format.
    EXPECT_TRUE(f.session->getClipboard(SessionFixture::tokens("getclipboard name=" + file.tag + " foo=1")));
    EXPECT_EQ("clipboardcontent: file=" + ChildSession::getJailDocRoot() + "clipboard." + file.tag, f.only());
    EXPECT_EQ((std::vector<std::string>{ "switchToView 0", "getClipboard (all) true" }), f.calls());
    // A record is the type, the size in hex and the bytes, each followed by a line feed. The 26
    // letters of the last entry give 1a, that is 16 + 10.
    EXPECT_EQ("text/plain\n5\nhello\napplication/x-bin\n4\n" + binary + "\nz\n1a\n" + std::string(26, 'z') + "\n",
              readAll(file.path));

    // The same tag replaces the file.
    setViewClipboard(f, { { "text/plain", "hi" } });
    EXPECT_TRUE(f.session->getClipboard(SessionFixture::tokens("getclipboard name=" + file.tag)));
    // The new content is shorter than the old, so an exact match also proves that nothing of the
    // first answer remains.
    EXPECT_EQ("text/plain\n2\nhi\n", readAll(file.path));
}

TEST(ChildSessionClipboardTest, GetClipboardOfRequestedTypesWritesJson)
{
    SessionFixture f("a.odt", "text");
    const ClipboardFile file("json");
    setViewClipboard(f, { { "text/plain", "hello" }, { "text/html", "<b>\"hi\"</b>" } });

    EXPECT_TRUE(f.session->getClipboard(SessionFixture::tokens("getclipboard name=" + file.tag + " mimetype=text/plain,text/html")));
    EXPECT_EQ("clipboardcontent: file=" + file.path, f.only());
    // Naming types makes the session pass a list to the core instead of asking for all formats.
    EXPECT_EQ((std::vector<std::string>{ "switchToView 0", "getClipboard (list) true" }), f.calls());
    const std::string json = readAll(file.path);
    // As with selections, the keys are sorted by name: html comes before plain although it was
    // requested second.
    EXPECT_LT(json.find("text/html"), json.find("text/plain")) << json;
    const Poco::JSON::Object::Ptr object = JsonUtil::parseObject(json);
    EXPECT_EQ(2u, object->size());
    EXPECT_EQ("hello", object->getValue<std::string>("text/plain"));
    EXPECT_EQ("<b>\"hi\"</b>", object->getValue<std::string>("text/html"));
}

TEST(ChildSessionClipboardTest, GetClipboardFailures)
{
    SessionFixture f("a.odt", "text");
    const ClipboardFile file("failures");
    LogCapture capture("warning");

    // Nothing has been put into the clipboard yet. That counts as a failure and is answered, not
    // passed over in silence.
    EXPECT_FALSE(f.session->getClipboard(SessionFixture::tokens("getclipboard name=" + file.tag)));
    EXPECT_EQ("clipboardcontent: error", f.only());
    EXPECT_TRUE(capture.contains("Get clipboard failed "));

    // A name must be present and free of path separators: "../x" and a backslash are refused as
    // syntax errors, before a file path is built from them.
    for (const char* line : { "getclipboard", "getclipboard tag=x", "getclipboard name=../x", "getclipboard name=a\\b" })
    {
        EXPECT_FALSE(f.session->getClipboard(SessionFixture::tokens(line))) << line;
        EXPECT_EQ("error: cmd=getclipboard kind=syntax", f.only()) << line;
    }

    // A file that cannot be written is logged and answered with the error: the page never waits in vain.
    setViewClipboard(f, { { "text/plain", "hello" } });
    // The clipboard was filled first, so the empty case above cannot cause this error. A directory
    // at the path makes opening the file fail, whatever rights the test has.
    std::filesystem::create_directory(file.path);
    EXPECT_FALSE(f.session->getClipboard(SessionFixture::tokens("getclipboard name=" + file.tag)));
    EXPECT_EQ("clipboardcontent: error", f.only());
    // The page sees the same reply as for an empty clipboard; the log line with the tag tells the
    // two apart.
    EXPECT_TRUE(capture.contains("GetClipboard Failed for tag: " + file.tag));
}

TEST(ChildSessionClipboardTest, SetClipboardHandsTheFileToTheCore)
{
    struct Case
    {
        std::string file;
        std::vector<Entry> entries;
    };
    const std::string html = "<!DOCTYPE html>\n<html><body>x</body></html>";
    // Content that starts with the exact doctype becomes a single text/html entry; anything else
    // is read as records. In the cut-off case ff announces 255 bytes but 5 follow, so b is dropped
    // and a is kept. "junk" has no size line and yields no entry.
    const Case cases[] = {
        { "text/plain\n5\nhello\ntext/html\n3\n<b>\n", { { "text/plain", "hello" }, { "text/html", "<b>" } } },
        { html, { { "text/html", html } } },
        { "<!DOCTYPE html>", { { "text/html", "<!DOCTYPE html>" } } },
        // Only the exact spelling is one HTML document.
        { "<!DOCTYPE HTML>\n3\nabc\n", { { "<!DOCTYPE HTML>", "abc" } } },
        // A record cut short: the complete ones before it.
        { "a\n1\nx\nb\nff\nshort", { { "a", "x" } } },
        { "junk", {} },
    };
    for (const Case& c : cases)
    {
        SessionFixture f("a.odt", "text");
        // An older entry is in place so that the comparison below shows the new list replacing it,
        // not being added to it.
        setViewClipboard(f, { { "old", "old" } });
        const ClipboardFile file("set");
        const std::string path = writeFile(file.path, c.file);
        // The result is false on success too, so it says nothing about whether the clipboard was
        // set. The calls below show that.
        EXPECT_FALSE(f.session->setClipboard(SessionFixture::tokens("setclipboard name=" + path))) << c.file;
        EXPECT_TRUE(f.texts().empty()) << c.file;
        // Has to be checked before viewClipboard, which calls the core itself. With no entries the
        // core is still called, with a count of 0.
        EXPECT_EQ((std::vector<std::string>{ "switchToView 0", "setClipboard " + std::to_string(c.entries.size()) }),
                  f.calls())
            << c.file;
        if (!c.entries.empty())
        {
            EXPECT_EQ(c.entries, viewClipboard(f)) << c.file;
        }
        EXPECT_EQ(c.file, readAll(path)) << "left in place";
    }
}

TEST(ChildSessionClipboardTest, SetClipboardFailuresAreOnlyLogged)
{
    SessionFixture f("a.odt", "text");
    EXPECT_FALSE(f.session->setClipboard(SessionFixture::tokens("setclipboard")));
    EXPECT_EQ("error: cmd=setclipboard name=filename", f.only());

    struct Case
    {
        std::string content; // empty name: no file at all
        const char* failNext;
        std::string log;
    };
    // In turn: no file, a file of zero bytes, a good file that the core refuses, and a negative
    // size, which ends in an exception. "@empty" is a marker of this table and is not written to
    // the file.
    const Case cases[] = {
        { "", nullptr, "unable to open clipboard: " },
        { "@empty", nullptr, "Ignoring empty clipboard file: " },
        { "a\n1\nx\n", "setClipboard", "set clipboard returned failure" },
        { "a\n-1\nx\n", nullptr, "set clipboard failed with exception: " },
    };
    for (const Case& c : cases)
    {
        // A new fixture per case keeps a failure arranged with failNext from reaching the next
        // one.
        SessionFixture g("a.odt", "text");
        LogCapture capture("warning");
        const ClipboardFile file("fail");
        const std::string path = c.content.empty()       ? file.path
                                 : c.content == "@empty" ? writeFile(file.path, "")
                                                         : writeFile(file.path, c.content);
        if (c.failNext)
            g.core->failNext(c.failNext, "refused");
        EXPECT_FALSE(g.session->setClipboard(SessionFixture::tokens("setclipboard name=" + path))) << c.log;
        EXPECT_TRUE(g.texts().empty()) << c.log;
        EXPECT_TRUE(capture.contains(c.log)) << c.log;
    }

    // Without a document the error is caught and logged.
    SessionFixture none;
    LogCapture capture("error");
    const ClipboardFile file("none");
    const std::string path = writeFile(file.path, "a\n1\nx\n");
    // The file is valid, so the missing document is what fails here. Unlike getClipboard, the
    // handler keeps the exception to itself.
    EXPECT_FALSE(none.session->setClipboard(SessionFixture::tokens("setclipboard name=" + path)));
    EXPECT_TRUE(capture.contains("set clipboard failed with exception: Document is not loaded."));
    EXPECT_TRUE(none.texts().empty());
}

TEST(ChildSessionClipboardTest, SetClipboardReadsOnlyRegularFilesInsideTheDocumentRoot)
{
    const std::string root = ChildSession::getJailDocRoot();
    TempDirectory outside;
    // The content is a well-formed record, so a refusal below comes from the place of the file and
    // not from its format.
    const std::string secret = outside.write("secret", "text/plain\n6\nsecret\n");
    const ClipboardFile link("link");
    std::filesystem::create_symlink(secret, link.path);
    const ClipboardFile folder("folder");
    std::filesystem::create_directory(folder.path);
    const ClipboardFile inner("inner");
    writeFile(inner.path, "text/plain\n2\nok\n");

    const std::string climbing = root + "../" + std::filesystem::path(outside.path()).filename().string() + "/secret";
    // In turn: a system file, a file elsewhere, a link inside the root that points out of it, a
    // directory inside the root, and a path that climbs out with "..".
    for (const std::string& path : { std::string("/etc/hostname"), secret, link.path, folder.path, climbing })
    {
        SessionFixture f("a.odt", "text");
        LogCapture capture("error");
        EXPECT_FALSE(f.session->setClipboard(SessionFixture::tokens("setclipboard name=" + path))) << path;
        EXPECT_TRUE(f.texts().empty()) << path;
        // Refused before the core is involved: not even the view is switched.
        EXPECT_TRUE(f.calls().empty()) << path;
        EXPECT_TRUE(capture.contains("unable to open clipboard: " + path)) << path;
    }

    // A path that leaves the root and comes back still names its file.
    SessionFixture f("a.odt", "text");
    // The root ends with a slash, so parent_path() merely strips that: "/x/docs/" becomes
    // "/x/docs", and filename() then gives "docs".
    const std::string rootName = std::filesystem::path(root).parent_path().filename().string();
    EXPECT_FALSE(f.session->setClipboard(
        SessionFixture::tokens("setclipboard name=" + root + "../" + rootName + "/clipboard." + inner.tag)));
    EXPECT_EQ((std::vector<std::string>{ "switchToView 0", "setClipboard 1" }), f.calls());
    EXPECT_EQ((std::vector<Entry>{ { "text/plain", "ok" } }), viewClipboard(f));
}

TEST(ChildSessionClipboardTest, ASymlinkPlantedInTheOldFixedFolderIsNeverFollowed)
{
    // Another local user could create the old world-writable folder and plant links in it.
    namespace fs = std::filesystem;
    std::vector<fs::path> made;
    // create_directory returns false for a folder that already exists, so made lists just those
    // created here. Inserting at the front puts the inner folder first, the order in which they
    // can be removed.
    for (const fs::path folder : { "/tmp/user", "/tmp/user/docs" })
        if (fs::create_directory(folder))
            made.insert(made.begin(), folder);
    TempDirectory victim;
    const std::string target = victim.write("victim", "untouched");
    const std::string tag = "planted-" + std::to_string(::getpid());
    const fs::path planted = fs::path("/tmp/user/docs") / ("clipboard." + tag);
    // The link has the very name that the request below would use in this folder, so a write
    // through it would change the victim file.
    fs::create_symlink(target, planted);

    SessionFixture f("a.odt", "text");
    setViewClipboard(f, { { "text/plain", "hello" } });
    EXPECT_TRUE(f.session->getClipboard(SessionFixture::tokens("getclipboard name=" + tag)));
    const std::string root = ChildSession::getJailDocRoot();
    EXPECT_EQ("clipboardcontent: file=" + root + "clipboard." + tag, f.only());
    EXPECT_EQ("untouched", readAll(target));
    EXPECT_EQ("text/plain\n5\nhello\n", readAll(root + "clipboard." + tag));

    // The root itself: a directory of ours, closed to everyone else.
    struct stat st{};
    // Fatal on failure, since the checks below would otherwise read a zeroed structure.
    ASSERT_EQ(0, ::lstat(root.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(::geteuid(), st.st_uid);
    EXPECT_EQ(0700u, st.st_mode & 0777);

    std::error_code ignored;
    fs::remove(root + "clipboard." + tag, ignored);
    fs::remove(planted, ignored);
    for (const fs::path& folder : made)
        fs::remove(folder, ignored); // only when empty: others may use it
}
