// The rights of a view through the whole server, on real kits and files: a
// view that may only read (its file could not be written, or it switched to
// viewing) changes nothing, a view that has not loaded reads nothing, and a
// password works whatever it holds and never reaches the log.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/test/LogCapture.hpp"
#include "common/test/PermissionBitsScope.hpp"
#include "wsd/test/EndToEndFixture.hpp"

namespace
{
const std::string UnoRefused = "error: cmd=uno kind=notallowed";

std::string pathOf(const std::string& url) { return Poco::URI(url).getPath(); }

mode_t modeOf(const std::string& path)
{
    struct stat status{};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

/// Every byte but letters and digits percent-encoded, as the page sends a password.
std::string encodeAll(const std::string& text)
{
    static const char* const Hex = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char c : text)
        if (std::isalnum(c))
            encoded += static_cast<char>(c);
        else
            encoded += std::string{'%', Hex[c >> 4], Hex[c & 15]};
    return encoded;
}

/// Types one character in the page's view.
void type(Page& page, char c) { page.send("key type=input char=" + std::to_string(int(c)) + " key=0"); }

/// How a view comes to be one that may only read.
enum class Reader
{
    /// It loaded while its file could not be written.
    FileReadOnly,
    /// It switched to viewing.
    ViewMode,
};

std::string nameOf(const testing::TestParamInfo<Reader>& info)
{
    return info.param == Reader::FileReadOnly ? "FileReadOnly" : "ViewMode";
}
} // namespace

class EndToEndRightsTest : public EndToEndTest
{
protected:
    void SetUp() override
    {
        // Before the server starts: every thread of it is started from this one and takes its rights, so a
        // file without write bits is one that the server cannot write, for root as for any other user.
        if (MIRLWSD::ClientListenFD < 0)
            heldToPermissionBits();
        EndToEndTest::SetUp();
    }

    /// For the rest of the process.
    static void heldToPermissionBits()
    {
        static const PermissionBitsScope noOverride;
        ASSERT_TRUE(noOverride.held());
    }

    /// A page that loaded url with the password; the first load is refused for want of it.
    static std::unique_ptr<Page> openWithPassword(const std::string& url, const std::string& password,
                                                  uint32_t appDocId)
    {
        auto page = openPage(url, appDocId);
        EXPECT_FALSE(page->await("error: cmd=load kind=passwordrequired:to-view").empty()) << page->describe();
        page->send("loadwithpassword url=" + url + " password=" + password);
        EXPECT_FALSE(page->await("loaded: ").empty()) << page->describe();
        return page;
    }
};

class EndToEndReaderTest : public EndToEndRightsTest, public testing::WithParamInterface<Reader>
{
protected:
    /// The pages go before the brokers are awaited.
    void TearDown() override
    {
        editor.reset();
        reader.reset();
        EndToEndRightsTest::TearDown();
    }

    /// The editor's page, with "xHello" typed over "Hello" and one more character typed and taken back
    /// (so there is something both to undo and to redo), and a reader's page of the same document.
    void open(const std::string& url)
    {
        {
            // Only the saves a test asks for write the file.
            const ScopedEnv noTimedSaves("MIRL_NO_AUTOSAVE", "1");
            editor = openLoadedPage(url, 1);
        }
        if (GetParam() == Reader::FileReadOnly)
        {
            ASSERT_EQ(0, ::chmod(pathOf(url).c_str(), 0444));
        }
        reader = openLoadedPage(url, 2);
        if (GetParam() == Reader::FileReadOnly)
        {
            ASSERT_FALSE(reader->find("perm: readonly").empty()) << reader->describe();
        }
        else
            reader->send("setviewreadonly value=true");
        // The reader's mode is in place before the editor edits.
        documentText(*reader);
        type(*editor, 'x');
        type(*editor, 'y');
        editor->send("uno .uno:Undo");
        ASSERT_EQ("xHello", documentText(*editor));
    }

    std::unique_ptr<Page> editor;
    std::unique_ptr<Page> reader;
};

// Undo and redo, in every spelling, from a view that may only read: refused,
// and the editor's text stays as the editor left it.
TEST_P(EndToEndReaderTest, UndoAndRedoChangeNothing)
{
    const std::string url = writeDocument("a.odt", "Hello");
    open(url);
    for (const std::string command : {".uno:Undo", ".uno:Redo"})
        for (const std::string arguments : {"", "?Repeat:short=1", R"( {"Repeat":{"type":"short","value":1}})"})
        {
            reader->send("uno " + command + arguments);
            EXPECT_FALSE(reader->await(UnoRefused).empty()) << command + arguments << '\n' << reader->describe();
        }
    EXPECT_EQ("xHello", documentText(*editor));
    EXPECT_EQ("xHello", documentText(*reader));
}

