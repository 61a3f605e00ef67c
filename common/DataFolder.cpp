/*
 * Keeps one process-wide path behind a mutex, so a reader never sees it half replaced.
 */
#include "common/DataFolder.hpp"

#include <mutex>

namespace
{
// Guards folder(); held with no other lock.
std::mutex folderMutex;
Poco::Path& folder()
{
    static Poco::Path path;
    return path;
}
} // namespace

void setDataFolderPath(const Poco::Path& path)
{
    std::lock_guard<std::mutex> lock(folderMutex);
    // Directory form makes a file name appended later land inside the folder.
    folder() = Poco::Path::forDirectory(path.toString());
}

Poco::Path getDataFolderPath()
{
    std::lock_guard<std::mutex> lock(folderMutex);
    return folder();
}
