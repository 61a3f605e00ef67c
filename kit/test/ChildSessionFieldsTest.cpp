/*
 * Tests how a ChildSession turns form field and content control messages into calls on the core.
 * FieldFixture supplies a session over a small loaded text document, and a test hands one message
 * to a handler, then compares the recorded core calls and the replies to the client. An accepted
 * event must first switch to the session's view, then post its JSON, and must send no reply. A
 * malformed event must give a syntax error and leave the core untouched, and without a loaded
 * document the handlers throw.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/test/SessionFixture.hpp"

namespace
{
const std::string FormSyntax = "error: cmd=formfieldevent kind=syntax";
const std::string ControlSyntax = "error: cmd=contentcontrolevent kind=syntax";

// Built anew for each case below, so the lists of calls and replies start empty and can be
// compared whole.
struct FieldFixture : SessionFixture
{
    FieldFixture()
        : SessionFixture("form.odt", "Name:\n")
    {
    }

    // The handler gets the message twice, raw and as tokens. The raw bytes matter because the
    // expected JSON keeps its blanks and quotes exactly as they were sent.
    bool formField(const std::string& message)
    {
        return session->formFieldEvent(message.data(), static_cast<int>(message.size()), tokens(message));
    }
};

/// A path as the JSON writer gives it: every '/' escaped.
std::string escapedSlashes(const std::string& path)
{
    std::string escaped;
    // For example "/tmp/a" becomes "\/tmp\/a". Other characters are copied as they are, so a path
    // with quotes or backslashes would need more escaping than this.
    for (const char c : path)
        escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    return escaped;
}
} // namespace

TEST(ChildSessionFieldsTest, FormFieldEventPassesTheFirstLineRestUnchanged)
{
    struct Case
    {
        std::string message;
        std::string json;
    };
    // One blank after the keyword is the separator, so in the second case the other blank stays in
    // the payload. The payload ends at the newline, and it is passed on without being checked as
    // JSON.
    const std::vector<Case> cases = {
        { "formfieldevent {\"type\": \"drop-down\", \"cmd\": \"selected\", \"data\": \"1\"}",
          "{\"type\": \"drop-down\", \"cmd\": \"selected\", \"data\": \"1\"}" },
        { "formfieldevent  not json at all\nsecond line", " not json at all" },
        { "formfieldevent x", "x" },
    };
    for (const Case& c : cases)
    {
        FieldFixture f;
        EXPECT_TRUE(f.formField(c.message)) << c.message;
        EXPECT_EQ((std::vector<std::string>{ "switchToView 0", "postFormFieldEvent " + c.json }), f.calls())
            << c.message;
        EXPECT_TRUE(f.texts().empty());
    }
}

TEST(ChildSessionFieldsTest, FormFieldEventWithoutJsonIsASyntaxError)
{
    FieldFixture f;
    EXPECT_FALSE(f.formField("formfieldevent "));
    // The payload must stand on the first line: here nothing follows the blank before the newline,
    // so the valid-looking second line does not count.
    EXPECT_FALSE(f.formField("formfieldevent \nformfieldevent {}"));
    // Taking the two replies also empties the list, which lets the last check of this test show
    // that the throwing call added none.
    EXPECT_EQ((std::vector<std::string>{ FormSyntax, FormSyntax }), f.take());
    EXPECT_TRUE(f.calls().empty());

    // Shorter than the keyword and its blank: the message entry logs the exception.
    EXPECT_THROW(f.formField("formfieldevent"), std::out_of_range);
    EXPECT_TRUE(f.texts().empty());
}

TEST(ChildSessionFieldsTest, ContentControlEventsBuildTheCoreJson)
{
    struct Case
    {
        std::string line;
        std::string json;
    };
    // Date and drop-down values go in as given, and a third token without "selected=" yields an
    // empty value. Picture names become file URLs in the insertfile folder. A pictureurl name is
    // decoded first and escaped for JSON afterwards, so %22 turns into a quote and then into \",
    // while '+' is no blank and the scheme keeps its capitals. Its type is posted as plain
    // "picture".
    const std::vector<Case> cases = {
        { "contentcontrolevent type=date selected=2024-01-31", R"({"type":"date","selected":"2024-01-31"})" },
        { "contentcontrolevent type=date foo", R"({"type":"date","selected":""})" },
        { "contentcontrolevent type=drop-down selected=2", R"({"type":"drop-down","selected":"2"})" },
        { "contentcontrolevent type=drop-down selected=a\"b\\c", R"({"type":"drop-down","selected":"a\"b\\c"})" },
        { "contentcontrolevent type=picture name=1f-photo.png",
          R"({"type":"picture","changed":"file:\/\/)" + escapedSlashes(ChildSession::getJailDocRoot()) +
              R"(insertfile\/1f-photo.png"})" },
        { "contentcontrolevent type=pictureurl name=HTTPS%3A%2F%2Fexample.org%2Fa%20b.png%3Fx=%22",
          R"({"type":"picture","changed":"HTTPS:\/\/example.org\/a b.png?x=\""})" },
        { "contentcontrolevent type=pictureurl name=http://example.org/a+b.png",
          R"({"type":"picture","changed":"http:\/\/example.org\/a+b.png"})" },
    };
    for (const Case& c : cases)
    {
        FieldFixture f;
        EXPECT_TRUE(f.session->contentControlEvent(f.tokens(c.line))) << c.line;
        EXPECT_EQ((std::vector<std::string>{ "switchToView 0", "postContentControlEvent " + c.json }), f.calls())
            << c.line;
        EXPECT_TRUE(f.texts().empty()) << c.line;
    }
}

TEST(ChildSessionFieldsTest, MalformedContentControlEventsReachNothing)
{
    // The lines break one rule each: the number of tokens, the attribute names and their order, a
    // known type, a picture name without a path or query, and a web scheme for pictureurl. The
    // last one ends in a cut-off escape, which here is a syntax error and not an exception.
    for (const char* line : { "contentcontrolevent", "contentcontrolevent type=date",
                              "contentcontrolevent type=date selected=1 extra=2", "contentcontrolevent kind=date x",
                              "contentcontrolevent type=checkbox selected=1", "contentcontrolevent type= selected=1",
                              "contentcontrolevent type=picture file=a.png",
                              "contentcontrolevent type=picture name=../x.png",
                              "contentcontrolevent type=picture name=sub/x.png",
                              "contentcontrolevent type=picture name=", "contentcontrolevent type=picture name=a.png?x",
                              "contentcontrolevent type=pictureurl url=http://example.org/a.png",
                              "contentcontrolevent type=pictureurl name=file:///etc/passwd",
                              "contentcontrolevent type=pictureurl name=javascript:alert(1)",
                              "contentcontrolevent type=pictureurl name=http%3A%2F%2Fexample.org%2Fa%2" })
    {
        FieldFixture f;
        EXPECT_FALSE(f.session->contentControlEvent(f.tokens(line))) << line;
        EXPECT_EQ(std::vector<std::string>{ ControlSyntax }, f.take()) << line;
        EXPECT_TRUE(f.calls().empty()) << line;
    }
}

TEST(ChildSessionFieldsTest, EventsNeedALoadedDocument)
{
    // The plain fixture is built without a document. Both lines are well formed, so the exception
    // comes from the missing document and not from parsing.
    SessionFixture f;
    EXPECT_THROW(f.session->contentControlEvent(f.tokens("contentcontrolevent type=date selected=1")),
                 std::runtime_error);
    const std::string message = "formfieldevent {}";
    EXPECT_THROW(f.session->formFieldEvent(message.data(), static_cast<int>(message.size()), f.tokens(message)),
                 std::runtime_error);
    EXPECT_TRUE(f.texts().empty());
}
