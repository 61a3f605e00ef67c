/*
 * Exercises the main loop, callbacks raised on other threads, and script output. The poller blocks
 * inside poll until a wake sets its flag, so a rising poll count shows that a wake got through.
 * Where the loop has its own thread, the test waits for the logged runMainLoop call and the first
 * poll before waking it, and joins the thread before the poller goes out of scope.
 */
#include "StandInFixture.hpp"

#include <atomic>
#include <condition_variable>

namespace
{
// A kit poll that sleeps until woken, as the kit's poll callback does.
struct Poller
{
    std::mutex mutex;
    std::condition_variable woken;
    // Remembers a wake that arrives after the poll is counted but before it waits; a bare notify
    // in that gap would be lost and the loop would stay blocked.
    bool pending = false;
    std::atomic<int> polls{ 0 };

    static int poll(void* data, int)
    {
        auto* self = static_cast<Poller*>(data);
        ++self->polls;
        std::unique_lock<std::mutex> lock(self->mutex);
        self->woken.wait(lock, [self] { return self->pending; });
        self->pending = false;
        return 0;
    }

    static void wake(void* data)
    {
        auto* self = static_cast<Poller*>(data);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->pending = true;
        }
        self->woken.notify_all();
    }
};

// A poller whose first wake also asks the loop to quit, from within the wake.
struct QuittingPoller : Poller
{
    OfficeCoreTesting* testing = nullptr;
    std::atomic<bool> quitAsked{ false };

    static void wake(void* data)
    {
        // The data pointer was made from a Poller*, because the inherited poll casts it back to
        // that type, so the way to the derived type goes through Poller as well.
        auto* self = static_cast<QuittingPoller*>(static_cast<Poller*>(data));
        // Quitting wakes the poller too, so the exchange lets only the first wake ask and keeps
        // the two from calling each other without end.
        if (!self->quitAsked.exchange(true))
            self->testing->quitMainLoop();
        Poller::wake(data);
    }
};

int stopAtOnce(void*, int) { return -1; }
} // namespace

TEST_F(StandInTest, MainLoopPollsUntilWokenAndStoppedFromAnotherThread)
{
    Poller poller;
    std::thread loop([&] { _office->runMainLoop(&Poller::poll, &Poller::wake, &poller); });
    ASSERT_TRUE(_testing->waitForCall("runMainLoop", 5000));
    while (poller.polls.load() < 1)
        std::this_thread::yield();
    std::thread([&] { _testing->wakeMainLoop(); }).join();
    while (poller.polls.load() < 2)
        std::this_thread::yield();
    // The second poll has begun and no wake is left for it, so quitting must also release it or
    // the join would hang.
    std::thread([&] { _testing->quitMainLoop(); }).join();
    loop.join();
    EXPECT_EQ(_testing->mainLoopPolls(), poller.polls.load());
}

TEST_F(StandInTest, AWakeMayQuitTheLoopItWakes)
{
    QuittingPoller poller;
    poller.testing = _testing;
    std::thread loop([&] { _office->runMainLoop(&Poller::poll, &QuittingPoller::wake, static_cast<Poller*>(&poller)); });
    ASSERT_TRUE(_testing->waitForCall("runMainLoop", 5000));
    while (poller.polls.load() < 1)
        std::this_thread::yield();
    std::thread([&] { _testing->wakeMainLoop(); }).join();
    loop.join();
    EXPECT_TRUE(poller.quitAsked.load());
}

TEST_F(StandInTest, MainLoopEndsWhenThePollCallbackSaysSo)
{
    // The -1 from the first poll ends the loop, so it can run on the test's own thread with no
    // wake callback.
    _office->runMainLoop(&stopAtOnce, nullptr, nullptr);
    EXPECT_EQ(_testing->mainLoopPolls(), 1);
    _testing->clearCalls(); // the entries are counted apart from the call log
    EXPECT_EQ(_testing->mainLoopRuns(), 1);
}

TEST_F(StandInTest, CallbacksCanBeRaisedFromAForeignThread)
{
    std::unique_ptr<TOKitDocument> document = load("a.odt", "x");
    // The checks below do not wait, so a raise on another thread must have delivered its callback
    // by the time it returns.
    _testing->raiseGlobalCallback(KIT_CALLBACK_JSDIALOG, "{\"id\":1}", true);
    _testing->raiseViewCallback(document.get(), 0, KIT_CALLBACK_STATE_CHANGED, nullptr, true);
    _testing->raiseViewCallback(document.get(), 0, KIT_CALLBACK_TOOLTIP, "tip", false);
    std::lock_guard<std::mutex> lock(_global.mutex);
    ASSERT_EQ(_global.raised.back().type, KIT_CALLBACK_JSDIALOG);
    EXPECT_EQ(_global.raised.back().payload, "{\"id\":1}");
    EXPECT_NE(_global.raised.back().thread, std::this_thread::get_id());
    std::lock_guard<std::mutex> viewLock(_view.mutex);
    ASSERT_GE(_view.raised.size(), 2u);
    // Indexing from the end skips any view callbacks recorded before these two.
    const RaisedCallback& foreign = _view.raised[_view.raised.size() - 2];
    EXPECT_TRUE(foreign.nullPayload);
    EXPECT_NE(foreign.thread, std::this_thread::get_id());
    EXPECT_EQ(_view.raised.back().thread, std::this_thread::get_id());
}

TEST_F(StandInTest, ScriptsPrintProxyAndReport)
{
    struct Seen
    {
        std::vector<std::string> lines;
        std::vector<std::string> proxied;
    } seen;
    TOKitScriptResult result;
    // Each script line drives one outcome: print feeds the line callback, proxy passes on its
    // JSON, legacy sets the flag, and return fills result.ok.
    _office->runScript(result, "print hello\nproxy {\"callId\":\"7\"}\nlegacy\nreturn {\"n\":1}", "h", 1,
                       [](void* data, const char*, const char* text)
                       { static_cast<Seen*>(data)->lines.push_back(text); },
                       &seen, [](void* data, const char* json) { static_cast<Seen*>(data)->proxied.push_back(json); },
                       &seen);
    EXPECT_EQ(seen.lines, std::vector<std::string>{ "hello" });
    EXPECT_EQ(seen.proxied, std::vector<std::string>{ "{\"callId\":\"7\"}" });
    EXPECT_EQ(result.ok, "{\"n\":1}");
    EXPECT_TRUE(result.legacyApi);
    EXPECT_TRUE(_office->legacyApiUsed());
    // Reading the office's flag clears it, so the second read is false.
    EXPECT_FALSE(_office->legacyApiUsed());
}
