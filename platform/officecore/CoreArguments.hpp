#pragma once
// Reading the text arguments that the kit passes to the stand-in core, and
// writing the JSON texts it answers with. Stateless; any thread.

#include <string>

namespace Poco::JSON
{
class Object;
}

namespace CoreArguments
{
/// The text, or an empty one for a null pointer.
std::string str(const char* text);
/// The compact JSON text of object.
std::string toJson(const Poco::JSON::Object& object);
/// text as a JSON string literal, quotes included.
std::string quoted(const std::string& text);
/// The value of a boolean typed argument, false when absent or unreadable.
bool boolArgument(const char* arguments, const std::string& name);
/// Reads a decimal index below limit; false, index unchanged, otherwise.
bool parseIndex(const char* text, int limit, int& index);
} // namespace CoreArguments
