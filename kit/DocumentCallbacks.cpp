// Core callbacks of Document: the office-wide and per-view entries, which move
// core-thread calls onto the run loop and route each callback to the queue or
// straight to the sessions, and the answers to the core's password requests.

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/URI.h>

#include "common/FileStamp.hpp"
#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/ShutdownFlags.hpp"
#include "kit/CallbackTargets.hpp"
#include "kit/ChildSession.hpp"
#include "kit/Document.hpp"
#include "kit/Kit.hpp"
#include "kit/TOKitCallbackNames.hpp"

namespace
{
/// The payload as log lines show it.
std::string loggable(TOKitCallbackType type, const std::string& payload)
{
    return isPasswordCallback(type) ? std::string("<redacted>") : payload;
}

/// Runs the handling of one callback; nothing it throws may cross the core's frames.
template <typename Handle> void guarded(const char* entry, TOKitCallbackType type, Handle&& handle)
{
    try
    {
        handle();
    }
    catch (const Poco::Exception& exc)
    {
        Log::error(entry, ": exception while handling ", callbackTypeName(type), ": ",
                   Protocol::redactSecrets(exc.displayText()));
    }
    catch (const std::exception& exc)
    {
        Log::error(entry, ": exception while handling ", callbackTypeName(type), ": ",
                   Protocol::redactSecrets(exc.what()));
    }
}

/// The common start of both entries: false when the callback is not to be handled here and now.
bool handleHere(TOKitCallback entry, TOKitCallbackType type, const char* payload, void* data)
{
    if (ShutdownFlags::getTerminationFlag())
        return false;
    if (KitSocketPoll::pushToMainThread(entry, type, payload, data))
        return false;
    if (CallbackTargets::generation(data) == 0)
    {
        Log::warn("Dropping core callback ", callbackTypeName(type), ": its document or view is gone");
        return false;
    }
    return true;
}

/// A save's result with the stamp of the file the core has just written, taken as soon as the kit hears
/// of it, so that the server can tell a later write by another program from the document's own. Any
/// other command's result, and a file that cannot be examined, go on as they are.
std::string withSavedFileStamp(const std::string& payload, const std::string& url)
{
    if (payload.find(".uno:Save") == std::string::npos)
        return payload;
    JsonUtil::ObjectPtr object;
    try
    {
        if (!JsonUtil::parseJSON(payload, object) || !object->has("commandName") ||
            object->get("commandName").toString() != ".uno:Save")
            return payload;
    }
    catch (const Poco::Exception&)
    {
        return payload;
    }
    const std::optional<FileStamp> stamp = FileStamp::of(Poco::URI(url).getPath());
    return stamp ? stamp->addedTo(payload) : payload;
}

/// The documents that registered the office-wide callback, by office: a later load replaces the owner.
// Guards GlobalCallbackOwners; no other lock of the kit is taken with it.
// The core's setGlobalCallback runs under it (taking the core's own lock), so
// that documents sharing one core register and release in the map's order.
std::mutex GlobalCallbackOwnersMutex;
std::map<const TOKit*, const Document*> GlobalCallbackOwners;
} // namespace

void Document::takeGlobalCallback()
{
    std::lock_guard<std::mutex> lock(GlobalCallbackOwnersMutex);
    _qvKit->setGlobalCallback(GlobalCallback, this);
    GlobalCallbackOwners[_qvKit.get()] = this;
}

void Document::releaseGlobalCallback()
{
    if (!_qvKit)
        return;
    std::lock_guard<std::mutex> lock(GlobalCallbackOwnersMutex);
    const auto owner = GlobalCallbackOwners.find(_qvKit.get());
    if (owner == GlobalCallbackOwners.end() || owner->second != this)
        return;
    GlobalCallbackOwners.erase(owner);
    _qvKit->setGlobalCallback(nullptr, nullptr);
}

void Document::GlobalCallback(TOKitCallbackType type, const char* payload, void* data)
{
    if (!handleHere(GlobalCallback, type, payload, data))
        return;

    const std::string text = payload ? payload : "(nil)";
    guarded("Document::GlobalCallback", type,
            [&] { static_cast<Document*>(data)->globalCallback(type, text); });
}

void Document::ViewCallback(TOKitCallbackType type, const char* payload, void* data)
{
    if (!handleHere(ViewCallback, type, payload, data))
        return;

    const std::string text = payload ? payload : "(nil)";
    const auto* descriptor = static_cast<const CallbackDescriptor*>(data);
    Log::trace("Document::ViewCallback [", descriptor->viewId, "] [", callbackTypeName(type), "] [",
               loggable(type, text), "].");
    if (!descriptor->doc)
    {
        Log::error("Failed to downcast DocumentManagerInterface to Document");
        return;
    }

    guarded("Document::ViewCallback", type,
            [&] { descriptor->doc->viewCallback(descriptor->viewId, type, text); });
}