// Save-as onto the document's own file, in its format or another, by its own
// name or another way to it: refused, and the file keeps its bytes and mode.
TEST_P(EndToEndReaderTest, SaveAsOntoItsOwnFileChangesNothing)
{
    const std::string url = writeDocument("folder/a.odt", "Hello");
    const std::string path = pathOf(url);
    const std::string linked = std::filesystem::path(path).parent_path().string() + "/linked.odt";
    ASSERT_EQ(0, ::link(path.c_str(), linked.c_str()));
    open(url);
    const mode_t mode = modeOf(path);
    const std::string dotted = Platform::fileUrlOfPath(std::filesystem::path(path).parent_path().string() + "/./a.odt");
    for (const std::string& target : {url, dotted, Platform::fileUrlOfPath(linked)})
        for (const std::string format : {"pdf", "odt", "txt"})
        {
            reader->send("saveas url=" + target + " format=" + format);
            EXPECT_FALSE(reader->await("error: cmd=saveas kind=notallowed").empty())
                << target << ' ' << format << '\n' << reader->describe();
        }
    // A copy elsewhere is a reader's to make, but never one the document becomes.
    const std::string copy = std::filesystem::path(path).parent_path().string() + "/copy.odt";
    reader->send("saveas url=" + Platform::fileUrlOfPath(copy) + " format=odt options=TakeOwnership");
    EXPECT_FALSE(reader->await("error: cmd=saveas kind=notallowed").empty()) << reader->describe();
    reader->send("saveas url=" + Platform::fileUrlOfPath(copy) + " format=odt");
    EXPECT_FALSE(reader->await("saveas: url=").empty()) << reader->describe();

    EXPECT_EQ("Hello", savedContent(url));
    EXPECT_EQ(mode, modeOf(path));
    EXPECT_EQ("xHello", readAll(copy));
    EXPECT_EQ("xHello", documentText(*editor));
}

// Another program wrote the file and the reader answers the conflict by
// closing: refused; the document stays open for the editor, whose unsaved edit
// is still there.
TEST_P(EndToEndReaderTest, CloseDocumentInAConflictChangesNothing)
{
    const std::string url = writeDocument("a.odt", "Hello");
    const std::string path = pathOf(url);
    open(url);
    const mode_t mode = modeOf(path);
    // Another program (the file's owner) writes its version.
    ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, file);
    std::fputs("Theirs", file);
    std::fclose(file);
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
    editor->send("save dontTerminateEdit=0 dontSaveIfUnmodified=0");
    EXPECT_FALSE(editor->await("error: cmd=storage kind=documentconflict").empty()) << editor->describe();

    reader->send("closedocument");
    EXPECT_FALSE(reader->await("error: cmd=closedocument kind=notallowed").empty()) << reader->describe();
    reader->send("versionrestore prerestore");
    EXPECT_FALSE(reader->await("error: cmd=versionrestore kind=notallowed").empty()) << reader->describe();
    EXPECT_EQ("xHello", documentText(*editor));
    EXPECT_EQ(0u, editor->count("close: "));
    EXPECT_TRUE(registered(url));
}

// A presentation's slides: the reader can neither move them nor transform
// them, and the editor's next save writes them as they were.
TEST_P(EndToEndReaderTest, SlideMovesAndTransformsChangeNothing)
{
    const std::string slides = "One\n\f\nTwo\n\f\nThree";
    const std::string url = writeDocument("deck.odp", slides);
    {
        const ScopedEnv noTimedSaves("MIRL_NO_AUTOSAVE", "1");
        editor = openLoadedPage(url, 1);
    }
    if (GetParam() == Reader::FileReadOnly)
    {
        ASSERT_EQ(0, ::chmod(pathOf(url).c_str(), 0444));
    }
    reader = openLoadedPage(url, 2);
    if (GetParam() == Reader::ViewMode)
        reader->send("setviewreadonly value=true");

    reader->send("selectclientpart part=0 how=1");
    reader->send("moveselectedclientparts position=2");
    EXPECT_FALSE(reader->await("error: cmd=moveselectedclientparts kind=notallowed").empty()) << reader->describe();
    const std::string transform =
        R"({"Transforms":{"SlideCommands":[{"JumpToSlide":1},{"SetText.0":"Rewritten"},{"InsertMasterSlide":0}]}})";
    reader->send(R"(uno .uno:TransformDocumentStructure {"DataJson":{"type":"string","value":")" +
                 encodeAll(transform) + R"("}})");
    EXPECT_FALSE(reader->await(UnoRefused).empty()) << reader->describe();

    if (GetParam() == Reader::FileReadOnly)
    {
        ASSERT_EQ(0, ::chmod(pathOf(url).c_str(), 0644));
    }
    editor->send("save dontTerminateEdit=0 dontSaveIfUnmodified=0");
    EXPECT_FALSE(editor->await("unocommandresult: {\"commandName\":\".uno:Save\"").empty()) << editor->describe();
    EXPECT_EQ(slides, savedContent(url));
}

INSTANTIATE_TEST_SUITE_P(Readers, EndToEndReaderTest, testing::Values(Reader::FileReadOnly, Reader::ViewMode),
                         nameOf);

