// A presentation's media (videos, animated images, click sounds) reach the
// page under this view's media URLs: each is registered with the broker,
// which later finds its file for the host. Broker thread.

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Message.hpp"
#include "common/Util.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"

namespace
{
using Poco::JSON::Array;
using Poco::JSON::Object;

std::string text(const Object::Ptr& object, const std::string& key)
{
    // A missing key gives the empty string, so callers test for empty and need no separate check
    // for presence.
    return object->optValue<std::string>(key, std::string());
}

/// Calls fn on each element of array key of object, in order; an element
/// that is not an object throws when reached.
template <typename Fn> void forEachObject(const Object::Ptr& object, const std::string& key, Fn fn)
{
    // getArray gives null for a missing key, and the loop condition tests it, so an absent list
    // counts as an empty one.
    const Array::Ptr array = object->getArray(key);
    for (std::size_t i = 0; array && i < array->size(); ++i)
        fn(array->get(i).extract<Object::Ptr>());
}
} // namespace

// Files the real location with the broker under the id and returns the URL the page is to use
// instead. The page's copy then no longer shows where the file lies.
std::string ClientSession::registerEmbeddedMedia(const std::shared_ptr<DocumentBroker>& docBroker,
                                                 const std::string& id, const std::string& location,
                                                 const std::string& mimeType) const
{
    JsonUtil::ObjectPtr record = new Object;
    record->set("id", id);
    record->set("url", location);
    // Videos are registered without a type, so their record has no mimeType key at all.
    if (!mimeType.empty())
        record->set("mimeType", mimeType);
    docBroker->addEmbeddedMedia(id, JsonUtil::objectToString(record));
    return buildMediaUrl("media", id);
}

// Rewrites the media locations in the JSON and keeps the text before its first brace unchanged.
// The message is forwarded as it came when it has no brace, does not parse or has nothing to
// rewrite.
bool ClientSession::handlePresentationInfo(const std::shared_ptr<Message>& payload,
                                           const std::shared_ptr<DocumentBroker>& docBroker)
{
    const std::string data(payload->text());
    const std::size_t brace = data.find('{');
    JsonUtil::ObjectPtr info;
    if (brace == std::string::npos || !JsonUtil::parseJSON(std::string_view(data).substr(brace), info))
        return forwardToClient(payload);

    bool modified = false;
    try
    {
        // The pointers handed to the lambdas share the parsed tree, so each set() changes info
        // itself, and serialising info at the end picks up the new URLs.
        forEachObject(info, "slides", [&](Object::Ptr slide) {
            forEachObject(slide, "videos", [&](Object::Ptr video) {
                const std::string id = text(video, "id");
                const std::string url = text(video, "url");
                // Without an id there is no key to register under, and without a location nothing
                // to serve, so such an entry stays as it was.
                if (id.empty() || url.empty())
                    return;
                video->set("url", registerEmbeddedMedia(docBroker, id, url, std::string()));
                modified = true;
            });
            forEachObject(slide, "gifs", [&](Object::Ptr gif) {
                const std::string id = text(gif, "id");
                const std::string url = text(gif, "url");
                const std::string checksum = text(gif, "checksum");
                std::string mimeType = text(gif, "mimeType");
                if (mimeType.empty())
                    mimeType = "image/gif";
                if (id.empty() || url.empty())
                    return;
                std::string mediaUrl = registerEmbeddedMedia(docBroker, id, url, mimeType);
                // Makes the URL change when the image's content does. Joining with '&' relies on
                // buildMediaUrl returning a URL that already has a query.
                if (!checksum.empty())
                    mediaUrl += "&Ver=" + checksum;
                gif->set("url", mediaUrl);
                modified = true;
            });
            forEachObject(slide, "interactions", [&](Object::Ptr interaction) {
                // Most checks here simply leave the interaction alone: no click action, an action
                // other than "sound", no id, or a sound that is not a file URL.
                Object::Ptr click = interaction->getObject("clickAction");
                if (!click)
                    return;
                const std::string id = text(click, "id");
                const std::string sound = text(click, "sound");
                if (text(click, "action") != "sound" || id.empty() || !Util::toLower(sound).starts_with("file://"))
                    return;
                std::string mimeType = text(click, "mimeType");
                if (mimeType.empty())
                    mimeType = "application/octet-stream";
                click->set("sound", registerEmbeddedMedia(docBroker, id, sound, mimeType));
                modified = true;
            });
        });
    }
    catch (const std::exception& exc)
    {
        // A badly typed element stops the walk, but not the delivery. Entries rewritten before it
        // keep their new URLs and are sent, and those after it go out as the kit wrote them.
        Log::error(getName(), ": Failed to rewrite the presentation's media: ", exc.what());
    }
    if (!modified)
        return forwardToClient(payload);
    // If data is "x: {...}", brace is 3 and the prefix "x: " is put back in front of the new JSON.
    // The length has to be taken from this string, since the new URLs change the size.
    const std::string rewritten = data.substr(0, brace) + JsonUtil::objectToString(info);
    return forwardToClient(std::make_shared<Message>(rewritten.data(), rewritten.size(), Message::Dir::Out));
}
