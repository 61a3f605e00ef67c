#pragma once
// The steps that the atomic replacement of a file and the copy to a new name share: writing and
// flushing a new file, and the tests' refusal of new files. Internal to those two; any thread.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace FileUtil::Detail
{
constexpr std::size_t CopyBufferSize = 65536;

/// Writes all of data: 0, or the errno value of the failed write. A node that
/// takes nothing more without waiting fails with EAGAIN.
int writeWhole(int fd, std::string_view data);

/// Flushes and closes a file just written. A step that failed before (step, failure) stays the one
/// reported; else the flush's or the close's failure, where a full disk's delayed write errors surface.
void flushAndClose(int fd, const char*& step, int& failure);

/// The errno value a test's refusal (Testing::setCreateFailure) gives a new file at path; 0 when none.
int createRefused(const std::string& path);
} // namespace FileUtil::Detail
