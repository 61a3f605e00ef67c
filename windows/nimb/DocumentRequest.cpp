#include "windows/nimb/DocumentRequest.hpp"

#include <Poco/Path.h>

#include "common/FileAccess.hpp"
#include "platform/fileurl/FileUrl.hpp"

DocumentRequest documentRequestForPath(const std::string& path)
{
    // ".." is resolved by the system, where a symbolic link before it leads elsewhere than the text does;
    // one it cannot resolve stays as written, for the server to refuse.
    std::string resolved;
    if (!FileUtil::resolveParentSteps(path, resolved))
    {
        const std::string absolute = path.starts_with('/') ? path : Poco::Path::current() + path;
        return { absolute.substr(absolute.rfind('/') + 1), Platform::fileUrlOfPath(absolute) };
    }
    Poco::Path file(resolved);
    file.makeAbsolute();
    return { file.getFileName(), Platform::fileUrlOfPath(file.toString()) };
}
