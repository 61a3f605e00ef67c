#include "platform/win32/webview2/ViewDesktop.hpp"

#include <mutex>

namespace Platform
{
namespace
{
// Guards the desktop; held with no other lock, only to copy it.
std::mutex desktopMutex;
std::shared_ptr<ViewDesktop> desktop;
} // namespace

void setViewDesktop(std::shared_ptr<ViewDesktop> made)
{
    std::lock_guard<std::mutex> lock(desktopMutex);
    desktop = std::move(made);
}

std::shared_ptr<ViewDesktop> viewDesktop()
{
    std::lock_guard<std::mutex> lock(desktopMutex);
    return desktop;
}
} // namespace Platform
