/*
 * Runs scripts and answers to proxied calls through a child session and checks two recordings: the
 * calls that reached the core and the messages sent to the client. A request holds the id, a
 * number and the header on its first line, and the script below it. The script's console lines and
 * proxied calls go out first, then one result message that repeats the id. A proxied call with an
 * id stays pending in the session until a proxyreturn message brings its answer, so those tests
 * depend on the order of calls.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test/LogCapture.hpp"
#include "kit/test/SessionFixture.hpp"

namespace
{
struct ScriptFixture : SessionFixture
{
    ScriptFixture()
        : SessionFixture("doc.odt", "Hello\n")
    {
    }

    // Tokens come from the first line alone, while the whole message goes along for the script
    // text. Without a line feed, find gives npos and substr returns the complete message.
    bool execute(const std::string& message)
    {
        const std::string firstLine = message.substr(0, message.find('\n'));
        return session->executeScript(message.data(), static_cast<int>(message.size()), tokens(firstLine));
    }

    bool proxyReturn(const std::string& message)
    {
        return session->proxyReturn(message.data(), static_cast<int>(message.size()));
    }
};

TOKitScriptResult result(std::optional<std::string> ok, std::optional<std::string> err, bool legacy)
{
    TOKitScriptResult r;
    r.ok = std::move(ok);
    r.err = std::move(err);
    r.legacyApi = legacy;
    return r;
}
} // namespace

TEST(ChildSessionScriptsTest, ReplyCarriesTheIdAndTheResult)
{
    struct Case
    {
        std::string id;
        TOKitScriptResult result;
        std::string expected;
    };
    const std::string R = "executescriptresult: ";
    // An error that is itself JSON is embedded as it stands, and other text is quoted and escaped.
    // An error suppresses the ok value even when both are set, and an empty error string still
    // counts as an error. With neither set, the reply holds just the id.
    const Case cases[] = {
        { "r1", result("{\"a\":1}", std::nullopt, false), R + "{\"id\":\"r1\",\"ok\":{\"a\":1}}" },
        { "r1", result(std::nullopt, "bad thing", false), R + "{\"id\":\"r1\",\"err\":\"bad thing\"}" },
        { "r1", result(std::nullopt, "{\"code\":2}", false), R + "{\"id\":\"r1\",\"err\":{\"code\":2}}" },
        { "r1", result("1", "say \"no\"", false), R + "{\"id\":\"r1\",\"err\":\"say \\\"no\\\"\"}" },
        { "r1", result(std::nullopt, "", false), R + "{\"id\":\"r1\",\"err\":\"\"}" },
        { "r1", result(std::nullopt, std::nullopt, true), R + "{\"id\":\"r1\",\"legacyUnoApi\":true}" },
        { "r1", result("[]", std::nullopt, true), R + "{\"id\":\"r1\",\"ok\":[],\"legacyUnoApi\":true}" },
        { "r1", result(std::nullopt, std::nullopt, false), R + "{\"id\":\"r1\"}" },
        { "a\"b\\c", result("0", std::nullopt, false), R + "{\"id\":\"a\\\"b\\\\c\",\"ok\":0}" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, ChildSession::scriptResultReply(c.id, c.result)) << c.expected;
}

TEST(ChildSessionScriptsTest, ScriptRunsInTheViewWithHeaderAndNumber)
{
    ScriptFixture f;
    ASSERT_TRUE(f.execute("executescript r1 5 main part two\nreturn {\"a\":1}\nsecond line"));

    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. The script is everything after the first line feed, later line feeds included,
    // and the header is the rest of the first line after the number.
    EXPECT_EQ((std::vector<std::string>{ "switchToView 0", "runScript return {\"a\":1}\nsecond line main part two 5" }),
              f.calls());
    EXPECT_EQ(std::vector<std::string>{ "executescriptresult: {\"id\":\"r1\",\"ok\":{\"a\":1}}" }, f.sent());
}

TEST(ChildSessionScriptsTest, NumberIsReadLenientlyElseOne)
{
    // Digits are read up to the first other character, so "-3abc" gives -3. Text without a number,
    // or a value one step outside the int range such as 2147483648, falls back to 1, while a plain
    // 0 is kept.
    const std::pair<std::string, std::string> cases[] = {
        { "x", "1" },         { "-3abc", "-3" },        { "+12", "12" },  { "2147483647", "2147483647" },
        { "2147483648", "1" }, { "-2147483649", "1" }, { "0", "0" },     { "\t7", "7" },
    };
    for (const auto& [number, expected] : cases)
    {
        ScriptFixture f;
        ASSERT_TRUE(f.execute("executescript r1 " + number + " main\nreturn 1")) << number;
        // The number is the last argument of the recorded runScript call.
        const auto runs = f.callsOf("runScript");
        ASSERT_EQ(1u, runs.size());
        EXPECT_EQ(expected, runs[0].back()) << number;
    }
}

TEST(ChildSessionScriptsTest, MalformedRequestsGetTheSyntaxError)
{
    // The first line needs four tokens and a line feed after them. The third case has enough words
    // in total, but just three of them stand before the line feed.
    const std::string cases[] = {
        "executescript r1 5 main",      // no line feed
        "executescript r1",             // too few tokens
        "executescript r1 5\nmain x y", // too few tokens on the first line
        "executescript",
    };
    for (const std::string& message : cases)
    {
        ScriptFixture f;
        EXPECT_FALSE(f.execute(message)) << message;
        EXPECT_EQ(std::vector<std::string>{ "error: cmd=executescript kind=syntax" }, f.sent()) << message;
        // Not even a view switch may happen, so the syntax check has to come before the first call
        // to the core.
        EXPECT_TRUE(f.calls().empty()) << message;
    }
}

TEST(ChildSessionScriptsTest, ErrorOfTheScriptIsReportedAndWinsOverOk)
{
    ScriptFixture f;
    // The value is returned before the failure, yet the reply carries the error alone.
    ASSERT_TRUE(f.execute("executescript q 1 h\nreturn {\"a\":1}\nfail bad thing"));
    EXPECT_EQ(std::vector<std::string>{ "executescriptresult: {\"id\":\"q\",\"err\":\"bad thing\"}" }, f.sent());
}

TEST(ChildSessionScriptsTest, ConsoleLinesGoOutBeforeTheResult)
{
    ScriptFixture f;
    ASSERT_TRUE(f.execute("executescript r2 1 h\nprint hello\nprint second one\nlegacy"));
    // A script that returns nothing yields "ok":null here, unlike an unset result in
    // scriptResultReply, which leaves the member out.
    EXPECT_EQ((std::vector<std::string>{ "consolemsg log\nhello", "consolemsg log\nsecond one",
                                         "executescriptresult: {\"id\":\"r2\",\"ok\":null,\"legacyUnoApi\":true}" }),
              f.sent());
}

TEST(ChildSessionScriptsTest, ProxiedCallIsPendingUntilItsAnswerReturns)
{
    ScriptFixture f;
    ASSERT_TRUE(f.execute("executescript r3 1 h\nproxy {\"callId\":42,\"name\":\"ask\"}\nproxy {\"name\":\"tell\"}"));
    EXPECT_EQ((std::vector<std::string>{ "proxycall: {\"callId\":42,\"name\":\"ask\"}", "proxycall: {\"name\":\"tell\"}",
                                         "executescriptresult: {\"id\":\"r3\",\"ok\":null}" }),
              f.sent());
    // Two calls were sent but one is pending: the call without a callId expects no answer.
    EXPECT_EQ(1u, f.session->pendingProxyCallCount());
    f.clear();

    ASSERT_TRUE(f.proxyReturn("proxyreturn 42 {\"result\":true}"));
    // The numeric callId 42 of the request is matched by the text "42" of the answer. The answer
    // goes to the core without a view switch.
    EXPECT_EQ(std::vector<std::string>{ "returnProxyCall 42 {\"result\":true}" }, f.calls());
    EXPECT_EQ(0u, f.session->pendingProxyCallCount());
    EXPECT_TRUE(f.sent().empty());

    f.clear();
    LogCapture capture("warning");
    // The first answer used up the pending entry, so a repeated one is dropped with a warning. It
    // still returns true, because the message itself is well formed.
    EXPECT_TRUE(f.proxyReturn("proxyreturn 42 {\"result\":true}"));
    EXPECT_TRUE(capture.contains("Ignoring proxyreturn for call [42] not pending in this session"));
    EXPECT_TRUE(f.calls().empty());
    EXPECT_TRUE(f.sent().empty());
}

TEST(ChildSessionScriptsTest, ProxyReturnTakesTheWholeAnswer)
{
    // The space after the id is what makes an answer present, even an empty one. Everything behind
    // it belongs to the answer, spaces and line feeds included.
    const std::pair<std::string, std::string> cases[] = {
        { "proxyreturn 7 ", "" },
        { "proxyreturn 7 two words\nand a line", "two words\nand a line" },
    };
    for (const auto& [message, answer] : cases)
    {
        ScriptFixture f;
        f.session->addPendingProxyCall("7");
        ASSERT_TRUE(f.proxyReturn(message));
        const auto returns = f.callsOf("returnProxyCall");
        ASSERT_EQ(1u, returns.size()) << message;
        EXPECT_EQ((std::vector<std::string>{ "7", answer }), returns[0]);
    }
}

TEST(ChildSessionScriptsTest, ProxyReturnWithoutAnAnswerIsASyntaxError)
{
    // Without the space after the id there is no answer, and the pending call must survive so that
    // a correct message can still complete it.
    for (const std::string message : { "proxyreturn 42", "proxyreturn ", "proxyreturn" })
    {
        ScriptFixture f;
        f.session->addPendingProxyCall("42");
        EXPECT_FALSE(f.proxyReturn(message)) << message;
        EXPECT_EQ(std::vector<std::string>{ "error: cmd=proxyreturn kind=syntax" }, f.sent()) << message;
        EXPECT_EQ(1u, f.session->pendingProxyCallCount());
    }
}
