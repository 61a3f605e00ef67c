// The assistant's stateless helpers: endpoint URLs, lenient tool arguments,
// the slide command catalogue, layout names and transform checks.

#include <gtest/gtest.h>

#include <Poco/URI.h>

#include "common/test/LogCapture.hpp"
#include "wsd/AIUtil.hpp"
#include "wsd/test/AIChatHarness.hpp"

namespace
{
TEST(AIUtilTest, buildEndpointUrlNormalisesThePath)
{
    // Refused are an empty base, a scheme other than http or https, and a base without a host. The
    // match of v1 ignores case, a path before it is kept, and a query moves behind the endpoint
    // path.
    const struct
    {
        const char* base;
        const char* endpoint;
        const char* expected; // empty when the base is refused
    } cases[] = {
        {"", "/v1/chat/completions", ""},
        {"ftp://example.com/v1", "/v1/chat/completions", ""},
        {"https://", "/v1/chat/completions", ""},
        {"http://", "/v1/chat/completions", ""},
        {"http://example.com:8080/v1/", "/v1/images/generations", "http://example.com:8080/v1/images/generations"},
        {"https://example.com/openai/V1", "/v1/chat/completions", "https://example.com/openai/v1/chat/completions"},
        {"https://example.com/api/v1", "/v1/chat/completions", "https://example.com/api/v1/chat/completions"},
        {"https://example.com/", "/v1/chat/completions", "https://example.com/v1/chat/completions"},
        {"https://example.com", "/v1/chat/completions", "https://example.com/v1/chat/completions"},
        {"https://example.com/v1?api-version=2", "/v1/chat/completions",
         "https://example.com/v1/chat/completions?api-version=2"},
    };
    for (const auto& c : cases)
    {
        Poco::URI uri;
        const bool built = AIUtil::buildEndpointUrl(c.base, c.endpoint, uri);
        EXPECT_EQ(built, *c.expected != '\0') << c.base;
        // After a refusal only the return value counts, so the URI is not looked at.
        if (built)
        {
            EXPECT_EQ(uri.toString(), c.expected) << c.base;
        }
    }
}

TEST(AIUtilTest, normalizeBasePathDropsOneV1Segment)
{
    // Trailing slashes go first, then at most one v1: /x/v1// gives /x, but /v1/v1 keeps one. The
    // segment must match whole, so /v10 and /api/xv1 stay as they are.
    const std::pair<const char*, const char*> cases[] = {
        {"/v1", ""}, {"/x/v1//", "/x"}, {"/v1/v1", "/v1"}, {"/v10", "/v10"},
        {"/v2", "/v2"}, {"/api/xv1", "/api/xv1"}, {"/", ""}, {"/V1/", ""},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(AIUtil::normalizeBasePath(path), expected) << path;
}

TEST(AIUtilTest, parseLenientArgsAcceptsObjectsAndArraysOfObjects)
{
    // Text before the object is skipped, but text after it makes the parse fail. The objects of an
    // array are merged in order and a later value wins: a is 1, then 3, and b stays 2. Entries
    // that are no objects add nothing, which leaves {}.
    const struct
    {
        const char* text;
        bool parsed;
        const char* object;
    } cases[] = {
        {R"({"a":1})", true, R"({"a":1})"},
        {"Here are the arguments:\n{\"a\":\"x\"}", true, R"({"a":"x"})"},
        {R"([{"a":1,"b":2},{"a":3}])", true, R"({"a":3,"b":2})"},
        {R"([1,"x"])", true, "{}"},
        {"[]", true, "{}"},
        {"42", false, ""},
        {R"({"a":1} trailing)", false, ""},
    };
    for (const auto& c : cases)
    {
        Poco::JSON::Object::Ptr object;
        EXPECT_EQ(AIUtil::parseLenientArgs(c.text, object), c.parsed) << c.text;
        // The object is compared only after a successful parse, so its expected text is empty in
        // the failing cases.
        if (c.parsed)
        {
            EXPECT_EQ(JsonUtil::objectToString(object), c.object) << c.text;
        }
    }
}

TEST(AIUtilTest, parseLenientArgsLogsOneLineWithTheHeadCut)
{
    // The head is cut at 500 characters: "not json " has 9, so 491 of the 600 x's remain and dots
    // follow, while 309 fit whole. argsSize still gives the full length. The bar in the expected
    // text pins where the head ends.
    const struct
    {
        std::string text;
        std::string logged;
    } cases[] = {
        {"not json " + std::string(300, 'x'), "; argsSize=309 argsHead=not json " + std::string(300, 'x') + "|"},
        {"not json " + std::string(600, 'x'), "; argsSize=609 argsHead=not json " + std::string(491, 'x') + "...|"},
        // Past a line break the model could write what reads as a log line of its own.
        {"not json\n2026-01-01 00:00:00.000000 [ forged ] ERR  forged", "; argsSize=58 argsHead=not json...|"},
    };
    for (const auto& c : cases)
    {
        // A new capture for each case, so the count of lines below covers this one call.
        LogCapture capture("warning");
        Poco::JSON::Object::Ptr object;
        EXPECT_FALSE(AIUtil::parseLenientArgs(c.text, object));
        const std::vector<std::string> lines = capture.lines();
        // Text from the model must not add lines to the log, whatever breaks it contains.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("parseLenientArgs: JSON parser threw while parsing tool args: "), std::string::npos);
        EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find("forged"), std::string::npos) << lines[0];
    }
}

TEST(AIUtilTest, redactKeysTakesEveryKeyOutAsItIsOrEscaped)
{
    // The list has a key with characters that JSON escapes, two entries too short to be used, two
    // keys that share "mid", and one with a character outside the basic plane, which JSON writes
    // as a surrogate pair.
    const std::vector<std::string> keys{"sk-a/b+c==", "k\"ey\\quoted", "none", "", "sk-left-mid", "mid-right-end",
                                        "sk-\xF0\x9F\x98\x80-smile"};
    // Each pair is the text and what must be left of it. Service answers may quote a key in any
    // JSON spelling, so the match is made on decoded characters while the rest of the text is
    // copied unchanged. At the end of the text a cut key counts too: a head of eight characters is
    // taken out, one of six stays. For the overlapping keys, replacing just the first would leave
    // "-right-end" behind.
    const std::pair<std::string, std::string> cases[] = {
        {"key sk-a/b+c== and sk-a/b+c==", "key *** and ***"},
        {R"({"message":"key sk-a\/b+c=="})", R"({"message":"key ***"})"},
        {R"({"message":"k\"ey\\quoted"})", R"({"message":"***"})"},
        {"plain k\"ey\\quoted", "plain ***"},
        // Keys too short to be told from text stay.
        {"none of sk-a/b", "none of sk-a/b"},
        // Any letter written as \u escape, in either case of hex, mixed with the other escapes.
        {R"({"m":"\u0073\u006b\u002d\u0061\u002f\u0062\u002b\u0063\u003d\u003d"})", R"({"m":"***"})"},
        {R"({"m":"key \u0073k-a/b+c== ok"})", R"({"m":"key *** ok"})"},
        {R"({"m":"sk\u002Da/b+c\u003D="})", R"({"m":"***"})"},
        {R"({"m":"\u0073k-a\/b+c\u003d=","n":"sk-a\u002fb+c=="})", R"({"m":"***","n":"***"})"},
        {R"({"m":"k\u0022ey\\quoted k\"ey\u005Cquoted"})", R"({"m":"*** ***"})"},
        {R"({"m":"sk-\ud83d\ude00-smile sk-\uD83D\uDE00-smile sk-)"
         "\xF0\x9F\x98\x80"
         R"(-smile"})",
         R"({"m":"*** *** ***"})"},
        // An escaped backslash ends its escape: "u0073" after it is text, not an 's'.
        {R"({"m":"\\u0073k-a/b+c=="})", R"({"m":"\\u0073k-a/b+c=="})"},
        {R"({"m":"\\\u0073k-a/b+c=="})", R"({"m":"\\***"})"},
        // At the very end, and cut there: a key's head of at least the least length, and the cut escape.
        {R"(Incorrect API key provided: sk-a/b+c\u003d\u003d)", "Incorrect API key provided: ***"},
        {R"({"m":"sk-a/b+c=\u003)", R"({"m":"***)"},
        {R"({"m":"k\"ey\\quo\)", R"({"m":"***)"},
        {R"({"m":"sk-\uD83D\uDE)", R"({"m":"sk-\uD83D\uDE)"},
        {"cut sk-a/b+c", "cut ***"},
        // Two keys that overlap go out together: no tail of either is left.
        {"sk-left-mid-right-end", "***"},
        {R"(x sk-left-\u006did-right-end y)", "x *** y"},
        // Text without a key stays byte for byte, odd escapes and all.
        {R"({"a":"\u00e9\ud83d\ude00 \q \\ \/ \uZZZZ \ud800 sk-a/b+ sk-\u0061/\u00)"
         "\xC3\xA9 \xE2\x98\x83 \xFF"
         R"( \"\n\t"} \u0)",
         R"({"a":"\u00e9\ud83d\ude00 \q \\ \/ \uZZZZ \ud800 sk-a/b+ sk-\u0061/\u00)"
         "\xC3\xA9 \xE2\x98\x83 \xFF"
         R"( \"\n\t"} \u0)"},
    };
    for (const auto& [text, redacted] : cases)
        EXPECT_EQ(AIUtil::redactKeys(text, keys), redacted) << text;
}

