/*
 * Resolves the /proc/self/exe link to the running program's path, or an empty string on failure.
 */
#include "platform/win32/Module.hpp"

#include <filesystem>
#include <system_error>

namespace Platform
{
std::string getModuleFileName()
{
    std::error_code error;
    const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}
} // namespace Platform
