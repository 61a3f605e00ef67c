// JSON from clients and the core: parsing never throws, typed reads never
// throw, and an escaped string holds no raw control byte and parses back to
// the text it was made from.

#include <string>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "common/JsonUtil.hpp"
#include "common/Util.hpp"
#include "fuzz/FuzzCheck.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string_view input = Fuzz::text(data, size);

    JsonUtil::ObjectPtr object;
    if (JsonUtil::parseJSON(input, object))
    {
        Fuzz::check(!object.isNull(), "parsed without an object");
        int number = 0;
        std::string text;
        JsonUtil::findJSONValue(object, "width", number);
        JsonUtil::findJSONValue(object, "type", text);
    }

    const std::string escaped = JsonUtil::escapeJSONString(input);
    for (const char c : escaped)
        Fuzz::check(static_cast<unsigned char>(c) >= 0x20, "raw control byte in an escaped string");
    if (Util::wideToUtf8(Util::utf8ToWide(input)) == input) // valid UTF-8 only
    {
        Poco::JSON::Parser parser;
        const auto parsed = parser.parse("{\"k\":\"" + escaped + "\"}").extract<Poco::JSON::Object::Ptr>();
        Fuzz::check(parsed->getValue<std::string>("k") == input, "escaped string does not parse back");
    }
    return 0;
}
