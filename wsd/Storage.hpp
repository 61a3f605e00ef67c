#pragma once
// Document storage as the server's start-up and request vetting see it: the
// process-wide switch for local file storage and the classification of a
// public document URI. The switch is set once on the "app" thread before
// clients connect; validate may then run on any thread.

#include <cstdint>

namespace Poco
{
class URI;
}

class StorageBase
{
public:
    /// What can serve a public document URI.
    enum class StorageType : uint8_t
    {
        Unsupported = 0,
        Unauthorized = 1,
        Conversion = 2,
        FileSystem = 3
    };

    /// Enables local file storage; called once at start-up.
    static void initialize();

    /// Classifies uri; conversion asks whether a local file can be converted instead.
    static StorageType validate(const Poco::URI& uri, bool conversion);
};

class WopiStorage
{
public:
    /// File information that a storage host reports; empty here.
    class WOPIFileInfo
    {
    };
};
