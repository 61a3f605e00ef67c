#include "kit/Kit.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/ProcUtil.hpp"
#include "common/test/LogCapture.hpp"
#include "kit/test/FakeKitServer.hpp"
#include "kit/test/TestOffice.hpp"
#include "platform/processenv/ProcessEnvironment.hpp"
#include "platform/processenv/test/EnvironmentTable.hpp"

namespace
{
/// Starts a kit and accepts its connection, reading its "hello" with its document id.
int connectKit(FakeKitServer& server, unsigned appDocId)
{
    // The order is fixed: the kit connects from its own run, and its hello is the first line on
    // the connection. Taking it here leaves the next read to return the kit's first answer to the
    // test. The checks are EXPECT ones because gtest's ASSERT macros return without a value and so
    // cannot stand in a function that returns the descriptor.
    server.startKit(appDocId);
    const int fd = server.acceptKit();
    EXPECT_GE(fd, 0);
    EXPECT_EQ(kitHello(appDocId), server.read(fd));
    return fd;
}
} // namespace

TEST(KitTest, KitSaysHelloAndEndsOnExit)
{
    FakeKitServer server;
    const int fd = connectKit(server, 42);

    server.send(fd, "exit");
    server.joinKit(42); // qvkit_main returned
    // The office is held by the process and not by the kit, so it is still there once the kit has
    // returned.
    EXPECT_NE(nullptr, getSharedOffice());
    // As a kit's process ending: the server, which waits for the connection to end, sees it end.
    EXPECT_EQ("<closed>", server.readUntil(fd, "<nothing>"));
}

TEST(KitTest, TheHelloNamesTheDocumentIdOrNothing)
{
    EXPECT_EQ("hello 42", kitHello(42));
    EXPECT_EQ("hello 4294967295", kitHello(4294967295u));
    // The id is a plain decimal that fits 32 bits: 4294967295 is the largest, and 4294967296 has
    // to give nothing where a wrapping parser would give 0. Signs, hex digits, a second or
    // trailing space, another case and a missing number give nothing too, which keeps them apart
    // from the valid id 0.
    const std::pair<const char*, std::optional<uint32_t>> cases[] = {
        { "hello 42", 42 },      { "hello 0", 0 },       { "hello 4294967295", 4294967295u },
        { "hello", std::nullopt }, { "hello ", std::nullopt }, { "hello 4294967296", std::nullopt },
        { "hello -1", std::nullopt }, { "hello +1", std::nullopt }, { "hello 42 ", std::nullopt },
        { "hello 4x", std::nullopt }, { "hello  42", std::nullopt }, { "Hello 42", std::nullopt },
        { "hello 0x2a", std::nullopt }, { "", std::nullopt },
    };
    for (const auto& [hello, id] : cases)
        EXPECT_EQ(id, appDocIdOfKitHello(hello)) << '"' << hello << '"';
}

TEST(KitTest, ExitBeforeSessionMakesNoDocument)
{
    LogCapture capture("debug");
    FakeKitServer server;
    const int fd = connectKit(server, 43);

    // The tile request comes before any session line, so there is no document to draw from. It is
    // logged and dropped, and the kit goes on to handle the "exit" after it.
    server.send(fd, "tile nviewid=0 part=0 width=256 height=256 tileposx=0 tileposy=0 tilewidth=3840 tileheight=3840");
    server.send(fd, "exit");
    server.joinKit(43);
    EXPECT_TRUE(capture.contains("No document while processing tile request."));
    EXPECT_TRUE(capture.contains("Setting our KitSocketPoll's termination flag due to 'exit' command."));
    // The absence means something only at the debug level: the next test finds "Document ctor" in
    // a capture of that same level.
    EXPECT_FALSE(capture.contains("Document ctor"));
}

