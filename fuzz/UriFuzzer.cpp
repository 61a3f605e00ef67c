// URIs from clients and storage: percent-coding (an encoded text decodes back
// to itself), query parameters and the credential they carry, URL splitting,
// the hiding of credentials in log lines and the local path of a file URI.

#include <string>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "common/Authorization.hpp"
#include "common/Uri.hpp"
#include "fuzz/FuzzCheck.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string input(Fuzz::text(data, size));

    Fuzz::check(Uri::decode(Uri::encode(input)) == input, "encoded text does not decode back");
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
