/*
 * Sends whole paste messages, a command line and then base64 content after the newline, and checks
 * the reply, the calls the core saw and often the document's text. A line without a usable type
 * returns false with a syntax error. Once the line is good, a paste that cannot be made still
 * returns true and answers "fallback", while one that works answers "success". Each case builds
 * its own SessionFixture, so no text, selection or call log carries over to the next.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Util.hpp"
#include "common/test/LogCapture.hpp"
#include "kit/test/SessionFixture.hpp"

namespace
{
// The type passed to the core in place of one that begins with
// application/x-quenor-embed-source-xml, whether or not its windows_formatname is intact.
const std::string EmbedFull = "application/x-quenor-embed-source-xml;windows_formatname=\"Varn Embed Source (XML)\"";

// Hands the message over twice, as raw bytes with their length and as tokens, which is the form
// the handler takes.
bool paste(SessionFixture& f, const std::string& message)
{
    return f.session->paste(message.data(), static_cast<int>(message.size()), SessionFixture::tokens(message));
}
} // namespace

TEST(ChildSessionPasteTest, PastesDecodedContent)
{
    SessionFixture f("a.odt", "");
    // Shows where the literal used throughout comes from: it is hello, with its padding.
    EXPECT_EQ("aGVsbG8=", Util::base64Encode(std::string("hello")));
    EXPECT_TRUE(paste(f, "paste mimetype=text/plain;charset=utf-8 ignored\naGVsbG8="));
    EXPECT_EQ("pasteresult: success", f.only());
    // The charset stays part of the type, while the word after the space is dropped. The size is
    // that of the decoded text, 5, not the 8 characters of base64.
    EXPECT_EQ((std::vector<std::string>{ "switchToView 0", "pasteData text/plain;charset=utf-8 hello 5" }), f.calls());
    EXPECT_EQ("hello", f.core->documentText(f.docs.document.get()));
}

TEST(ChildSessionPasteTest, MissingOrUndecodableContentFallsBack)
{
    // The content is empty, absent along with its newline, or cut to 7 characters where base64
    // needs groups of four. The last line shows that a GIF without data is not inserted either.
    for (const char* message : { "paste mimetype=text/plain;charset=utf-8\n", "paste mimetype=text/plain;charset=utf-8",
                                 "paste mimetype=text/plain;charset=utf-8\naGVsbG8", "paste mimetype=image/gif\n" })
    {
        SessionFixture f("a.odt", "");
        EXPECT_TRUE(paste(f, message)) << message;
        EXPECT_EQ("pasteresult: fallback", f.only()) << message;
        EXPECT_TRUE(f.calls().empty()) << message;
    }
}

// Content that is not base64 is not pasted: the page hears "fallback" and
// pastes by itself, and the selection it pastes over is still there.
TEST(ChildSessionPasteTest, ContentThatIsNotBase64LeavesTheSelectionAsItWas)
{
    // The first two and the last have lengths divisible by four, so checking the length alone
    // would let them through. Line breaks inside or after good base64 are refused as well, and so
    // are - and _ from the URL-safe alphabet.
    for (const char* content : { "!!!!", "Zm9v****", "a b c d ", "aGVs\nbG8=", "aGVsbG8=\n", "aGVsbG-_" })
    {
        SessionFixture f("a.odt", "Hello");
        // With everything selected, a paste made by mistake would replace Hello and so show up in
        // the text.
        f.docs.document->postUnoCommand(".uno:SelectAll", "", false);
        // Drops the calls made by the selection, so the empty log below speaks only of the paste.
        f.clear();
        LogCapture capture("warning");
        EXPECT_TRUE(paste(f, std::string("paste mimetype=text/plain;charset=utf-8\n") + content)) << content;
        EXPECT_EQ("pasteresult: fallback", f.only()) << content;
        EXPECT_TRUE(f.calls().empty()) << content;
        EXPECT_TRUE(capture.contains("Not pasting content that is not base64: Input data")) << content;
        EXPECT_EQ("Hello", f.core->documentText(f.docs.document.get())) << content;

        // The page's own paste then replaces what was selected.
        EXPECT_TRUE(paste(f, "paste mimetype=text/plain;charset=utf-8\nWA=="));
        EXPECT_EQ("pasteresult: success", f.only());
        // WA== is the single letter X. The text is X alone only if Hello was still selected.
        EXPECT_EQ("X", f.core->documentText(f.docs.document.get())) << content;
    }
}

TEST(ChildSessionPasteTest, MalformedLines)
{
    // The type is empty, absent, or under the wrong key. The last line has good content, but that
    // does not save it.
    for (const char* message : { "paste mimetype=", "paste", "paste type=text/plain\naGVsbG8=" })
    {
        SessionFixture f("a.odt", "");
        EXPECT_FALSE(paste(f, message)) << message;
        EXPECT_EQ("error: cmd=paste kind=syntax", f.only()) << message;
        EXPECT_TRUE(f.calls().empty()) << message;
    }
}

TEST(ChildSessionPasteTest, ObjectDescriptorTypeIsRewritten)
{
    struct Case
    {
        const char* mimeType;
        std::string pasted;
    };
    // The first two begin with the whole type name and are replaced whatever follows it; the third
    // is one letter short and stays. image/GIF in capitals is not taken for a graphic and goes to
    // pasteData like other types.
    const Case cases[] = {
        { "application/x-quenor-embed-source-xml", EmbedFull },
        { "application/x-quenor-embed-source-xml;windows_formatname=\"garbled", EmbedFull },
        { "application/x-quenor-embed-source-xm", "application/x-quenor-embed-source-xm" },
        { "image/GIF", "image/GIF" },
    };
    for (const Case& c : cases)
    {
        SessionFixture f("a.odt", "");
        LogCapture capture("trace");
        EXPECT_TRUE(paste(f, std::string("paste mimetype=") + c.mimeType + "\naGVsbG8="));
        const std::vector<std::vector<std::string>> pastes = f.callsOf("pasteData");
        ASSERT_EQ(1u, pastes.size()) << c.mimeType;
        EXPECT_EQ(c.pasted, pastes[0][0]);
        // Compares two truth values: the rewriting is logged exactly when the type was changed.
        EXPECT_EQ(c.pasted != c.mimeType, capture.contains(std::string("Re-writing garbled mime-type ") + c.mimeType))
            << c.mimeType;
        EXPECT_TRUE(capture.contains("Paste data of size 5 bytes and hash ")) << c.mimeType;
    }
}

TEST(ChildSessionPasteTest, RefusedPasteLogsTheCoreErrorAndFallsBack)
{
    SessionFixture f("a.odt", "");
    LogCapture capture("warning");
    // Makes the next pasteData fail with this text, which goes to the log; the client hears only
    // the fallback.
    f.core->failNext("pasteData", "clipboard is locked");
    EXPECT_TRUE(paste(f, "paste mimetype=text/plain\naGVsbG8="));
    EXPECT_EQ("pasteresult: fallback", f.only());
    EXPECT_TRUE(capture.contains("Paste failed clipboard is locked"));
}

TEST(ChildSessionPasteTest, GifIsInsertedAsAGraphicUnlessReadOnly)
{
    // The length is given because the bytes include zeros, and a string made from the literal
    // alone would end at the first: 6 letters and 4 bytes make 10.
    const std::string gif("GIF89a\x01\x00\x01\x00", 10);
    const std::string message = "paste mimetype=image/gif\n" + Util::base64Encode(gif);

    SessionFixture f("a.odt", "");
    EXPECT_TRUE(paste(f, message));
    EXPECT_EQ("pasteresult: success", f.only());
    EXPECT_TRUE(f.callsOf("pasteData").empty());
    const std::vector<std::vector<std::string>> posts = f.callsOf("postUnoCommand");
    ASSERT_EQ(1u, posts.size());
    EXPECT_EQ(".uno:InsertGraphic", posts[0][0]);

    SessionFixture readOnly("a.odt", "");
    readOnly.session->setReadOnly(true);
    EXPECT_TRUE(paste(readOnly, message));
    // A read-only session does not post the insert command; the decoded bytes go to pasteData
    // instead, under their own type and with size 10.
    EXPECT_EQ((std::vector<std::vector<std::string>>{ { "image/gif", gif, "10" } }), readOnly.callsOf("pasteData"));
    EXPECT_EQ("pasteresult: fallback", readOnly.only()); // the stand-in pastes only text
}

TEST(ChildSessionPasteTest, WithoutDocumentTheErrorLeavesTheHandler)
{
    SessionFixture f;
    // The line and its base64 are good, so the handler gets as far as needing the document. The
    // exception passes through to the caller, and no reply is sent before it.
    EXPECT_THROW(paste(f, "paste mimetype=text/plain\naGVsbG8="), std::runtime_error);
    EXPECT_TRUE(f.texts().empty());
}
