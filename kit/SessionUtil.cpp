/*
 * Turns short texts into checked values: token parts, integers, sizes, JSON objects and local
 * paths. Bad input comes back as false or an empty result, whereas parseObject lets Poco's
 * exceptions out to its caller. The helpers build on each other: isPlainFileName decides for
 * isFileUrlInFolder and stripHexPrefix, and parseIntList reads its fields through parseInteger.
 * Disk access is confined to regularFileInside, which resolves real paths, and FileRemoveGuard's
 * destructor, which deletes.
 */
#include "kit/SessionUtil.hpp"

#include <algorithm>
#include <filesystem>

#include <Poco/Exception.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/URI.h>

#include "common/FileAccess.hpp"
#include "common/FileNames.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "common/Uri.hpp"
#include "common/Util.hpp"

namespace
{
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

/// One thumbnail dimension: 1 to 4 digits, no leading zero, 16..2048.
bool readDimension(std::string_view text, int& value)
{
    // The four-digit limit also rules out int overflow in the loop below. "0064" is refused for
    // its leading zero, while "4096" passes here and fails the range test.
    if (text.empty() || text.size() > 4 || text[0] == '0' || !std::all_of(text.begin(), text.end(), isDigit))
        return false;
    value = 0;
    for (const char c : text)
        value = value * 10 + (c - '0');
    return value >= 16 && value <= 2048;
}

} // namespace

bool isPlainFileName(std::string_view name)
{
    // The explicit length 3 makes the NUL part of the searched set; a view of the bare literal
    // would end before it.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool Protocol::getTokenKeyword(std::string_view token, std::string_view name,
                               const std::map<std::string, int>& keywords, int& value)
{
    std::string text;
    if (!getTokenString(token, name, text))
        return false;

    // A lone quote is both front and back; without the size test, size() - 2 would wrap around. It
    // is looked up as an empty keyword.
    if (!text.empty() && text.front() == '\'' && text.back() == '\'')
        text = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string();

    const auto it = keywords.find(text);
    if (it == keywords.end())
        return false;

    value = it->second;
    return true;
}

std::string Protocol::getTokenDigits(const std::string& token)
{
    const std::size_t equals = token.find('=');
    if (equals == std::string::npos)
        return std::string();

    std::size_t end = equals + 1;
    while (end < token.size() && isDigit(token[end]))
        ++end;
    return token.substr(equals + 1, end - equals - 1);
}

bool Util::parseInteger(std::string_view text, int& value)
{
    std::size_t pos = 0;
    const auto [number, status] = parseInt32(text, pos);
    // Stored before the status is judged, so a false return has overwritten value too.
    value = number;
    return status == ParseWhole || status == ParseTrailing;
}

std::string Util::trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    const std::size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

bool Util::splitNameValue(std::string_view text, std::string& name, std::string& value, char delimiter)
{
    // Only the first delimiter splits: "a=b=c" gives "a" and "b=c". text must not view name's own
    // buffer, which is overwritten before value is cut.
    const std::size_t at = text.find(delimiter);
    if (text.empty() || at == std::string_view::npos)
        return false;

    name = text.substr(0, at);
    value = text.substr(at + 1);
    return true;
}

Poco::JSON::Object::Ptr JsonUtil::parseObject(const std::string& text, bool preserveOrder)
{
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(preserveOrder));
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

Poco::JSON::Object::Ptr JsonUtil::makeTypedValue(const std::string& type, const std::string& value)
{
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object();
    object->set("type", type);
    object->set("value", value);
    return object;
}

// A string literal passed as value lands here, because pointer to bool beats the conversion to
// std::string; text needs a std::string.
Poco::JSON::Object::Ptr JsonUtil::makeTypedValue(const std::string& type, bool value)
{
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object();
    object->set("type", type);
    object->set("value", value);
    return object;
}

bool isBracedGuid(const std::string& text) { return !text.empty() && text[0] == '{' && Util::isNumericOrGuid(text); }

bool parseIntList(const std::string& text, std::vector<int32_t>& values)
{
    const StringVector fields = StringVector::tokenize(text, ',');
    if (fields.empty())
        return false;

    for (std::size_t i = 0; i < fields.size(); ++i)
    {
        int value = 0;
        if (!Util::parseInteger(fields.view(i), value))
            return false;
        // Numbers before a bad field stay appended, so after false the caller's vector may hold
        // part of the list.
        values.push_back(value);
    }
    return true;
}

