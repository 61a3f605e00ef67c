// Lines that reach a document's kit queue from clients, and core callbacks
// with their payloads: queueing never fails other than by the documented
// exceptions, tiles wait as inserting them one by one would leave them, and
// draining ends with every queue empty.

#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>
#include <string>

#include "common/Exceptions.hpp"
#include "common/StringVector.hpp"
#include "fuzz/FuzzCheck.hpp"
#include "kit/KitQueue.hpp"
#include "kit/SessionUtil.hpp"
#include "kit/test/FakePrioritizer.hpp"

namespace
{
// "cb <view> <type> <payload>" queues a core callback.
bool putCallback(KitQueue& queue, std::string_view line)
{
    // True means the line was a callback line, even a malformed one that queued nothing, so the
    // caller never hands it to put as well.
    if (!line.starts_with("cb "))
        return false;
    const StringVector tokens = StringVector::tokenize(std::string(line), ' ');
    if (tokens.size() < 3)
        return true;
    int view = 0;
    int type = 0;
    // The type is cast to the enum below, so only 0 to 79 gets through.
    if (!Util::parseInteger(tokens[1], view) || !Util::parseInteger(tokens[2], type) || type < 0 || type > 79)
        return true;
    // Three tokens and one space after each: "cb 1 5 abc" gives 2 + 1 + 1 + 3 = 7, where "abc"
    // starts. "cb 1 5" also gives 7 but has 6 characters; without the min, substr would throw.
    const std::size_t payloadAt = std::min(line.size(), tokens[0].size() + tokens[1].size() + tokens[2].size() + 3);
    queue.putCallback(view, static_cast<TOKitCallbackType>(type), std::string(line.substr(payloadAt)));
    return true;
}

/// What a queued tile line adds, inserted tile by tile into its view's vector.
void expectTiles(std::map<CanonicalViewId, std::vector<TileDesc>>& expected, std::string_view line)
{
    const std::string text(line);
    if (line.starts_with("tile "))
    {
        const TileDesc tile = TileDesc::parse(text);
        sortedInsert(expected[tile.getCanonicalViewId()], tile);
    }
    else if (line.starts_with("tilecombine "))
    {
        const TileCombined combined = TileCombined::parse(text);
        // Every tile of a combined line goes into the vector of the combined request's view.
        for (const TileDesc& tile : combined.getTiles())
            sortedInsert(expected[combined.getCanonicalViewId()], tile);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    FakePrioritizer prioritizer;
    KitQueue queue(prioritizer);
    std::map<CanonicalViewId, std::vector<TileDesc>> expected;
    std::string_view input = Fuzz::text(data, size);
    while (!input.empty())
    {
        const auto [line, rest] = Fuzz::splitFirstLine(input);
        input = rest;
        if (putCallback(queue, line))
            continue;
        // Only these two exception types and those derived from them count as a refusal; anything
        // else escapes and ends the run as a crash.
        try
        {
            // The queue goes first: when put throws, the line adds nothing to the expected tiles.
            queue.put(std::string(line));
            expectTiles(expected, line);
        }
        catch (const BadArgumentException&)
        {
        }
        catch (const std::runtime_error&)
        {
        }
    }

    // Compared before the draining below, which takes the tiles out of the queue.
    for (const auto& [id, tiles] : expected)
    {
        const std::vector<TileDesc>& queued = queue.getTileQueue(id);
        Fuzz::check(queued.size() == tiles.size(), "tiles queued apart from one-by-one insertion");
        // The size check above aborts on a mismatch, so both vectors can be indexed alike. Version
        // and wire id are compared besides operator==.
        for (std::size_t i = 0; i < tiles.size(); ++i)
            Fuzz::check(queued[i] == tiles[i] && queued[i].getVersion() == tiles[i].getVersion()
                            && queued[i].getWireId() == tiles[i].getWireId(),
                        "a tile queued apart from one-by-one insertion");
    }

    // Each line takes at least one input byte, so size bounds the pops, and a queue that never
    // empties fails a check instead of hanging.
    std::size_t rounds = 0;
    while (!queue.pop().empty())
        Fuzz::check(++rounds <= size, "more lines popped than queued");
    KitQueue::Callback callback;
    // The count runs on from the pops: with 10 input bytes and 4 pops, up to 16 callbacks may
    // follow.
    while (queue.getCallback(callback))
        Fuzz::check(++rounds <= 2 * size, "more callbacks than queued");
    for (std::size_t i = 0; queue.hasTiles(); ++i)
    {
        Fuzz::check(i <= size, "tile queues do not drain");
        TilePrioritizer::Priority priority = TilePrioritizer::Priority::None;
        const TileCombined combined = queue.popTileQueue(priority);
        Fuzz::check(!combined.getTiles().empty(), "an empty tile request popped");
    }
    return 0;
}