// A view refused for want of the password asks for command values, from the
// kit and from what the server keeps of them: it learns nothing of the document.
TEST_F(EndToEndRightsTest, AViewWithoutThePasswordReadsNoCommandValues)
{
    const std::string url = writeDocument("locked.odt", "%%password: s3cret\nConfidential");
    auto owner = openWithPassword(url, "s3cret", 1);
    core().setCommandValues(".uno:StyleApply", R"({"commandName":".uno:StyleApply","styles":"Confidential"})");
    type(*owner, 'x');
    owner->send("commandvalues command=.uno:StyleApply");
    EXPECT_FALSE(owner->await("commandvalues: {\"commandName\":\".uno:StyleApply\"").empty()) << owner->describe();

    auto stranger = openPage(url, 2);
    EXPECT_FALSE(stranger->await("error: cmd=load kind=passwordrequired:to-view").empty()) << stranger->describe();
    for (const char* command : {".uno:StyleApply", ".uno:AllPageSize", ".uno:Undo", ".uno:DocumentRepair"})
    {
        stranger->send(std::string("commandvalues command=") + command);
        EXPECT_FALSE(stranger->await("error: cmd=commandvalues kind=nodocloaded").empty())
            << command << '\n' << stranger->describe();
    }
    for (const std::string& message : stranger->received())
    {
        EXPECT_FALSE(message.starts_with("commandvalues")) << message;
        EXPECT_EQ(std::string::npos, message.find("Confidential")) << message;
    }
}

// A password full of what ends a value elsewhere ('&', a quote, a backslash,
// an encoded '&'), at debug and at trace level: not one byte of it is logged.
TEST_F(EndToEndRightsTest, NoByteOfAPasswordIsLogged)
{
    const std::string password = R"(Zq1&Zq2"Zq3\Zq4%26Zq5'Zq6)";
    for (const char* level : {"debug", "trace"})
    {
        const std::string url = writeDocument(std::string(level) + ".odt", "%%password: " + password + "\nText");
        LogCapture capture(level);
        {
            auto page = openWithPassword(url, password, 1);
            type(*page, 'x');
            EXPECT_EQ("xText", documentText(*page));
        }
        EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
        std::size_t lines = 0;
        for (const std::string& line : capture.lines())
        {
            ++lines;
            EXPECT_EQ(std::string::npos, line.find("Zq")) << level << ": " << line;
        }
        EXPECT_GT(lines, 20u) << level;
    }
}

// A document with a password to modify: a second reader joins as the first
// did, reading only, and the right password unlocks its editing whatever
// characters the password holds.
TEST_F(EndToEndRightsTest, APasswordToModifyGatesEditingNotViewing)
{
    const char* const passwords[] = {"a&b", "a=b", "a/b", "a?b", "a b", "a%b", "%26 =&/?%"};
    int index = 0;
    for (const std::string password : passwords)
    {
        SCOPED_TRACE(password);
        const std::string url =
            writeDocument("m" + std::to_string(index++) + ".odt", "%%password-to-modify: " + password + "\nText");
        auto first = openLoadedPage(url, 1);
        EXPECT_FALSE(first->find("haspasswordtomodify: true").empty()) << first->describe();
        auto second = openLoadedPage(url, 2);
        EXPECT_FALSE(second->find("haspasswordtomodify: true").empty()) << second->describe();
        type(*second, 'q');
        EXPECT_EQ("Text", documentText(*second));

        second->send("editwithpassword password=" + encodeAll(password + "!"));
        EXPECT_FALSE(second->await("error: cmd=editwithpassword kind=wrongpassword").empty()) << second->describe();
        second->send("editwithpassword password=" + encodeAll(password));
        EXPECT_FALSE(second->await("editwithpassword: success").empty()) << second->describe();
        // The text read left all of it selected: what is typed takes its place.
        type(*second, 'q');
        EXPECT_EQ("q", documentText(*second));
        first.reset();
        second.reset();
        EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
    }
}

TEST_F(EndToEndRightsTest, AFirstViewThatGaveThePasswordToModifyLeavesFurtherViewsLocked)
{
    // Given at the load, as the page sends it: the value as it is, with no blank in it.
    const std::string password = "a&b=%26";
    const std::string url = writeDocument("given.odt", "%%password-to-modify: " + password + "\nText");
    auto first = std::make_unique<Page>(url, 1);
    ASSERT_FALSE(first->await("commandresult: { \"command\": \"load\"").empty()) << first->describe();
    first->send("load url=" + url + " password=" + password);
    ASSERT_FALSE(first->await("loaded: ").empty()) << first->describe();
    EXPECT_TRUE(first->find("haspasswordtomodify: true", std::chrono::seconds(0)).empty()) << first->describe();
    type(*first, 'f');
    EXPECT_EQ("fText", documentText(*first));

    auto second = openLoadedPage(url, 2);
    EXPECT_FALSE(second->find("haspasswordtomodify: true").empty()) << second->describe();
    type(*second, 'q');
    EXPECT_EQ("fText", documentText(*first));
    second->send("editwithpassword password=" + encodeAll(password));
    EXPECT_FALSE(second->await("editwithpassword: success").empty()) << second->describe();
    first.reset();
    second.reset();
    EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
}
