#include "net/Session.hpp"

#include <sstream>
#include <stdexcept>

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include "common/test/LogCapture.hpp"
#include "net/test/SocketPair.hpp"

namespace
{
/// A session whose dispatcher records messages and throws on request.
class TestSession final : public Session
{
public:
    explicit TestSession(const std::shared_ptr<ProtocolHandlerInterface>& protocol = nullptr, bool readOnly = false)
        : Session(protocol, "ToTest-7", "7", readOnly)
    {
    }

    std::vector<std::string> received;

protected:
    bool _handleInput(const char* buffer, int length) override
    {
        const std::string message(buffer, length);
        received.push_back(message);
        if (message == "std")
            throw std::runtime_error("bad thing");
        if (message == "poco")
            throw Poco::IOException("io failed", Poco::NotFoundException("inner"));
        if (message == "other")
            throw 42;
        return true;
    }
};

std::vector<char> bytes(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }
} // namespace

TEST(SessionTest, ConstructionState)
{
    TestSession writable;
    EXPECT_EQ("7", writable.getId());
    EXPECT_EQ("ToTest-7", writable.getName());
    EXPECT_TRUE(writable.isActive());
    EXPECT_FALSE(writable.isDisconnected());
    EXPECT_TRUE(writable.writePermission());
    EXPECT_TRUE(writable.isWritable());
    EXPECT_FALSE(writable.isReadOnly());
    EXPECT_DOUBLE_EQ(0.2, writable.watermarkOpacity());
    EXPECT_TRUE(writable.isEditable());

    TestSession readOnly(nullptr, true);
    EXPECT_FALSE(readOnly.writePermission());
    EXPECT_FALSE(readOnly.isWritable());
    EXPECT_TRUE(readOnly.isReadOnly());
    EXPECT_FALSE(readOnly.isEditable());
}

TEST(SessionTest, EditableFollowsLockAndPermissions)
{
    TestSession session(nullptr, true);
    session.setAllowManageRedlines(true);
    EXPECT_TRUE(session.isEditable());
    session.setAllowManageRedlines(false);
    session.setAllowChangeComments(true);
    EXPECT_TRUE(session.isEditable());
    session.setLockedByPassword(true);
    EXPECT_FALSE(session.isEditable());
}

TEST(SessionTest, BrowserLoadOptions)
{
    struct Case
    {
        std::string name, value;
        bool known;
        std::string expectedPart; // for "part"
    };
    const Case parts[] = {
        { "part", "3", true, "3" },
        { "part", "{0123ABCD-abcd-4EF0-8a9b-0123456789AB}", true, "{0123ABCD-abcd-4EF0-8a9b-0123456789AB}" },
        { "part", "", true, "" },
        { "part", "3a", true, "" },
        { "part", "0123ABCD-abcd-4EF0-8a9b-0123456789AB", true, "" },
        { "part", "{0123ABCG-abcd-4EF0-8a9b-0123456789AB}", true, "" },
        { "Lang", "de", false, "" },
    };
    for (const Case& c : parts)
    {
        LogCapture capture("warning");
        TestSession session;
        std::string part;
        EXPECT_EQ(c.known, session.applyBrowserLoadOption(c.name, std::string(c.value), part)) << c.value;
        EXPECT_EQ(c.expectedPart, part) << c.value;
        EXPECT_EQ(c.known && c.expectedPart.empty(),
                  capture.contains("ToTest-7: Ignoring load option with a malformed part [" + c.value + "]"))
            << c.value;
        EXPECT_EQ("", session.lang());
    }

    TestSession session;
    session.setDocURL("file:///admitted.odt");
    std::string part;
    const std::pair<const char*, const char*> texts[] = {
        { "url", "file:///a.odt" },   { "timezone", "Europe/Paris" }, { "deviceFormFactor", "tablet" },
        { "spellOnline", "true" },    { "formattingMarks", "false" }, { "darkTheme", "true" },
        { "focusRingColor", "#fff" }, { "darkBackground", "false" },  { "batch", "true" },
        { "clientvisiblearea", "0;0;10;10" },
    };
    for (const auto& [name, value] : texts)
        EXPECT_TRUE(session.applyBrowserLoadOption(name, value, part)) << name;
    // A page's "url=", empty or not, never replaces the document the session was admitted for.
    EXPECT_TRUE(session.applyBrowserLoadOption("url", "", part));
    EXPECT_EQ("file:///admitted.odt", session.docURL());
    EXPECT_EQ("Europe/Paris", session.timezone());
    EXPECT_EQ("tablet", session.deviceFormFactor());
    EXPECT_EQ("true", session.spellOnline());
    EXPECT_EQ("false", session.formattingMarks());
    EXPECT_EQ("true", session.darkTheme());
    EXPECT_EQ("#fff", session.focusRingColor());
    EXPECT_EQ("false", session.darkBackground());
    EXPECT_EQ("true", session.batch());
    EXPECT_EQ("0;0;10;10", session.clientvisiblearea());

    EXPECT_TRUE(session.applyBrowserLoadOption("password", "", part));
    EXPECT_TRUE(session.haveDocPwd());
    EXPECT_TRUE(session.applyBrowserLoadOption("accessibilityState", "True", part));
    EXPECT_FALSE(session.accessibilityState());
    EXPECT_TRUE(session.applyBrowserLoadOption("accessibilityState", "true", part));
    EXPECT_TRUE(session.accessibilityState());
    EXPECT_EQ("", part);
}

