// Chat-completions requests through the host's transport slot: the body, the
// authorisation, the time-out, and the completion judged by its status.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/Log.hpp"
#include "common/Util.hpp"
#include "common/test/LogCapture.hpp"
#include "platform/win32/Debugger.hpp"
#include "wsd/AIUtil.hpp"
#include "wsd/test/AIChatHarness.hpp"

namespace
{
using namespace AIChatJson;

class AIChatRequestTest : public testing::Test
{
protected:
    std::string lastFrame() { return harness.owner->waitForFrames(1).back(); }

    ScriptedTransport transport;
    AIChatHarness harness;
};

// Names come back in the order of the array, so a comparison with a list checks the order of the
// tools as well as their presence.
std::vector<std::string> toolNames(const JsonUtil::ObjectPtr& body)
{
    std::vector<std::string> names;
    const Poco::JSON::Array::Ptr tools = body->getArray("tools");
    for (std::size_t i = 0; i < tools->size(); ++i)
        names.push_back(tools->getObject(i)->getObject("function")->getValue<std::string>("name"));
    return names;
}

TEST_F(AIChatRequestTest, bodyIsCompactSortedAndCarriesTheKindsTools)
{
    // The trailing slash is deliberate: the endpoint path has to be joined with a single slash, as
    // the URL check below shows.
    harness.run([&] { harness.owner->settings.baseUrl = "http://127.0.0.1:9/v1/"; });
    harness.send(request("r1", R"(,"docType":"spreadsheet")"));
    const AIHttpRequest sent = transport.waitForRequests(1).at(0);
    EXPECT_EQ(sent.url, "http://127.0.0.1:9/v1/chat/completions");
    EXPECT_EQ(sent.authorization, "Bearer sk-secret-123");
    EXPECT_EQ(sent.timeoutSecs, 300);
    // A search with rfind limited to position 0 is a prefix test. The body begins with messages
    // because members are written in alphabetical order, and content precedes role for the same
    // reason.
    EXPECT_EQ(sent.body.rfind(R"({"messages":[{"content":"You are a helpful AI assistant)", 0), 0u);
    // The leading bracket closes the messages array, so this one piece of text fixes the order and
    // spacing of all the members that follow it.
    const std::size_t model = sent.body.find(R"(],"model":"test-model","temperature":0.1,"tool_choice":"auto","tools":[)");
    EXPECT_NE(model, std::string::npos);
    EXPECT_NE(sent.body.find(R"(},{"content":"Hello","role":"user"}],"model")"), std::string::npos);
    // Line breaks inside the prompt are escaped in JSON, so a raw one could only come from
    // indented output.
    EXPECT_EQ(sent.body.find("\n"), std::string::npos);
}

TEST_F(AIChatRequestTest, toolsFollowTheDocumentKind)
{
    // A document without a kind gets every tool listed for the other kinds except propose_outline,
    // which stays with presentations. Spreadsheets have neither the transform nor the link tool.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"spreadsheet",
         {"generate_image", "extract_document_structure", "list_calc_functions", "evaluate_formula",
          "set_cell_formula"}},
        {"presentation",
         {"generate_image", "extract_document_structure", "transform_document_structure", "propose_outline",
          "extract_link_targets"}},
        {"text",
         {"generate_image", "extract_document_structure", "transform_document_structure", "extract_link_targets"}},
        {"drawing",
         {"generate_image", "extract_document_structure", "transform_document_structure", "extract_link_targets"}},
        {"",
         {"generate_image", "extract_document_structure", "transform_document_structure", "extract_link_targets",
          "list_calc_functions", "evaluate_formula", "set_cell_formula"}},
    };
    for (const auto& [kind, names] : cases)
    {
        harness.run(
            [&]
            {
                // The tool array is wrapped in an object so that toolNames can read it just like a
                // request body.
                Poco::JSON::Object::Ptr body = new Poco::JSON::Object();
                body->set("tools", harness.owner->chat().buildToolDefinitions(kind));
                EXPECT_EQ(toolNames(body), names) << kind;
            });
    }
}

