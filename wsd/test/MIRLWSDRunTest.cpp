/*
 * Plays out the end of a server's life and checks what remains: messages, exit status, files,
 * static members and registered document brokers. Some tests drive the server or its poll threads
 * inside the test process and read MIRLWSD's statics afterwards. The death tests hand
 * runUntilShutdown a callback that sets up a situation in a child process, so they can judge only
 * by exit status, standard error and files on disk. DocBrokers is shared with other threads, so
 * the code here touches it only under DocBrokersMutex.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <unistd.h>
#include <zlib.h>

#include "common/ProcUtil.hpp"
#include "common/Process.hpp"
#include "common/Uri.hpp"
#include "common/test/LogCapture.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/test/EndToEndFixture.hpp"

namespace
{
/// A server whose run phase fails at once.
class FailingServer : public RunnableServer
{
public:
    using RunnableServer::RunnableServer;

protected:
    void innerMain() override { throw std::runtime_error("no sockets today"); }
};

/// A trace file path that a death test's child and its parent agree on.
std::string tracePath(int testProcessId)
{
    // The child passes getppid() and the parent getpid(), which are the same number: for test
    // process 1234 both get run-trace-1234.gz in the working directory.
    return (std::filesystem::current_path() / ("run-trace-" + std::to_string(testProcessId) + ".gz")).string();
}

/// True when the file is one whole gzip stream; text is what it holds.
bool inflateGzip(const std::string& path, std::string& text)
{
    std::ifstream file(path, std::ios::binary);
    std::string input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    z_stream stream{};
    // Adding 16 to MAX_WBITS makes zlib accept only the gzip format and check its trailer, the CRC
    // and the length.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return false;
    stream.next_in = reinterpret_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    char output[4096];
    int rc = Z_OK;
    // A truncated file cannot keep this loop going: with no input left inflate makes no progress
    // and returns Z_BUF_ERROR, so the result is false.
    while (rc == Z_OK)
    {
        stream.next_out = reinterpret_cast<Bytef*>(output);
        stream.avail_out = sizeof(output);
        rc = inflate(&stream, Z_NO_FLUSH);
        text.append(output, sizeof(output) - stream.avail_out);
    }
    inflateEnd(&stream);
    return rc == Z_STREAM_END;
}

/// Runs fn on poll's thread and waits for it; false when it did not run within 5 s.
bool ranWithin5s(SocketPoll& poll, std::function<void()> fn)
{
    // Shared with the callback because a timeout lets this function return first; a callback that
    // runs late still finds a live promise to set.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    poll.addCallback([fn = std::move(fn), done] {
        fn();
        done->set_value();
    });
    return future.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

// Takes DocBrokersMutex itself, so a caller that already holds it would deadlock; such a caller
// reads DocBrokers.size() directly.
std::size_t registeredCount()
{
    std::lock_guard<std::mutex> lock(DocBrokersMutex);
    return DocBrokers.size();
}
} // namespace

TEST_F(ServerStartTest, ExceptionOutOfTheRunPhase)
{
    FailingServer server;
    // Sets up the polls, the server and the jail root, which runMain must then take down although
    // an exception is on its way out.
    server.start();
    LogCapture capture("information");
    testing::internal::CaptureStderr();
    EXPECT_THROW(server.runMain(), std::runtime_error);
    EXPECT_EQ("Exception: no sockets today\n", testing::internal::GetCapturedStderr());
    EXPECT_TRUE(capture.contains(" FTL  Exception: no sockets today|"));
    EXPECT_TRUE(capture.contains("Process [mirlwsd] finished with exit status: 70"));
    // These are statics and outlive the server object, so whatever stayed in them could reach the
    // next test in this process.
    EXPECT_FALSE(MIRLWSD::Server);
    EXPECT_FALSE(MIRLWSD::PrisonerPoll);
    EXPECT_FALSE(MIRLWSD::WebServerPoll);
    EXPECT_FALSE(std::filesystem::exists(MIRLWSD::ChildRoot)) << MIRLWSD::ChildRoot;
}

TEST_F(ServerStartTest, TheApplicationBaseEndsAFailedRunWithSoftwareError)
{
    FailingServer server;
    testing::internal::CaptureStderr();
    // No start() comes first: this one call covers start-up and the failed run, and turns the
    // exception into a status where runMain lets it through.
    EXPECT_EQ(70, server.runNow());
    EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("Exception: no sockets today\n"));
    EXPECT_FALSE(std::filesystem::exists(MIRLWSD::ChildRoot)) << MIRLWSD::ChildRoot;
}

// The folder of roots goes with the last run when it is a folder; a link to
// one, which its user made, stays whatever it points to.
TEST_F(ServerStartTest, TheRunRemovesAnEmptyFolderOfRootsButNoLink)
{
    TempDirectory dir;
    std::filesystem::create_directory(dir / "target");
    std::filesystem::create_directory_symlink(dir / "target", dir / "linked");
    for (const std::string folder : {"linked", "plain"})
    {
        ConfigUtil::initialize(nullptr);
        FailingServer server({{"child_root_path", dir / folder}});
        server.start();
        // Guards the checks below: with a root somewhere else they could pass without saying
        // anything about this folder.
        ASSERT_TRUE(MIRLWSD::ChildRoot.starts_with(dir / folder)) << MIRLWSD::ChildRoot;
        testing::internal::CaptureStderr();
        EXPECT_THROW(server.runMain(), std::runtime_error);
        // Ends the capture; gtest aborts when the next round starts a second one while the first
        // is active.
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(std::filesystem::exists(MIRLWSD::ChildRoot)) << folder;
        // is_symlink looks at the link itself, while the check of the target makes sure that the
        // removal did not go through the link.
        if (folder == "linked")
            EXPECT_TRUE(std::filesystem::is_symlink(dir / folder) && std::filesystem::is_directory(dir / "target"));
        else
            EXPECT_FALSE(std::filesystem::exists(dir / folder));
    }
}

TEST_F(KitServerTest, PrisonerWakeUpPrunesOnlyWithTheRegistryFree)
{
    const std::string doc = "file:///tmp/a.odt";
    auto broker = DocumentBroker::create(DocumentBroker::ChildType::Interactive, doc, Poco::URI(doc), "/a", "", 0);
    broker->stop("test");
    {
        std::lock_guard<std::mutex> lock(DocBrokersMutex);
        DocBrokers["/a"] = broker;
    }
    broker.reset();
    {
        // Held while the poll's thread runs its hook. The hook has to skip pruning instead of
        // waiting for the lock: a blocked poll thread could not run the callbacks below, and
        // ranWithin5s would give up.
        std::lock_guard<std::mutex> lock(DocBrokersMutex);
        MIRLWSD::wakeupPrisonerPoll();
        // A wake-up's hook runs after its callbacks: once a later callback ran, the hook has returned.
        ASSERT_TRUE(ranWithin5s(*MIRLWSD::PrisonerPoll, [] {}));
        // The first callback may have run in the same wake-up as the hook under test, ahead of it.
        // Only this second one proves that the hook is through.
        ASSERT_TRUE(ranWithin5s(*MIRLWSD::PrisonerPoll, [] {}));
        EXPECT_EQ(1u, DocBrokers.size());
    }
    // With the lock free, the same wake-up now removes the entry that the earlier one had to
    // leave.
    MIRLWSD::wakeupPrisonerPoll();
    ASSERT_TRUE(ranWithin5s(*MIRLWSD::PrisonerPoll, [] {}));
    ASSERT_TRUE(ranWithin5s(*MIRLWSD::PrisonerPoll, [] {}));
    EXPECT_EQ(0u, registeredCount());
}

// The broker's thread wakes the prisoner poll only once it counts as finished: a race
// that a few rounds catch.
TEST_F(KitServerTest, AFinishedBrokerLeavesTheRegistryWithoutFurtherRequests)
{
    const std::string doc = "file:///nowhere/a.odt";
    for (int round = 0; round < 4; ++round)
    {
        auto broker = findOrCreateDocBroker(DocumentBroker::ChildType::Interactive, doc, "/a", "", "test",
                                            Poco::URI(doc), 0)
                          .first;
        ASSERT_TRUE(broker);
        broker->getPoll().lock()->startThread();
        // Lets the stop meet a broker that already has its kit, not one still waiting for it.
        ASSERT_TRUE(waitFor([&] { return broker->getPid() > 1; }));
        broker->stop("test");
        // From here on the test only reads the registry, so the entry can go only if the broker's
        // own thread wakes the poll at the right moment.
        broker.reset();
        EXPECT_TRUE(waitFor([] { return registeredCount() == 0; })) << round;
    }
}

TEST_F(KitServerTest, ListeningSockets)
{
    LogCapture capture("information");
    const std::shared_ptr<ServerSocket> clients = MIRLWSDServer::findServerPort();
    ASSERT_TRUE(clients);
    EXPECT_TRUE(capture.contains("Listening to client connections on #" + std::to_string(clients->getFD())));
    EXPECT_GE(MIRLWSD::PrisonerListenFD, 0);
    EXPECT_NE(clients->getFD(), MIRLWSD::PrisonerListenFD);
}

TEST(MIRLWSDRunDeathTest, ShutdownWithoutDocumentsEndsWithZero)
{
    // This style starts the test program afresh for the child. A plain fork would copy mutexes but
    // not the threads that may hold them. gtest restores its flags after each test, so each death
    // test sets it again.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern checks order as well as presence: each message must follow the one before, with
    // (.|\n)* spanning the lines between. The brackets around the name are escaped, or they would
    // form a character class.
    EXPECT_EXIT(runUntilShutdown({}, [] {}), testing::ExitedWithCode(0),
                "Stopping server socket listening. ShutdownRequestFlag: true, TerminationFlag: false"
                "(.|\n)*Exiting. Cleaning up lingering documents."
                "(.|\n)*Requesting child processes to terminate."
                "(.|\n)*Process \\[mirlwsd\\] finished with exit status: 0");
}

TEST(MIRLWSDRunDeathTest, SpareKitsEndMarkedDead)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static std::vector<std::shared_ptr<ChildProcess>> spare;
    EXPECT_EXIT(runUntilShutdown(
                    {},
                    [] {
                        // A kit is spare while the broker of its document waits; these wait for a
                        // configuration no kit has, until the shutdown.
                        for (const uint32_t appDocId : {5u, 6u})
                            std::thread([appDocId] { getNewChild_Blocks(nullptr, "none", appDocId); }).detach();
                        // A status of its own tells missing kits from a failed shutdown, and _Exit
                        // ends the child at once although two threads are still blocked.
                        if (!waitForSpareKits(2))
                            std::_Exit(96);
                        // These references keep the kit objects alive through the shutdown, so the
                        // second callback can still ask for their pids.
                        spare = spareKits();
                    },
                    [] {
                        for (const auto& kit : spare)
                            std::fprintf(stderr, "spare kit pid %d\n", kit->getPid());
                    }),
                testing::ExitedWithCode(0), "spare kit pid -1\nspare kit pid -1\n");
}

TEST(MIRLWSDRunDeathTest, TheTraceFileIsCompleteAtTheEnd)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runUntilShutdown({{"trace[@enable]", "true"},
                                  {"trace.path", tracePath(::getppid())},
                                  {"trace.path[@compress]", "true"}},
                                 [] { MIRLWSD::dumpIncomingTrace("001", "001", "load url=file:///a.odt"); }),
                testing::ExitedWithCode(0), "");
    const std::string path = tracePath(::getpid());
    std::string text;
    // The gzip trailer is written when the stream is finished, so a whole stream shows that the
    // shutdown closed the trace and did not just drop it.
    EXPECT_TRUE(inflateGzip(path, text));
    EXPECT_NE(std::string::npos, text.find("load url=file:///a.odt")) << text;
    std::filesystem::remove(path);
}

namespace
{
/// The registered brokers' kit pids.
std::vector<int> brokerKits()
{
    std::vector<int> pids;
    std::lock_guard<std::mutex> lock(DocBrokersMutex);
    for (const auto& [key, broker] : DocBrokers)
        pids.push_back(broker ? broker->getPid() : 0);
    return pids;
}

/// Waits until a registered broker has its kit; ends the death test's child after 20 s.
void waitForABrokerWithItsKit()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Compares the whole list, so an empty registry, a broker without its kit and a second broker
    // all keep the wait going.
    while (brokerKits() != std::vector<int>{100})
    {
        if (std::chrono::steady_clock::now() > deadline)
            std::_Exit(95);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
} // namespace

TEST(MIRLWSDRunDeathTest, ShutdownWithATabAndItsKitEndsWithZero)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runUntilShutdown({},
                                 [] {
                                     const std::string url =
                                         "file://" + kittest::folderUntilTheEnd().write("doc.txt", "hello\n");
                                     // The test never closes this end, so the shutdown meets a tab
                                     // that is still connected.
                                     const int tab = fakeSocketSocket();
                                     fakeSocketConnect(tab, MIRLWSD::ClientListenFD);
                                     const std::string handshake = Uri::encode(url, "") + " 1 " + url;
                                     fakeSocketWrite(tab, handshake.data(), static_cast<int64_t>(handshake.size()));
                                     waitForABrokerWithItsKit();
                                 }),
                testing::ExitedWithCode(0),
                "Process \\[mirlwsd\\] finished with exit status: 0");
}

TEST(MIRLWSDRunDeathTest, ShutdownWhileABrokerWaitsForAKitEndsWithZero)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runUntilShutdown({},
                                 [] {
                                     const std::string url = "file:///nowhere/doc.txt";
                                     auto broker = DocumentBroker::create(DocumentBroker::ChildType::Interactive, url,
                                                                          Poco::URI(url), "/doc", "no-such-config", 3);
                                     {
                                         // Registered by hand, so that the shutdown finds this
                                         // broker among those it has to end. The lock is released
                                         // before the broker's thread starts.
                                         std::lock_guard<std::mutex> lock(DocBrokersMutex);
                                         DocBrokers["/doc"] = broker;
                                     }
                                     broker->getPoll().lock()->startThread();
                                     // Its kit came, but not with its configuration.
                                     if (!waitForSpareKits(1))
                                         std::_Exit(96);
                                 }),
                testing::ExitedWithCode(0), "Process \\[mirlwsd\\] finished with exit status: 0");
}
