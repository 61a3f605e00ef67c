// Temporary definition of what the kit needs of the desktop host until the
// host is built: the user configuration folder below the temporary folder.
// The host's own definition replaces this file.

#include <Poco/Path.h>

namespace Desktop
{
Poco::Path getUserConfigPath();
}

Poco::Path Desktop::getUserConfigPath() { return Poco::Path::forDirectory(Poco::Path::temp() + "settings/userconfig/"); }
