/*
 * Checks how documents are split, refused and password-protected on loading, how calls to the core
 * are logged, and how callback numbers map to names. Tests write small files through the fixture
 * and compare what the document and the testing interface then report. Password answers have to be
 * queued in the global recorder before the load, because the request arrives while documentLoad is
 * still running.
 */
#include "StandInFixture.hpp"

#include "kit/TOKitCallbackNames.hpp"

TEST_F(StandInTest, HooksAnswerAsTheLoaderExpects)
{
    auto hook = reinterpret_cast<TOKitHook>(dlsym(_library, "tokit_hook"));
    ASSERT_NE(hook, nullptr);
    // This office is freed when the test body ends, which is before TearDown closes the library it
    // came from.
    std::unique_ptr<TOKit> second(hook("/opt/tarnwick/"));
    EXPECT_NE(second.get(), _office);
    EXPECT_NE(_office->versionInfoJson().find("\"ProductVersion\""), std::string::npos);
    const std::vector<CoreCall> calls = _testing->calls();
    ASSERT_FALSE(calls.empty());
    // The oldest entry is the fixture's own hook call, logged as tokit_hook although made through
    // tokit_hook_2; its second argument tells it from the one-argument call above.
    EXPECT_EQ(calls[0].name, "tokit_hook");
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{ "/opt/tarnwick/", "file:///home/user/profile" }));
}

TEST_F(StandInTest, TypeAndPartsComeFromExtensionAndFormFeedLines)
{
    // The part count is the number of form feed lines plus one, even when the last part is empty:
    // c.ods has two such lines and so three parts. In e.odg the form feed counts without a newline
    // after it. The extension is matched regardless of case, and a name without one gives type 0.
    struct Case
    {
        const char* name;
        const char* content;
        int type;
        int parts;
    } const cases[] = {
        { "a.txt", "one line\n", 0, 1 },
        { "b.odt", "page one\n\f\npage two", 0, 2 },
        { "c.ods", "1\t2\n\f\nsheet 2\n\f\n", 1, 3 },
        { "d.PPTX", "\f\nsecond slide", 2, 2 },
        { "e.odg", "drawing\n\f", 3, 2 },
        { "noextension", "", 0, 1 },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TOKitDocument> document = load(c.name, c.content);
        ASSERT_NE(document, nullptr) << _office->lastErrorText();
        EXPECT_EQ(document->documentType(), c.type);
        EXPECT_EQ(document->partCount(), c.parts);
        // the content survives the split into parts byte for byte
        EXPECT_EQ(_testing->documentText(document.get()), c.content);
    }
}

TEST_F(StandInTest, FilesThatAreNotUtf8TextFailToLoad)
{
    // The bytes FF and FE never occur in UTF-8. C0 80 spells U+0000 in two bytes and ED A0 80
    // spells the surrogate U+D800; both have well-formed bit patterns, so a check of lead and
    // continuation bits alone would let them through.
    const struct
    {
        std::string content;
        const char* error;
    } cases[] = {
        { std::string("ab\xff\xfe", 4), "not UTF-8" },
        { std::string("\xc0\x80", 2), "not UTF-8" }, // overlong
        { std::string("\xed\xa0\x80", 3), "not UTF-8" }, // surrogate
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(load("bad.txt", c.content), nullptr);
        EXPECT_NE(_office->lastErrorText().find(c.error), std::string::npos) << _office->lastErrorText();
    }
    // Calls documentLoad directly, since the load helper would first create the file.
    EXPECT_EQ(_office->documentLoad(url((_dir / "missing.odt").string()).c_str(), ""), nullptr);
    EXPECT_NE(_office->lastErrorText().find("Cannot open"), std::string::npos);
    EXPECT_EQ(_office->documentLoad("http://example.com/a.odt", ""), nullptr);
}

TEST_F(StandInTest, ProtectedDocumentsAskForTheirPasswordDuringTheLoad)
{
    const std::string content = std::string(StandInPasswordLine) + "secret\nhidden text";
    // The core asks again after a wrong answer and stops at a null one. With wrong then null there
    // are two requests and the error is "Wrong password"; with an empty queue the first answer is
    // already null, which gives "Password required".
    const struct
    {
        std::vector<const char*> answers;
        bool opens;
        const char* error;
        int requests;
    } cases[] = {
        { { "secret" }, true, "", 1 },
        { {}, false, "Password required", 1 },
        { { "wrong", nullptr }, false, "Wrong password", 2 },
        { { "wrong", "secret" }, true, "", 2 },
    };
    for (const auto& c : cases)
    {
        // The recorder outlives each case, so without this the second case would count two
        // requests instead of one.
        _global.raised.clear();
        _global.passwords = c.answers;
        std::unique_ptr<TOKitDocument> document = load("locked.odt", content);
        EXPECT_EQ(document != nullptr, c.opens);
        EXPECT_EQ(_global.count(KIT_CALLBACK_DOCUMENT_PASSWORD), c.requests);
        if (!c.opens)
            EXPECT_EQ(_office->lastErrorText(), c.error);
        else
            EXPECT_EQ(_testing->documentText(document.get()), content); // kept protected when saved
    }
}

