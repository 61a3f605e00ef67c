#include "windows/nimb/DocumentRequest.hpp"

#include <Poco/Path.h>
#include <Poco/URI.h>

DocumentRequest documentRequestForPath(const std::string& path)
{
    Poco::Path file(path);
    file.makeAbsolute();
    Poco::URI uri(file);
    return { file.getFileName(), uri.toString() };
}
