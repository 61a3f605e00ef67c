#pragma once
// Stand-in for the current user's registry: one store in a file named by the
// environment variable TARNWICK_REGISTRY_FILE (else "registry" in the roaming data
// folder's "Tarnwick" folder). Key and value names compare case-insensitively (ASCII).
// Every access locks the file; writes replace it whole, atomically. Any thread and
// any process (reg.exe writes it too).

#include "platform/win32/Types.hpp"

#include <string>
#include <vector>

namespace Platform
{
using LSTATUS = LONG;
inline const HKEY HKEY_CURRENT_USER = handleFromId<HKEY>(0x80000001);

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;
constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x00000020;
constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
constexpr DWORD ERROR_UNSUPPORTED_TYPE = 1630;

/// One value of the store: key path below the root ("Software\Classes\.odt"), value
/// name (empty for the default value), type and data bytes (strings as UTF-16LE with NUL).
struct RegistryValue
{
    std::u16string key;
    std::u16string name;
    DWORD type = REG_NONE;
    std::string data;
};

/// Reads a value under HKEY_CURRENT_USER. ERROR_FILE_NOT_FOUND when the key or value is
/// missing, ERROR_UNSUPPORTED_TYPE when its type is not among the flags,
/// ERROR_MORE_DATA (with the size needed) for a short buffer; data null asks the size.
LSTATUS regGetValue(HKEY root, const char16_t* subKey, const char16_t* valueName, DWORD flags, DWORD* type,
                    void* data, DWORD* size);

/// Writes one value (creating its key).
LSTATUS regSetKeyValue(HKEY root, const char16_t* subKey, const char16_t* valueName, DWORD type, const void* data,
                       DWORD size);

/// Writes all values in one locked rewrite: all or none.
LSTATUS regSetValues(const std::vector<RegistryValue>& values);

/// The store's path.
std::string registryFilePath();
} // namespace Platform
