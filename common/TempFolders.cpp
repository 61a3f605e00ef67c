#include "common/TempFolders.hpp"

#include "platform/processenv/ProcessEnvironment.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/File.h>

#include "common/ErrnoText.hpp"
#include "common/FileAccess.hpp"
#include "common/Log.hpp"
#include "common/Rng.hpp"

namespace fs = std::filesystem;

namespace
{
/// Drops one trailing '/' unless the text is the root itself.
std::string trimTrailingSlash(std::string path)
{
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}
} // namespace

std::string FileUtil::getTempDirectory()
{
    // Read through the environment's lock (another thread may be setting a variable), in the
    // order the standard library's temporary folder takes them: the first one set, if a folder.
    std::string system = "/tmp";
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"})
    {
        if (std::optional<std::string> value = Platform::ProcessEnvironment::get(name))
        {
            system = std::move(*value);
            break;
        }
    }
    std::error_code ec;
    if (!system.empty() && fs::is_directory(system, ec))
        return trimTrailingSlash(system);

    for (const char* name : {"TMP", "TEMP"})
    {
        const std::string value = Platform::ProcessEnvironment::value(name);
        if (!value.empty())
            return trimTrailingSlash(value);
    }
    return "/tmp";
}

std::string FileUtil::createTmpDir(const std::string& dirName, std::string root)
{
    if (root.empty())
        root = getTempDirectory();

    Poco::File(root).createDirectories();

    // Private: these directories hold copies of documents.
    const std::string candidate = root + '/' + dirName;
    if (makeDirectory(candidate, 0700) == 0)
        return candidate;

    const int error = errno;
    Log::error("Failed to create temp directory [", candidate, "] (", Util::errnoText(error), ")");
    return root;
}

std::string FileUtil::createRandomTmpDir(std::string root)
{
    if (root.empty())
        root = getTempDirectory();
    try
    {
        const std::string made = createTmpDir("mirl-" + Util::rng::getFilename(16), root);
        // createTmpDir answers a failure with root itself: a folder others share, which a caller
        // would fill and then remove.
        if (made != root)
            return made;
    }
    catch (const Poco::Exception& exc)
    {
        Log::error("Failed to create temp directory root [", root, "]: ", exc.displayText());
    }
    return std::string();
}
