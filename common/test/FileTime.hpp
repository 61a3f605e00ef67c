#pragma once
// Test helper: sets a file's times, as a file changed at a known moment.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

/// Sets a file's access and modification time to seconds and nanoseconds since 1970; false when it
/// cannot, for callers that report a failure their own way.
inline bool changeFileTime(const std::string& path, int64_t seconds, int64_t nanoseconds = 0)
{
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

/// Sets a file's access and modification time to seconds (and nanoseconds) since 1970.
inline void setFileTime(const std::string& path, int64_t seconds, int64_t nanoseconds = 0)
{
    ASSERT_TRUE(changeFileTime(path, seconds, nanoseconds)) << path;
}
