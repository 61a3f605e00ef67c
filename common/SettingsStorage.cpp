/*
 * Maps the paths that the page names onto files below the data folder, and moves their contents in
 * and out as strings and JSON. An upload, a fetch and the sync each pass their path through
 * settingsComponents before pathBelowDataFolder builds the native one, so that check confines them
 * to the settings tree. The listing is made by walking the folders, and syncSettings parses that
 * same listing to find its file. Preferences take a separate route: one file is read, changed in
 * memory and written back whole.
 */
#include "common/SettingsStorage.hpp"

#include "common/DataFolder.hpp"
#include "common/FileAccess.hpp"
#include "common/FileNames.hpp"
#include "common/FileReplace.hpp"
#include "common/JsonUtil.hpp"
#include "common/Log.hpp"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>

namespace
{
using ObjectPtr = Poco::JSON::Object::Ptr;

const char* const ViewSettingCategory = "viewsetting";

// 67108864 bytes, which still fits the int; a larger file is refused rather than pulled into
// memory.
constexpr int MaxSettingsFileSize = 64 * 1024 * 1024;

std::string errorText(const std::exception& error)
{
    // For a Poco exception what() gives just the kind of error; displayText() adds the message
    // that tells which file or value was involved.
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&error))
        return poco->displayText();
    return error.what();
}

bool isDriveLetter(const std::string& part)
{
    // The cast matters: isalpha has undefined behaviour for a negative char, which a UTF-8 byte
    // can be. "C:" and "C:name" both match.
    return part.size() >= 2 && part[1] == ':' && std::isalpha(static_cast<unsigned char>(part[0]));
}

// The components of a path that the page names below the data folder; none when it
// is absolute, names a drive or a parent folder, or leads out of the settings tree.
std::optional<std::vector<std::string>> settingsComponents(const std::string& path)
{
    if (path.empty() || path[0] == '/' || path[0] == '\\')
        return std::nullopt;
    std::vector<std::string> parts;
    std::string part;
    // Runs one step past the end, so that the last component is finished by the same code as those
    // before a separator. "settings/./xcu//a.xcu" gives "settings", "xcu", "a.xcu".
    for (std::size_t at = 0; at <= path.size(); ++at)
    {
        if (at < path.size() && path[at] != '/' && path[at] != '\\')
        {
            part.push_back(path[at]);
            continue;
        }
        // A parent step is refused wherever it stands, even in "settings/a/../b", which would stay
        // inside the tree.
        if (part == ".." || isDriveLetter(part))
            return std::nullopt;
        if (!part.empty() && part != ".")
            parts.push_back(part);
        part.clear();
    }
    // Two components are the minimum because "settings" alone names the folder, not a file.
    // Callers rely on this when they take the last component and the one before it.
    if (parts.size() < 2 || parts.front() != "settings")
        return std::nullopt;
    return parts;
}

Poco::Path pathBelowDataFolder(const std::vector<std::string>& parts)
{
    Poco::Path path = getDataFolderPath();
    // All components but the last become folders. The list must not be empty, since back() is read
    // below.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        path.pushDirectory(parts[i]);
    path.setFileName(parts.back());
    return path;
}

ObjectPtr parseObject(const std::string& text)
{
    Poco::JSON::Parser parser;
    // Throws when the text is not valid JSON or its top value is not an object, for example "[1]";
    // callers need a handler.
    return parser.parse(text).extract<ObjectPtr>();
}

