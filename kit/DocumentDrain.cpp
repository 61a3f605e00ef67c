// Queue draining of Document: core callbacks to their sessions, protocol
// lines to their sessions, urgent tiles to the renderer, in that order; the
// TilePrioritizer side of the tile queues; and the document's modified state.
// Runs on "qvkit_runloop".

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <unordered_map>

#include <Poco/Exception.h>

#include "common/ConfigUtil.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "kit/RenderTiles.hpp"
#include "common/ShutdownFlags.hpp"
#include "common/StringVector.hpp"
#include "kit/ChildSession.hpp"
#include "kit/Document.hpp"
#include "kit/TOKitCallbackNames.hpp"

namespace
{
// UnModified leaves the switch by break and shares the last return with values outside the enum.
// With no default label, a compiler can warn when a new enumerator lacks a case.
const char* toString(ModifiedState state)
{
    switch (state)
    {
        case ModifiedState::Modified:
            return "ModifiedState::Modified";
        case ModifiedState::UnModifiedButSaving:
            return "ModifiedState::UnModifiedButSaving";
        case ModifiedState::UnModified:
            break;
    }
    return "ModifiedState::UnModified";
}

// Writes to stderr as well as the log, and std::endl flushes it, so the message is out even if the
// process dies right after.
void reportDrainFailure(const char* what, const std::string& detail)
{
    std::cerr << what << detail << std::endl;
    Log::fatal(what, detail);
}
} // namespace

bool Document::stopOrTerminating() const { return stop || ShutdownFlags::getTerminationFlag(); }

// Callbacks go first, so sessions hear what the core already reported before new input changes the
// document again. An exception ends this drain but not the run loop: the steps after it are
// skipped, and whatever was not yet taken stays queued for a later drain.
void Document::drainQueue()
{
    try
    {
        if (queue->callbackSize() > 0)
            drainCallbacks();

        if (queue->size() > 0)
            Log::trace("drainQueue with ", queue->size(), " items: ",
                       processInputEnabled() ? "processing" : "blocked");

        drainLines();
        drainTiles();
        noticeLegacyScripting();
    }
    catch (const Poco::Exception& exc)
    {
        reportDrainFailure("drainQueue: Exception: ", exc.displayText());
    }
    catch (const std::exception& exc)
    {
        reportDrainFailure("drainQueue: Exception: ", exc.what());
    }
    catch (...)
    {
        reportDrainFailure("drainQueue: Unknown exception", std::string());
    }
}

// Both loop conditions are read again for each line, because handling one message can block input
// or change the queue.
void Document::drainLines()
{
    while (processInputEnabled() && queue->size() > 0)
    {
        if (stopOrTerminating())
        {
            Log::info("_stop or TerminationFlag is set, breaking Document::drainQueue of loop");
            // Leaving the loop does not leave drainQueue, which goes on to drainTiles. Emptying
            // the tile queues here makes that step find nothing to paint while shutting down.
            queue->clearTileQueues();
            break;
        }

        const KitQueue::Payload input = queue->pop();
        Log::trace("Kit handling queue message: ", Protocol::abbreviateMessage(input.data(), input.size()));

        const StringVector tokens = StringVector::tokenize(input.data(), input.size());
        // Lines with these first tokens are popped and dropped: tiles and callbacks reach this
        // class through their own queues, read by drainTiles and drainCallbacks.
        if (tokens.equals(0, "tile") || tokens.equals(0, "tilecombine") || tokens.equals(0, "callback"))
            continue;

        // Ends only this loop. Lines behind the eof stay queued, and the tile step of the same
        // drain still runs.
        if (tokens.equals(0, "eof"))
        {
            Log::info("Received EOF. Finishing.");
            break;
        }

        if (tokens.startsWith(0, "child-"))
            forwardToChild(tokens.view(0), input);
        else if (tokens.equals(0, "remotedocevent"))
            Log::info("Remote document event: ", tokens.text().substr(0, tokens.text().find('\n')));
        else
            Log::error("Unexpected request: [", Protocol::abbreviateMessage(input.data(), input.size()), "].");
    }
}