TEST_F(AIChatRequestTest, toolDescriptionsCarryTheKindsParts)
{
    harness.run(
        [&]
        {
            AIChatSession& chat = harness.owner->chat();
            // Tools are addressed by position, so the indexes below depend on the order checked in
            // toolsFollowTheDocumentKind. Index 2 is the transform tool for presentations and
            // texts, and index 3 is propose_outline for a presentation but extract_link_targets
            // for a text.
            const auto description = [&](const std::string& kind, std::size_t index)
            { return chat.buildToolDefinitions(kind)->getObject(index)->getObject("function")->getValue<std::string>("description"); };
            EXPECT_EQ(description("drawing", 1), "Inspect the open document as JSON.");
            const std::string presentation = description("presentation", 2);
            // The transform description is put together per kind: a presentation gets the slide
            // command reference and its own section but not the Writer one, and a text document
            // gets the reverse of those two sections.
            EXPECT_NE(presentation.find(AIUtil::slideCommandsReference()), std::string::npos);
            EXPECT_NE(presentation.find("--- Impress/ODP Presentations ---"), std::string::npos);
            EXPECT_EQ(presentation.find("--- Writer Content Controls ---"), std::string::npos);
            const std::string text = description("text", 2);
            EXPECT_EQ(text.find("--- Impress/ODP Presentations ---"), std::string::npos);
            EXPECT_NE(text.find("--- Writer Content Controls ---"), std::string::npos);
            const std::string outline = description("presentation", 3);
            const std::string ending =
                "\n\nGive at most 30 slides. Open with an opening title slide and end with a closing slide.";
            // Compares the tail only, so the slide limit and the title and closing rule must be
            // the last thing the model reads in this description.
            EXPECT_EQ(outline.substr(outline.size() - ending.size()), ending);
            // A tool without parameters still sends an object schema with empty properties and an
            // empty required list, instead of leaving them out.
            EXPECT_EQ(JsonUtil::objectToString(chat.buildToolDefinitions("text")->getObject(3)->getObject("function")->getObject("parameters")),
                      R"({"properties":{},"required":[],"type":"object"})");
            const Poco::JSON::Array::Ptr calc = chat.buildToolDefinitions("spreadsheet");
            const auto required = [&](std::size_t index)
            {
                return JsonUtil::objectToString(
                    calc->getObject(index)->getObject("function")->getObject("parameters"));
            };
            // Index 3 is evaluate_formula, which needs both a cell and a formula. Index 4,
            // set_cell_formula, marks nothing as required in its schema.
            EXPECT_NE(required(3).find(R"("required":["cell","formula"])"), std::string::npos);
            EXPECT_NE(required(4).find(R"("required":[])"), std::string::npos);
        });
}

TEST_F(AIChatRequestTest, emptyKeyStillSendsBearerAndTimeOutFollowsTheSetting)
{
    // The fields are given in order: key, model, base URL and time-out text. The time-out is a
    // text setting, and its "45s" arrives at the transport as 45 seconds.
    harness.run([&] { harness.owner->settings = AIChatSettings{"", "m", "http://127.0.0.1:9", "45s"}; });
    harness.send(request("r1"));
    const AIHttpRequest sent = transport.waitForRequests(1).at(0);
    EXPECT_EQ(sent.authorization, "Bearer ");
    EXPECT_EQ(sent.timeoutSecs, 45);
}

TEST(AIChatTimeoutTest, requestTimeoutText)
{
    // Ten seconds is the lower limit, so 5 and -3 both become 10 while 11 is kept. Leading spaces
    // and trailing letters are ignored. Text without a number, or a number too large for an int,
    // gives the default of 300.
    const std::pair<const char*, int> cases[] = {
        {"", 300}, {"5", 10}, {"11", 11}, {"45s", 45}, {"abc", 300}, {"-3", 10}, {" 12", 12}, {"99999999999", 300},
    };
    for (const auto& [text, seconds] : cases)
        EXPECT_EQ(parseRequestTimeout(text), seconds) << text;
}