TEST(KitTest, SessionLinesCreateTheDocumentAndItsSessions)
{
    LogCapture capture("debug");
    FakeKitServer server;
    const int fd = connectKit(server, 44);

    server.send(fd, "session s1 file%3A%2F%2F%2Ftmp%2Fa.odt 7");
    server.send(fd, "session s2 file%3A%2F%2F%2Ftmp%2Fa.odt 7");
    server.send(fd, "session s3 file%3A%2F%2F%2Ftmp%2Fb.odt 8"); // another document's URL: refused
    server.send(fd, "exit");
    server.joinKit(44);

    EXPECT_TRUE(capture.contains("Document ctor for [file%3A%2F%2F%2Ftmp%2Fa.odt] url [file:///tmp/a.odt] on child "
                                 "[jailid] and id [7]."));
    EXPECT_TRUE(capture.contains("Creating first session for url: file:///tmp/a.odt for sessionId: s1"));
    EXPECT_TRUE(capture.contains("Creating new session for url: file:///tmp/a.odt for sessionId: s2"));
    EXPECT_TRUE(capture.contains("New session [s2] created. Have 2 sessions now"));
    // The refused session must not get as far as the "Creating new session" message, and the final
    // count of two views shows that it left nothing behind.
    EXPECT_FALSE(capture.contains("sessionId: s3"));
    EXPECT_TRUE(capture.contains("CreateSession failed."));
    EXPECT_TRUE(capture.contains("There are 2 views."));
}

TEST(KitTest, UnknownTokensAreLoggedAndIgnored)
{
    LogCapture capture("debug");
    FakeKitServer server;
    const int fd = connectKit(server, 45);

    // "childish" begins like the "child-" prefix without being one. "setconfig" comes with one,
    // three and two arguments, and two of the three are to be refused, which leaves the form with
    // a name and a value as the accepted one.
    for (const char* line : { "childish", "setconfig a", "setconfig a b c", "setconfig a b" })
        server.send(fd, line);
    server.send(fd, "exit");
    server.joinKit(45);

    EXPECT_TRUE(capture.contains("Bad or unknown token [childish]"));
    const std::vector<std::string> lines = capture.lines();
    EXPECT_EQ(2, std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                  return line.find("Bad or unknown token [setconfig]") != std::string::npos;
              }));
}

