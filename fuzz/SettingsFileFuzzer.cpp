// The desktop host's settings files and the page's upload records: reading a
// preferences or settings file never throws and gives back its bytes, a recent
// files list always shows as an array, and an upload record never writes
// outside the settings below the data folder.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <Poco/Path.h>

#include "common/DataFolder.hpp"
#include "common/RecentFiles.hpp"
#include "common/SettingsStorage.hpp"
#include "fuzz/FuzzCheck.hpp"

namespace
{
namespace fs = std::filesystem;

/// The data folder, "SettingsFileFuzzer.data/data" in the working folder (the build
/// folder, where the scripts and the tests run the target), emptied at start and removed
/// at exit. Its path is compared byte by byte, so a seeded run must see the same bytes on
/// every run: a relative path of fixed length, whatever a killed run left and wherever
/// the checkout is.
class DataFolder
{
public:
    DataFolder()
        : root("SettingsFileFuzzer.data")
    {
        std::error_code ec;
        fs::remove_all(root, ec);
        Fuzz::check(!ec && ::mkdir(root.c_str(), 0700) == 0, "no data folder in the working folder");
        data = root / "data";
        fs::create_directories(data / "settings" / "userconfig");
        setDataFolderPath(Poco::Path::forDirectory(data.string()));
    }
    ~DataFolder()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    fs::path root;
    fs::path data;
};

void write(const fs::path& path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size)
{
    static DataFolder folder;
    const std::string_view input = Fuzz::text(bytes, size);

    write(folder.data / "preferences.json", input);
    Fuzz::check(!Desktop::loadPreferences().isNull(), "no preferences object");
    Desktop::getDarkMode();

    write(folder.data / "settings" / "userconfig" / "a.xcu", input);
    const FileResult read = Desktop::fetchSettingsFile("settings/userconfig/a.xcu");
    Fuzz::check(read.content == input && read.fileName == "a.xcu", "settings file read back differently");

    write(folder.data / "recentFiles.txt", input);
    RecentFiles recent;
    recent.load((folder.data / "recentFiles.txt").string(), 10);
    const std::string shown = recent.serializeAsJSON({});
    Fuzz::check(shown.starts_with("[ ") && shown.ends_with(" ]"), "recent files shown as no JSON array");
    fs::remove(folder.data / "recentFiles.txt");

    Desktop::uploadSettings(std::string(input));
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder.root))
    {
        if (entry.path() == folder.data)
            continue;
        const fs::path relative = entry.path().lexically_relative(folder.data);
        Fuzz::check(relative == "preferences.json" || *relative.begin() == "settings", "upload wrote outside the settings");
    }
    fs::remove_all(folder.data / "settings");
    fs::create_directories(folder.data / "settings" / "userconfig");
    return 0;
}
