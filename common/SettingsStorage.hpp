#pragma once
// The desktop host's settings store: the settings files below "<data folder>/settings"
// that the page lists, reads and uploads, and the preferences in "preferences.json".
// Free functions without state: every call goes to disk. The writers and the page's
// reads run on the host's UI thread; getUserConfigPath may run on any thread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

// Complete here, not declared ahead: a caller that drops the returned pointer
// instantiates its release, and deleting an incomplete Object frees the memory
// without running its destructor (its members leak).
#include <Poco/JSON/Object.h>
#include <Poco/Path.h>
#include <Poco/SharedPtr.h>

namespace Poco
{
namespace Dynamic
{
class Var;
}
} // namespace Poco

/// A settings file read for the page; all three empty when it could not be read.
struct FileResult
{
    std::string fileName;
    std::string mimeType;
    std::string content;
};

namespace Desktop
{
/// Writes the file of an upload record {"fileName", "filePath", "content"}; true when
/// it went into a folder named "xcu" (a configuration the open documents must apply).
bool uploadSettings(const std::string& record);

/// Reads a settings file named by its path below the data folder.
FileResult fetchSettingsFile(const std::string& path);

/// The listing of the settings files: {"kind":"user", <category>: [{"stamp","uri"}...]}.
std::string fetchSettingsConfig();

/// Hands the first "viewsetting" file to send as "viewsetting: <content>".
void syncSettings(const std::function<void(const std::vector<char>&)>& send);

/// "<data folder>/settings/userconfig/".
Poco::Path getUserConfigPath();

/// The stored dark-mode preference, if any.
std::optional<bool> getDarkMode();
/// Stores the preference; false (logged) when the file could not be replaced.
bool setDarkMode(bool dark);

/// Sets one key of "preferences.json", keeping the others. The file is replaced
/// whole or not at all: false (logged) when it could not be written.
bool writePreference(const std::string& key, const Poco::Dynamic::Var& value);

/// The preferences object; an empty one when the file is missing or damaged.
Poco::SharedPtr<Poco::JSON::Object> loadPreferences();

/// Adds every regular file below directory to listing, under the name of the folder
/// that holds it, with its path relative to dataFolder as "uri".
void collectSettingsFiles(const Poco::Path& dataFolder, const Poco::Path& directory,
                          const Poco::SharedPtr<Poco::JSON::Object>& listing);
} // namespace Desktop
