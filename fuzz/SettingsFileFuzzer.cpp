// The desktop host's settings files and the page's upload records: reading a
// preferences or settings file never throws and gives back its bytes, a recent
// files list always shows as an array, and an upload record never writes
// outside the settings below the data folder.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

/// The data folder, "SettingsFileFuzzer.N.data/data" in the working folder (the build
/// folder, where the scripts and the tests run the target). Its path is compared byte by
/// byte, so a seeded run must see the same bytes on every run: a relative path of fixed
/// length, whatever a killed run left and wherever the checkout is. Runs in one folder
/// (libFuzzer's workers, two test runs) each hold one of ten such folders through the lock
/// file beside it, held until the process ends however it ends; a lone run always gets
/// the first. A folder is emptied when taken and removed before it is let go.
class DataFolder
{
public:
    static constexpr int Slots = 10;

    DataFolder()
    {
        for (int slot = 0; slot < Slots && lock < 0; ++slot)
        {
            const std::string name = "SettingsFileFuzzer." + std::to_string(slot);
            const int fd = ::open((name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            Fuzz::check(fd >= 0, "no lock file in the working folder");
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
            {
                ::close(fd);
                continue;
            }
            lock = fd;
            root = name + ".data";
        }
        if (lock < 0)
        {
            // No finding of the target: libFuzzer must not save the input as one.
            std::fprintf(stderr, "SettingsFileFuzzer: all %d data folders of this working folder are in use by "
                                 "other runs; run it in another folder\n", Slots);
            std::_Exit(2);
        }
        std::error_code ec;
        fs::remove_all(root, ec); // left by a killed run
        Fuzz::check(!ec && ::mkdir(root.c_str(), 0700) == 0, "no data folder in the working folder");
        data = root / "data";
        fs::create_directories(data / "settings" / "userconfig");
        setDataFolderPath(Poco::Path::forDirectory(data.string()));
    }
    ~DataFolder()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
        ::close(lock);
    }

    int lock = -1;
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
