#pragma once
// JSON helpers over the POCO JSON library: find and parse the object in a
// message, read typed members with near-miss key warnings, escape strings.
// No shared state; callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// The definition, not a declaration: whoever lets go of an ObjectPtr where the
// object's type is incomplete frees it without destroying it, and what it holds leaks.
#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

namespace JsonUtil
{
using ObjectPtr = Poco::SharedPtr<Poco::JSON::Object>;

/// Parses the text from its first '{'; false (and a warning) when malformed.
bool parseJSON(std::string_view text, ObjectPtr& object);

/// Member key converted to T (std::string, int or bool); a missing member keeps
/// value and logs a near-miss spelling. Throws Poco::NullPointerException for null.
template <typename T> bool findJSONValue(const ObjectPtr& object, const std::string& key, T& value);

/// value converted to T (std::string, int or bool); T() and an error line on failure.
template <typename T> T getJSONValue(const std::string& key, const Poco::Dynamic::Var& value);

/// Edit distance of two byte strings.
int levenshteinDistance(const std::string& a, const std::string& b);

/// Compact JSON text of object, keys in ascending byte order; throws
/// Poco::NullPointerException for null.
std::string objectToString(const ObjectPtr& object);

/// The text escaped for the inside of a JSON string literal.
std::string escapeJSONString(std::string_view text);
} // namespace JsonUtil

namespace Util
{
/// Outcome of a save command as the kit reports it.
enum SaveResultKind : uint8_t
{
    SaveResultSaved = 0,
    SaveResultUnmodified = 1,
    SaveResultFailed = 2,
    SaveResultNone = 3
};

/// {kind, result value text} of a save command's result object.
std::pair<uint8_t, std::string> parseSaveResult(const JsonUtil::ObjectPtr& object);
} // namespace Util
