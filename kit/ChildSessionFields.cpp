// Interactive fields of the document: form field events pass the client's
// JSON through; content control events are turned into the core's JSON.

#include <string>
#include <string_view>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "kit/ChildSession.hpp"
#include "kit/SessionUtil.hpp"

namespace
{
constexpr std::size_t FormFieldKeywordLength = 15; // "formfieldevent "

std::string jsonMember(std::string_view name, const std::string& value)
{
    return '"' + std::string(name) + "\":\"" + JsonUtil::escapeJSONString(value) + '"';
}

/// The value of "name=<value>", or false when the token has another form.
bool readName(const std::string& token, std::string& name) { return Protocol::getTokenString(token, "name", name); }

/// The core's JSON of a picture staged in the insertion folder; empty when the name leaves it.
std::string pictureJson(const std::string& name)
{
    const std::string folder = ChildSession::getJailDocRoot() + "insertfile/";
    const std::string url = "file://" + folder + name;
    if (!isFileUrlInFolder(url, folder))
    {
        Log::warn("Content control picture [", name, "] is not a file of the insertion folder");
        return std::string();
    }
    return "{\"type\":\"picture\"," + jsonMember("changed", url) + '}';
}

/// The core's JSON of a picture given by a web address; empty for any other address.
std::string pictureUrlJson(const std::string& encoded)
{
    std::string url;
    try
    {
        Poco::URI::decode(encoded, url);
    }
    catch (const Poco::Exception& exc)
    {
        Log::warn("Content control picture address is malformed: ", exc.displayText());
        return std::string();
    }
    if (!isHttpUrl(url))
        return std::string();
    return "{\"type\":\"picture\"," + jsonMember("changed", url) + '}';
}

/// The core's JSON of a content control event; empty when the tokens are malformed.
std::string contentControlJson(const std::string& type, const std::string& valueToken)
{
    if (type == "date" || type == "drop-down")
    {
        std::string selected;
        Protocol::getTokenString(valueToken, "selected", selected);
        return '{' + jsonMember("type", type) + ',' + jsonMember("selected", selected) + '}';
    }

    std::string name;
    if ((type == "picture" || type == "pictureurl") && !readName(valueToken, name))
        return std::string();
    if (type == "picture")
        return pictureJson(name);
    if (type == "pictureurl")
        return pictureUrlJson(name);
    return std::string();
}
} // namespace

bool ChildSession::formFieldEvent(const char* buffer, int length, const StringVector&)
{
    const std::string_view message(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
    const std::string_view firstLine = message.substr(0, message.find('\n'));
    // A line shorter than the keyword and its blank throws: the message entry logs it.
    const std::string json(std::string(firstLine).substr(FormFieldKeywordLength));
    if (json.empty())
    {
        sendTextFrameAndLogError("error: cmd=formfieldevent kind=syntax");
        return false;
    }

    documentInView()->postFormFieldEvent(json.c_str());
    return true;
}

bool ChildSession::contentControlEvent(const StringVector& tokens)
{
    std::string type;
    std::string json;
    if (tokens.size() == 3 && Protocol::getTokenString(tokens[1], "type", type))
        json = contentControlJson(type, tokens[2]);

    if (json.empty() || json.back() != '}')
    {
        sendTextFrameAndLogError("error: cmd=contentcontrolevent kind=syntax");
        return false;
    }

    documentInView()->postContentControlEvent(json.c_str());
    return true;
}
