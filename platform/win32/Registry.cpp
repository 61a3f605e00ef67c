/*
 * Keeps registry values in one text file that several processes may share. A read takes a shared
 * lock, parses the whole file into a map and looks the value up once the lock is gone. A write
 * takes an exclusive lock, parses the file, changes the map and renames a complete new file over
 * the old one. Map keys are folded forms of key path and value name, while the value itself keeps
 * the spelling it was written with. A StoreLock has to be alive around readStore and writeStore,
 * since neither locks by itself.
 */
#include "platform/win32/Registry.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Utf16.hpp"
#include "platform/processenv/ProcessEnvironment.hpp"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace Platform
{
namespace
{
// In the file, one line per value: key, name, type, hex data, separated by tabs,
// each text hex-encoded too so that no character needs escaping.
using Store = std::map<std::pair<std::string, std::string>, RegistryValue>;

// The file lock does not exclude threads of one process. Held with no other
// lock, across the store's file lock, which waits only for another process's
// read or write of the store.
std::mutex storeMutex;

std::string hex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes)
    {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Turns each pair of hex digits back into a byte, so "2f" gives '/'; an odd last digit is ignored.
// std::stoi throws on a pair it cannot convert, such as "zz", and readStore relies on that to skip
// the line.
std::string unhex(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string text16(std::u16string_view text) { return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2); }

// Halving drops an odd last byte: 5 bytes give 2 characters. The bytes are copied because they
// need not be aligned for char16_t.
std::u16string untext16(std::string_view bytes)
{
    std::u16string out(bytes.size() / 2, 0);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

// Builds the form under which names compare, so "/Software/Classes/" and "software\Classes" both
// become "software\classes". Bytes of non-ASCII UTF-8 characters lie outside A to Z and stay as
// they are.
std::string foldKey(std::u16string_view path)
{
    std::string folded = utf16ToUtf8(path);
    for (char& c : folded)
    {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
        if (c == '/')
            c = '\\';
    }
    while (!folded.empty() && folded.back() == '\\')
        folded.pop_back();
    while (!folded.empty() && folded.front() == '\\')
        folded.erase(0, 1);
    return folded;
}

Store readStore(const std::string& path)
{
    Store store;
    std::ifstream file(path, std::ios::binary);
    std::string line;
    while (std::getline(file, line))
    {
        std::istringstream fields(line);
        std::string key, name, type, data;
        if (!std::getline(fields, key, '\t') || !std::getline(fields, name, '\t') || !std::getline(fields, type, '\t'))
            continue;
        // Not checked, because a value may have no data: the read then fails and leaves data
        // empty.
        std::getline(fields, data);
        try
        {
            RegistryValue value{untext16(unhex(key)), untext16(unhex(name)), static_cast<DWORD>(std::stoul(type)),
                                unhex(data)};
            store[{foldKey(value.key), foldKey(value.name)}] = value;
        }
        catch (const std::exception&)
        {
            // A damaged line is skipped; the next rewrite drops it.
        }
    }
    return store;
}

bool writeStore(const std::string& path, const Store& store)
{
    // The name is fixed, so two writers at once would spoil each other's file; the caller must
    // hold the exclusive lock.
    const std::string temporary = path + ".new";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        for (const auto& [id, v] : store)
            file << hex(text16(v.key)) << '\t' << hex(text16(v.name)) << '\t' << v.type << '\t' << hex(v.data) << '\n';
        // Flushing brings out write errors such as a full disk before the rename, so a failure
        // leaves the old store in place.
        file.flush();
        if (!file)
            return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Holds the store's lock file for one read or read-modify-write.
class StoreLock
{
public:
    // The lock lies on a separate ".lock" file because writeStore's rename puts a new file at the
    // store's path, where a lock on the old file would exclude nobody. If the open fails, only the
    // mutex is held and held() is false; regGetValue reads all the same, regSetValues gives up.
    StoreLock(const std::string& path, bool exclusive) : guard(storeMutex)
    {
        std::error_code error;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
        fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::flock(fd, exclusive ? LOCK_EX : LOCK_SH);
    }
    ~StoreLock()
    {
        // Closing the descriptor drops the file lock; the mutex, a member, is released after this
        // body.
        if (fd >= 0)
            ::close(fd);
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool held() const { return fd >= 0; }

private:
    std::lock_guard<std::mutex> guard;
    int fd = -1;
};

// Maps a stored type to its bit in the caller's flags. Types without a bit, REG_NONE among them,
// share 0x1, so RRF_RT_ANY admits them and RRF_RT_REG_SZ does not.
DWORD typeFlag(DWORD type)
{
    switch (type)
    {
        case REG_SZ: return RRF_RT_REG_SZ;
        case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
        case REG_BINARY: return RRF_RT_REG_BINARY;
        case REG_DWORD: return RRF_RT_REG_DWORD;
        case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
        case REG_QWORD: return RRF_RT_REG_QWORD;
        default: return 0x1;
    }
}
} // namespace

std::string registryFilePath()
{
    if (std::string path = ProcessEnvironment::value("TARNWICK_REGISTRY_FILE"); !path.empty())
        return path;
    const std::string config = ProcessEnvironment::value("XDG_CONFIG_HOME");
    const std::string base = config.starts_with('/') ? config : ProcessEnvironment::value("HOME") + "/.config";
    return base + "/Tarnwick/registry";
}

LSTATUS regGetValue(HKEY root, const char16_t* subKey, const char16_t* valueName, DWORD flags, DWORD* type,
                    void* data, DWORD* size)
{
    if (root != HKEY_CURRENT_USER || (data && !size))
        return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    if (shouldFail("RegGetValueW"))
        return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
    const std::string path = registryFilePath();
    Store store;
    {
        StoreLock lock(path, false);
        store = readStore(path);
    }
    auto it = store.find({foldKey(subKey ? subKey : u""), foldKey(valueName ? valueName : u"")});
    if (it == store.end())
        return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    const RegistryValue& value = it->second;
    if (!(typeFlag(value.type) & flags))
        return static_cast<LSTATUS>(ERROR_UNSUPPORTED_TYPE);
    if (type)
        *type = value.type;
    const DWORD needed = static_cast<DWORD>(value.data.size());
    // With 10 bytes stored and *size 4, nothing is copied and *size becomes 10; type has been set
    // by then.
    if (data && *size < needed)
    {
        *size = needed;
        return static_cast<LSTATUS>(ERROR_MORE_DATA);
    }
    if (data)
        std::memcpy(data, value.data.data(), needed);
    if (size)
        *size = needed;
    return static_cast<LSTATUS>(ERROR_SUCCESS);
}

LSTATUS regSetKeyValue(HKEY root, const char16_t* subKey, const char16_t* valueName, DWORD type, const void* data,
                       DWORD size)
{
    if (root != HKEY_CURRENT_USER)
        return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
    return regSetValues({RegistryValue{subKey ? subKey : u"", valueName ? valueName : u"", type,
                                       std::string(static_cast<const char*>(data), size)}});
}

LSTATUS regSetValues(const std::vector<RegistryValue>& values)
{
    if (shouldFail("RegSetValues"))
        return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
    const std::string path = registryFilePath();
    // One exclusive lock spans the read and the rewrite; otherwise a value written by another
    // process in between would be lost.
    StoreLock lock(path, true);
    if (!lock.held())
        return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
    Store store = readStore(path);
    // When two entries fold to the same names, the later one wins.
    for (const RegistryValue& value : values)
        store[{foldKey(value.key), foldKey(value.name)}] = value;
    return static_cast<LSTATUS>(writeStore(path, store) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
}
} // namespace Platform
