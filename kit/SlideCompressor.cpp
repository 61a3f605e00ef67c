/*
 * Collects one buffer per layer, which pool jobs fill in whatever order they run and compress()
 * reads in push order afterwards.
 */
#include "kit/SlideCompressor.hpp"

#include "common/Log.hpp"
#include "common/ThreadPool.hpp"

void SlideCompressor::pushWork(Fill fill)
{
    // Shared by the list and the job, so the buffer lives as long as either needs it.
    auto item = std::make_shared<SlideItem>();
    _items.push_back(item);
    _pool.pushWork([item, fill = std::move(fill)] {
        try
        {
            fill(item->_output);
        }
        catch (...)
        {
            // Half a layer must not reach the client; the pool logs the failure.
            item->_output.clear();
            throw;
        }
    });
}

void SlideCompressor::compress(const Output& output)
{
    Log::trace("Compressing ", _items.size(), " layers with ", _pool.size(), " threads");
    if (!_items.empty())
        _pool.run();

    for (const auto& item : _items)
        if (!item->_output.empty())
            output(item->_output);
}
