#pragma once
// Small helpers that the kit session's handlers share (and the server side
// through this header): protocol tokens, lenient integers, part ids, JSON
// typed values, file URLs and staged-file names, thumbnail sizes. Pure
// functions without state, callable from any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Poco/JSON/Object.h>

namespace Protocol
{
/// token is name=<keyword> (optionally between single quotes) and keywords maps it: value = its number.
bool getTokenKeyword(std::string_view token, std::string_view name, const std::map<std::string, int>& keywords,
                     int& value);
/// The decimal digits right after the token's first '='; empty when none.
std::string getTokenDigits(const std::string& token);
} // namespace Protocol

namespace Util
{
/// Reads text as a lenient int; value is always written (0, or the clamped limit).
bool parseInteger(std::string_view text, int& value);
/// Blanks (0x20 only) removed from both ends.
std::string trimmed(const std::string& text);
/// name and value around the first delimiter; false (outputs untouched) without one.
bool splitNameValue(std::string_view text, std::string& name, std::string& value, char delimiter);
} // namespace Util

namespace JsonUtil
{
/// The JSON object of text (members in text's order when preserveOrder); throws Poco::Exception otherwise.
Poco::JSON::Object::Ptr parseObject(const std::string& text, bool preserveOrder = false);
/// {"type": type, "value": value}: one typed argument of a ".uno:" command.
Poco::JSON::Object::Ptr makeTypedValue(const std::string& type, const std::string& value);
Poco::JSON::Object::Ptr makeTypedValue(const std::string& type, bool value);
} // namespace JsonUtil

/// One wanted thumbnail: width and height in pixels.
using ThumbnailSize = std::pair<int, int>;

/// A 38-character braced GUID.
bool isBracedGuid(const std::string& text);
/// Appends the comma-separated ints of text; false when it has none or at the first bad field.
bool parseIntList(const std::string& text, std::vector<int32_t>& values);
/// "1,2,3".
std::string joinIntegers(const std::vector<int32_t>& values);
/// At most 4 valid "<w>x<h>" entries (16..2048, no leading zero); others are skipped.
std::vector<ThumbnailSize> parseThumbnailSizes(std::string_view text);
/// base + "-thumbnail-" + size + ".png".
std::string thumbnailFileName(const std::string& base, const std::string& size);

/// The local path of a "file" URL without host; empty for anything else.
std::string fileUrlToLocalPath(const std::string& url);
/// The path after "file://" of the percent-decoded url; empty (and an error line) otherwise.
std::string pathFromFileURL(const std::string& url);
/// url names a plain file directly inside folder, without query or fragment.
bool isFileUrlInFolder(const std::string& url, const std::string& folder);
bool isHttpUrl(const std::string& url);
/// A plain file name: not empty, "." or ".."; no '/', '\\' or NUL.
bool isPlainFileName(std::string_view name);
/// "<hex>-<rest>" -> rest when rest is a plain name; empty otherwise.
std::string stripHexPrefix(const std::string& fileName);
/// path resolved, when it names a regular file below folder with no ".." or
/// symlink leading out of it; empty otherwise.
std::string regularFileInside(const std::string& path, const std::string& folder);
/// The text percent-encoded when encode is set.
std::string maybeEncodeUrl(bool encode, const std::string& text);

/// Removes its path when it goes out of scope; failures are only logged.
class FileRemoveGuard
{
public:
    explicit FileRemoveGuard(std::string path, bool recursive = false)
        : _path(std::move(path))
        , _recursive(recursive)
    {
    }
    ~FileRemoveGuard();

    FileRemoveGuard(const FileRemoveGuard&) = delete;
    FileRemoveGuard& operator=(const FileRemoveGuard&) = delete;

private:
    std::string _path;
    bool _recursive;
};