// The whole file; none when it is not a regular file (a folder, a FIFO), cannot be
// read or is larger than any settings file the page stores.
std::optional<std::string> readFile(const std::string& path)
{
    std::vector<char> bytes;
    // A negative result alone means failure, so empty content is returned as an empty string and
    // stays distinct from none.
    if (FileUtil::readFile(path, bytes, MaxSettingsFileSize) < 0)
        return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

Poco::Path preferencesPath()
{
    Poco::Path path = getDataFolderPath();
    path.setFileName("preferences.json");
    return path;
}

// Writes the uploaded file; true when it is a configuration file (in a folder "xcu").
bool writeUpload(const std::string& record)
{
    // A missing member yields an empty value whose conversion throws, so an incomplete record ends
    // here, before the disk is touched.
    const ObjectPtr upload = parseObject(record);
    const std::string fileName = upload->get("fileName").convert<std::string>();
    const std::string filePath = upload->get("filePath").convert<std::string>();
    const std::string content = upload->get("content").convert<std::string>();

    const bool plainName = FileUtil::isValidFilename(fileName);
    // Folder and name are checked as one joined path, so a ".." in either is caught. An empty
    // filePath gives "/name", which is refused as absolute.
    const auto parts = settingsComponents(filePath + '/' + fileName);
    if (!parts || !plainName)
        throw std::invalid_argument("Refused the path '" + filePath + "' and file name '" + fileName + "'");
    const Poco::Path target = pathBelowDataFolder(*parts);
    // Clearing the name on a copy leaves the parent folder, which must exist before the file can
    // be written into it.
    Poco::File(Poco::Path(target).setFileName("")).createDirectories();
    std::string error;
    if (!FileUtil::writeFileAtomic(target.toString(), content, error))
    {
        Log::error("uploadSettings failed: Could not open ", target.toString(), " for writing (", error, ')');
        return false;
    }
    // Looks at the direct parent only: "settings/userconfig/xcu/a.xcu" has four components, and
    // index 2 is "xcu". False therefore means either a stored file of another kind or a failure.
    return (*parts)[parts->size() - 2] == "xcu";
}
} // namespace