TEST_F(AIChatRequestTest, statusesMapToTheirErrors)
{
    // Status 0 stands for a time-out and -1 for a failed connection; neither is an HTTP status. A
    // 429 is read further: insufficient_quota in either code or type means the quota is used up,
    // anything else is a rate limit. 418 shows the fallback, which passes the number on in
    // errorArg. Its text needs the longer raw string delimiter because the closing parenthesis and
    // quote after 418 would end a plain one.
    const struct
    {
        int status;
        std::string reply;
        std::string frame;
    } cases[] = {
        {401, "", R"({"error":"Invalid API key","errorCode":"apiInvalidKey","requestId":"r1","success":false})"},
        {403, "", R"({"error":"API key lacks permissions","errorCode":"apiKeyPermissions","requestId":"r1","success":false})"},
        {429, R"({"error":{"code":"insufficient_quota"}})",
         R"({"error":"API quota exceeded - check your plan and billing details","errorCode":"apiQuotaExceeded","requestId":"r1","success":false})"},
        {429, R"({"error":{"type":"insufficient_quota","code":"x"}})",
         R"({"error":"API quota exceeded - check your plan and billing details","errorCode":"apiQuotaExceeded","requestId":"r1","success":false})"},
        {429, "slow down",
         R"({"error":"Rate limited - please wait a moment and retry","errorCode":"apiRateLimited","requestId":"r1","success":false})"},
        {500, "", R"({"error":"API server error - try again later","errorCode":"apiServerError","requestId":"r1","success":false})"},
        {503, "", R"({"error":"Service temporarily unavailable","errorCode":"apiServiceUnavailable","requestId":"r1","success":false})"},
        {418, "", R"x({"error":"API error (418)","errorArg":"418","errorCode":"apiError","requestId":"r1","success":false})x"},
        {400, R"({"error":{"param":"top_p"}})", R"({"error":"Invalid request","errorCode":"apiInvalidRequest","requestId":"r1","success":false})"},
        {0, "", R"({"error":"Request timeout","errorCode":"requestTimeout","requestId":"r1","success":false})"},
        {-1, "", R"({"error":"Network error - please check your connection","errorCode":"networkError","requestId":"r1","success":false})"},
        {200, textReply("Done"), R"({"content":"Done","requestId":"r1","success":true})"},
    };
    std::size_t count = 0;
    for (const auto& c : cases)
    {
        transport.script(c.status, c.reply);
        harness.send(request("r1"));
        // Frames pile up over the cases, so each one waits for the next total, and the check below
        // it makes sure that a case sends exactly one. That also shows that the 400 about top_p
        // ends in an error without a retry frame.
        const std::vector<std::string> frames = harness.owner->waitForFrames(++count);
        ASSERT_EQ(frames.size(), count);
        EXPECT_EQ(frames.back(), "aichatresult: " + c.frame) << c.status;
        // The loop must be gone after a success as well as after each error, so that every case
        // starts from an idle session.
        harness.run([&] { EXPECT_EQ(AIChatSessionTestAccess::loop(harness.owner->chat()), nullptr); });
    }
}

TEST_F(AIChatRequestTest, rejectedTemperatureIsRetriedOnce)
{
    // The retry depends on param naming the temperature; a 400 about another parameter is reported
    // at once, as the status table above shows.
    const std::string rejected = R"({"error":{"message":"unsupported","param":"temperature"}})";
    transport.script(400, rejected);
    // The same rejection again shows that the retry happens once: without that limit a third
    // request would be sent and left unanswered.
    transport.script(400, rejected);
    harness.send(request("r1"));
    const std::vector<std::string> frames = harness.owner->waitForFrames(1);
    EXPECT_EQ(frames.back(),
              R"(aichatresult: {"error":"Invalid request","errorCode":"apiInvalidRequest","requestId":"r1","success":false})");
    const std::vector<AIHttpRequest> requests = transport.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find("\"temperature\":0.1"), std::string::npos);
    // The member is left out of the second body altogether, not sent with another value.
    EXPECT_EQ(requests[1].body.find("temperature"), std::string::npos);
}

TEST_F(AIChatRequestTest, withoutTransportTheRequestFailsAtOnce)
{
    // Empties the slot that requests go through, although the fixture's transport object still
    // exists.
    setAIHttpTransport(nullptr);
    harness.run(
        [&]
        {
            // The action is called directly and the frame is checked inside the same task, so an
            // error that was merely queued for later would fail here.
            harness.owner->chat().handleAction(request("r1"));
            EXPECT_EQ(harness.owner->frames(),
                      std::vector<std::string>{R"(aichatresult: {"error":"Network error - please check your connection","errorCode":"networkError","requestId":"r1","success":false})"});
            // A loop left behind would wait for a reply that cannot come.
            EXPECT_EQ(AIChatSessionTestAccess::loop(harness.owner->chat()), nullptr);
        });
}