void Document::drainTiles()
{
    // Tiles wait while a load is running: onLoad raises duringLoad for its whole duration, and
    // nested loads are counted rather than flagged.
    if (sessions.empty() || !processInputEnabled() || duringLoad > 0 || !queue->hasTiles())
        return;

    // Visible tiles go out in this drain; less urgent ones one request per drain.
    Priority priority = Priority::Visible;
    // Starting at Visible lets the first pass run, and popTileQueue then overwrites priority with
    // that of the request it returned. If the pops give Visible, Visible and then something lower,
    // three requests are painted and the rest wait for the next drain, so input is not held up by
    // tiles nobody sees yet.
    while (queue->hasTiles() && priority >= Priority::Visible)
    {
        TileCombined tileCombined = queue->popTileQueue(priority);
        Log::trace("Tile priority is ", static_cast<int>(priority), " for ", tileCombined.serialize());
        renderTiles(tileCombined);
    }
}

void Document::noticeLegacyScripting()
{
    if (!_qvKit || !_qvKit->legacyApiUsed())
        return;

    // Set before the configuration is asked, since onLoad reads this flag to tell sessions that
    // join after the notice went out.
    legacyScriptingUsed = true;
    if (ConfigUtil::getBool("hide_legacy_script_warning", false))
        return;

    for (const auto& [id, session] : sessions)
        session->sendTextFrame("legacyunoapinotice:");
}

void Document::drainCallbacks()
{
    Log::trace("drainCallbacks with ", queue ? queue->callbackSize() : 0, " items");

    KitQueue::Callback callback;
    // Also runs from disconnectChild, in the middle of drainLines, so it must not assume it is the
    // first step of a drain.
    while (queue && queue->getCallback(callback))
    {
        if (stopOrTerminating())
        {
            Log::info("_stop or TerminationFlag is set, breaking Document::drainCallbacks");
            // The callback just taken is dropped, but break rather than return still flushes what
            // earlier callbacks wrote to the socket.
            break;
        }

        deliverCallback(callback);
    }

    // What the callbacks produced goes out before the drain goes on.
    if (websocketHandler)
        websocketHandler->flushOutgoing();
}

// A _view of -1 addresses every session; another value addresses the one session with that viewId.
void Document::deliverCallback(const KitQueue::Callback& callback)
{
    Log::trace("Kit handling callback ", callback.toString());

    // Vector deltas are routed by the part id inside the payload, so _view is not looked at for
    // them.
    if (callback._type == KIT_CALLBACK_VECTOR_PRIMITIVES_DELTA)
    {
        deliverVectorDelta(callback._payload);
        return;
    }

    bool delivered = false;
    for (const auto& [id, session] : sessions)
    {
        if (callback._view != -1 && callback._view != session->viewId)
            continue;

        // A closing session does not count as delivered. A callback meant for that view alone is
        // therefore logged twice, here and after the loop.
        if (session->isCloseFrame())
            Log::error("Session-thread of session [", id, "] for view [", callback._view,
                       "] is not running. Dropping [", callbackTypeName(callback._type), "] payload [",
                       Protocol::abbreviateMessage(callback._payload), "]");
        else
        {
            session->qvKitCallback(callback._type, callback._payload);
            delivered = true;
        }

        if (callback._view != -1)
            break;
    }

    if (!delivered && callback._view != -1)
        Log::error("Document::ViewCallback. Session [", callback._view, "] is no longer active to process [",
                   callbackTypeName(callback._type), "] [", Protocol::abbreviateMessage(callback._payload),
                   "] message to Master Session.");
}

// The prefix is the first token of the line. For "child-0a1 load url=x" the dash is at 5, the
// session id is "0a1" and the body handed on is "load url=x". Only the first dash separates, so
// "child-a-b" names session "a-b".
bool Document::forwardToChild(std::string_view prefix, const KitQueue::Payload& payload)
{
    const std::size_t dash = prefix.find('-');
    if (dash == std::string_view::npos || prefix.substr(0, dash) != "child")
    {
        Log::error("Failed to parse prefix of forward-to-child message: ", prefix);
        return false;
    }
    const std::string sessionId(prefix.substr(dash + 1));

    const std::string_view line(payload.data(), payload.size());
    std::size_t start = line.find(prefix);
    start = start == std::string_view::npos ? line.size() : start + prefix.size();
    while (start < line.size() && line[start] == ' ')
        ++start;
    // A view into payload, not a copy, so the payload must outlive this call; drainLines keeps it
    // in a local.
    const std::string_view body = line.substr(start);

    const auto it = sessions.find(sessionId);
    if (it == sessions.end())
    {
        Log::error("Child session [", sessionId, "] not found to forward message: ",
                   Protocol::abbreviateMessage(body));
        return false;
    }

    if (body == "disconnect")
    {
        // Erases the map entry, so the iterator must not be used afterwards.
        disconnectChild(it);
        return true;
    }

    it->second->handleMessage(std::vector<char>(body.begin(), body.end()));
    return true;
}