// A command may carry an index or other suffix after a dot, and the lookup goes by the part before
// it.
TEST(AIUtilTest, slideCommandsAndLayouts)
{
    EXPECT_TRUE(AIUtil::isServerOnlySlideCommand("ApplyTemplate"));
    EXPECT_TRUE(AIUtil::isServerOnlySlideCommand("ApplyTemplate.x"));
    EXPECT_FALSE(AIUtil::isServerOnlySlideCommand("SetText.0"));
    // An unknown name is not server-only either, so a false result does not mean that the command
    // exists.
    EXPECT_FALSE(AIUtil::isServerOnlySlideCommand("NoSuchCommand"));
    ASSERT_NE(AIUtil::findSlideCommand("EditTextObject.0"), nullptr);
    // The entry found has the bare name, without the index.
    EXPECT_STREQ(AIUtil::findSlideCommand("MoveSlide.3")->name, "MoveSlide");
    // Names of commands, like those of layouts below, must match exactly: case counts, and a
    // trailing space is not trimmed.
    EXPECT_EQ(AIUtil::findSlideCommand("setText"), nullptr);

    EXPECT_TRUE(AIUtil::isKnownLayoutName("AUTOLAYOUT_TITLE_ONLY"));
    EXPECT_FALSE(AIUtil::isKnownLayoutName("autolayout_title"));
    EXPECT_FALSE(AIUtil::isKnownLayoutName("AUTOLAYOUT_TITLE "));
}

