#include "windows/nimb/DocumentRequest.hpp"

#include <Poco/Path.h>

#include "platform/fileurl/FileUrl.hpp"

DocumentRequest documentRequestForPath(const std::string& path)
{
    Poco::Path file(path);
    file.makeAbsolute();
    return { file.getFileName(), Platform::fileUrlOfPath(file.toString()) };
}
