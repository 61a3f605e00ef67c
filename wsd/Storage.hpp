#pragma once
// Document storage as the server's start-up and request vetting see it: the
// process-wide switch for local file storage and the classification of a
// public document URI. The switch is set once on the "app" thread before
// clients connect; validate may then run on any thread.

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

namespace Poco
{
class URI;
}

/// Further files of a request, by name.
using AdditionalFilePocoUris = std::map<std::string, Poco::URI>;

class StorageBase
{
public:
    /// What a save is for; passed with lock and upload requests.
    class Attributes
    {
    public:
        const std::string& getExtendedData() const { return _extendedData; }
        void setExtendedData(const std::string& data) { _extendedData = data; }
        bool isForced() const { return _forced; }
        void setForced(bool value) { _forced = value; }
        bool isUserModified() const { return _userModified; }
        void setUserModified(bool value) { _userModified = value; }
        bool isAutosave() const { return _autoSave; }
        void setIsAutosave(bool value) { _autoSave = value; }
        bool isExitSave() const { return _exitSave; }
        void setIsExitSave(bool value) { _exitSave = value; }

        /// Each line after indent.
        void dumpState(std::ostream& os, const std::string& indent) const;

    private:
        std::string _extendedData;
        bool _forced = false;
        bool _userModified = false;
        bool _autoSave = false;
        bool _exitSave = false;
    };

    virtual ~StorageBase() = default;

    /// Each line after indent.
    virtual void dumpState(std::ostream& os, const std::string& indent) const;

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
