// Canonical view ids of Document: a session's id follows its rendering key,
// and an id that loses its last session hands its queued tiles to its
// successor. The id bookkeeping itself is CanonicalViewIds.

#include <algorithm>

#include "common/Log.hpp"
#include "kit/ChildSession.hpp"
#include "kit/Document.hpp"

void Document::invalidateCanonicalId(const std::string& sessionId)
{
    const auto it = sessions.find(sessionId);
    if (it == sessions.end())
    {
        Log::error("Session [", sessionId, "] not found");
        return;
    }

    ChildSession& session = *it->second;
    const CanonicalViewId newId
        = lookupCanonicalId(CanonicalViewIds::canonicalViewKey(session.watermarkText(), session.viewRenderedState));
    if (newId == session.canonicalViewId)
        return;

    const CanonicalViewId oldId = session.canonicalViewId;
    session.canonicalViewId = newId;
    const bool oldIdStillCarried = std::any_of(sessions.begin(), sessions.end(), [oldId](const auto& entry) {
        return entry.second->canonicalViewId == oldId;
    });
    canonicalViewIds.replaced(oldId, newId, oldIdStillCarried, *queue);

    sendCanonicalIdChange(session);
}

void Document::sendCanonicalIdChange(ChildSession& session)
{
    session.sendTextFrame(CanonicalViewIds::canonicalIdChangeMessage(session.viewId, session.canonicalViewId,
                                                                    session.viewRenderedState));
}
