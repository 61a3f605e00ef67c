/*
 * Compares two paths by the node they reach, then by their resolved spelling; an empty path
 * matches nothing.
 */
#include "platform/files/SameFile.hpp"

#include <filesystem>
#include <system_error>

namespace Platform
{
bool isSameFile(const std::string& one, const std::string& other)
{
    if (one.empty() || other.empty())
        return false;
    std::error_code error;
    if (std::filesystem::equivalent(one, other, error))
        return true;
    // Kept apart from error, since a successful second call would clear the first one's failure.
    std::error_code otherError;
    const std::filesystem::path first = std::filesystem::weakly_canonical(one, error);
    const std::filesystem::path second = std::filesystem::weakly_canonical(other, otherError);
    return !error && !otherError && first == second;
}
} // namespace Platform
