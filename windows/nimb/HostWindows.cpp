#include "windows/nimb/HostWindows.hpp"

#include <atomic>

#include "common/Log.hpp"
#include "common/Util.hpp"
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