// The broker lets go of its poll while a reply is on its way to it: the reply keeps
// the poll, so its last reference goes on the poll's own thread and never on the
// request thread, which may then destroy it while the process ends.
TEST_F(AIChatRequestTest, aQueuedReplyKeepsTheBrokerPollUntilItRuns)
{
    // Filled in by the deleter below, which only notes the pointer and the thread. Deleting there
    // would have the poll's own thread join itself.
    SocketPoll* released = nullptr;
    std::promise<std::thread::id> releasedOn;
    // Deleted by the test below, so that the poll thread is joined.
    std::shared_ptr<SocketPoll> poll(new SocketPoll("reply_poll"),
                                     [&](SocketPoll* last)
                                     {
                                         released = last;
                                         releasedOn.set_value(std::this_thread::get_id());
                                     });
    poll->startThread();
    std::promise<std::thread::id> pollThread;
    std::promise<void> go;
    // A shared future can be copied, and so can a callback that holds it; a plain future would
    // make the lambda move-only.
    std::shared_future<void> goSignal = go.get_future().share();
    // Blocks the poll's thread until go is set. A reply posted meanwhile stays in the queue, which
    // gives the test time to drop its own reference.
    poll->addCallback(
        [&pollThread, goSignal]
        {
            pollThread.set_value(std::this_thread::get_id());
            goSignal.wait();
        });
    std::promise<int> answered;
    // The completion receives the bare status. The poll is handed over by shared pointer, and that
    // is the reference this test follows.
    harness.run([&]
                { AIChatSessionTestAccess::postViaTransport(harness.owner->chat(), poll,
                                                            [&](int status, std::string) { answered.set_value(status); }); });
    ASSERT_EQ(transport.waitForRequests(1).size(), 1u);
    // This thread stands for the request thread; the poll is held in the callback above.
    transport.release(-1, std::string());
    // After this the queued reply has to be what keeps the poll alive. If it held no reference,
    // the deleter would run right here, on the wrong thread.
    poll.reset();
    go.set_value();
    // Waiting for the answer first proves that the reply ran after the test had let go of the
    // poll.
    EXPECT_EQ(answered.get_future().get(), -1);
    EXPECT_EQ(releasedOn.get_future().get(), pollThread.get_future().get());
    // Both futures have been read, so the deleter is done with the pointer and this thread can
    // destroy the poll.
    delete released;
}

/// Holds the first thread that logs a line containing text (at warning level
/// and above) inside the log call, until released.
class LogLineHold
{
public:
    // Log lines are led to the sink by pretending that a debugger is attached. The sink is set
    // before logging is started at warning level, so no line is written before it can be checked.
    explicit LogLineHold(std::string text)
        : _text(std::move(text))
    {
        Platform::setDebuggerPresentOverride(true);
        Platform::setDebugOutputSink([this](std::u16string_view line) { onLine(Util::wideToUtf8(line)); });
        Log::initialize("test", "warning");
    }
    // The release has to come first: a thread still held in onLine waits on the members that are
    // about to be destroyed. Afterwards the sink and the debugger override are removed and logging
    // returns to fatal only.
    ~LogLineHold()
    {
        release();
        Platform::setDebugOutputSink({});
        Platform::setDebuggerPresentOverride(std::nullopt);
        Log::initialize("test", "fatal");
    }
    // Returns false if no matching line came within 20 seconds. The predicate also covers a line
    // that was held before this call, when the notification has already passed.
    bool waitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(20), [&] { return _held; });
    }
    // The flag stays set, so matching lines logged later pass straight through and a second call,
    // such as the destructor's, does no harm.
    void release()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _released = true;
        _changed.notify_all();
    }

private:
    // Runs on the thread that is logging, inside its log call, so blocking here freezes that
    // thread exactly at the line.
    void onLine(const std::string& line)
    {
        // Other lines leave before the mutex is taken, so the other threads can go on logging
        // while one is held. The text is const and needs no lock.
        if (line.find(_text) == std::string::npos)
            return;
        std::unique_lock<std::mutex> lock(_mutex);
        _held = true;
        _changed.notify_all();
        // Waiting gives up the mutex, without which waitUntilHeld and release could not get in.
        _changed.wait(lock, [&] { return _released; });
    }

    const std::string _text;
    std::mutex _mutex;
    std::condition_variable _changed;
    // This flag and the next are read and written only under the mutex; one condition variable
    // serves both directions, hence notify_all.
    bool _held = false;
    bool _released = false;
};

