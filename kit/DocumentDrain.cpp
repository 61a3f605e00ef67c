// Queue draining and tile priorities of Document: the first form, which hands
// queued "child-" lines to their sessions. Callbacks and tiles wait for the
// relay and the renderer.

#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "kit/ChildSession.hpp"
#include "kit/Document.hpp"

void Document::drainQueue()
{
    while (!stop && processInputEnabled() && queue->size() > 0)
    {
        const KitQueue::Payload line = queue->pop();
        const std::string text(line.begin(), line.end());
        const std::string first = text.substr(0, text.find(' '));
        if (!first.starts_with("child-") || first.size() == text.size())
        {
            Log::trace("Not yet served: ", Protocol::abbreviateMessage(text));
            continue;
        }

        const std::string sessionId = first.substr(6);
        const std::string body = text.substr(first.size() + 1);
        const auto it = sessions.find(sessionId);
        if (it == sessions.end())
        {
            Log::warn("Child session [", sessionId, "] not found to forward message: ",
                      Protocol::abbreviateMessage(body));
            continue;
        }

        if (body == "disconnect")
        {
            std::shared_ptr<ChildSession> session = it->second;
            sessions.erase(it);
            deltaGenerator->setSessionCount(sessions.size());
            session->dropPendingProxyCalls();
            continue;
        }

        it->second->handleMessage(std::vector<char>(body.begin(), body.end()));
    }
}

TilePrioritizer::Priority Document::getTilePriority(const TileDesc& /*tile*/) const { return Priority::Lowest; }

TilePrioritizer::ViewInactivity Document::getViewInactivity() const
{
    ViewInactivity result;
    for (const auto& [id, session] : sessions)
        result.emplace_back(session->canonicalViewId, static_cast<float>(session->getInactivityMS()));
    return result;
}
