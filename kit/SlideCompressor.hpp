#pragma once
// Compresses the layers of one slide in parallel on the thread pool and hands
// the results on in layer order. One per slide request, on the kit's thread.

#include <functional>
#include <memory>
#include <vector>

class ThreadPool;

class SlideCompressor
{
public:
    using Fill = std::function<void(std::vector<char>& output)>;
    using Output = std::function<void(const std::vector<char>& message)>;

    explicit SlideCompressor(ThreadPool& pool)
        : _pool(pool)
    {
    }

    /// Queues one layer's job; it runs in compress().
    void pushWork(Fill fill);
    /// Runs the jobs, then passes each non-empty result to output in push order.
    void compress(const Output& output);

private:
    struct SlideItem
    {
        std::vector<char> _output;
    };

    ThreadPool& _pool;
    std::vector<std::shared_ptr<SlideItem>> _items;
};