namespace Desktop
{
bool uploadSettings(const std::string& record)
{
    try
    {
        return writeUpload(record);
    }
    catch (const std::exception& error)
    {
        Log::error("uploadSettings failed: ", errorText(error));
        return false;
    }
}

FileResult fetchSettingsFile(const std::string& path)
{
    const auto parts = settingsComponents(path);
    if (!parts)
    {
        Log::error("fetchSettingsFile failed: Refused the path ", path);
        return {};
    }
    const std::string target = pathBelowDataFolder(*parts).toString();
    // A file that does not exist is an ordinary answer and is not logged, unlike one that exists
    // but cannot be read.
    if (!Poco::File(target).exists())
        return {};
    std::optional<std::string> content = readFile(target);
    if (!content)
    {
        Log::error("fetchSettingsFile failed: Could not open ", target);
        return {};
    }
    return FileResult{parts->back(), "text/plain", std::move(*content)};
}

std::string fetchSettingsConfig()
{
    try
    {
        // Keeping the insertion order puts "kind" ahead of the categories.
        ObjectPtr listing = new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
        listing->set("kind", "user");
        Poco::Path settings = getDataFolderPath();
        settings.pushDirectory("settings");
        collectSettingsFiles(getDataFolderPath(), settings, listing);
        return JsonUtil::objectToString(listing);
    }
    catch (const std::exception& error)
    {
        Log::error("fetchSettingsConfig failed: ", errorText(error));
        // Still a valid listing, just without categories, so syncSettings can parse it and finds
        // nothing to send.
        return "{\"kind\":\"user\"}";
    }
}

void collectSettingsFiles(const Poco::Path& dataFolder, const Poco::Path& directory, const ObjectPtr& listing)
{
    ObjectPtr members = listing; // Poco gives a const pointer only const access
    namespace fs = std::filesystem;
    const fs::path folder(directory.toString());
    // A settings folder that does not exist yet adds nothing; the iterator below would throw on
    // it.
    if (!fs::is_directory(fs::symlink_status(folder)))
        return;
    // The closing separator keeps "/data" from matching "/database/x" and makes the remainder
    // start with a name.
    std::string base = dataFolder.toString();
    if (base.empty() || base.back() != Poco::Path::separator())
        base.push_back(Poco::Path::separator());
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    {
        // The status of the entry itself, not of a link's target: linked folders are not entered
        // and linked files not listed, which also rules out endless loops.
        const fs::file_status status = entry.symlink_status();
        if (fs::is_directory(status))
            collectSettingsFiles(dataFolder, Poco::Path::forDirectory(entry.path().string()), listing);
        if (!fs::is_regular_file(status))
            continue;
        const std::string full = entry.path().string();
        if (!full.starts_with(base))
            continue;
        const std::string relative = full.substr(base.size());
        const std::size_t lastSeparator = relative.rfind(Poco::Path::separator());
        if (lastSeparator == std::string::npos)
            continue;
        // For "settings/userconfig/wordbook/en.dic" the last two separators are at 28 and 19, so
        // the category is the 8 characters from 20, "wordbook". "settings/a.txt" has one separator
        // and gets "settings". Folders of the same name at different depths share a category.
        const std::size_t categoryAt = relative.rfind(Poco::Path::separator(), lastSeparator - 1);
        const std::size_t start = categoryAt == std::string::npos ? 0 : categoryAt + 1;
        const std::string category = relative.substr(start, lastSeparator - start);
        std::string uri = relative;
        std::replace(uri.begin(), uri.end(), Poco::Path::separator(), '/');

        if (!members->has(category))
            members->set(category, Poco::JSON::Array::Ptr(new Poco::JSON::Array));
        // A folder called "kind" meets the string member of that name, which is no array. The
        // throw then reaches fetchSettingsConfig, which drops the whole listing for its fallback.
        Poco::JSON::Array::Ptr files = members->getArray(category);
        if (!files)
            throw std::runtime_error("The settings category " + category + " clashes with a listing member");
        ObjectPtr file = new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
        file->set("stamp", "");
        file->set("uri", uri);
        files->add(file);
    }
}

void syncSettings(const std::function<void(const std::vector<char>&)>& send)
{
    try
    {
        const ObjectPtr listing = parseObject(fetchSettingsConfig());
        const Poco::JSON::Array::Ptr files = listing->getArray(ViewSettingCategory);
        if (!files || files->size() == 0)
        {
            Log::trace("syncSettings failed: no ", ViewSettingCategory, " found");
            return;
        }
        // The first file in the order of the directory walk, which the standard leaves
        // unspecified; with several files the choice is not fixed.
        const std::string uri = files->getObject(0)->getValue<std::string>("uri");
        const auto parts = settingsComponents(uri);
        if (!parts)
            throw std::invalid_argument("Refused the path " + uri);
        const std::string target = pathBelowDataFolder(*parts).toString();
        // The file may have gone since the listing was made, so this ends quietly.
        if (!Poco::File(target).exists())
            return;
        const std::optional<std::string> content = readFile(target);
        if (!content)
        {
            Log::error("syncSettings failed: Could not open file for key '", ViewSettingCategory, "' at ", target);
            return;
        }
        const std::string message = std::string(ViewSettingCategory) + ": " + *content;
        // The bytes carry no terminating zero. As send runs inside the try, a standard exception
        // from it is logged here and does not reach the caller.
        send(std::vector<char>(message.begin(), message.end()));
    }
    catch (const std::exception& error)
    {
        Log::error("syncSettings failed: ", errorText(error));
    }
}

Poco::Path getUserConfigPath()
{
    Poco::Path path = getDataFolderPath();
    path.pushDirectory("settings");
    path.pushDirectory("userconfig");
    return path;
}

std::optional<bool> getDarkMode()
{
    try
    {
        const ObjectPtr preferences = loadPreferences();
        // Keeps "nothing stored" apart from a stored false, so the caller can apply its own
        // default.
        if (!preferences->has("darkMode"))
            return std::nullopt;
        return preferences->get("darkMode").convert<bool>();
    }
    catch (const std::exception& error)
    {
        Log::error("getDarkMode failed: ", errorText(error));
        return std::nullopt;
    }
}

bool setDarkMode(bool dark) { return writePreference("darkMode", dark); }

bool writePreference(const std::string& key, const Poco::Dynamic::Var& value)
{
    try
    {
        // Reading the stored object first is what preserves the other keys. No lock covers the
        // span from here to the write, so two writers at once could lose a change.
        ObjectPtr preferences = loadPreferences();
        preferences->set(key, value);
        const Poco::Path path = preferencesPath();
        Poco::File(getDataFolderPath()).createDirectories();
        std::string error;
        if (!FileUtil::writeFileAtomic(path.toString(), JsonUtil::objectToString(preferences), error))
        {
            Log::error("writePreference failed: could not open ", path.toString(), " (", error, ')');
            return false;
        }
        return true;
    }
    catch (const std::exception& error)
    {
        Log::error("writePreference failed: ", errorText(error));
        return false;
    }
}

ObjectPtr loadPreferences()
{
    try
    {
        const std::optional<std::string> text = readFile(preferencesPath().toString());
        if (text)
            return parseObject(*text);
    }
    catch (const std::exception&)
    {
        // A damaged file counts as empty; the next write replaces it.
    }
    // Reached for an unreadable file as well as a damaged one. The result is never null, so
    // callers use it unchecked.
    return new Poco::JSON::Object;
}
} // namespace Desktop
