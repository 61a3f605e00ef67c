/*
 * Looks up the process's real user, picks a display name and publishes it through a plain pointer
 * without a lock, so this must finish before readers start.
 */
#include "common/DesktopUserName.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

const char* desktopUserName = nullptr;

namespace
{
/// Owns the text desktopUserName points at; written once.
std::string& storedName()
{
    static std::string name;
    return name;
}
} // namespace

std::string chooseDesktopUserName(std::string_view gecos, std::string_view login)
{
    // Without a comma, find gives npos and the whole field is taken. "Full Name,Room 4" gives
    // "Full Name"; ",Room 4" gives the login.
    const std::string_view fullName = gecos.substr(0, gecos.find(','));
    return std::string(fullName.empty() ? login : fullName);
}

void initializeDesktopUserName()
{
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no limit to report.
    std::vector<char> buffer(bufferSize > 0 ? static_cast<std::size_t>(bufferSize) : 16384);
    struct passwd entry{};
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return;
    // The fields point into buffer, which dies with this call, hence the copy.
    storedName() = chooseDesktopUserName(found->pw_gecos ? found->pw_gecos : "",
                                         found->pw_name ? found->pw_name : "");
    if (!storedName().empty())
        desktopUserName = storedName().c_str();
}
