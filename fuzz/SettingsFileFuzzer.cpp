// The desktop host's settings files and the page's upload records: reading a
// preferences or settings file never throws and gives back its bytes, a recent
// files list always shows as an array, and an upload record never writes
// outside the settings below the data folder.

#include <sys/stat.h>

#include <cerrno>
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

/// A private data folder below a fresh temporary folder, removed at exit. The folder is
/// the first free one of a numbered series rather than a random name: its path is compared
/// byte by byte, and a seeded fuzzing run must see the same bytes every time.
class DataFolder
{
public:
    DataFolder()
    {
        for (int n = 0; root.empty(); ++n)
        {
            const fs::path candidate = fs::temp_directory_path() / ("tarnwick-fuzz-settings-" + std::to_string(n));
            if (::mkdir(candidate.c_str(), 0700) == 0)
                root = candidate;
            else
                Fuzz::check(errno == EEXIST && n < 10000, "no temporary folder");
        }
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
