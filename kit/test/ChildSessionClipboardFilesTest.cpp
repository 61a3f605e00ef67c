/*
 * Checks how a session brings files into a document: by insert command, as a pasted GIF stored in
 * the jail folder, and from lists of file addresses given directly or held in the view's
 * clipboard. A test writes real files or fills the clipboard, calls the session, then compares the
 * calls the core recorded, the replies, the log and the document text. The helper that fills the
 * clipboard also empties the recordings, so it has to run before the call under test.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/SpookyHash.hpp"
#include "common/Util.hpp"
#include "common/test/LogCapture.hpp"
#include "kit/test/SessionFixture.hpp"

namespace
{
// The three arrays borrow pointers from entries, which has to outlive the setClipboard call. Sizes
// travel separately, so a content may hold NUL bytes.
void setViewClipboard(SessionFixture& f, const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::vector<const char*> types;
    std::vector<std::size_t> sizes;
    std::vector<const char*> contents;
    for (const auto& [type, content] : entries)
    {
        types.push_back(type.c_str());
        sizes.push_back(content.size());
        contents.push_back(content.data());
    }
    f.docs.document->switchToView(0);
    // A failed ASSERT_TRUE leaves just this helper: the calling test carries on, with the
    // recordings not yet cleared.
    ASSERT_TRUE(f.docs.document->setClipboard(entries.size(), types.data(), sizes.data(), contents.data()));
    f.clear();
}

// Rebuilds the path at which the session is expected to store a pasted GIF. The name depends on
// the content alone: the first 64-bit hash word, padded to 16 hex digits. The second word is
// computed but not part of the name.
std::string gifPath(const std::string& data)
{
    uint64_t hash1 = 0;
    uint64_t hash2 = 0;
    SpookyHash::hash128(data.data(), data.size(), &hash1, &hash2);
    return ChildSession::getJailDocRoot() + "insertfile/paste-" + Util::toHexPadded(hash1, 16, '0') + ".gif";
}
} // namespace

TEST(ChildSessionClipboardFilesTest, InsertCommandsByType)
{
    const std::string url = "file:///tmp/a \"b\".png";
    const std::string escaped = "file:\\/\\/\\/tmp\\/a \\\"b\\\".png"; // "/" escaped too
    const std::string fileName = "{\"FileName\":{\"type\":\"string\",\"value\":\"" + escaped + "\"}}";
    // The requested 640 by -1 size shows up here, in the multimedia arguments; the other commands
    // carry the address alone. IsLink stays the text "false" for multimediaurl too.
    const std::string media = "{\"URL\":{\"type\":\"string\",\"value\":\"" + escaped +
                              "\"},\"IsLink\":{\"type\":\"boolean\",\"value\":\"false\"},\"Size\":{\"type\":\"any\","
                              "\"value\":{\"type\":\"com.kelt.varn.awt.Size\",\"value\":{\"Width\":{\"type\":\"long\","
                              "\"value\":640},\"Height\":{\"type\":\"long\",\"value\":-1}}}}}";
    const std::string compare = "{\"URL\":{\"type\":\"string\",\"value\":\"" + escaped + "\"}}";
    struct Case
    {
        const char* type;
        std::vector<std::string> post; // command, arguments, notify
    };
    // Of these types multimediaurl alone posts with notify set, and an empty type is handled like
    // "graphic".
    const Case cases[] = {
        { "multimedia", { ".uno:InsertAVMedia", media, "false" } },
        { "multimediaurl", { ".uno:InsertAVMedia", media, "true" } },
        { "comparedocuments", { ".uno:CompareDocuments", compare, "false" } },
        { "comparedocumentsurl", { ".uno:CompareDocuments", compare, "false" } },
        { "selectbackground", { ".uno:SelectBackground", fileName, "false" } },
        { "graphic", { ".uno:InsertGraphic", fileName, "false" } },
        { "graphicurl", { ".uno:InsertGraphic", fileName, "false" } },
        { "", { ".uno:InsertGraphic", fileName, "false" } },
    };
    for (const Case& c : cases)
    {
        SessionFixture f("a.odt", "text");
        f.session->viewId = 0;
        LogCapture capture("trace");
        f.session->postInsertCommand(c.type, url, 640, -1);
        // The switch has to come before the post, because a command acts on the view that is
        // current. Using at(0) turns a missing call into an exception instead of undefined
        // behaviour.
        EXPECT_EQ("switchToView 0", f.calls().at(0)) << c.type;
        EXPECT_EQ(std::vector<std::vector<std::string>>{ c.post }, f.callsOf("postUnoCommand")) << c.type;
        EXPECT_TRUE(capture.contains(std::string("Inserting ") + c.type + ": " + c.post[0] + ' ' + c.post[1])) << c.type;
    }
}

TEST(ChildSessionClipboardFilesTest, WriteFileToJail)
{
    SessionFixture f;
    const std::string path = f.dir / "x.bin";
    // The length is explicit because the literal holds a NUL: a, NUL, b, CR and LF make 5 bytes,
    // and all of them must reach the file unchanged.
    const std::string data("a\0b\r\n", 5);
    EXPECT_EQ("file://" + path, f.session->writeFileToJail(path, data.data(), data.size()));
    EXPECT_EQ(data, readAll(path));
    // One byte over five: reading back exactly "z" shows that the old content is cut off, not just
    // overwritten at the start.
    EXPECT_EQ("file://" + path, f.session->writeFileToJail(path, "z", 1));
    EXPECT_EQ("z", readAll(path));

    LogCapture capture("error");
    // The folder "missing" does not exist and is not created on the way, so the write fails and
    // the returned address is empty.
    const std::string bad = f.dir / "missing/x.bin";
    EXPECT_EQ("", f.session->writeFileToJail(bad, "abc", 3));
    EXPECT_TRUE(capture.contains("Failed to write 3 bytes to [" + bad + "]"));
}

TEST(ChildSessionClipboardFilesTest, PastedGifSharesOneFileByContent)
{
    const std::string data("GIF89a\0\1pasted-gif-test", 23);
    const std::string path = gifPath(data);
    SessionFixture f("a.odt", "text");
    // The second turn finds the file already there. It must still succeed and post the same path
    // again, which is why two equal posts are expected below.
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_TRUE(f.session->insertPastedGif(data.data(), static_cast<int>(data.size())));
        EXPECT_EQ("pasteresult: success", f.only());
    }
    EXPECT_EQ(data, readAll(path));
    const std::string args = "{\"FileName\":{\"type\":\"string\",\"value\":\"" +
                             Util::replaceAll("file://" + path, "/", "\\/") + "\"}}";
    const std::vector<std::string> post = { ".uno:InsertGraphic", args, "false" };
    EXPECT_EQ((std::vector<std::vector<std::string>>{ post, post }), f.callsOf("postUnoCommand"));
    // The file has to go first, since a directory cannot be created over it. A directory at that
    // path makes the write fail whatever rights the test runs with.
    std::filesystem::remove(path);

    // A file that cannot be written falls back.
    std::filesystem::create_directories(path);
    EXPECT_FALSE(f.session->insertPastedGif(data.data(), static_cast<int>(data.size())));
    EXPECT_EQ("pasteresult: fallback", f.only());
    // The path is the same on the next run, so a directory left here would make the first half of
    // this test fail.
    std::filesystem::remove(path);
}

TEST(ChildSessionClipboardFilesTest, InsertReadableFilesKeepsReadableLocalFiles)
{
    SessionFixture f("a.odt", "text");
    const std::string readable = f.dir.write("pic.png", "png");
    const std::string missing = f.dir / "gone.png";
    LogCapture capture("warning");
    // Five lines with mixed CRLF and LF endings: a comment, a readable file, a web address, a
    // missing file, and a readable path behind a host name. Just the second one counts, hence the
    // result 1.
    const std::string list = "#file://" + readable + "\r\nfile://" + readable + "\nhttp://host/x.png\r\nfile://" +
                             missing + "\nfile://host" + readable + "\n";
    EXPECT_EQ(1u, f.session->insertReadableFiles(list));
    EXPECT_EQ(std::vector<std::string>{ "insertFiles 1" }, f.calls("insertFiles"));
    EXPECT_TRUE(capture.contains("Skipping the file [" + missing + "] of the list: cannot read it"));
    EXPECT_EQ("[pic.png]text", f.core->documentText(f.docs.document.get()));

    f.clear();
    // With no usable line left the core is not called at all, rather than called with zero files.
    EXPECT_EQ(0u, f.session->insertReadableFiles("# only\nfile://" + missing + "\n"));
    EXPECT_TRUE(f.calls("insertFiles").empty());
}

TEST(ChildSessionClipboardFilesTest, FilesFromTheClipboard)
{
    struct Case
    {
        std::string uriList;
        std::string readableList;
        bool inserted;
    };
    // Owns the folder of both pictures, so it has to live until the last case has read them.
    SessionFixture probe;
    const std::string first = probe.dir.write("first.png", "1");
    const std::string second = probe.dir.write("second.png", "2");
    // The plain list decides whether anything is inserted, and a filled readable list then
    // replaces it. The first case therefore inserts second.png, while the third, with a readable
    // list alone, inserts nothing.
    const Case cases[] = {
        { "file://" + first, "file://" + second, true },
        { "file://" + first, "", true },
        { "", "file://" + second, false },
        { "file://" + probe.dir.path() + "/none.png", "", false },
    };
    for (const Case& c : cases)
    {
        SessionFixture f("a.odt", "");
        setViewClipboard(f, { { "text/x-nimb-readable-uri-list", c.readableList }, { "text/uri-list", c.uriList } });
        EXPECT_EQ(c.inserted, f.session->insertFilesFromClipboard()) << c.uriList;
        // Both formats are fetched with a single clipboard request, even when nothing gets
        // inserted.
        EXPECT_EQ(std::vector<std::string>{ "getClipboard (list) true" }, f.calls("getClipboard")) << c.uriList;
        if (c.inserted)
        {
            EXPECT_EQ(c.readableList.empty() ? "[first.png]" : "[second.png]",
                      f.core->documentText(f.docs.document.get()));
        }
    }

    // ".uno:Paste" of clipboard files inserts them instead of posting the paste.
    SessionFixture f("a.odt", "");
    setViewClipboard(f, { { "text/uri-list", "file://" + first } });
    EXPECT_TRUE(f.session->unoCommand(SessionFixture::tokens("uno .uno:Paste")));
    EXPECT_TRUE(f.callsOf("postUnoCommand").empty());
    EXPECT_EQ("[first.png]", f.core->documentText(f.docs.document.get()));

    // An empty clipboard: nothing to insert.
    SessionFixture empty("a.odt", "");
    EXPECT_FALSE(empty.session->insertFilesFromClipboard());
}
