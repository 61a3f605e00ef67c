// A shutdown request while a document has unsaved edits: the server saves it
// as "recycling" and ends the process with 0. A request made before the server runs
// ends it as soon as it runs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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
    static TempDirectory files;
    documentPath() = files.write("a.odt", "Hello");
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
/// In the death test's child: the host's last window closed before "app" ran the server.
[[noreturn]] void requestThenRun()
{
    Platform::setDebuggerPresentOverride(true);
    Log::initialize("test", "information");
    Util::setClipboardRenderHook(endtoend::atForcedExit);
    static TempDirectory dataFolder;
    setStandInKitHost(dataFolder.path());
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
