/*
 * Failure boxes read the owner handle from one atomic when they are shown, so a failure before the
 * window is set gives a box without an owner.
 */
#include "windows/nimb/HostWindows.hpp"

#include <atomic>

#include "common/Log.hpp"
#include "common/Util.hpp"
#include "platform/win32/GlobalMemory.hpp"
#include "platform/win32/Shell.hpp"

namespace
{
std::atomic<Platform::HWND> HiddenOwner{ nullptr };
} // namespace

Platform::HWND hiddenOwnerWindow() { return HiddenOwner.load(); }

void setHiddenOwnerWindow(Platform::HWND window) { HiddenOwner = window; }

void reportDialogFailure(const char* text)
{
    Log::error(std::string_view(text));
    Platform::messageBox(hiddenOwnerWindow(), Util::utf8ToWide(text).c_str(), u"ERROR",
                         Platform::MB_OK | Platform::MB_ICONERROR);
}

std::vector<std::u16string> getDroppedFiles(Platform::HDROP drop)
{
    std::vector<std::u16string> paths;
    const Platform::UINT count = Platform::dragQueryFile(drop, 0xFFFFFFFF, nullptr, 0);
    for (Platform::UINT i = 0; i < count; ++i)
    {
        const Platform::UINT length = Platform::dragQueryFile(drop, i, nullptr, 0);
        if (length == 0)
            continue;
        // The queried length leaves out the terminating null that the second call writes: for
        // C:\a.txt it is 8, so 9 characters are allocated and resize keeps 8.
        std::u16string path(length + 1, u'\0');
        path.resize(Platform::dragQueryFile(drop, i, path.data(), length + 1));
        paths.push_back(std::move(path));
    }
    return paths;
}
