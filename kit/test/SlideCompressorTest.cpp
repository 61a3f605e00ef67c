/*
 * Checks that layers compressed on a thread pool are handed to the send callback in the order they
 * were pushed, and that a layer without a result is left out. The tests push jobs into a
 * compressor, then run them and gather the output through collect. Turns makes the jobs finish in
 * a fixed order that differs from the push order, so that a right result cannot come from lucky
 * timing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/ThreadPool.hpp"
#include "common/test/LogCapture.hpp"
#include "kit/SlideCompressor.hpp"

namespace
{
std::vector<std::string> collect(SlideCompressor& compressor)
{
    std::vector<std::string> sent;
    // The callback writes to a local by reference, so every call to it has to happen before
    // compress returns.
    compressor.compress([&sent](const std::vector<char>& m) { sent.emplace_back(m.begin(), m.end()); });
    return sent;
}

void fillWith(std::vector<char>& out, const std::string& text) { out.assign(text.begin(), text.end()); }

// Lets jobs finish in a chosen order.
class Turns
{
public:
    // A timeout does not stop the job. It is remembered in _ok, which a later successful wait
    // cannot set back to true.
    void waitFor(int turn)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        // Bounded only against a hung test.
        _ok = _changed.wait_for(lock, std::chrono::seconds(30), [&] { return _turn == turn; }) && _ok;
    }
    void next()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_turn;
        // Wakes all waiters because each waits for a different turn; waking just one could pick a
        // job whose turn has not come.
        _changed.notify_all();
    }
    // Reads without the lock, so ask only after the jobs have ended.
    bool ok() const { return _ok; }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    int _turn = 0;
    bool _ok = true;
};
} // namespace

TEST(SlideCompressor, NoLayersRunsNothing)
{
    LogCapture capture("trace");
    ThreadPool pool(8);
    bool strayRan = false;
    pool.pushWork([&strayRan] { strayRan = true; }); // would run if the pool ran

    SlideCompressor compressor(pool);
    EXPECT_TRUE(collect(compressor).empty());
    EXPECT_FALSE(strayRan);
    EXPECT_TRUE(capture.contains("Compressing 0 layers with 8 threads"));
    pool.run();
}

TEST(SlideCompressor, ResultsLeaveInLayerOrderWhateverTheFinishingOrder)
{
    ThreadPool pool(8);
    SlideCompressor compressor(pool);
    Turns turns;
    std::vector<int> finished;
    std::mutex finishedMutex;
    // Layer 3 finishes first, then 1, then 2.
    const int turnOf[] = {1, 2, 0};
    for (int layer = 1; layer <= 3; ++layer)
        compressor.pushWork([&, layer](std::vector<char>& out) {
            // Layers 1 and 2 block here until layer 3 is through, so the pool must run all three
            // jobs at the same time.
            turns.waitFor(turnOf[layer - 1]);
            fillWith(out, "layer" + std::to_string(layer));
            {
                // Recorded before the turn is passed on; otherwise the next job could get into the
                // list first.
                std::lock_guard<std::mutex> lock(finishedMutex);
                finished.push_back(layer);
            }
            turns.next();
        });

    EXPECT_EQ(collect(compressor), (std::vector<std::string>{"layer1", "layer2", "layer3"}));
    EXPECT_TRUE(turns.ok());
    EXPECT_EQ(finished, (std::vector<int>{3, 1, 2}));
}

TEST(SlideCompressor, EmptyAndFailedLayersAreNotSent)
{
    LogCapture capture("error");
    for (unsigned hardware : {2u, 8u})
    {
        ThreadPool pool(hardware);
        SlideCompressor compressor(pool);
        compressor.pushWork([](std::vector<char>& out) { fillWith(out, "a"); });
        compressor.pushWork([](std::vector<char>&) {});
        compressor.pushWork([](std::vector<char>& out) {
            // Output is written before the throw to show that a failed layer's partial data is
            // dropped too.
            fillWith(out, "partial");
            throw std::runtime_error("layer failed");
        });
        compressor.pushWork([](std::vector<char>& out) { fillWith(out, "d"); });
        EXPECT_EQ(collect(compressor), (std::vector<std::string>{"a", "d"})) << hardware;
    }
    EXPECT_TRUE(capture.contains("Exception in thread pool execution."));
}
