// The document's embedded media: descriptions registered on the broker's
// thread, looked up from the host's UI thread when the page plays one.

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <Poco/JSON/Object.h>

#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/TempFolders.hpp"
#include "common/Uri.hpp"
#include "common/Util.hpp"
#include "wsd/DocumentBroker.hpp"

namespace
{
namespace fs = std::filesystem;

// A missing member reads as empty text.
std::string textMember(const JsonUtil::ObjectPtr& object, const std::string& key)
{
    return object->has(key) ? JsonUtil::getJSONValue<std::string>(key, object->get(key)) : std::string();
}

bool climbsUp(const fs::path& path)
{
    // Compares whole path components, so a name such as "a..b" passes while "/tmp/../etc" does
    // not.
    for (const fs::path& part : path)
        if (part == "..")
            return true;
    return false;
}

// The description comes from document content: only a regular file (no link,
// no folder) that really lies in the temporary folder, where the core writes media.
bool isServableMediaFile(const std::string& path)
{
    const fs::path file(path);
    std::error_code ec;
    // symlink_status looks at the last component itself without following it, so a link is refused
    // even if it points to a regular file.
    if (!file.is_absolute() || climbsUp(file) || !fs::is_regular_file(fs::symlink_status(file, ec)))
        return false;
    // Links in the parent folders are resolved here. The folder test below needs both paths in
    // this form, or a linked folder could make an outside file look as if it were inside.
    const fs::path resolved = fs::canonical(file, ec);
    if (ec)
        return false;
    const fs::path temp = fs::weakly_canonical(FileUtil::getTempDirectory(), ec);
    if (ec)
        return false;
    // The file is inside when the folder's components run out first. Going by components keeps
    // "/tmpx/a" from matching "/tmp", which a plain text prefix would accept.
    const auto [tempEnd, resolvedAt] = std::mismatch(temp.begin(), temp.end(), resolved.begin(), resolved.end());
    return tempEnd == temp.end() && resolvedAt != resolved.end();
}
} // namespace

void DocumentBroker::addEmbeddedMedia(const std::string& id, const std::string& json)
{
    Log::trace("Adding embeddedmedia with id [", id, "]: ", json);
    std::lock_guard<std::mutex> lock(_embeddedMediaMutex);
    // Registering an id again replaces its description.
    _embeddedMedia[id] = json;
}

// Returns the local path of the media named by member, or empty text on any failure, after logging
// the reason.
std::string DocumentBroker::getEmbeddedMediaPath(const std::string& tag, const std::string& member) const
{
    std::string description;
    {
        // The description is copied out under the mutex, so parsing and file checks run without
        // holding up the broker's thread.
        std::lock_guard<std::mutex> lock(_embeddedMediaMutex);
        const auto it = _embeddedMedia.find(tag);
        if (it == _embeddedMedia.end())
        {
            Log::error("Invalid media request in Doc [", _docId, "] with tag [", tag, ']');
            return std::string();
        }
        description = it->second;
    }
    Log::trace("Media: ", description);

    const std::string invalid = "Invalid media object in Doc [" + _docId + "] with tag [" + tag + "] ";
    JsonUtil::ObjectPtr object;
    if (!JsonUtil::parseJSON(description, object))
    {
        Log::error(invalid, "(could not parse JSON)");
        return std::string();
    }
    if (textMember(object, "id") != tag)
    {
        Log::error(invalid, "(ID does not match search)");
        return std::string();
    }
    const std::string url = textMember(object, member);
    if (url.empty())
    {
        Log::debug("Media object in Doc [", _docId, "] with tag [", tag, "] has no [", member, ']');
        return std::string();
    }
    const std::string scheme = "file://";
    // The scheme is matched in any case, and something must follow it, which also keeps the substr
    // below within range.
    if (url.size() <= scheme.size() || !Util::toLower(url).starts_with(scheme))
    {
        Log::error(invalid, "(URL does not start with file://)");
        return std::string();
    }

    std::string path;
    try
    {
        path = getJailRoot() + '/' + Uri::decode(url.substr(scheme.size() + 1));
    }
    catch (const std::exception& exc)
    {
        Log::error(invalid, "(bad escape in URL: ", exc.what(), ')');
        return std::string();
    }
    if (!isServableMediaFile(path))
    {
        Log::error(invalid, "(not a media file in the temporary folder)");
        return std::string();
    }
    return path;
}