// The broker's poll is stopping when a reply comes: the poll refuses it. The
// broker joins its poll and lets it go while the request thread is still at the
// refusal: the reply, with the poll's and the session's references, must not be
// released there afterwards, or the request thread destroys the poll.
TEST_F(AIChatRequestTest, aReplyRefusedByAStoppingPollIsReleasedByTheJoiner)
{
    std::promise<std::thread::id> pollReleasedOn;
    std::promise<std::thread::id> sessionReleasedOn;
    // Unlike in the test before, this deleter may destroy the poll at once, because its thread has
    // been joined by the time the last reference is expected to go.
    std::shared_ptr<SocketPoll> poll(new SocketPoll("refusing_poll"),
                                     [&](SocketPoll* last)
                                     {
                                         pollReleasedOn.set_value(std::this_thread::get_id());
                                         delete last;
                                     });
    // Its value is never used. The pointer is captured by the completion, so its deleter tells on
    // which thread that completion was destroyed.
    std::shared_ptr<int> session(new int(0), [&](int* last)
                                 {
                                     sessionReleasedOn.set_value(std::this_thread::get_id());
                                     delete last;
                                 });
    poll->startThread();
    std::promise<void> entered;
    std::promise<void> go;
    poll->addCallback([&entered, goSignal = go.get_future().share()]
                      {
                          entered.set_value();
                          goSignal.wait();
                      });
    // The poll's thread must be inside the callback before stop() is called. Otherwise it could
    // end at once, and the poll would be finished and not still stopping when the reply arrives.
    entered.get_future().wait();
    poll->stop();
    std::atomic<bool> answered{false};
    harness.run(
        [&]
        {
            AIChatSessionTestAccess::postViaTransport(harness.owner->chat(), poll,
                                                      [&answered, session](int, std::string) { answered = true; });
        });
    // From here on the completion holds the only reference, so releasing the completion releases
    // the session.
    session.reset();
    ASSERT_EQ(transport.waitForRequests(1).size(), 1u);

    // The text matches the warning logged when this poll refuses a callback, which is the moment
    // to freeze the request thread.
    LogLineHold hold("a callback queued on the stopping poll [refusing_poll]");
    // A separate thread has to deliver the reply, because this one plays the broker and must go on
    // while the delivery is held.
    std::thread requester([&] { transport.release(-1, std::string()); });
    ASSERT_TRUE(hold.waitUntilHeld());
    // The broker, as it does: its poll's thread joined first, then its reference dropped.
    go.set_value();
    // Joining before the reference is dropped matters: the deleter destroys the poll, and its
    // thread must have ended by then.
    poll->joinThread();
    poll.reset();
    // Only now may the request thread continue past the refusal. Anything it still owned would be
    // released by it here and show up as the wrong thread id below.
    hold.release();
    requester.join();

    const auto broker = std::this_thread::get_id();
    auto pollReleased = pollReleasedOn.get_future();
    // A wait of zero seconds is enough because both threads are done. If the poll had leaked, this
    // fails at once where get() would block for good.
    ASSERT_EQ(std::future_status::ready, pollReleased.wait_for(std::chrono::seconds(0)));
    EXPECT_EQ(broker, pollReleased.get()) << "the request thread released the poll";
    auto sessionReleased = sessionReleasedOn.get_future();
    ASSERT_EQ(std::future_status::ready, sessionReleased.wait_for(std::chrono::seconds(0)));
    EXPECT_EQ(broker, sessionReleased.get()) << "the request thread released the session";
    // A refused reply is dropped without being run, so the completion is never called with the -1.
    EXPECT_FALSE(answered);
}

TEST_F(AIChatRequestTest, noLogLineHoldsTheKey)
{
    // Trace level captures the most detailed lines too, so the check covers more than the
    // warnings.
    LogCapture capture("trace");
    // A user name, a password and a query are put into the base URL, because that address is
    // written to the log for each round.
    harness.run([&] { harness.owner->settings.baseUrl = "http://user:pw@127.0.0.1:9/v1?key=q"; });
    // Here the provider repeats the key in its own error message, so logging the reply unchanged
    // would reveal it even if the request were logged without it.
    transport.script(401, R"({"error":{"message":"Incorrect API key provided: sk-secret-123"}})");
    harness.send(request("r1"));
    harness.owner->waitForFrames(1);
    // Lets work that was queued behind the frame finish before the log is read.
    harness.run([] {});
    EXPECT_TRUE(capture.contains("AIChat: provider returned HTTP 401 for request [r1]"));
    // The address is logged without user, password and query, although the endpoint path is there.
    // The bar directly after the path leaves no room for a query behind it.
    EXPECT_TRUE(capture.contains("round 1 to http://127.0.0.1:9/v1/chat/completions|"));
    for (const char* secret : {"sk-secret-123", "pw@", "key=q"})
        EXPECT_FALSE(capture.contains(secret)) << secret;
}
} // namespace
