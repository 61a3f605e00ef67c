/*
 * Parses JSON out of a message, reads typed members from it and writes JSON text. findJSONValue
 * looks a member up and has getJSONValue convert it, which logs a failed conversion and gives a
 * default instead of throwing. A name close to the wanted one is reported in the log but not used.
 * Log lines about a member hide its value when Protocol::isSecretName accepts the name.
 * parseSaveResult reads its object directly, so there a conversion error reaches the caller.
 */
#include "common/JsonUtil.hpp"

#include <algorithm>
#include <sstream>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/Util.hpp"

namespace JsonUtil
{
namespace
{
// What a log line may show of a member's value.
template <typename T> std::string shown(const std::string& key, const T& value)
{
    if (Protocol::isSecretName(key))
        return "***";
    if constexpr (std::is_same_v<T, std::string>)
        return value;
    else
        return std::to_string(value);
}
} // namespace

bool parseJSON(std::string_view text, ObjectPtr& object)
{
    // Whatever precedes the first brace is skipped, so a message with a leading command word can
    // be passed whole.
    const std::size_t brace = text.find('{');
    if (brace == std::string_view::npos)
        return false;
    const std::string json(text.substr(brace));
    try
    {
        Poco::JSON::Parser parser;
        // The assignment comes last, so a parse that throws leaves object as it was.
        object = parser.parse(json).extract<ObjectPtr>();
        return true;
    }
    catch (const Poco::Exception& e)
    {
        // Not only JSONException: a number out of range throws SyntaxException,
        // and malformed text must never escape as an exception.
        // The text may come from outside: its head only, without what looks like a secret.
        Log::warn("parseJSON: failed to parse ", json.size(), " bytes '", Protocol::abbreviateMessage(json.data(), json.size()),
                  "': '", e.what(), "'");
    }
    return false;
}

template <typename T> T getJSONValue(const std::string& key, const Poco::Dynamic::Var& value)
{
    try
    {
        // Unlike extract, convert also accepts another type that can be turned into T, such as the
        // text "12" for an int.
        return value.convert<T>();
    }
    catch (const Poco::Exception& e)
    {
        // A conversion error quotes the value: keep secrets out of the line.
        const bool secret = Protocol::isSecretName(key);
        std::string detail = secret ? std::string(e.name()) : e.displayText();
        if (e.nested())
            detail += " (" + (secret ? std::string(e.nested()->name()) : e.nested()->displayText()) + ")";
        // The value may come from outside: its head only.
        Log::error("getJSONValue for [", key, "]: ", Protocol::abbreviateMessage(detail));
    }
    // The fallback is an empty string, 0 or false.
    return T();
}

// The caller puts its default into value beforehand; it stays there when the member is missing or
// only a similar name exists. A null object throws.
template <typename T> bool findJSONValue(const ObjectPtr& object, const std::string& key, T& value)
{
    if (object.isNull())
        throw Poco::NullPointerException();

    if (object->has(key) && !object->isNull(key))
    {
        // A failed conversion also ends here: value becomes T() instead of the caller's default,
        // and the result is still true.
        value = getJSONValue<T>(key, object->get(key));
        Log::trace("Found JSON property [", key, "] => [", shown(key, value), "]");
        return true;
    }

    const std::string lowerKey = Util::toLower(key);
    for (const std::string& name : object->getNames())
    {
        // Reached only for a member that is present but null, since the check above handles the
        // other exact matches.
        if (name == key)
        {
            value = getJSONValue<T>(name, object->get(name));
            Log::trace("Found JSON property [", name, "] => [", shown(name, value), "]");
            return true;
        }
        // Both names are in lower case, so a difference in case alone gives 0, and "pasword" for
        // "password" gives 1.
        const int distance = levenshteinDistance(lowerKey, Util::toLower(name));
        if (distance <= 2)
        {
            Log::error("Incorrect JSON property [", name, "]. Did you mean [", key,
                       "] ? (Levenshtein distance: ", distance, ")");
            return false;
        }
    }
    Log::info("Missing JSON property [", key, "] will default to [", shown(key, value), "]");
    return false;
}

// The template bodies are visible only in this source file, so a further type needs its own
// instantiation here to link elsewhere. It must also suit shown(), which passes anything but a
// string to std::to_string.
template bool findJSONValue<std::string>(const ObjectPtr&, const std::string&, std::string&);
template bool findJSONValue<int>(const ObjectPtr&, const std::string&, int&);
template bool findJSONValue<bool>(const ObjectPtr&, const std::string&, bool&);
template std::string getJSONValue<std::string>(const std::string&, const Poco::Dynamic::Var&);
template int getJSONValue<int>(const std::string&, const Poco::Dynamic::Var&);
template bool getJSONValue<bool>(const std::string&, const Poco::Dynamic::Var&);

// table[i][j] is the least number of single-byte inserts, removals and replacements that turn the
// first i bytes of a into the first j of b. For "cat" and "cart", table[2][2] is 0, inserting the
// "r" makes table[2][3] 1, and the equal "t" carries that 1 to the last cell. Time and memory grow
// with the product of the two lengths.
int levenshteinDistance(const std::string& a, const std::string& b)
{
    std::vector<std::vector<int>> table(a.size() + 1, std::vector<int>(b.size() + 1));
    // Turning a text into an empty one, or the reverse, takes one edit per byte; these borders
    // start the recurrence.
    for (std::size_t i = 0; i <= a.size(); ++i)
        table[i][0] = static_cast<int>(i);
    for (std::size_t j = 0; j <= b.size(); ++j)
        table[0][j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= a.size(); ++i)
    {
        for (std::size_t j = 1; j <= b.size(); ++j)
        {
            if (a[i - 1] == b[j - 1])
                table[i][j] = table[i - 1][j - 1];
            else
                table[i][j] = 1 + std::min({table[i - 1][j - 1], table[i - 1][j], table[i][j - 1]});
        }
    }
    return table[a.size()][b.size()];
}

std::string objectToString(const ObjectPtr& object)
{
    if (object.isNull())
        throw Poco::NullPointerException("JSON object");

    std::ostringstream out;
    // An indent of 0 keeps the output free of line breaks between members.
    object->stringify(out, 0);
    return out.str();
}

// Returns the inside of a JSON string only; the caller adds the surrounding quotes.
std::string escapeJSONString(std::string_view text)
{
    static constexpr char Hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        switch (c)
        {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            // JSON allows a bare slash, but escaping it keeps "</script>" from appearing in the
            // result and ending a script element.
            case '/': out += "\\/"; break;
            case '\\': out += "\\\\"; break;
            default:
                // Where char is signed, UTF-8 bytes from 0x80 up are negative; without the cast
                // they would be taken for control bytes.
                if (static_cast<unsigned char>(c) < 0x20)
                {
                    // A raw control byte makes the whole JSON text invalid.
                    out += "\\u00";
                    out += Hex[(c >> 4) & 0xf];
                    out += Hex[c & 0xf];
                }
                // U+2028 and U+2029 end a line in script text.
                else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80'
                         && (text[i + 2] == '\xa8' || text[i + 2] == '\xa9'))
                {
                    out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
                    // Skips the two continuation bytes; the loop's own step passes the first byte.
                    i += 2;
                }
                else
                    out += c;
        }
    }
    return out;
}
} // namespace JsonUtil

namespace Util
{
// The kind comes from "success" and the text from "result", each read independently. With
// "success" false and a string result of "unmodified", the pair is SaveResultUnmodified and
// "unmodified".
std::pair<uint8_t, std::string> parseSaveResult(const JsonUtil::ObjectPtr& object)
{
    uint8_t kind = SaveResultFailed;
    std::string value;
    if (object.isNull())
        throw Poco::NullPointerException();

    if (object->has("result"))
    {
        // Throws when "result" is not itself an object; a result of another type than "string"
        // leaves value empty.
        const auto result = object->get("result").extract<JsonUtil::ObjectPtr>();
        if (result->get("type").convert<std::string>() == "string")
            value = result->get("value").convert<std::string>();
    }

    if (object->has("success"))
    {
        // Compared as text, so the boolean true and the string "true" both count. Success wins
        // over the value, which is looked at only otherwise.
        if (object->get("success").convert<std::string>() == "true")
            kind = SaveResultSaved;
        else if (value == "unmodified")
            kind = SaveResultUnmodified;
        else
            kind = SaveResultFailed;
    }
    else
        kind = SaveResultNone;
    return {kind, value};
}
} // namespace Util