void Document::disconnectChild(std::map<std::string, std::shared_ptr<ChildSession>>::iterator it)
{
    // Keeps the session alive until its removal is complete.
    const std::shared_ptr<ChildSession> session = it->second;
    // Copied because erasing the entry destroys the key, which the last log line still needs.
    const std::string sessionId = it->first;

    // What the core answered for this view in this drain (a save's result among them) would find no
    // session at the next one: it goes out before the view is let go, and with it everything queued
    // before it, so that no view hears of the document out of order.
    drainCallbacks();

    if (session->viewId == editorId)
        editorId = -1;

    Log::info("Removing ChildSession [", sessionId, "].");
    session->sendTextFrame("disconnected:");

    // Must come before the none_of below, or the leaving session would match its own canonical id
    // and its tile queue would never be dropped. It also makes the count given to deltaGenerator
    // the number that remain.
    sessions.erase(it);
    session->dropPendingProxyCalls();
    // Tiles asked for a view that no page shows any more would be painted for nobody.
    if (std::none_of(sessions.begin(), sessions.end(), [&session](const auto& other)
                     { return other.second->canonicalViewId == session->canonicalViewId; }))
        queue->dropTileQueue(session->canonicalViewId);

    Log::debug("Have ", sessions.size(), " child", sessions.size() == 1 ? "" : "ren",
               " after removing ChildSession [", sessionId, "].");

    deltaGenerator->setSessionCount(sessions.size());
    // The entry stays, marked as not connected, so the user's details remain known after the
    // view's session is gone.
    sessionUserInfo[session->viewId].connected = false;
}

// Several sessions can share a canonical id and hence a tile, so the most urgent of their answers
// wins. A tile whose id no session carries gets None.
TilePrioritizer::Priority Document::getTilePriority(const TileDesc& tile) const
{
    // Process-wide: the warning is repeated only for another id.
    static CanonicalViewId lastWarnedId = -1;

    Priority priority = Priority::None;
    bool found = false;
    for (const auto& [id, session] : sessions)
    {
        if (session->canonicalViewId != tile.getCanonicalViewId())
            continue;
        found = true;
        priority = std::max(priority, session->getTilePriority(tile));
    }

    if (!found && tile.getCanonicalViewId() != lastWarnedId)
    {
        Log::warn("No sessions match this viewId ", tile.getCanonicalViewId());
        lastWarnedId = tile.getCanonicalViewId();
    }
    return priority;
}

std::optional<uint64_t> Document::getPriorityStamp() const
{
    // A fingerprint of what tile priorities are made of: each session's view,
    // part, cursor and visible area.
    uint64_t stamp = 0xcbf29ce484222325ULL ^ sessions.size();
    // The result depends on the order of the values. That order is stable because sessions is a
    // std::map, sorted by session id, so an unchanged state gives the same stamp on each call.
    const auto mix = [&stamp](uint64_t value) { stamp = (stamp ^ value) * 0x100000001b3ULL + (stamp >> 31); };
    const auto mixRectangle = [&mix](const Util::Rectangle& r) {
        // The cast to uint32_t comes before widening. Without it a negative left would be
        // sign-extended and overwrite the upper half, which belongs to top.
        mix(uint32_t(r.left) | uint64_t(uint32_t(r.top)) << 32);
        mix(uint32_t(r.right) | uint64_t(uint32_t(r.bottom)) << 32);
    };
    for (const auto& [id, session] : sessions)
    {
        mix(std::hash<std::string>()(id));
        mix(uint32_t(session->canonicalViewId));
        mix(std::hash<std::string>()(session->partId));
        mixRectangle(session->cursor);
        mixRectangle(session->clientVisibleArea);
    }
    return stamp;
}

