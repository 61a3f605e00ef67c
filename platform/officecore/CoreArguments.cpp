/*
 * Converts between C strings, JSON and plain values. Unreadable input becomes a default or a false
 * return and not an exception, so callers need no handling of their own for malformed arguments.
 */
#include "platform/officecore/CoreArguments.hpp"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <cstdlib>
#include <sstream>

namespace CoreArguments
{
std::string str(const char* text) { return text ? std::string(text) : std::string(); }

std::string toJson(const Poco::JSON::Object& object)
{
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

std::string quoted(const std::string& text)
{
    std::ostringstream out;
    Poco::JSON::Object holder;
    holder.set("v", text);
    holder.stringify(out);
    const std::string json = out.str(); // {"v":"..."}
    // Drops the five characters before the value and the closing brace. For ab the holder is 10
    // characters long, so 4 are taken from offset 5: the letters with their quotes.
    return json.substr(5, json.size() - 6);
}

bool boolArgument(const char* arguments, const std::string& name)
{
    if (arguments == nullptr || *arguments == '\0')
        return false;
    try
    {
        Poco::JSON::Parser parser;
        const auto object = parser.parse(arguments).extract<Poco::JSON::Object::Ptr>();
        const auto argument = object ? object->getObject(name) : nullptr;
        // toString makes a JSON true and the string "true" equal here. A missing name, or one
        // whose value is not an object, gave a null pointer above and yields false.
        return argument && argument->has("value") && argument->get("value").toString() == "true";
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool parseIndex(const char* text, int limit, int& index)
{
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // With limit 3, "2" passes, while "3", "-1" and "2x" fail. A number too large for long is
    // clamped by strtol to its maximum, which no int limit exceeds, so it fails too.
    if (*end != '\0' || value < 0 || value >= limit)
        return false;
    index = static_cast<int>(value);
    return true;
}
} // namespace CoreArguments
