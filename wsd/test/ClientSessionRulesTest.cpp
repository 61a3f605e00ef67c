/*
 * Checks the decisions a client session takes by itself: which messages it lets through, what it
 * tells the client about settings, permissions and locks, and how it builds trace records. The
 * fixture creates its broker with the first session and gives each session a recorder; sent
 * flushes the queued lines into that recorder and returns the new ones. Configuration has to be
 * set before the call that reads it, and sent has to be called between steps whose replies are
 * compared separately. Tests that need a broker without storage build their own, and the plain
 * TEST cases call free functions directly.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Util/MapConfiguration.h>

#include "common/ConfigUtil.hpp"
#include "common/StringVector.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/LockContext.hpp"
#include "wsd/MIRLWSD.hpp"
#include "wsd/RequestDetails.hpp"
#include "wsd/test/ClientRecorder.hpp"

namespace
{
using Lines = std::vector<std::string>;

/// Sessions of a broker without a thread (the calls run on the test's), with
/// a configuration of the test's own.
class ClientRulesTest : public ::testing::Test
{
protected:
    // ConfigUtil is given a bare pointer, so the map in _config has to outlive its registration.
    void SetUp() override
    {
        StorageBase::initialize();
        ConfigUtil::initialize(_config.get());
    }

    void TearDown() override
    {
        // The configuration is unregistered while the map still exists. The sessions are then
        // disposed one by one, which covers only those made through session().
        ConfigUtil::initialize(nullptr);
        for (const auto& session : _sessions)
            session->dispose();
    }

    // Adds to the present configuration or overwrites single keys; keys set earlier stay in force.
    void configure(const std::map<std::string, std::string>& settings)
    {
        for (const auto& [key, value] : settings)
            _config->setString(key, value);
    }

    /// A session of a document on disk, admitted by the broker (and so with storage).
    std::shared_ptr<ClientSession> session(bool readOnly = false)
    {
        // All sessions made in one test share this broker and its document, which is why one view
        // can notice another one arriving.
        if (!_broker)
        {
            _uri = "file://" + _dir.write("a.odt", "text");
            _broker = DocumentBroker::create(DocumentBroker::ChildType::Interactive, _uri, Poco::URI(_uri), "/doc", "", 1);
        }
        auto recorder = std::make_shared<ClientRecorder>();
        // The id comes from the number of sessions made so far, giving "1", "2" and so on. It
        // stays unique because nothing is removed from _sessions.
        auto made = _broker->createNewClientSession(recorder, std::to_string(_sessions.size() + 1), Poco::URI(_uri),
                                                    false, RequestDetails(_uri));
        _broker->addSession(made, nullptr);
        // The file is writable: only the test makes a view read-only.
        if (readOnly)
            readOnlyRights(*made);
        _sessions.push_back(made);
        // The recorder is found again through the session's address. That address stays valid
        // because _sessions keeps the session alive as long as the fixture.
        _recorders[made.get()] = recorder;
        // Throws away the lines caused by joining, so a test starts with nothing pending for the
        // new view.
        sent(made);
        return made;
    }

    static void readOnlyRights(ClientSession& session)
    {
        // The base class version sets the flag without queueing the "perm: readonly" line that the
        // session's own setReadOnly sends.
        session.Session::setReadOnly(true);
        session.setWritable(false);
        session.setAllowChangeComments(false);
    }

    Lines sent(const std::shared_ptr<ClientSession>& session)
    {
        // The limit of 2^30 is far more than a test ever queues, so a single call writes out
        // everything that is waiting.
        session->writeQueuedMessages(1u << 30);
        return _recorders[session.get()]->takeNew();
    }

    static void input(const std::shared_ptr<ClientSession>& session, const std::string& text)
    {
        session->handleMessage(std::vector<char>(text.begin(), text.end()));
    }

    // Members are destroyed in reverse order, so the sessions go first, then the recorders and the
    // broker, and the directory and this configuration last.
    Poco::AutoPtr<Poco::Util::MapConfiguration> _config{new Poco::Util::MapConfiguration};
    TempDirectory _dir;
    std::string _uri;
    std::shared_ptr<DocumentBroker> _broker;
    std::map<const ClientSession*, std::shared_ptr<ClientRecorder>> _recorders;
    std::vector<std::shared_ptr<ClientSession>> _sessions;
};
} // namespace

// Of the print formats tried only pdf passes, whereas an export passes with its format and a
// slideshow without one. Messages other than downloadas, even an empty one, are let through.
TEST_F(ClientRulesTest, DownloadsAndPrintsAreFiltered)
{
    auto view = session();
    // Ids are compared with regard to case, so "Print" is unknown. An empty id is treated like a
    // missing one and gives the same warning.
    const struct
    {
        std::string message;
        bool passes;
        std::string warning;
    } cases[] = {
        {"downloadas name=a.pdf id=export format=pdf", true, ""},
        {"downloadas name=a id=slideshow", true, ""},
        {"downloadas name=a.pdf id=print format=pdf", true, ""},
        {"downloadas name=a.odt id=print format=odt", false, "Refusing a print to format [odt]"},
        {"downloadas name=a id=print", false, "Refusing a print to format []"},
        {"downloadas id=export", false, "No value of id in downloadas message"},
        {"downloadas name=a id=Print format=pdf", false, "Unknown downloadas id [Print]"},
        {"downloadas name=a id= format=pdf", false, "No value of id in downloadas message"},
        {"", true, ""},
        {"uno .uno:Print", true, ""},
    };
    for (const auto& c : cases)
    {
        LogCapture capture("warning");
        EXPECT_EQ(c.passes, view->filterMessage(c.message)) << c.message;
        // An empty warning text means that the log is not checked for that row, not that the log
        // has to be empty.
        if (!c.warning.empty())
        {
            EXPECT_TRUE(capture.contains(c.warning)) << c.message;
        }
    }
}

// The command name alone is not enough for uno: SaveAs modifies, while Save, Copy and
// QuickFindNext do not. A bare "uno" and an empty message have no argument to look at and must
// give false.
TEST(ClientSessionModify, CommandsThatChangeTheDocument)
{
    const struct
    {
        const char* command;
        bool modifies;
    } cases[] = {
        {"key type=input char=97 key=0", true}, {"paste mimetype=text/plain", true},
        {"setobjectgluepointfrom x", true},     {"uno .uno:Bold", true},
        {"uno .uno:SaveAs", true},              {"uno .uno:Save", false},
        {"uno .uno:Copy", false},               {"uno .uno:ToolbarModeFoo", false},
        {"uno .uno:QuickFindNext", false},      {"uno", false},
        {"mouse type=buttondown", false},       {"selecttext x", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.modifies, isModifyingCommand(StringVector::tokenize(c.command))) << c.command;
}

TEST_F(ClientRulesTest, ViewSettingsAreEchoedWithoutCredentials)
{
    // In the second row the key and URL come from the configuration and the model from the page,
    // which together count as configured. In the third row user settings are disallowed, so the
    // page's key, URL and models are all ignored. No answer contains a key.
    const struct
    {
        std::map<std::string, std::string> config;
        std::string settings;
        std::string answer;
    } cases[] = {
        {{}, "{}", R"(viewsetting: {"aiConfigured":false,"aiEthicalRating":"U"})"},
        {{{"ai.api_key", "ck"}, {"ai.api_url", "https://llm.example.org/v1"}},
         R"({"aiProviderModel":"m1","aiImageSize":"512","theme":"dark"})",
         R"(viewsetting: {"aiConfigured":true,"aiEthicalRating":"A","aiImageSize":"512","aiModelName":"m1","theme":"dark"})"},
        {{{"ai.allow_user_settings", "false"}},
         R"({"aiProviderModel":"m1","aiProviderAPIKey":"vk","aiProviderURL":"https://a.example","aiImageModel":"i"})",
         R"(viewsetting: {"aiConfigured":false,"aiEthicalRating":"U"})"},
    };
    for (const auto& c : cases)
    {
        // Each row begins with an empty configuration. The assignment gives up the old map, so the
        // new one has to be registered before anything reads a setting.
        _config = new Poco::Util::MapConfiguration;
        ConfigUtil::initialize(_config.get());
        configure(c.config);
        // The view is made after the settings are in place, and a new one per row keeps values of
        // an earlier row out of the answer.
        auto view = session();
        EXPECT_TRUE(view->handleUpdateViewSettings("updateviewsettings " + c.settings));
        EXPECT_EQ(Lines{c.answer}, sent(view)) << c.settings;
    }
    // The last session belongs to the row with user settings disallowed: the model it was sent
    // must not be stored either, besides being absent from the answer.
    EXPECT_EQ("", _sessions.back()->aiProviderModel());
}

// The model name and the host both count. An open model such as gpt-oss-20b gets A on an ordinary
// host but B on a listed provider's host, and gpt-4o, o3-mini, claude-3 and gemini- get C even
// where the host is local.
TEST_F(ClientRulesTest, EthicalRatingByModelAndHost)
{
    const struct
    {
        std::string model;
        std::string url;
        std::string rating;
    } cases[] = {
        {"gpt-oss-20b", "https://llm.example.org/v1", "A"},
        {"gpt-oss-20b", "https://API.openai.com/v1", "B"},
        {"gpt-4o", "https://llm.example.org/v1", "C"},
        {"o3-mini", "https://llm.example.org/v1", "C"},
        {"claude-3", "http://localhost:8080", "C"},
        {"gemini-", "http://localhost:8080", "C"},
        {"x", "https://api.mistral.ai/v1", "B"},
        {"llama", "http://[bad", "A"},
    };
    auto view = session();
    for (const auto& c : cases)
    {
        // A key is always sent along, because without a usable setup the rating would be "U"
        // whatever the model and URL are.
        view->handleUpdateViewSettings(R"(updateviewsettings {"aiProviderAPIKey":"k","aiProviderModel":")" + c.model +
                                       R"(","aiProviderURL":")" + c.url + "\"}");
        const Lines answer = sent(view);
        ASSERT_EQ(1u, answer.size());
        EXPECT_NE(answer[0].find("\"aiEthicalRating\":\"" + c.rating + '"'), std::string::npos)
            << c.model << ' ' << c.url << ": " << answer[0];
    }
}

// The configured key is used only together with the configured URL. Once a page names another URL
// it has to bring its own key; otherwise the key is empty and the view counts as not configured.
TEST_F(ClientRulesTest, AConfiguredKeyStaysWithTheConfiguredUrl)
{
    configure({{"ai.api_key", "server-key"}, {"ai.api_url", "https://llm.example.org/v1"}, {"ai.model", "m"}});
    auto view = session();
    // The rows build on one another. The third leaves the key empty, so the stored flag in the
    // fourth finds nothing to keep. The fifth sets "mine", and the flag in the sixth keeps it
    // although the message holds no key.
    const struct
    {
        std::string settings;
        bool configured;
        std::string key;
        std::string url;
    } cases[] = {
        {"{}", true, "server-key", "https://llm.example.org/v1"},
        {R"({"aiProviderAPIKey":"mine"})", true, "mine", "https://llm.example.org/v1"},
        {R"({"aiProviderURL":"https://evil.example"})", false, "", "https://evil.example"},
        {R"({"aiProviderURL":"https://evil.example","aiProviderAPIKeyStored":true})", false, "", "https://evil.example"},
        {R"({"aiProviderURL":"https://mine.example","aiProviderAPIKey":"mine"})", true, "mine", "https://mine.example"},
        {R"({"aiProviderURL":"https://mine.example","aiProviderAPIKeyStored":true})", true, "mine",
         "https://mine.example"},
    };
    for (const auto& c : cases)
    {
        view->handleUpdateViewSettings("updateviewsettings " + c.settings);
        const Lines answer = sent(view);
        ASSERT_EQ(1u, answer.size());
        EXPECT_NE(answer[0].find(std::string("\"aiConfigured\":") + (c.configured ? "true" : "false")),
                  std::string::npos)
            << c.settings;
        // The lower-case text "key" would appear in the answer only as part of the value
        // "server-key", so this catches the configured key being echoed.
        EXPECT_EQ(answer[0].find("key"), std::string::npos) << answer[0];
        EXPECT_EQ(c.key, view->aiProviderAPIKey()) << c.settings;
        EXPECT_EQ(c.url, view->aiProviderURL()) << c.settings;
    }
}

TEST_F(ClientRulesTest, StoredSecretsComeBackAndSigningStaysOnTheServer)
{
    auto view = session();
    // Existing private info, whose Name has to survive each later merge of signature fields.
    view->setAuthorprivateinfo(R"({"Name":"n"})");
    view->handleUpdateViewSettings(
        R"(updateviewsettings {"zoteroAPIKey":"zk","signatureCert":"c","signatureKey":"pk","signatureCa":"","aiRequestTimeout":"30"})");
    // The zotero key comes back as it was sent, while the signature key is replaced by
    // signatureKeyStored, which tells the page only that there is one.
    EXPECT_EQ(Lines{R"(viewsetting: {"aiConfigured":false,"aiEthicalRating":"U","aiRequestTimeout":"30",)"
                    R"("signatureCa":"","signatureCert":"c","signatureKeyStored":true,"zoteroAPIKey":"zk"})"},
              sent(view));
    // The signature values are merged into the private info under names with a capital S, next to
    // the Name that was already there.
    EXPECT_EQ(R"({"Name":"n","SignatureCa":"","SignatureCert":"c","SignatureKey":"pk"})", view->authorprivateinfo());
    EXPECT_EQ("30", view->aiRequestTimeout());

    // The stored flags keep both keys although the message carries no values. Fields that are
    // simply absent are emptied, which is why the certificate is blank in the private info below.
    view->handleUpdateViewSettings(R"(updateviewsettings {"zoteroAPIKeyStored":true,"signatureKeyStored":true})");
    EXPECT_EQ(Lines{R"(viewsetting: {"aiConfigured":false,"aiEthicalRating":"U","signatureKeyStored":true,)"
                    R"("zoteroAPIKey":"zk"})"},
              sent(view));
    EXPECT_EQ("pk", view->signatureKey());
    const std::string privateInfo = R"({"Name":"n","SignatureCa":"","SignatureCert":"","SignatureKey":"pk"})";
    EXPECT_EQ(privateInfo, view->authorprivateinfo());

    // Without values or stored flags every member is cleared. The private info is not rewritten in
    // this case and still holds the signature key from the update before.
    view->handleUpdateViewSettings("updateviewsettings {}");
    sent(view);
    for (const std::string& member : {view->zoteroAPIKey(), view->signatureCert(), view->signatureKey(),
                                      view->signatureCa(), view->aiRequestTimeout()})
        EXPECT_EQ("", member);
    EXPECT_EQ(privateInfo, view->authorprivateinfo());

    LogCapture capture("warning");
    // Unreadable JSON still counts as handled, so the call returns true, but it logs a warning and
    // sends no answer.
    EXPECT_TRUE(view->handleUpdateViewSettings("updateviewsettings {nope"));
    EXPECT_TRUE(capture.contains("Failed to parse updateviewsettings JSON"));
    EXPECT_EQ(Lines{}, sent(view));
}

TEST_F(ClientRulesTest, PermissionLinesAndLockRetries)
{
    auto view = session();
    // Setting the same state twice queues two lines, as the session does not suppress repeats.
    view->setReadOnly(true);
    view->setReadOnly(true);
    view->setReadOnly(false);
    view->sendFileMode(false, true, false, false);
    view->sendFileMode(true, false, false, true);
    // The readOnlyFile field is present in the second file mode line and left out of the first,
    // where it is not written as false.
    EXPECT_EQ((Lines{"perm: readonly", "perm: readonly", "perm: edit",
                     R"(filemode:{"readOnly": false, "editComment": true, "manageRedlines": false, "viewModeExtensions": ""})",
                     R"(filemode:{"readOnly": true, "readOnlyFile": true, "editComment": false, "manageRedlines": false, "viewModeExtensions": ""})"}),
              sent(view));

    // A writable view, and one read-only by its options, ask nothing of the storage.
    view->setDocURL(_uri);
    input(view, "attemptlock");
    EXPECT_EQ(Lines{}, sent(view));
    // This view is read-only through its own rights and not because a lock failed, so a retry has
    // nothing to win.
    auto reader = session(true);
    reader->setDocURL(_uri);
    input(reader, "attemptlock");
    EXPECT_EQ(Lines{}, sent(reader));
    sent(view); // the newcomer's arrival
    // Confirms that neither of the two ignored requests took the lock on the way.
    EXPECT_FALSE(_broker->getLockContext().isLocked());

    // A failed lock first makes the view read-only and then gives the reason. From here on the
    // view is read-only because of the lock, so the same request now tries for it and on success
    // returns the right to edit.
    view->setLockFailed("locked by another user");
    EXPECT_EQ((Lines{"perm: readonly", "lockfailed:locked by another user"}), sent(view));
    input(view, "attemptlock");
    EXPECT_EQ(Lines{"perm: edit"}, sent(view));
    EXPECT_TRUE(_broker->getLockContext().isLocked());
    EXPECT_TRUE(view->isLockFailed());
}

TEST_F(ClientRulesTest, AFailedLockRetryIsReported)
{
    // A document not fetched from storage cannot be locked.
    const std::string uri = "file:///nowhere/a.odt";
    // A broker of the test's own, because the one from session() has storage and its lock attempt
    // would succeed.
    auto broker = DocumentBroker::create(DocumentBroker::ChildType::Interactive, uri, Poco::URI(uri), "/x", "", 2);
    auto recorder = std::make_shared<ClientRecorder>();
    // The session is constructed directly, without the broker admitting it, so no storage gets
    // created. It therefore has to be initialized by hand.
    auto view = std::make_shared<ClientSession>(recorder, "9", broker, Poco::URI(uri), false, RequestDetails(uri));
    view->initialize();
    view->setDocURL(uri);
    view->setLockFailed("busy");
    input(view, "attemptlock");
    view->writeQueuedMessages(1u << 30);
    // The first two lines come from setLockFailed and the third from the retry. The failed retry
    // sends no further "perm:" line, as the view is still read-only.
    EXPECT_EQ((Lines{"perm: readonly", "lockfailed:busy", "lockfailed:Missing storage"}), recorder->sent());
    // This view is not in _sessions, so TearDown would not dispose of it.
    view->dispose();
}

// A level can be given by name or by number, "3" meaning error, and must lie between fatal and
// notice. The words verbose and terse choose the two ends of that range, and default goes back to
// level 6, information.
TEST_F(ClientRulesTest, LoggingLevelStaysWithinBounds)
{
    auto view = session();
    view->setDocURL(_uri);
    const struct
    {
        std::string argument;
        std::string level;
        std::string line;
    } cases[] = {
        {"warning", "warning", "Thread-local logging level being set to [warning]"},
        {"3", "error", "Thread-local logging level being set to [3]"},
        {"notice", "notice", ""},
        {"debug", "information", "Client tries to set logging level to [debug] which is outside of bounds [fatal,notice]"},
        {"none", "information", "Client tries to set logging level to [none] which is outside of bounds [fatal,notice]"},
        {"9", "information", "Exception while handling loggingleveloverride message: "},
        {"foo", "information", "Exception while handling loggingleveloverride message: "},
        {"verbose", "notice", "Client sets thread-local logging level to the most verbose allowed [notice]"},
        {"terse", "fatal", "Client sets thread-local logging level to the least verbose allowed [fatal]"},
        {"default", "information", "Thread-local logging level being set to default [6]"},
    };
    for (const auto& c : cases)
    {
        // Every row starts again at information, so a refused request shows that level and not the
        // one set by the row before. The messages looked for below also need this level to be
        // captured.
        LogCapture capture("information");
        input(view, "loggingleveloverride " + c.argument);
        // The override is thread-local. It can be read here because the message was handled on the
        // test's own thread.
        EXPECT_EQ(c.level, Log::getLevelName()) << c.argument;
        EXPECT_TRUE(capture.contains(c.line)) << c.argument;
    }
}

// Each phase needs its own fields: i takes only a time, X also a duration, and S an id and a
// thread. F without a thread is refused with a warning, and so is phase B.
TEST(ClientTraceEvent, RecordsByPhase)
{
    const uint64_t epoch = 1699999998499500;
    // The common beginning of the expected records, cut off right after the opening quote of the
    // phase.
    const std::string head = R"({"name":"a","ph":")";
    // The message's ts is added to the epoch, so 100 becomes 1699999998499600, and tid is 1 when
    // not given. The name must be a quoted string; escaped quotes in it stay escaped, so they
    // cannot end the string and begin another record. An unknown field such as x=100 in place of
    // ts yields no record but no warning either.
    const struct
    {
        std::string message;
        std::string record;
        bool warns;
    } cases[] = {
        {R"(TRACEEVENT name="a" ph=i ts=100)", head + R"(i","ts":1699999998499600,"pid":42,"tid":1},)" "\n", false},
        {R"(TRACEEVENT name="a" ph=X ts=100 dur=5 args={"k":[1,"x"]})",
         head + R"(X","args":{"k":[1,"x"]},"ts":1699999998499600,"pid":42,"tid":1,"dur":5},)" "\n", false},
        {R"(TRACEEVENT name="a" ph=S ts=100 id=7 tid=3)", head + R"(S","ts":1699999998499600,"pid":42,"tid":3,"id":7},)" "\n",
         false},
        {R"(TRACEEVENT name="a" ph=F ts=100 id=7)", "", true},
        {R"(TRACEEVENT name="a" ph=X ts=100)", "", true},
        {R"(TRACEEVENT name="a" ph=B ts=100)", "", true},
        {R"(TRACEEVENT name="a" ph=i)", "", true},
        {R"(TRACEEVENT name="a" ph=i x=100)", "", false},
        {R"(TRACEEVENT name=a ph=i ts=100)", "", true},
        {R"(TRACEEVENT name={"a":1} ph=i ts=100)", "", true},
        {R"(TRACEEVENT name="a" ph=X ts=100 dur=5 args={"k":)", "", true},
        {R"(TRACEEVENT name="a\"},{\"x" ph=i ts=1)", R"({"name":"a\"},{\"x","ph":"i","ts":1699999998499501,"pid":42,"tid":1},)" "\n",
         false},
    };
    for (const auto& c : cases)
    {
        LogCapture capture("warning");
        // The last argument, 42, becomes the pid of the record. The message itself has no field
        // for it.
        EXPECT_EQ(c.record, clientTraceEventRecord(StringVector::tokenize(c.message), epoch, 42)) << c.message;
        EXPECT_EQ(c.warns, capture.contains("Unrecognized TRACEEVENT message")) << c.message;
    }
}

namespace
{
/// A broker whose sessions the test sets, without fetching a document.
class OpenBroker : public DocumentBroker
{
public:
    using DocumentBroker::DocumentBroker;
    using DocumentBroker::sessions;
};
} // namespace

TEST_F(ClientRulesTest, DrivePathsBecomeAbsoluteAndMacroFieldsNeedTheirKeys)
{
    // A drive path's '%' stays a '%': nothing is decoded twice.
    for (const auto& [path, uri] :
         {std::pair<std::string, std::string>{"file:C:/docs/a%20b.odt", "file:///C:/docs/a%20b.odt"},
          {"file:C:/docs/100%25%20a%2541.odt", "file:///C:/docs/100%25%20a%2541.odt"},
          {"file:C:/", ""},
          {"file:///tmp/a.odt", "file:///tmp/a.odt"}})
    {
        // The path is parsed once here. In the third path, "%2541" would become "%41" if decoded
        // once and "A" if decoded twice; the expected address still has "%2541".
        const Poco::URI publicUri(path);
        // An empty expectation marks a path that is not rewritten, so the address stays exactly as
        // Poco prints it. This applies to the bare drive "file:C:/".
        const std::string expected = uri.empty() ? publicUri.toString() : uri;
        auto broker = std::make_shared<OpenBroker>(DocumentBroker::ChildType::Interactive, expected, publicUri,
                                                   "/d", "", 3);
        auto view = std::make_shared<ClientSession>(std::make_shared<ClientRecorder>(), "9", broker, publicUri, false,
                                                    RequestDetails(expected));
        view->initialize();
        // Enters the view into the broker's session map directly, which takes the place of
        // admitting it with a fetched document.
        broker->sessions()["9"] = view;
        LogCapture capture("trace");
        // The url=x is ignored in favour of the broker's address. With no kit attached, the
        // finished line shows up only in the log. The configuration is empty here, so the two
        // macro fields are missing from it.
        input(view, "load url=x");
        // The whole line, up to the log's source location.
        EXPECT_TRUE(capture.contains("No kit to forward message of session [9]: load url=" + expected +
                                     " readonly=0 accessibilityState=false|"))
            << path;
        // The map is emptied before the view is disposed, so the broker holds no session when both
        // go out of scope at the end of the row.
        broker->sessions().clear();
        view->dispose();
    }
}