TEST_F(StandInTest, PasswordToModifyLeavesTheDocumentReadOnlyUntilGiven)
{
    // The null refuses the request, yet the document still opens, only without the right to edit.
    _global.passwords = { nullptr };
    std::unique_ptr<TOKitDocument> document = load("m.odt", std::string(StandInPasswordToModifyLine) + "pw\nabc");
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->commandValues(".uno:HasPasswordToModify"), "true");
    EXPECT_EQ(document->commandValues(".uno:VerifyPasswordToModify?password=pw"), "true");
    EXPECT_EQ(document->commandValues(".uno:VerifyPasswordToModify?password=x"), "false");
    // This key must leave the text unchanged: a successful VerifyPasswordToModify query answers
    // true but does not unlock editing.
    type(*document, "z");
    EXPECT_EQ(_testing->documentText(document.get()), std::string(StandInPasswordToModifyLine) + "pw\nabc");

    _global.passwords = { "pw" };
    // Asking to edit raises the password request again, and the callback answers it with the newly
    // queued pw.
    document->postUnoCommand(".uno:EditDoc?Editable:bool=true", "", true);
    EXPECT_EQ(document->commandValues(".uno:HasPasswordToModify"), "false");
    type(*document, "z");
    // The typed z lands at the start of the body, after the password line, which is kept in the
    // text.
    EXPECT_EQ(_testing->documentText(document.get()), std::string(StandInPasswordToModifyLine) + "pw\nzabc");
}

TEST_F(StandInTest, CallsAreRecordedWithTheirArguments)
{
    std::unique_ptr<TOKitDocument> document = load("a.odt", "x");
    document->setViewOptionValue("userpersistence", "false");
    _office->setOfficeOption("sallogoverride", nullptr);
    // Each matching call overwrites its flag, so the last call of that name decides the result.
    bool sawLoad = false, sawOption = false, sawViewOption = false;
    for (const CoreCall& call : _testing->calls())
    {
        if (call.name == "documentLoad")
            sawLoad = call.args == std::vector<std::string>{ url((_dir / "a.odt").string()), ",Language=en-US" };
        // A null argument is logged as the text "(null)", which keeps it distinct from an empty
        // string.
        if (call.name == "setOfficeOption")
            sawOption = call.args == std::vector<std::string>{ "sallogoverride", "(null)" };
        if (call.name == "setViewOptionValue")
            sawViewOption = call.args == std::vector<std::string>{ "userpersistence", "false" };
    }
    EXPECT_TRUE(sawLoad);
    EXPECT_TRUE(sawOption);
    EXPECT_TRUE(sawViewOption);
    _testing->clearCalls();
    EXPECT_TRUE(_testing->calls().empty());
}

TEST_F(StandInTest, CallLogKeepsOnlyTheNewestCalls)
{
    // A long-running program must not grow with the log: the oldest calls go.
    for (std::size_t i = 0; i < StandInCallLogLimit + 10; ++i)
        _office->setOfficeOption("n", std::to_string(i).c_str());
    // The loop numbers its calls 0 to limit + 9. Dropping the fixture's earlier calls and then 0
    // to 9 leaves exactly the limit, with 10 as the oldest.
    const std::vector<CoreCall> calls = _testing->calls();
    ASSERT_EQ(calls.size(), StandInCallLogLimit);
    EXPECT_EQ(calls.front().args, (std::vector<std::string>{ "n", "10" }));
    EXPECT_EQ(calls.back().args, (std::vector<std::string>{ "n", std::to_string(StandInCallLogLimit + 9) }));
}

TEST_F(StandInTest, CommandValuesCanBeScripted)
{
    std::unique_ptr<TOKitDocument> document = load("a.ods", "x");
    // A command with no scripted answer yields an empty string.
    EXPECT_EQ(document->commandValues(".uno:CharFontName"), "");
    _testing->setCommandValues(".uno:CharFontName", "{\"commandName\":\".uno:CharFontName\"}");
    EXPECT_EQ(document->commandValues(".uno:CharFontName"), "{\"commandName\":\".uno:CharFontName\"}");
}

TEST(TOKitCallbackNames, NamesEveryValueAndNothingBeyond)
{
    EXPECT_STREQ(callbackTypeToString(KIT_CALLBACK_INVALIDATE_TILES), "KIT_CALLBACK_INVALIDATE_TILES");
    EXPECT_STREQ(callbackTypeToString(53), "KIT_COMMAND_BLOCKED");
    // 79 is the last value with a name; the neighbours just outside the range, 80 and -1, must
    // give null rather than read past a table or return a placeholder.
    EXPECT_STREQ(callbackTypeToString(79), "KIT_CALLBACK_USER_SETTINGS_PERSISTED");
    EXPECT_EQ(callbackTypeToString(80), nullptr);
    EXPECT_EQ(callbackTypeToString(-1), nullptr);
}

TEST_F(StandInTest, PasswordToModifyIsVerifiedWhateverItHolds)
{
    // The caller percent-encodes the whole password; the core decodes it once.
    const struct
    {
        const char* password;
        // Decoding %2526 once gives %26, which is the password itself; decoding it twice would
        // give & and the check would fail.
        const char* encoded;
    } cases[] = {
        { "a&b", "a%26b" }, { "a=b", "a%3Db" }, { "a/b", "a%2Fb" }, { "a?b", "a%3Fb" },
        { "a b", "a%20b" }, { "a%b", "a%25b" }, { "%26", "%2526" },
    };
    for (const auto& c : cases)
    {
        _global.passwords = { nullptr };
        std::unique_ptr<TOKitDocument> document =
            load("m.odt", std::string(StandInPasswordToModifyLine) + c.password + "\nabc");
        ASSERT_NE(document, nullptr);
        const std::string verify = std::string(".uno:VerifyPasswordToModify?password=") + c.encoded;
        EXPECT_EQ(document->commandValues(verify.c_str()), "true") << c.password;
        // The added x keeps the raw form from matching however it is parsed: a&b becomes a&bx, or
        // a if cut at the separator, and %26 becomes &x once decoded.
        const std::string raw = std::string(".uno:VerifyPasswordToModify?password=") + c.password;
        EXPECT_EQ(document->commandValues((raw + "x").c_str()), "false") << c.password;
    }
}
