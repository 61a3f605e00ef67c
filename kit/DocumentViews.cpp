// Views and users of Document: the view list and part messages for the
// clients, parking, unloading a session's view (or keeping the last one
// alive), and the file picks that a view left open.

#include <algorithm>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "kit/ChildSession.hpp"
#include "kit/Document.hpp"
#include "kit/SessionUtil.hpp"

namespace
{
/// json with the non-empty values of keys replaced by one blank, so that no
/// client, not even the owner, receives them; text that is not a JSON object
/// is returned unchanged.
std::string replaceKeysWithPlaceholder(const std::string& json, const std::vector<std::string>& keys)
{
    if (json.empty())
        return json;

    JsonUtil::ObjectPtr object;
    try
    {
        object = JsonUtil::parseObject(json, true);
    }
    catch (const Poco::Exception& exc)
    {
        Log::debug("user private data is not a dictionary: ", Protocol::redactSecrets(exc.displayText()));
        return json;
    }

    for (const std::string& key : keys)
    {
        std::string value;
        JsonUtil::findJSONValue(object, key, value);
        // A blank, unlike removal, still tells the client that a value is set; a missing or empty
        // key is left as it is.
        if (!value.empty())
            object->set(key, std::string(" "));
    }

    return JsonUtil::objectToString(object);
}

std::string plural(std::size_t count, const char* noun)
{
    return std::to_string(count) + ' ' + noun + (count == 1 ? "" : "s");
}
} // namespace

// Returns the members without the surrounding braces, so that notifyViewInfo can add private
// members to a session's own view before closing the object.
std::string Document::viewInfoMembers(int viewId, const std::map<int, UserInfo>& users,
                                      const std::map<std::string, int>& colors) const
{
    std::string members = "\"id\":" + std::to_string(viewId);

    int color = 0;
    const auto user = users.find(viewId);
    if (user != users.end())
    {
        const UserInfo& info = user->second;
        members += ",\"userid\":\"" + JsonUtil::escapeJSONString(info.userId) + '"';
        members += ",\"username\":\"" + JsonUtil::escapeJSONString(info.userName) + '"';
        // userExtraInfo goes in unescaped, as a JSON value of its own. An empty one must be left
        // out, since a name without a value would break the JSON of the whole message.
        if (!info.userExtraInfo.empty())
            members += ",\"userextrainfo\":" + info.userExtraInfo;
        members += std::string(",\"readonly\":\"") + (info.readOnly ? "1" : "0") + '"';
        members += std::string(",\"parked\":\"") + (info.parked ? "true" : "false") + '"';

        // Colors are keyed by user name, not by view: two views with the same user name get the
        // same color, and a name the core does not list gets 0.
        const auto found = colors.find(info.userName);
        if (found != colors.end())
            color = found->second;
    }
    else
    {
        Log::error("No username found for viewId [", viewId, "].");
        members += ",\"username\":\"Unknown\"";
    }

    // A view may have no session, such as one that onUnload kept; it is then listed without a
    // part.
    const auto session = std::find_if(sessions.begin(), sessions.end(),
                                      [viewId](const auto& entry) { return entry.second->viewId == viewId; });
    if (session != sessions.end() && !session->second->partId.empty())
        members += ",\"part\":\"" + JsonUtil::escapeJSONString(session->second->partId) + '"';

    members += ",\"color\":" + std::to_string(color);
    return members;
}

// What all sessions may see of a view is built once; then each session gets a message of its own,
// because private info belongs in its own view's entry alone. With views 0 and 1, the session of
// view 1 gets both entries, with userprivateinfo inside the one with id 1. Throws through
// getQVKitDocument when no document is loaded.
void Document::notifyViewInfo()
{
    const std::vector<int> viewIds = getQVKitDocument()->viewIds();
    const std::map<int, UserInfo> users = sessionUserInfo;
    const std::map<std::string, int> colors = getViewColors();

    std::vector<std::string> members;
    members.reserve(viewIds.size());
    for (const int viewId : viewIds)
        members.push_back(viewInfoMembers(viewId, users, colors));

    for (const auto& [id, session] : sessions)
    {
        std::string message = "viewinfo: [";
        for (std::size_t i = 0; i < viewIds.size(); ++i)
        {
            message += '{' + members[i];
            if (viewIds[i] == session->viewId)
            {
                const std::string userPrivate = replaceKeysWithPlaceholder(
                    session->authorprivateinfo(), { "SignatureCert", "SignatureKey", "SignatureCa" });
                const std::string serverPrivate
                    = replaceKeysWithPlaceholder(session->serverprivateinfo(), { "ESignatureSecret" });
                if (!userPrivate.empty())
                    message += ",\"userprivateinfo\":" + userPrivate;
                if (!serverPrivate.empty())
                    message += ",\"serverprivateinfo\":" + serverPrivate;
            }
            message += "},";
        }
        // Each entry ended in a comma, and the last one becomes the bracket. Without views the
        // last character is the opening bracket, which has to stay.
        if (viewIds.empty())
            message += ']';
        else
            message.back() = ']';

        session->sendTextFrame(message);
    }
}

