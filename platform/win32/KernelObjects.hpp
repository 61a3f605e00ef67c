#pragma once
// Internal to the stand-in: the table behind kernel handles (files, pipe ends,
// processes and their threads). Handles are ids; each entry owns its descriptor.

#include "platform/win32/Types.hpp"

#include <memory>
#include <sys/types.h>

namespace Platform::Detail
{
struct KernelEntry
{
    enum class Kind
    {
        File,
        Pipe,
        Process,
        Thread
    };
    Kind kind = Kind::File;
    int fd = -1;
    bool ownsFd = true;
    pid_t pid = 0;
    bool exited = false;
    DWORD exitCode = 0;
};

HANDLE addKernelEntry(KernelEntry entry);
/// A copy of the entry's state (null when the handle is unknown).
std::shared_ptr<KernelEntry> findKernelEntry(HANDLE handle);
} // namespace Platform::Detail
