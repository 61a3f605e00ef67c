// "commandvalues": the current values of a command in the session's view, as
// JSON text or, for vector rendering, as a zstd-compressed binary message.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Object.h>

#include "common/JsonUtil.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "kit/ChildSession.hpp"
#include "kit/SessionUtil.hpp"

namespace
{
std::string valuesOf(TOKitDocument& document, const std::string& command)
{
    std::string values = document.commandValues(command.c_str());
    return values.empty() ? std::string("{}") : values;
}

/// The value of the first "partid=" parameter of the command's query; empty when none.
std::string queryPartId(const std::string& command)
{
    const std::size_t question = command.find('?');
    if (question == std::string::npos)
        return std::string();

    const StringVector params = StringVector::tokenize(command.substr(question + 1), '&');
    for (std::size_t i = 0; i < params.size(); ++i)
    {
        std::string partId;
        if (Protocol::getTokenString(params.view(i), "partid", partId))
            return partId;
    }
    return std::string();
}

Poco::JSON::Object::Ptr objectMember(const Poco::JSON::Object::Ptr& object, const std::string& name)
{
    Poco::JSON::Object::Ptr member = object->getObject(name);
    if (!member)
        throw Poco::JSON::JSONException("Member '" + name + "' is not an object");
    return member;
}

/// Names the user of each action's view, where the view has one.
void addUserNames(const Poco::JSON::Object::Ptr& stack, const std::map<int, std::string>& userNames)
{
    const Poco::JSON::Array::Ptr actions = stack->getArray("actions");
    if (!actions)
        return;

    for (std::size_t i = 0; i < actions->size(); ++i)
    {
        Poco::JSON::Object::Ptr action = actions->getObject(i);
        if (!action)
            throw Poco::JSON::JSONException("Action is not an object");

        const Poco::Dynamic::Var view = action->get("view");
        if (view.isEmpty())
            continue;

        const auto it = userNames.find(view.convert<int>());
        if (it != userNames.end())
            action->set("userName", it->second);
    }
}
} // namespace

bool ChildSession::getCommandValues(const StringVector& tokens)
{
    std::string command;
    if (tokens.size() != 2 || !Protocol::getTokenString(tokens.view(1), "command", command)
        || command.starts_with(".uno:VerifyPasswordToModify"))
    {
        // The password check must never be reachable through command values.
        sendTextFrameAndLogError("error: cmd=commandvalues kind=syntax");
        return false;
    }

    // Allowed before the load, but a view that has not loaded has no document: another view's is not its to read.
    if (!isDocLoaded)
    {
        sendTextFrameAndLogError("error: cmd=commandvalues kind=nodocloaded");
        return false;
    }

    const std::shared_ptr<TOKitDocument> document = documentInView();

    if (command == ".uno:DocumentRepair")
        return sendDocumentRepair(*document);

    if (command == ".uno:DrawFromTiles")
        isVectorRendering = false;
    else if (command.starts_with(".uno:VectorRenderingFont"))
        return sendVectorCommandValues(*document, command, false);
    else if (command.starts_with(".uno:VectorPrimitives"))
    {
        isVectorRendering = true;
        return sendVectorCommandValues(*document, command, true);
    }

    return sendTextFrame("commandvalues: " + valuesOf(*document, command));
}

bool ChildSession::sendVectorCommandValues(TOKitDocument& document, const std::string& command, bool primitives)
{
    const std::string values = valuesOf(document, command);

    std::string suffix;
    std::string header;
    if (primitives)
    {
        const std::string partId = queryPartId(command);
        if (!partId.empty())
            vectorParts.insert(partId);
        suffix = getInputSequenceSuffix();
        header = "zstdvectorprimitives:" + suffix + '\n';
    }
    else
        header = "zstdvectorrenderingfont:\n";

    const std::vector<char> frame = zstdFrame(header, values.data(), values.size());
    if (!frame.empty() && sendBinaryFrame(frame.data(), static_cast<int>(frame.size())))
        return true;

    // Without a frame (or when it could not go out) the client still gets the values.
    return sendTextFrame("commandvalues:" + suffix + ' ' + values);
}

bool ChildSession::sendDocumentRepair(TOKitDocument& document)
{
    const std::string redo = document.commandValues(".uno:Redo");
    const std::string undo = document.commandValues(".uno:Undo");
    const std::string text = "{\"commandName\":\".uno:DocumentRepair\",\"Redo\":" + redo + ",\"Undo\":" + undo + '}';

    const std::map<int, std::string> userNames = docManager->getViewUserNames();

    const Poco::JSON::Object::Ptr repair = JsonUtil::parseObject(text);
    addUserNames(objectMember(repair, "Undo"), userNames);
    addUserNames(objectMember(repair, "Redo"), userNames);

    return sendTextFrame("commandvalues: " + JsonUtil::objectToString(repair));
}