std::map<std::string, int> Document::getViewColors()
{
    std::map<std::string, int> colors;
    const std::string reply = getQVKitDocument()->commandValues(".uno:TrackedChangeAuthors");
    if (reply.empty())
        return colors;

    // A malformed reply costs colors, not the view list: authors read before the error are
    // returned, and views of the others show color 0.
    try
    {
        Poco::JSON::Parser parser;
        const auto root = parser.parse(reply).extract<Poco::JSON::Object::Ptr>();
        const Poco::JSON::Array::Ptr authors = root->getArray("authors");
        if (!authors)
            return colors;
        for (std::size_t i = 0; i < authors->size(); ++i)
        {
            const Poco::JSON::Object::Ptr author = authors->getObject(static_cast<unsigned>(i));
            if (!author)
                throw Poco::InvalidArgumentException("author is not an object");
            colors[author->getValue<std::string>("name")] = author->getValue<int>("color");
        }
    }
    catch (const Poco::Exception& exc)
    {
        const Poco::Exception* nested = exc.nested();
        Log::error("Poco Exception: ", exc.displayText(), nested ? " (" + nested->displayText() + ")" : std::string());
    }
    return colors;
}

void Document::notifyViewPart(int viewId, const std::string& part)
{
    const std::string message
        = "viewpart: {\"viewId\":" + std::to_string(viewId) + ",\"part\":\"" + JsonUtil::escapeJSONString(part) + "\"}";
    for (const auto& [id, session] : sessions)
        if (session->viewId != viewId)
            session->sendTextFrame(message);
}

void Document::setViewParked(int viewId, bool parked)
{
    const auto user = sessionUserInfo.find(viewId);
    if (user == sessionUserInfo.end())
    {
        Log::warn("No user info for view [", viewId, "] to mark ", parked ? "parked" : "unparked");
        return;
    }

    // The flag has to be set before notifyViewInfo, which reads it from sessionUserInfo.
    user->second.parked = parked;
    notifyViewInfo();

    if (parked)
        return;
    for (const auto& [id, session] : sessions)
    {
        if (session->viewId == viewId)
        {
            // An unparked client has dropped its tiles: tell it again under which id they come.
            sendCanonicalIdChange(*session);
            return;
        }
    }
}

// Works in a fixed order: open file picks are cancelled while the view still exists, the view is
// made current, its callback is cleared, and then it is dropped or kept. Nothing here erases the
// session from sessions, so while it is listed there it is counted in the log and gets the closing
// view list.
void Document::onUnload(const ChildSession& session)
{
    const std::string& sessionId = session.getId();
    Log::info("Unloading session [", sessionId, "] on url [", logUrl(), "]");

    if (!qvKitDocument)
    {
        // Nothing to unload; the other documents of the process live on.
        Log::error("Unloading session [", sessionId, "] without qvKitDocument; skipping the unload");
        return;
    }

    _qvKit->setOfficeOption("flushconfig", "");

    const int viewId = session.viewId;
    cancelFilePicks(viewId);

    // setViewCallback takes no view id, so the view has to be made current first; otherwise the
    // callback of another session's view could be cleared.
    qvKitDocument->switchToView(viewId);
    qvKitDocument->setViewCallback(nullptr, nullptr);

    // The view being unloaded is still counted here, so 1 means that it is the last.
    if (qvKitDocument->viewCount() <= 1)
        releaseGlobalCallback();

    // With a count of 2 the view is dropped and 1 remains; with 1 it is kept and the count stays
    // 1.
    if (qvKitDocument->viewCount() > 1)
        qvKitDocument->dropView(viewId);
    else
    {
        Log::info("Keeping view [", viewId, "] of document [", logUrl(),
                  "] alive, so the document stays loaded with no session");
        keptViewId = viewId;
    }

    const int views = qvKitDocument->viewCount();
    Log::info("Document [", logUrl(), "] session [", sessionId, "] unloaded view [", viewId, "]. Have ",
              plural(static_cast<std::size_t>(views), "view"), " and ", plural(sessions.size(), "session"));

    if (views > 0)
        notifyViewInfo();
}

void Document::cancelFilePicks(int viewId)
{
    for (auto it = pendingFilePicks.begin(); it != pendingFilePicks.end();)
    {
        if (it->second.viewId != viewId)
        {
            ++it;
            continue;
        }

        Log::debug("View [", viewId, "] left with file pick [", it->first, "] open; cancelling it");
        // Taken out of the map before the completion runs, so a later answer finds no pick and the
        // completion is not called twice.
        const PendingFilePick pick = std::move(it->second);
        it = pendingFilePicks.erase(it);
        // A null path means that no file was chosen, as in completeFilePick for an empty path.
        if (pick.completion)
            pick.completion(pick.userData, nullptr);
    }
}

// Accepts an answer once, and from the view that was asked. An answer from another view leaves the
// pick open, so the right view can still give it or cancelFilePicks can end it.
void Document::completeFilePick(uint32_t id, int viewId, const std::string& path)
{
    const auto it = pendingFilePicks.find(id);
    if (it == pendingFilePicks.end())
    {
        Log::debug("No open file pick with id [", id, "]; ignoring the answer");
        return;
    }
    if (it->second.viewId != viewId)
    {
        Log::warn("File pick [", id, "] was asked of view [", it->second.viewId, "], not of view [", viewId,
                  "]; ignoring the answer");
        return;
    }

    const PendingFilePick pick = std::move(it->second);
    pendingFilePicks.erase(it);
    Log::debug("File pick [", id, "] answered with ", path.empty() ? "no file" : "a file");
    // The pointer belongs to path; a completion that needs the name after this call must copy it.
    if (pick.completion)
        pick.completion(pick.userData, path.empty() ? nullptr : path.c_str());
}