TEST(AIUtilTest, slideCommandsReferenceGroupsSectionsAndListsLayouts)
{
    const std::string& text = AIUtil::slideCommandsReference();
    // The same address twice: the text is kept and returned by reference, not built anew for each
    // call.
    EXPECT_EQ(&text, &AIUtil::slideCommandsReference());
    EXPECT_EQ(text.rfind("\nNavigation:\n- {\"JumpToSlide\": N}", 0), 0u);
    // One heading for the rows of a section.
    const std::string management = "Slide management (inserts after current slide and jumps to new slide):";
    // The first and the last place found are the same, so the heading is not repeated for each
    // row.
    EXPECT_EQ(text.find(management), text.rfind(management));
    // The layouts are listed directly below the command that takes their id, and the next check
    // shows that a blank line closes the list before the following section.
    EXPECT_NE(text.find("- {\"ChangeLayout\": N} - set layout by numeric ID\n"
                        "Available layouts (use ChangeLayoutByName with these names):\n"
                        "- AUTOLAYOUT_TITLE (id=0) - title + subtitle. Use for opening or closing slides.\n"),
              std::string::npos);
    EXPECT_NE(text.find("- AUTOLAYOUT_TITLE_2VTEXT (id=30) - title + two vertical text columns.\n\nText content:\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n  - {\"UnoCommand\": \"cmd\"} - apply UNO command to selection\n"), std::string::npos);
    // The model must not be offered these. UnoCommand is listed with a string value, so only its
    // object form is absent.
    for (const char* absent : {"ApplyTemplate", "SetSlidePart", "SetSlideIntent", "{\"UnoCommand\": {"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    // Loose bounds on the size, to catch a section that got lost or was written twice while
    // leaving room for small edits.
    EXPECT_GT(text.size(), 3500u);
    EXPECT_LT(text.size(), 4500u);
}

// The checks go from the outside in and stop at the first fault, whose message is worded for the
// model to act on.
TEST(AIUtilTest, validateTransformPayloadGivesTheFirstFault)
{
    EXPECT_EQ(AIUtil::validateTransformPayload(nullptr), "Transform payload is not a JSON object.");
    // An empty text means that the payload is valid. Either top-level key is enough, and
    // SlideCommands may be missing. The index in a message counts from zero: SetText.0 passes as
    // entry 0, so Bogus is reported as SlideCommands[1].
    const std::pair<const char*, const char*> cases[] = {
        {R"({"UnoCommand":{"name":".uno:Bold"}})", ""},
        {R"({"Transforms":{}})", ""},
        {R"({"Other":1})", R"(Transform must contain a "Transforms" object and/or a top-level "UnoCommand".)"},
        {R"({"Transforms":3})", R"("Transforms" must be a JSON object.)"},
        {R"({"Transforms":{"SlideCommands":{}}})",
         R"("SlideCommands" must be a JSON array. Put every slide operation in a single SlideCommands array.)"},
        {R"({"Transforms":{"SlideCommands":[{}]}})",
         "SlideCommands[0] is empty; each entry needs exactly one command."},
        {R"({"Transforms":{"SlideCommands":[7]}})", "SlideCommands[0] must be a JSON object."},
        {R"({"Transforms":{"SlideCommands":[{"SetText.0":"x"},{"Bogus":1}]}})",
         R"(SlideCommands[1] uses unknown command "Bogus". Use only the documented SlideCommands operations.)"},
        {R"({"Transforms":{"SlideCommands":[{"ApplyTemplate":"x","SetText.1":"y"}]}})", ""},
    };
    for (const auto& [payload, expected] : cases)
    {
        const std::optional<std::string> error = AIUtil::validateTransformPayload(AIChatJson::parse(payload));
        // A valid payload gives no value, which is turned into the empty text of the table.
        EXPECT_EQ(error.value_or(""), expected) << payload;
    }
}

// User info and query can hold credentials, so they must not get into the log. Scheme, host, port
// and path stay, since they tell which service was called.
TEST(AIUtilTest, loggableUrlDropsUserInfoAndQuery)
{
    EXPECT_EQ(AIUtil::loggableUrl("https://user:pw@example.com:8443/v1/chat?key=secret#f"),
              "https://example.com:8443/v1/chat");
    // An @ in the path is not the end of a user name, so nothing is cut here.
    EXPECT_EQ(AIUtil::loggableUrl("http://example.com/a@b"), "http://example.com/a@b");
    // Text that is no URL is still cut at the question mark, so a query in a mistyped address is
    // not logged either.
    EXPECT_EQ(AIUtil::loggableUrl("not a url?x=1"), "not a url");
}
} // namespace