TEST(KitTest, DisconnectEndsTheKitAndReleasesItsDocument)
{
    LogCapture capture("debug");
    FakeKitServer server;
    const int fd = connectKit(server, 46);

    server.send(fd, "session s1 file%3A%2F%2F%2Ftmp%2Fc.odt 9");
    // No "exit" is sent here, so the end of the connection alone has to make the kit return.
    server.close(fd);
    server.joinKit(46);

    // The document goes with the connection, also for a kit whose poll the run loop keeps.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The document may be released on the run loop's thread after joinKit has returned, hence the
    // polling. The deadline keeps a missing release from hanging the test, and as the loop also
    // ends on the deadline, the check is repeated after it.
    while (!capture.contains("~Document dtor for [file%3A%2F%2F%2Ftmp%2Fc.odt]") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(capture.contains("~Document dtor for [file%3A%2F%2F%2Ftmp%2Fc.odt]"));
}

TEST(KitTest, FailedConnectionEndsTheKitAtOnce)
{
    LogCapture capture("error");
    FakeKitServer server;
    // Nothing listens on this socket, so the kit's connect is refused and there is no connection
    // to accept. It is closed only after the join, as the kit uses it until then; the message
    // check needs just its number.
    const int notListening = fakeSocketSocket();
    server.startKit(47, notListening);
    server.joinKit(47);
    fakeSocketClose(notListening);
    EXPECT_TRUE(capture.contains("Fatal error connecting to socket #" + std::to_string(notListening) + " (ECONNREFUSED: "));
}

TEST(KitTest, TwoKitsShareOneOffice)
{
    // The office outlives the test: an earlier test of the process may have loaded it and entered
    // its main loop already, and then this test's kits must not enter it again.
    const std::shared_ptr<TOKit> earlier = getSharedOffice();
    // The run counter belongs to the office and carries over between tests, so this test looks at
    // the difference. Without an office yet, the count starts from 0.
    const int runsBefore = earlier ? testingOf(earlier.get())->mainLoopRuns() : 0;

    FakeKitServer server;
    const int fd1 = connectKit(server, 48);
    const int fd2 = connectKit(server, 49);

    const std::shared_ptr<TOKit> office = getSharedOffice();
    ASSERT_NE(nullptr, office);
    if (earlier)
    {
        EXPECT_EQ(earlier, office);
    }
    OfficeCoreTesting* testing = testingOf(office.get());
    ASSERT_NE(nullptr, testing);
    // One main loop serves both: it is seen polling, entered by this test's kits only if they
    // loaded the office, and entered once in all.
    const int polls = testing->mainLoopPolls();
    // The poll count is read before the wake-up. Read afterwards, it could already include the
    // poll that the wake-up caused, and the loop below would wait for another one.
    testing->wakeMainLoop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (testing->mainLoopPolls() == polls && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(testing->mainLoopPolls(), polls);
    // With an office from an earlier test the count was 1 and stays 1, a difference of 0. With a
    // fresh one it goes from 0 to 1, although two kits were started.
    EXPECT_EQ(earlier ? 0 : 1, testing->mainLoopRuns() - runsBefore);
    EXPECT_EQ(1, testing->mainLoopRuns());
    EXPECT_FALSE(getQVKitVersion().empty());

    server.send(fd1, "exit");
    server.send(fd2, "exit");
    server.joinKit(48);
    server.joinKit(49);
    EXPECT_EQ(office, getSharedOffice());
}

// The core's variables are main's to set, before any thread: the first kit, which loads the
// core on its own thread, leaves the table as start-up left it and writes none of them.
TEST(KitTest, StartUpSetsTheCoreEnvironmentAndTheFirstKitKeepsIt)
{
    namespace Env = Platform::ProcessEnvironment;
    const char* const variables[] = { "SAL_KIT_OPTIONS", "KIT_DISABLE_SHARED_LIBRARY_LOADER", "CONFIGURATION_LAYERS",
                                      CertificateAuthorityVariable };
    // The variables are removed first, so that a value written by the kit would show up as one
    // that is no longer missing.
    for (const char* name : variables)
        Env::unset(name);
    {
        EnvironmentTable::StartUpOver over;
        // The shape is taken before the kit's thread exists and compared after the join, so the
        // two readings enclose the kit's whole run.
        const EnvironmentTable::Shape before = EnvironmentTable::shape();
        testing::internal::CaptureStderr();
        FakeKitServer server;
        const int fd = connectKit(server, 50);
        // An unchanged table says something about loading only if the core is in fact there.
        EXPECT_NE(nullptr, getSharedOffice()) << "the core is loaded";
        server.send(fd, "exit");
        server.joinKit(50);
        const std::string reported = testing::internal::GetCapturedStderr();
        EXPECT_EQ(before, EnvironmentTable::shape());
        EXPECT_EQ(std::string::npos, reported.find("caller error")) << reported;
        for (const char* name : variables)
            EXPECT_EQ(std::nullopt, Env::get(name)) << name;
    }

    // This runs after the inner block, once the kit has been joined and the StartUpOver object is
    // gone, so here the variables are set as at start-up, with no kit of this test running.
    setupKitStartUpEnvironment();
    EXPECT_EQ("unipoll:notebookbar:sc_no_grid_bg:sc_print_twips_msgs", Env::get("SAL_KIT_OPTIONS"));
    EXPECT_EQ("1", Env::get("KIT_DISABLE_SHARED_LIBRARY_LOADER"));
    EXPECT_EQ(269u, Env::value("CONFIGURATION_LAYERS").size());
    EXPECT_EQ("", Env::get(CertificateAuthorityVariable)) << "set, to no folder";
}

namespace
{
// Carries one callback's result from the run loop's thread to the waiting test. The mutex guards
// the other fields, and called is what the wait tests. A std::string cannot hold null, so
// payloadWasNull keeps a null payload apart from an empty one.
struct CallbackRecord
{
    std::mutex mutex;
    std::condition_variable cv;
    std::string threadName;
    bool called = false;
    bool payloadWasNull = false;
    std::string payload;
};

// Runs twice for a callback raised on a foreign thread. The first time pushToMainThread takes the
// call over, with this same function as its target, and nothing is recorded. The second time, on
// the run loop, it returns false and the record is filled in there, which is why the thread's name
// is taken after that check.
void recordingCallback(TOKitCallbackType type, const char* payload, void* data)
{
    if (KitSocketPoll::pushToMainThread(recordingCallback, type, payload, data))
        return;

    auto* record = static_cast<CallbackRecord*>(data);
    std::lock_guard<std::mutex> lock(record->mutex);
    record->threadName = ProcUtil::getThreadName();
    record->payloadWasNull = payload == nullptr;
    record->payload = payload ? payload : "";
    record->called = true;
    // Notified with the lock held: the record lives on the waiting test's stack, and the waiter
    // cannot go on and destroy the condition variable before the lock is released.
    record->cv.notify_all();
}
} // namespace

TEST(KitTest, CoreThreadCallbacksRunOnTheRunLoop)
{
    FakeKitServer server;
    const int fd = connectKit(server, 51);
    // A kit whose core fails to load does not connect, so after its hello the shared office can be
    // used.
    const std::shared_ptr<TOKit> office = getSharedOffice();
    OfficeCoreTesting* testing = testingOf(office.get());
    ASSERT_NE(nullptr, testing);

    for (const char* payload : { "text", static_cast<const char*>(nullptr) })
    {
        // A new record for each payload starts with called false, so the second round cannot be
        // satisfied by the first one's callback.
        CallbackRecord record;
        office->setGlobalCallback(recordingCallback, &record);
        testing->raiseGlobalCallback(KIT_CALLBACK_STATE_CHANGED, payload, /*foreignThread=*/true);

        std::unique_lock<std::mutex> lock(record.mutex);
        // The callback may have run before the lock was taken. The predicate is tested before
        // sleeping, so that early notification is not lost.
        ASSERT_TRUE(record.cv.wait_for(lock, std::chrono::seconds(10), [&] { return record.called; }));
        EXPECT_EQ("qvkit_runloop", record.threadName);
        EXPECT_EQ(payload == nullptr, record.payloadWasNull);
        EXPECT_EQ(payload ? payload : "", record.payload);
        // The office outlives the record, so the callback is taken out before the record goes out
        // of scope.
        office->setGlobalCallback(nullptr, nullptr);
    }

    server.send(fd, "exit");
    server.joinKit(51);
}

TEST(KitTest, FailedCoreLoadIsNotUsedAndALaterKitTriesAgain)
{
    // A loaded core stays for the process, so a failing load can be seen only while no test has
    // loaded one.
    if (getSharedOffice())
        GTEST_SKIP() << "the office core is already loaded in this process";

    LogCapture capture("error");
    FakeKitServer server;
    TempDirectory empty;
    KitHostServices host;
    host.installationFolder = empty.path() + '/';
    host.dataFolderPath = empty.path();
    setKitHostServices(host);

    server.startKit(52);
    server.joinKit(52);
    EXPECT_TRUE(capture.contains("The office core could not be loaded; the kit does not connect."));
    EXPECT_EQ(nullptr, getSharedOffice());
    FakeKitServer retry; // restores the stand-in's folder
    const int fd = connectKit(retry, 53);
    EXPECT_NE(nullptr, getSharedOffice());
    retry.send(fd, "exit");
    retry.joinKit(53);
}

TEST(KitTest, OnlyChildDashLinesReachSessions)
{
    LogCapture capture("error");
    FakeKitServer server;
    const int fd = connectKit(server, 46);

    server.send(fd, "session s1 file%3A%2F%2F%2Ftmp%2Fa.odt 7");
    // Without the dash the word is an unknown token for the kit itself. With "child-s1" the rest
    // of the line goes to session s1, whose answer comes back under "client-s1". That answer is
    // the first line read after the hello, so the line without the dash got no reply.
    server.send(fd, "child nosuchcommand");
    server.send(fd, "child-s1 nosuchcommand");
    EXPECT_EQ("client-s1 error: cmd=nosuchcommand kind=nodocloaded", server.read(fd));

    server.send(fd, "exit");
    server.joinKit(46);
    EXPECT_TRUE(capture.contains("Bad or unknown token [child]"));
    EXPECT_FALSE(capture.contains("Unexpected request"));
}
