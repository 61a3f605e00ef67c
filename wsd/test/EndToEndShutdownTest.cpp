// A shutdown request while a document has unsaved edits: the server saves it
// as "recycling" and ends the process with 0. A request made before the server runs
// ends it as soon as it runs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "wsd/test/EndToEndFixture.hpp"

namespace
{
std::string& documentPath()
{
    static std::string path;
    return path;
}

/// In the death test's child: a document with an unsaved edit when shutdown is requested.
void openAndEdit()
{
    documentPath() = kittest::folderUntilTheEnd().write("a.odt", "Hello");
    static std::unique_ptr<Page> page = openLoadedPage("file://" + documentPath());
    page->send("key type=input char=122 key=0");
    if (page->await("statechanged: .uno:ModifiedStatus=true").empty())
        std::_Exit(93);
}

/// What the file holds when the server ends the process.
void reportSaved() { std::fprintf(stderr, "saved: %s\n", readAll(documentPath()).c_str()); }
} // namespace

TEST(EndToEndDeathTest, AShutdownRequestSavesAsRecyclingAndEndsWithZero)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runUntilShutdown({}, openAndEdit, reportSaved), testing::ExitedWithCode(0),
                "Autosaving recycling DocumentBroker for docKey \\[[^]]*\\] before terminating\\."
                "(.|\n)*Process \\[mirlwsd\\] finished with exit status: 0"
                "(.|\n)*saved: zHello\n");
}

namespace
{
/// How many calls the core has recorded so far.
std::size_t coreCallCount() { return testingOf(getSharedOffice().get())->calls().size(); }

/// Where the core recorded its first setOfficeOption call of that name from call from on; -1 when none.
/// Earlier tests of the process flush the configuration too.
long optionAt(const std::string& name, std::size_t from)
{
    const std::vector<CoreCall> calls = testingOf(getSharedOffice().get())->calls();
    for (std::size_t i = from; i < calls.size(); ++i)
        if (calls[i].name == "setOfficeOption" && !calls[i].args.empty() && calls[i].args[0] == name)
            return static_cast<long>(i);
    return -1;
}
} // namespace

// The core serves one thread at a time: the shutdown's flush of its configuration
// waits on the kits' run loop for what they are doing there.
TEST_F(EndToEndTest, TheConfigurationFlushWaitsForTheKitsWorkInTheCore)
{
    auto page = openLoadedPage(writeDocument("a.odt", "Hello"));
    const std::size_t from = coreCallCount();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // A kit's work in the core: it ends with a call of its own.
    ASSERT_TRUE(postToRunLoop([released] {
        released.wait();
        getSharedOffice()->setOfficeOption("kitwork", "");
    }));

    std::future<void> flushing = std::async(std::launch::async, [] { flushKitConfig(); });
    // A flush beside the kit's work would be over by now.
    EXPECT_NE(std::future_status::ready, flushing.wait_for(std::chrono::seconds(1)));
    release.set_value();
    flushing.get();
    ASSERT_GE(optionAt("kitwork", from), 0);
    EXPECT_GT(optionAt("flushconfig", from), optionAt("kitwork", from));
}

namespace
{
/// In the death test's child: the host's last window closed before "app" ran the server.
[[noreturn]] void requestThenRun()
{
    Platform::setDebuggerPresentOverride(true);
    Log::initialize("test", "information");
    Util::setClipboardRenderHook(endtoend::atForcedExit);
    setStandInKitHost(kittest::folderUntilTheEnd().path());
    static RunnableServer server;
    ShutdownFlags::requestShutdown();
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::fprintf(stderr, "still running 30 s after the shutdown request\n");
        std::_Exit(99);
    }).detach();
    std::fprintf(stderr, "the run returned %d\n", server.runNow());
    std::_Exit(98);
}
} // namespace

TEST(EndToEndDeathTest, AShutdownRequestedBeforeTheServerRunsEndsItWithZero)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(requestThenRun(), testing::ExitedWithCode(0), "Process \\[mirlwsd\\] finished with exit status: 0");
}
