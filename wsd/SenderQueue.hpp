#pragma once
// SenderQueue: the messages waiting for one client, oldest first. Owned by
// its client session; filled and drained on the document broker's thread,
// yet guarded by its own mutex. Queuing a message drops the older queued one
// that it makes useless (same tile, part switch, cursor, progress value).

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/Log.hpp"
#include "common/Message.hpp"
#include "common/ShutdownFlags.hpp"
#include "common/TileDesc.hpp"

namespace SenderQueueDedup
{
/// What a message's first token makes it for de-duplication.
enum class Kind : uint8_t
{
    Other,
    Tile,
    Delta,
    SetPart,
    InvalidateCursor,
    Progress,
    InvalidateViewCursor
};

Kind kindOf(const Message& message);
/// The 32-bit key of a tile descriptor, matched before descriptors are compared.
uint32_t tileKey(const TileDesc& desc);
/// Whether the bytes hold the "id":"setvalue" marker.
bool hasSetValueMarker(const Message& message);
/// The "viewId" of the JSON payload as text; throws on a payload that is no JSON object.
std::string viewIdOf(const Message& message);
/// Whether queued (same kind as the new message) describes the same tile as desc.
bool sameTile(const Message& queued, uint32_t key, const TileDesc& desc);
} // namespace SenderQueueDedup

template <typename Item> class SenderQueue
{
public:
    using queue_item_t = Item;

    /// Queues item after removing what it supersedes; false (nothing queued)
    /// once the process terminates. replaced receives the wire ids of removed
    /// tile and delta messages.
    bool enqueue(const queue_item_t& item, std::vector<TileWireId>* replaced = nullptr)
    {
        if (replaced)
            replaced->clear();
        std::lock_guard<std::mutex> lock(_mutex);
        if (ShutdownFlags::getTerminationFlag())
            return false;
        deduplicate(item, replaced);
        _queue.push_back(item);
        _queuedBytes += item->size();
        return true;
    }

    /// Takes the oldest item; false when empty or terminating.
    bool dequeue(queue_item_t& item)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (ShutdownFlags::getTerminationFlag())
        {
            Log::debug("SenderQueue: TerminationFlag is set, will not dequeue");
            return false;
        }
        if (_queue.empty())
            return false;
        item = std::move(_queue.front());
        _queue.pop_front();
        _queuedBytes -= item->size();
        return true;
    }

    std::size_t getItemCount() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _queue.size();
    }

    std::size_t getByteSize() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _queuedBytes;
    }

private:
    using Kind = SenderQueueDedup::Kind;

    void deduplicate(const queue_item_t& item, std::vector<TileWireId>* replaced)
    {
        const Kind kind = SenderQueueDedup::kindOf(*item);
        switch (kind)
        {
            case Kind::Tile:
            case Kind::Delta:
                return deduplicateTile(item, kind, replaced);
            case Kind::SetPart:
            case Kind::InvalidateCursor:
                return removeFirst([kind](const Message& queued) { return SenderQueueDedup::kindOf(queued) == kind; });
            case Kind::Progress:
                if (SenderQueueDedup::hasSetValueMarker(*item))
                    removeFirst(
                        [](const Message& queued)
                        {
                            return SenderQueueDedup::kindOf(queued) == Kind::Progress &&
                                   SenderQueueDedup::hasSetValueMarker(queued);
                        });
                return;
            case Kind::InvalidateViewCursor:
            {
                const std::string viewId = SenderQueueDedup::viewIdOf(*item);
                return removeFirst(
                    [&viewId](const Message& queued)
                    {
                        return SenderQueueDedup::kindOf(queued) == Kind::InvalidateViewCursor &&
                               SenderQueueDedup::viewIdOf(queued) == viewId;
                    });
            }
            case Kind::Other:
                return;
        }
    }

    /// A new key frame replaces the queued one of its tile and the deltas
    /// queued after it: a delta must never reach the client before its key frame.
    void deduplicateTile(const queue_item_t& item, Kind kind, std::vector<TileWireId>* replaced)
    {
        const TileDesc desc = TileDesc::parse(item->firstLine());
        const uint32_t key = SenderQueueDedup::tileKey(desc);
        item->setQueueHash(key);
        if (kind != Kind::Tile)
            return;
        // At most one queued key frame per tile: search from the newest end.
        // The stored key rules out almost every other message without a look at its text.
        const auto found = std::find_if(_queue.rbegin(), _queue.rend(),
                                        [&](const queue_item_t& queued)
                                        {
                                            return queued->queueHash() == key &&
                                                   SenderQueueDedup::kindOf(*queued) == Kind::Tile &&
                                                   SenderQueueDedup::sameTile(*queued, key, desc);
                                        });
        if (found == _queue.rend())
            return;
        auto it = std::next(found).base();
        it = erase(it, replaced);
        while (it != _queue.end())
        {
            if ((*it)->queueHash() == key && SenderQueueDedup::kindOf(**it) == Kind::Delta &&
                SenderQueueDedup::sameTile(**it, key, desc))
                it = erase(it, replaced);
            else
                ++it;
        }
    }

    /// Every enqueue keeps at most one queued match per class, so searching
    /// from the newest end finds the same message as from the oldest, sooner.
    template <typename Match> void removeFirst(Match match)
    {
        for (auto it = _queue.rbegin(); it != _queue.rend(); ++it)
            if (match(**it))
            {
                erase(std::next(it).base(), nullptr);
                return;
            }
    }

    typename std::deque<queue_item_t>::iterator erase(typename std::deque<queue_item_t>::iterator it,
                                                      std::vector<TileWireId>* replaced)
    {
        if (replaced)
            replaced->push_back(TileDesc::parse((*it)->firstLine()).getWireId());
        _queuedBytes -= (*it)->size();
        return _queue.erase(it);
    }

    mutable std::mutex _mutex;
    std::deque<queue_item_t> _queue;
    std::size_t _queuedBytes = 0;
};
