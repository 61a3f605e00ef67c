#pragma once
// AIUtil: the AI assistant's stateless helpers: provider endpoint URLs,
// lenient parsing of a model's tool arguments, the slide command catalogue
// with its reference text, slide layout names and transform checks, and keys
// taken out of a provider's text (wsd/AIUtilKeyRedaction.cpp).
// Reentrant; used on any document broker thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>

namespace Poco
{
class URI;
}

namespace AIUtil
{
/// One slide command the model may put into a presentation transform.
struct SlideCommandInfo
{
    const char* name;
    bool modelMayEmit;
    const char* section;
    const char* documentation;
};

/// One slide layout of the office core.
struct LayoutInfo
{
    const char* name;
    int32_t id;
    const char* description;
};

/// The base URL with its path made normalizeBasePath(path) + endpoint;
/// false for an empty or unparsable base, a scheme other than http(s) or no host.
bool buildEndpointUrl(const std::string& base, const std::string& endpoint, Poco::URI& out);

/// The path without trailing '/' and without one trailing "/v1" segment.
std::string normalizeBasePath(const std::string& path);

/// The arguments as one object: an object (from its first '{'), or the members
/// of an array's objects merged in order. False for anything else.
bool parseLenientArgs(const std::string& text, Poco::JSON::Object::Ptr& out);

/// The catalogue row named by the key's part before its first '.', or null.
const SlideCommandInfo* findSlideCommand(const std::string& key);

/// True for a known command only the server may issue ("ApplyTemplate").
bool isServerOnlySlideCommand(const std::string& key);

/// True exactly for a layout table name (case-sensitive).
bool isKnownLayoutName(const std::string& name);

/// The slide command and layout reference for the model; built once.
const std::string& slideCommandsReference();

/// The first fault of a transform payload, or none when it is acceptable.
std::optional<std::string> validateTransformPayload(const Poco::JSON::Object::Ptr& payload);

/// A tool call's "arguments": an object as compact JSON, another value in its text form, else empty.
std::string toolArgumentsText(const Poco::JSON::Object::Ptr& function);

/// The member in its text form (a missing one logs a near-miss spelling); empty when absent.
std::string readString(const Poco::JSON::Object::Ptr& object, const std::string& key);

/// The URL for log lines: without user information and query. Never throws.
std::string loggableUrl(const std::string& url);

/// The text with every occurrence of each key of at least MinRedactedKeyBytes bytes made "***":
/// as it is, or written with any mix of JSON string escapes ("\u0073", "\/", ...), whole escapes
/// taken out; a key's head of that length at the text's end (a cut reply) too. Linear in the text.
/// Shorter keys (such as "none" for a local server) are left, or every reply would be mangled.
std::string redactKeys(std::string text, const std::vector<std::string>& keys);
constexpr std::size_t MinRedactedKeyBytes = 8;
} // namespace AIUtil