TEST(SessionTest, Language)
{
    const std::pair<const char*, const char*> cases[] = { { "en", "en-US" }, { "en-GB", "en-GB" }, { "EN", "EN" } };
    for (const auto& [given, stored] : cases)
    {
        TestSession session;
        std::string part;
        EXPECT_TRUE(session.applyBrowserLoadOption("lang", given, part));
        EXPECT_EQ(stored, session.lang());
    }
}

TEST(SessionTest, SpellOnlineForReadOnly)
{
    TestSession writable;
    writable.setSpellOnline("true");
    writable.overrideSpellOnlineForReadOnly();
    EXPECT_EQ("true", writable.spellOnline());

    TestSession readOnly(nullptr, true);
    readOnly.overrideSpellOnlineForReadOnly();
    EXPECT_EQ("false", readOnly.spellOnline());
}

TEST(SessionTest, DocTypeOption)
{
    struct Case
    {
        const char* value;
        const char* type;
        const char* expected;
    };
    const Case cases[] = {
        { "", "text", "" },
        { "false", "text", "false" },
        { "true", "drawing", "true" },
        { "text:true,presentation:false", "presentation", "false" },
        { "text:true,presentation:false", "drawing", "" },
        { "text:true,spreadsheet:false", "spreadsheet", "false" },
        { "a:b:c", "a", "b:c" },
        { "plain,text:1,text:2", "text", "1" },
        { "text:1", "", "" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Session::getDocTypeOption(c.value, c.type)) << c.value << " / " << c.type;
}

TEST(SessionTest, HandleMessageSurvivesExceptions)
{
    LogCapture capture("error");
    TestSession session;

    session.handleMessage({});
    EXPECT_TRUE(session.received.empty());

    session.handleMessage(bytes("std"));
    EXPECT_TRUE(capture.contains("ToTest-7: Exception while handling [std]: bad thing"));

    session.handleMessage(bytes("poco"));
    EXPECT_TRUE(capture.contains("ToTest-7: Exception while handling [poco] in ToTest-7: I/O error: io failed (Not "
                                 "found: inner)"));

    session.handleMessage(bytes("after"));
    EXPECT_EQ((std::vector<std::string>{ "std", "poco", "after" }), session.received);

    EXPECT_THROW(session.handleMessage(bytes("other")), int);
}

TEST(SessionTest, WithoutProtocolNothingIsSent)
{
    LogCapture capture("trace");
    TestSession session;
    EXPECT_FALSE(session.sendTextFrame("hello"));
    EXPECT_TRUE(capture.contains("ToTest-7: ERR - missing protocol ToTest-7: Send: [hello]"));
    EXPECT_FALSE(session.sendBinaryFrame(std::string("\0\1", 2)));
    EXPECT_TRUE(capture.contains("ToTest-7: ERR - missing protocol ToTest-7: Send: 2 binary bytes"));

    uint64_t sent = 5, recv = 6;
    session.getIOStats(sent, recv);
    EXPECT_EQ(0u, sent);
    EXPECT_EQ(0u, recv);

    session.disconnect();
    EXPECT_TRUE(session.isDisconnected());
    EXPECT_TRUE(capture.contains("ToTest-7: Shutting down WS [ToTest-7] normal and reason []"));
}

TEST(SessionTest, SignatureComponents)
{
    LogCapture capture("trace");
    TestSession session;
    Poco::JSON::Object::Ptr signature = new Poco::JSON::Object();
    signature->set("SignatureCert", "line1\\nline2\\n");
    Poco::JSON::Object::Ptr config = new Poco::JSON::Object();
    config->set("Other", "kept");

    session.setSignToUserPrivateConfig("SignatureCert", signature, config);
    session.setSignToUserPrivateConfig("SignatureKey", signature, config);

    EXPECT_EQ("line1\nline2\n", config->getValue<std::string>("SignatureCert"));
    EXPECT_EQ("kept", config->getValue<std::string>("Other"));
    EXPECT_FALSE(config->has("SignatureKey"));
    EXPECT_TRUE(capture.contains("ToTest-7: signatureconfig: Processing component 'SignatureCert' with length 14"));
    EXPECT_TRUE(capture.contains("ToTest-7: signatureconfig: Successfully added SignatureCert"));
    EXPECT_TRUE(capture.contains("ToTest-7: signatureconfig: Component SignatureKey not found in signature data"));

    Poco::JSON::Object::Ptr none;
    EXPECT_THROW(session.setSignToUserPrivateConfig("SignatureCert", none, config), Poco::NullPointerException);
}

TEST(SessionTest, DumpStateHidesSecrets)
{
    TestSession session;
    std::string part;
    session.applyBrowserLoadOption("password", "s3cret-pass", part);
    session.setZoteroAPIKey("zotero-key-123");
    session.setAiProviderAPIKey("ai-key-456");
    session.setAiImageProviderAPIKey("img-key-789");
    session.setSignatureKey("-----BEGIN PRIVATE KEY-----");

    std::ostringstream os;
    session.dumpState(os);
    const std::string dump = os.str();
    for (const char* secret : { "s3cret-pass", "zotero-key-123", "ai-key-456", "img-key-789", "PRIVATE KEY" })
        EXPECT_EQ(std::string::npos, dump.find(secret)) << secret;
    EXPECT_NE(std::string::npos, dump.find("haveDocPwd: 1"));
    EXPECT_NE(std::string::npos, dump.find("name: ToTest-7"));
}

namespace
{
/// A session attached to the near end of a socket pair, as a server session is.
struct Connected
{
    Connected()
    {
        session = std::make_shared<TestSession>(pair.kitEnd());
        pair.kitEnd()->setMessageHandler(session);
    }

    ~Connected()
    {
        if (session)
            session->dispose();
    }

    SocketPair pair;
    std::shared_ptr<TestSession> session;
};
} // namespace

TEST(SessionTest, SendsFramesOverTheSocket)
{
    LogCapture capture("trace");
    Connected c;
    EXPECT_TRUE(c.session->sendTextFrame("status: ok password=hunter2"));
    EXPECT_EQ("status: ok password=hunter2", c.pair.read());
    EXPECT_FALSE(capture.contains("hunter2")) << "secrets stay out of the log";
    EXPECT_TRUE(capture.contains("ToTest-7: Send: [status: ok password="));

    const std::string binary("\0\1\n\2", 4);
    EXPECT_TRUE(c.session->sendBinaryFrame(binary));
    EXPECT_EQ(binary, c.pair.read());
    EXPECT_TRUE(capture.contains("ToTest-7: Send: 4 binary bytes"));

    EXPECT_FALSE(c.session->sendTextFrame(std::string())) << "an empty message cannot be sent";
    EXPECT_FALSE(c.session->sendTextFrame("x", -1));

    uint64_t sent = 0, recv = 0;
    c.session->getIOStats(sent, recv);
    EXPECT_GT(sent, 0u);
}

TEST(SessionTest, IncomingMessagesReachTheDispatcherAndSurviveExceptions)
{
    LogCapture capture("error");
    Connected c;
    c.pair.write("first");
    c.pair.write("std");
    c.pair.write("last");
    EXPECT_EQ((std::vector<std::string>{ "first", "std", "last" }), c.session->received);
    EXPECT_TRUE(capture.contains("ToTest-7: Exception while handling [std]: bad thing"));
}

TEST(SessionTest, DisconnectSendsOneCloseAndClosesTheConnection)
{
    Connected c;
    c.session->disconnect();
    c.session->disconnect();
    c.pair.pollNear();
    EXPECT_EQ("close: ", c.pair.read());
    EXPECT_EQ("<closed>", c.pair.read());
    EXPECT_TRUE(c.session->isDisconnected());
}

TEST(SessionTest, ShutdownSendsItsReason)
{
    Connected c;
    c.session->shutdown(true, "going away now");
    c.pair.pollNear();
    EXPECT_EQ("close: going away now", c.pair.read());
    EXPECT_EQ("<closed>", c.pair.read());
}

TEST(SessionTest, NothingIsSentAfterDisposal)
{
    Connected c;
    c.session->dispose();
    EXPECT_FALSE(c.session->sendTextFrame("late"));
    EXPECT_FALSE(c.session->sendBinaryFrame(std::string("x")));
    uint64_t sent = 9, recv = 9;
    c.session->getIOStats(sent, recv);
    EXPECT_EQ(0u, sent);
    EXPECT_EQ(0u, recv);
    EXPECT_EQ("<timeout>", c.pair.read(0));
}