TilePrioritizer::ViewInactivity Document::getViewInactivity() const
{
    // Read once, so that all sessions are measured against the same moment.
    const auto now = std::chrono::steady_clock::now();
    std::unordered_map<CanonicalViewId, float> smallest;
    for (const auto& [id, session] : sessions)
    {
        const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - session->lastActivityTime());
        const float ms = static_cast<float>(idle.count());
        // emplace leaves an existing entry alone, and the smaller idle time is then kept. Two
        // sessions with one canonical id, idle for 500 ms and 2000 ms, give 500.
        const auto [entry, inserted] = smallest.emplace(session->canonicalViewId, ms);
        if (!inserted)
            entry->second = std::min(entry->second, ms);
    }

    ViewInactivity result(smallest.begin(), smallest.end());
    // Ascending idle time puts the most recently used view first.
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return result;
}

void Document::deliverVectorDelta(const std::string& payload)
{
    const std::size_t newline = payload.find('\n');
    if (newline == std::string::npos)
    {
        Log::warn("Vector primitives delta without a part id, dropped");
        return;
    }

    // For "p1\nabc" the newline is at 2, so the part id is "p1", the data starts at 3 and its
    // length is 3. Later newlines belong to the data.
    const std::string partId = payload.substr(0, newline);
    const char* data = payload.data() + newline + 1;
    const std::size_t length = payload.size() - newline - 1;

    std::vector<char> compressed;
    bool isCompressed = false;
    for (const auto& [id, session] : sessions)
    {
        if (!session->isActive() || session->isDisconnected() || session->isCloseFrame() ||
            !session->isVectorRendering || !session->vectorParts.contains(partId))
            continue;

        // Compressed at the first session that wants it and reused for the others; with no taker
        // the work is not done at all.
        if (!isCompressed)
        {
            compressed = ChildSession::zstdFrame(std::string_view(), data, length);
            isCompressed = true;
        }
        session->sendVectorDelta(compressed, std::string_view(data, length));
    }
}

// Returns true when the notification should be ignored. The state is the text after the first '=',
// and anything but "true" counts as unmodified.
bool Document::trackDocModifiedState(const std::string& payload)
{
    const StringVector fields = StringVector::tokenize(payload, '=');
    const bool reportsModified = fields.equals(1, "true");

    const ModifiedState old = modified;
    // While saving, an unmodified report leaves the state as it is. A report of "true" still gets
    // through and moves it to Modified, so an edit made during the save is not lost.
    if (modified == ModifiedState::UnModifiedButSaving && !reportsModified)
    {
        Log::trace("Ignore self generated unmodified notification");
        return true;
    }

    modified = reportsModified ? ModifiedState::Modified : ModifiedState::UnModified;
    if (modified != old)
        Log::trace("Transition modified state from ", toString(old), " to ", toString(modified));
    else
        Log::trace("Modified state remains ", toString(modified), " after ", payload);
    return false;
}

void Document::renderTiles(TileCombined& tileCombined)
{
    std::shared_ptr<ChildSession> session;
    // The first session with this canonical id will do, because sessions sharing one have the same
    // watermark text and render state.
    for (const auto& [id, candidate] : sessions)
        if (candidate->canonicalViewId == tileCombined.getCanonicalViewId())
        {
            session = candidate;
            break;
        }

    RenderTiles::Requester requester;
    if (session)
    {
        requester.viewId = session->viewId;
        requester.canonicalViewId = session->canonicalViewId;
        requester.blend = RenderTiles::watermarkBlend(session->watermark);
        // Holds the session by shared_ptr, so it stays valid for as long as the callback exists.
        requester.sendError = [session](const std::string& text) { session->sendTextFrameAndLogError(text); };
    }

    // Without a matching session the renderer gets a null requester and must cope with that. Text
    // and binary replies leave by separate paths, and renderBuffers lives in the document so it
    // can be reused between calls.
    RenderTiles::renderDocumentTiles(
        qvKitDocument, *deltaGenerator, tileCombined, session ? &requester : nullptr,
        [this](const std::string& text) { sendFrame(text); },
        [this](const char* data, std::size_t size) { postMessage(data, size, WSOpCode::Binary); }, &renderBuffers);
}
