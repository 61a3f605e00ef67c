#pragma once
// The canonical view ids of one kit Document: views whose rendering keys are
// equal share an id, so a tile rendered for one serves all. Ids are handed
// out as 1000, 1001, ... per new key; an id that loses its last view
// redirects to the id that replaced it. Owned by the Document; used on
// "qvkit_runloop" only.

#include <functional>
#include <map>
#include <string>

#include "common/TileDesc.hpp"

class KitQueue;

class CanonicalViewIds
{
public:
    /// True when some session of the document carries the id.
    using IsCarried = std::function<bool(CanonicalViewId)>;

    /// A view's rendering key: its watermark text, '|', its render state.
    static std::string canonicalViewKey(const std::string& watermarkText, const std::string& viewRenderedState);

    /// The id of key, allocating the next one for a new key.
    CanonicalViewId lookupCanonicalId(const std::string& key);

    /// Records that a session moved from oldId to newId (call it after the
    /// session carries newId, and send the change message after it). When
    /// no session carries oldId any more, oldId (and whatever pointed at it)
    /// redirects to newId and its queued tiles move there. newId never
    /// redirects.
    void replaced(CanonicalViewId oldId, CanonicalViewId newId, bool oldIdStillCarried, KitQueue& queue);

    /// The id tile work for id must use: id itself when carried, else its
    /// successor when that is carried, else id.
    CanonicalViewId resolveCanonicalViewId(CanonicalViewId id, const IsCarried& isCarried) const;

    /// "canonicalidchange: viewid=<v> canonicalid=<c> viewrenderedstate=<s or Empty>".
    static std::string canonicalIdChangeMessage(int viewId, CanonicalViewId canonicalId,
                                                const std::string& viewRenderedState);

    const std::map<std::string, CanonicalViewId>& canonicalIdByKey() const { return _canonicalIdByKey; }
    const std::map<CanonicalViewId, CanonicalViewId>& leftBehindCanonicalIds() const
    {
        return _leftBehindCanonicalIds;
    }

private:
    static constexpr CanonicalViewId FirstId = 1000;

    std::map<std::string, CanonicalViewId> _canonicalIdByKey;
    std::map<CanonicalViewId, CanonicalViewId> _leftBehindCanonicalIds;
};
