#include "wsd/Storage.hpp"

#include <atomic>

#include <Poco/URI.h>

#include "common/Anonymizer.hpp"
#include "common/Log.hpp"
#include "common/Uri.hpp"

namespace
{
std::atomic<bool> localStorageEnabled{false};

StorageBase::StorageType validateLocal(const std::string& uri, const std::string& path, bool conversion)
{
    if (conversion)
    {
        if (path.empty())
        {
            Log::error("Invalid path to document to convert [", uri, ']');
            return StorageBase::StorageType::Unsupported;
        }
        Log::debug("Validated URI [", uri, "] as Conversion");
        return StorageBase::StorageType::Conversion;
    }
    Log::debug("Validated URI [", uri, "] as FileSystem");
    return StorageBase::StorageType::FileSystem;
}
} // namespace

void StorageBase::initialize() { localStorageEnabled = true; }

StorageBase::StorageType StorageBase::validate(const Poco::URI& uri, bool conversion)
{
    const std::string text = FileUtil::anonymizeUrl(Uri::hideCredentials(uri.toString()));
    if (uri.getScheme().empty() || uri.getScheme() == "file")
    {
        Log::debug("Public URI [", text, "] is a file");
        if (conversion || localStorageEnabled)
            return validateLocal(text, uri.getPath(), conversion);
        Log::debug("Local Storage is disabled by default. Enable in the config file or on the command-line to "
                   "enable.");
    }
    Log::debug("No Storage configured or invalid URI [", text, ']');
    return StorageType::Unsupported;
}

void StorageBase::Attributes::dumpState(std::ostream& os, const std::string& indent) const
{
    os << indent << "StorageBase::Attributes:";
    os << indent << "forced: " << (_forced ? "true" : "false");
    os << indent << "user-modified: " << (_userModified ? "true" : "false");
    os << indent << "auto-save: " << (_autoSave ? "true" : "false");
    os << indent << "exit-save: " << (_exitSave ? "true" : "false");
    os << indent << "extended-data: " << _extendedData;
}

void StorageBase::dumpState(std::ostream& os, const std::string& indent) const { os << indent << "StorageBase:"; }
