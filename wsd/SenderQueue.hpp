#pragma once
// SenderQueue: the messages waiting for one client, oldest first. Owned by
// its client session; filled and drained on the document broker's thread,
// yet guarded by its own mutex. Queuing a message drops the older queued one
// that it makes useless (same tile, part switch, cursor, progress value);
// indexes by class and tile key find it without a scan of the queue.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>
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
        Entry entry = deduplicate(item, replaced);
        const auto it = _queue.insert(_queue.end(), std::move(entry));
        if (!it->unique.empty())
            _unique[it->unique] = it;
        if (it->kind == Kind::Tile || it->kind == Kind::Delta)
            _tiles[it->key].push_back(it);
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
        item = _queue.front().item;
        unindex(_queue.begin());
        _queuedBytes -= item->size();
        _queue.pop_front();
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

    /// A queued message with what its de-duplication looks up.
    struct Entry
    {
        queue_item_t item;
        Kind kind = Kind::Other;
        /// Tiles and deltas: the descriptor's key.
        uint32_t key = 0;
        /// Classes with at most one queued member: the class's name; empty for others.
        std::string unique;
    };
    using Iterator = typename std::list<Entry>::iterator;

    /// Removes what the new item supersedes and returns its queue entry. Throws,
    /// changing nothing, on a bad tile descriptor or view cursor payload.
    Entry deduplicate(const queue_item_t& item, std::vector<TileWireId>* replaced)
    {
        Entry entry{ item, SenderQueueDedup::kindOf(*item), 0, std::string() };
        switch (entry.kind)
        {
            case Kind::Tile:
            case Kind::Delta:
                deduplicateTile(entry, replaced);
                break;
            case Kind::SetPart:
                entry.unique = "setpart:";
                break;
            case Kind::InvalidateCursor:
                entry.unique = "invalidatecursor:";
                break;
            case Kind::Progress:
                if (SenderQueueDedup::hasSetValueMarker(*item))
                    entry.unique = "progress:";
                break;
            case Kind::InvalidateViewCursor:
                entry.unique = "invalidateviewcursor: " + SenderQueueDedup::viewIdOf(*item);
                break;
            case Kind::Other:
                break;
        }
        if (!entry.unique.empty())
        {
            const auto found = _unique.find(entry.unique);
            if (found != _unique.end())
                erase(found->second, nullptr);
        }
        return entry;
    }

    /// A new key frame replaces the queued one of its tile and the deltas
    /// queued after it: a delta must never reach the client before its key frame.
    void deduplicateTile(Entry& entry, std::vector<TileWireId>* replaced)
    {
        const TileDesc desc = TileDesc::parse(entry.item->firstLine());
        entry.key = SenderQueueDedup::tileKey(desc);
        entry.item->setQueueHash(entry.key);
        if (entry.kind != Kind::Tile)
            return;
        const auto sameKey = _tiles.find(entry.key);
        if (sameKey == _tiles.end())
            return;
        // The tiles and deltas of one key, oldest first; at most one key frame per tile.
        std::deque<Iterator>& list = sameKey->second;
        auto found = list.end();
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            if ((*it)->kind == Kind::Tile && SenderQueueDedup::sameTile(*(*it)->item, entry.key, desc))
            {
                found = std::next(it).base();
                break;
            }
        if (found == list.end())
            return;
        std::vector<Iterator> doomed{ *found };
        for (auto it = std::next(found); it != list.end(); ++it)
            if ((*it)->kind == Kind::Delta && SenderQueueDedup::sameTile(*(*it)->item, entry.key, desc))
                doomed.push_back(*it);
        for (const Iterator& it : doomed)
            erase(it, replaced);
    }

    /// Drops the entry from the indexes (not from the queue).
    void unindex(Iterator it)
    {
        if (!it->unique.empty())
            _unique.erase(it->unique);
        if (it->kind == Kind::Tile || it->kind == Kind::Delta)
        {
            const auto sameKey = _tiles.find(it->key);
            std::deque<Iterator>& list = sameKey->second;
            list.erase(std::find(list.begin(), list.end(), it));
            if (list.empty())
                _tiles.erase(sameKey);
        }
    }

    void erase(Iterator it, std::vector<TileWireId>* replaced)
    {
        if (replaced)
            replaced->push_back(TileDesc::parse(it->item->firstLine()).getWireId());
        unindex(it);
        _queuedBytes -= it->item->size();
        _queue.erase(it);
    }

    /// Guards the queue, its indexes and _queuedBytes; held with no other lock.
    mutable std::mutex _mutex;
    std::list<Entry> _queue;
    /// The queued member of each class that keeps one.
    std::unordered_map<std::string, Iterator> _unique;
    /// Queued tiles and deltas by key, each list in queue order.
    std::unordered_map<uint32_t, std::deque<Iterator>> _tiles;
    std::size_t _queuedBytes = 0;
};
