// Document's choice of the active editor: the view whose cursor moved most
// often in the last 15 seconds. A change from one editor to another needs two
// reports in a row that agree, so the choice does not flicker.

#include <chrono>
#include <climits>
#include <string>

#include "kit/ChildSession.hpp"
#include "kit/Document.hpp"

void Document::updateActiveEditor(int viewId, int count)
{
    const TimePoint now = std::chrono::steady_clock::now();
    lastUpdatedAt[viewId] = now;
    speedCount[viewId] = count;

    int best = INT_MIN;
    int candidate = -1;
    for (const auto& [id, session] : sessions)
    {
        const int view = session->viewId;
        TimePoint& updatedAt = lastUpdatedAt[view];
        int& speed = speedCount[view];
        // A view that stopped reporting is scored afresh, so its old count fades out.
        if (std::chrono::duration_cast<std::chrono::milliseconds>(now - updatedAt).count() > 5000 && speed != 0)
        {
            speed = static_cast<int>(session->getRecentActivityCount());
            updatedAt = now;
        }
        if (speed > best)
        {
            best = speed;
            candidate = view;
        }
    }

    const bool qualifies = sessions.empty() || best >= 2;
    if (candidate == editorId || !qualifies)
    {
        editorChangeWarning = false;
        return;
    }

    if (editorId != -1 && !editorChangeWarning)
    {
        editorChangeWarning = true;
        return;
    }

    editorChangeWarning = false;
    editorId = candidate;
    const std::string message = "editor: " + std::to_string(candidate);
    for (const auto& [id, session] : sessions)
        session->sendTextFrame(message);
}