void Document::globalCallback(TOKitCallbackType type, const std::string& payload)
{
    if (type == KIT_CALLBACK_PROFILE_FRAME)
    {
        Log::trace("Document::GlobalCallback KIT_CALLBACK_PROFILE_FRAME: ", payload.size(), " bytes.");
        sendFrame("traceevent: \n" + payload);
        return;
    }

    Log::trace("Document::GlobalCallback ", callbackTypeName(type), " [", loggable(type, payload), "].");
    switch (type)
    {
        case KIT_CALLBACK_USER_SETTINGS_PERSISTED:
            sendFrame(std::string("userconfigchanged:"));
            return;
        case KIT_CALLBACK_DOCUMENT_PASSWORD:
        case KIT_CALLBACK_DOCUMENT_PASSWORD_TO_MODIFY:
            setDocumentPassword(type);
            return;
        case KIT_CALLBACK_STATUS_INDICATOR_START:
        case KIT_CALLBACK_STATUS_INDICATOR_SET_VALUE:
        case KIT_CALLBACK_STATUS_INDICATOR_FINISH:
            for (const auto& [id, session] : sessions)
                if (!session->isCloseFrame())
                    session->qvKitCallback(type, payload);
            return;
        case KIT_CALLBACK_HYPERLINK_CLICKED:
        case KIT_CALLBACK_JSDIALOG:
            if (sessions.size() == 1 && !sessions.begin()->second->isCloseFrame())
            {
                relayAtOnce(type, payload);
                return;
            }
            break;
        default:
            break;
    }

    queue->putCallback(-1, type, payload);
}

void Document::relayAtOnce(TOKitCallbackType type, const std::string& payload)
{
    sessions.begin()->second->qvKitCallback(type, payload);

    // A dialog during a load would otherwise wait for input that is switched off.
    if (duringLoad > 0 && !processInputEnabled())
    {
        Log::debug("Enable processing input due to event of ", callbackTypeName(type), " during load");
        websocketHandler->enableProcessInput(true);
    }
}

void Document::viewCallback(int viewId, TOKitCallbackType type, const std::string& payload)
{
    switch (type)
    {
        case KIT_CALLBACK_VIEW_RENDER_STATE:
        {
            const auto it = std::find_if(sessions.begin(), sessions.end(),
                                         [viewId](const auto& entry) { return entry.second->viewId == viewId; });
            if (it == sessions.end())
            {
                Log::error("Cannot find session for viewId: ", viewId);
                return;
            }
            if (!payload.empty())
            {
                it->second->viewRenderedState = payload;
                invalidateCanonicalId(it->second->getId());
            }
            return;
        }
        case KIT_CALLBACK_DOCUMENT_PASSWORD_RESET:
            resetDocumentPassword(payload);
            return;
        case KIT_CALLBACK_VECTOR_PRIMITIVES_DELTA:
            // Every view that shares the canonical view renders the same primitives.
            queue->putCallback(-1, type, payload);
            break;
        case KIT_CALLBACK_UNO_COMMAND_RESULT:
            queue->putCallback(viewId, type, withSavedFileStamp(payload, jailedUrl));
            break;
        default:
            queue->putCallback(viewId, type, payload);
            break;
    }
    Log::trace("Document::ViewCallback end.");
}

void Document::resetDocumentPassword(const std::string& payload)
{
    JsonUtil::ObjectPtr object;
    try
    {
        if (!JsonUtil::parseJSON(payload, object))
            return;
    }
    catch (const Poco::Exception&)
    {
        // Valid JSON that is not an object.
        Log::warn("Document password reset is not a JSON object");
        return;
    }

    std::string password;
    JsonUtil::findJSONValue(object, "password", password);
    const bool toModify = object->has("isToModify") && object->get("isToModify").convert<bool>();

    isDocPasswordProtected_ = !password.empty();
    haveDocPassword_ = !password.empty();
    docPassword = password;
    docPasswordType = toModify ? 1 : 0;
}

void Document::setDocumentPassword(TOKitCallbackType type)
{
    const bool toModify = type == KIT_CALLBACK_DOCUMENT_PASSWORD_TO_MODIFY;
    Log::info("setDocumentPassword: passwordProtected=", int(isDocPasswordProtected_),
              " passwordProvided=", int(haveDocPassword_), " toModify=", int(toModify));

    const char* const knownPassword = haveDocPassword_ ? docPassword.c_str() : nullptr;
    if (qvKitDocument)
    {
        if (!toModify)
            _qvKit->setDocumentPassword(jailedUrl.c_str(), knownPassword);
        else if (haveDocPasswordToModify)
        {
            _qvKit->setDocumentPassword(jailedUrl.c_str(), docPasswordToModify.c_str());
            // A password to modify is used once.
            haveDocPasswordToModify = false;
            docPasswordToModify.clear();
        }
        else
            _qvKit->setDocumentPassword(jailedUrl.c_str(), nullptr);
        return;
    }

    if (isDocPasswordProtected_ && haveDocPassword_)
    {
        // Asked again although a password was given: it was wrong. Loading reports it.
        _qvKit->setDocumentPassword(jailedUrl.c_str(), nullptr);
        return;
    }

    isDocPasswordProtected_ = true;
    docPasswordType = toModify ? 1 : 0;
    Log::info("Calling _qvKit->setDocumentPassword");
    _qvKit->setDocumentPassword(jailedUrl.c_str(), knownPassword);
    Log::info("setDocumentPassword returned.");
}

void Document::setDocPasswordToModify(const std::string& password)
{
    Log::info("setDocPasswordToModify");
    docPasswordToModify = password;
    haveDocPasswordToModify = true;
}