std::string joinIntegers(const std::vector<int32_t>& values)
{
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i)
    {
        if (i > 0)
            text += ',';
        text += std::to_string(values[i]);
    }
    return text;
}

std::vector<ThumbnailSize> parseThumbnailSizes(std::string_view text)
{
    constexpr std::size_t MaxSizes = 4;
    std::vector<ThumbnailSize> sizes;
    std::size_t start = 0;
    // Only accepted entries count towards the limit. For "64x64,axb,128x96" start goes 0, 6, 10
    // and then 17, past the size of 16, which ends the loop with two sizes. A trailing comma
    // yields one last empty entry, skipped for want of an 'x'.
    while (start <= text.size() && sizes.size() < MaxSizes)
    {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos)
            end = text.size();

        const std::string_view entry = text.substr(start, end - start);
        const std::size_t x = entry.find('x');
        int width = 0;
        int height = 0;
        if (x != std::string_view::npos && readDimension(entry.substr(0, x), width)
            && readDimension(entry.substr(x + 1), height))
            sizes.emplace_back(width, height);

        start = end + 1;
    }
    return sizes;
}

std::string thumbnailFileName(const std::string& base, const std::string& size)
{
    return base + "-thumbnail-" + size + ".png";
}

std::string fileUrlToLocalPath(const std::string& url)
{
    try
    {
        const Poco::URI uri(url);
        if (uri.getScheme() != "file" || !uri.getHost().empty())
            return std::string();
        return FileUtil::stripDriveLetterSlash(uri.getPath());
    }
    catch (const Poco::Exception&)
    {
        return std::string();
    }
}

std::string pathFromFileURL(const std::string& url)
{
    const std::string decoded = Uri::decode(url);
    constexpr std::string_view Scheme = "file://";
    if (decoded.starts_with(Scheme))
        return decoded.substr(Scheme.size());

    Log::error("Asked to load a very unusual file path: '", url, "' -> '", decoded, "'");
    return std::string();
}

bool isFileUrlInFolder(const std::string& url, const std::string& folder)
{
    const std::string path = fileUrlToLocalPath(url);
    // folder must end in a slash: with "/in" the rest of "/in/a.odt" would be "/a.odt", which is
    // refused. The path is already decoded, so "a%2Fb" is refused as well.
    if (path.empty() || !path.starts_with(folder) || !isPlainFileName(std::string_view(path).substr(folder.size())))
        return false;

    try
    {
        const Poco::URI uri(url);
        // A bare '?' or '#' at the end leaves query and fragment empty, so the raw text is
        // searched too.
        return uri.getRawQuery().empty() && uri.getFragment().empty() && url.find('?') == std::string::npos
               && url.find('#') == std::string::npos;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

bool isHttpUrl(const std::string& url)
{
    const std::string lower = Util::toLower(url);
    return lower.starts_with("http://") || lower.starts_with("https://");
}

std::string stripHexPrefix(const std::string& fileName)
{
    const std::size_t dash = fileName.find('-');
    // Position 0 needs its own test, since all_of accepts an empty range. "1f-a-b.odt" is cut at
    // the first dash and gives "a-b.odt".
    if (dash == std::string::npos || dash == 0 || dash + 1 >= fileName.size())
        return std::string();
    if (!std::all_of(fileName.begin(), fileName.begin() + static_cast<std::ptrdiff_t>(dash), isHexDigit))
        return std::string();

    const std::string rest = fileName.substr(dash + 1);
    return isPlainFileName(rest) ? rest : std::string();
}

std::string regularFileInside(const std::string& path, const std::string& folder)
{
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
    if (ec || !std::filesystem::is_regular_file(resolved, ec))
        return std::string();
    // Both sides are canonical, so links and ".." are resolved before the comparison. The added
    // slash keeps "/data/in2/x" from counting as inside "/data/in".
    const std::filesystem::path base = std::filesystem::canonical(folder, ec);
    if (ec)
        return std::string();
    const std::string text = resolved.string();
    return text.starts_with(base.string() + '/') ? text : std::string();
}

std::string maybeEncodeUrl(bool encode, const std::string& text)
{
    if (!encode)
        return text;

    std::string encoded;
    Poco::URI::encode(text, "", encoded);
    return encoded;
}

FileRemoveGuard::~FileRemoveGuard() { FileUtil::removeFile(_path, _recursive); }
