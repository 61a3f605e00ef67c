/*
 * Gives each distinct rendering key a number and keeps a redirect for numbers that no session
 * carries any more. Lookups fill one map, replaced() maintains the other, and
 * resolveCanonicalViewId() reads the redirects when tile work still names an old id.
 */
#include "kit/CanonicalViewIds.hpp"

#include "common/Log.hpp"
#include "kit/KitQueue.hpp"

std::string CanonicalViewIds::canonicalViewKey(const std::string& watermarkText, const std::string& viewRenderedState)
{
    return watermarkText + '|' + viewRenderedState;
}

CanonicalViewId CanonicalViewIds::lookupCanonicalId(const std::string& key)
{
    // The size is read before the insertion, so the first key gets 1000 + 0 and the third 1002.
    // Numbers stay unique because keys are never erased; for a known key the computed number is
    // discarded.
    const auto [it, inserted]
        = _canonicalIdByKey.try_emplace(key, FirstId + static_cast<CanonicalViewId>(_canonicalIdByKey.size()));
    return it->second;
}

void CanonicalViewIds::replaced(CanonicalViewId oldId, CanonicalViewId newId, bool oldIdStillCarried,
                                KitQueue& queue)
{
    if (!oldIdStillCarried)
    {
        // Keep one step only: whatever led to oldId now leads to newId.
        for (auto& [abandoned, successor] : _leftBehindCanonicalIds)
            if (successor == oldId)
                successor = newId;
        _leftBehindCanonicalIds[oldId] = newId;
        queue.reassignTileQueue(oldId, newId);
    }
    // Also prevents a self-redirect: with 1000 leading to 1002, a move from 1002 back to 1000
    // rewrites that entry to 1000 -> 1000, which is dropped here.
    _leftBehindCanonicalIds.erase(newId);
}

CanonicalViewId CanonicalViewIds::resolveCanonicalViewId(CanonicalViewId id, const IsCarried& isCarried) const
{
    if (isCarried(id))
        return id;

    const auto it = _leftBehindCanonicalIds.find(id);
    if (it != _leftBehindCanonicalIds.end() && isCarried(it->second))
    {
        Log::trace("Canonical view id ", id, " was left behind, using ", it->second);
        return it->second;
    }
    return id;
}

std::string CanonicalViewIds::canonicalIdChangeMessage(int viewId, CanonicalViewId canonicalId,
                                                       const std::string& viewRenderedState)
{
    return "canonicalidchange: viewid=" + std::to_string(viewId) + " canonicalid=" + std::to_string(canonicalId)
           + " viewrenderedstate=" + (viewRenderedState.empty() ? std::string("Empty") : viewRenderedState);
}
