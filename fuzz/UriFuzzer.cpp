// URIs from clients and storage: percent-coding (an encoded text decodes back
// to itself), query parameters and the credential they carry, URL splitting,
// the hiding of credentials in log lines and the local path of a file URI; and
// the input as a local path: made a URL, it reads back as the same bytes.

#include <string>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "common/Authorization.hpp"
#include "common/Uri.hpp"
#include "fuzz/FuzzCheck.hpp"
#include "platform/fileurl/FileUrl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string input(Fuzz::text(data, size));

    Fuzz::check(Uri::decode(Uri::encode(input)) == input, "encoded text does not decode back");

    // A file name holds no zero byte; the path is absolute.
    if (input.find('\0') == std::string::npos)
    {
        const std::string path = input.starts_with('/') ? input : '/' + input;
        const std::string url = Platform::fileUrlOfPath(path);
        const Poco::URI read(url);
        Fuzz::check(read.getPath() == path && read.getHost().empty() && read.getRawQuery().empty() &&
                        read.getFragment().empty(),
                    "a path made a URL does not read back as the path");
        Fuzz::check(Uri::decode(url.substr(std::string("file://").size())) == path,
                    "a path made a URL does not decode back to the path");
        Fuzz::check(url.find_first_of(" \t\r\n") == std::string::npos, "a path made a URL holds a blank");
    }
    try
    {
        (void)Uri::decode(input);
    }
    catch (const Poco::SyntaxException&)
    {
    }

    for (const auto& [name, value] : Uri::queryParameters(input))
        Fuzz::check(name.size() <= input.size() && value.size() <= input.size(), "parameter longer than query");

    const std::string hidden = Uri::hideCredentials(input);
    (void)Util::splitUrl(input);
    std::string scheme, host, port, path;
    (void)net::parseUri(input, scheme, host, port, path);

    Poco::URI uri;
    try
    {
        uri = Poco::URI(input);
    }
    catch (const Poco::Exception&)
    {
        return 0; // the URI library refuses it before any parameter is read
    }
    const std::string local = Uri::localPathOfFileUri(uri);
    Fuzz::check(Uri::isLocalHost(uri.getHost()) || local.starts_with("//"), "a foreign host left out of the path");

    const Authorization auth = Authorization::create(uri);
    Fuzz::check(auth.getValue().empty() == (auth.getType() == Authorization::Type::None),
                "a credential without a type, or a type without a credential");
    return 0;
}
