#pragma once
// Test double of a Document as its KitQueue sees it: priorities by tile
// position, a fixed view order and a redirect table.

#include <functional>
#include <map>
#include <utility>

#include "kit/TilePrioritizer.hpp"

class FakePrioritizer : public TilePrioritizer
{
public:
    Priority getTilePriority(const TileDesc& tile) const override
    {
        const auto it = _priorities.find({ tile.getTilePosX(), tile.getTilePosY() });
        return it == _priorities.end() ? _defaultPriority : it->second;
    }

    ViewInactivity getViewInactivity() const override { return _inactivity; }

    CanonicalViewId resolveCanonicalViewId(CanonicalViewId id) const override
    {
        const auto it = _redirects.find(id);
        return it == _redirects.end() ? id : it->second;
    }

    void setPriority(int x, int y, Priority priority) { _priorities[{ x, y }] = priority; }

    Priority _defaultPriority = Priority::Visible;
    ViewInactivity _inactivity{ { 0, 0.0f } };
    std::map<CanonicalViewId, CanonicalViewId> _redirects;

private:
    std::map<std::pair<int, int>, Priority> _priorities;
};
