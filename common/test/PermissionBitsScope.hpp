#pragma once
// Test helper: holds the calling thread to files' permission bits for the
// helper's life, also when the test runs as root. Root's override of them
// (CAP_DAC_OVERRIDE) is set aside in this thread's effective set only and
// given back at the end, so a file without write bits cannot be opened for
// writing, as for any other user. Reading and the folders' search bits are
// left as they are.

#include <array>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

class PermissionBitsScope
{
public:
    PermissionBitsScope()
    {
        _held = get(_before);
        if (!_held)
            return;
        Sets without = _before;
        without[CAP_TO_INDEX(CAP_DAC_OVERRIDE)].effective &= ~CAP_TO_MASK(CAP_DAC_OVERRIDE);
        _held = set(without);
    }

    ~PermissionBitsScope()
    {
        if (_held)
            set(_before);
    }

    PermissionBitsScope(const PermissionBitsScope&) = delete;
    PermissionBitsScope& operator=(const PermissionBitsScope&) = delete;

    /// The thread is held to the permission bits.
    bool held() const { return _held; }

private:
    using Sets = std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3>;

    // The raw calls act on the calling thread alone; the C library's wrappers may not exist.
    static bool get(Sets& sets)
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        return ::syscall(SYS_capget, &header, sets.data()) == 0;
    }
    static bool set(const Sets& sets)
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        return ::syscall(SYS_capset, &header, sets.data()) == 0;
    }

    Sets _before{};
    bool _held = false;
};
