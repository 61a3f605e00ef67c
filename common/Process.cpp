/*
 * Keeps the program's directory behind a mutex and the clipboard hook in an atomic. forcedExit
 * reports the status, runs the hook, ends the browsers and leaves through endProcess. abortProcess
 * ends the browsers too, but calls no hook and leaves through std::abort.
 */
#include "common/Process.hpp"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include <unistd.h>

#include <Poco/Path.h>

#include "common/Log.hpp"
#include "platform/win32/webview2/chromium/BrowserProcess.hpp"

#if defined(__SANITIZE_ADDRESS__)
// GCC defines the macro tested above; Clang answers through __has_feature, asked in a nested #if
// because a preprocessor without it could not parse the call.
#define TARNWICK_CHECK_LEAKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNWICK_CHECK_LEAKS 1
#endif
#endif
#ifdef TARNWICK_CHECK_LEAKS
#include <sanitizer/lsan_interface.h>
#endif

namespace
{
// Guards applicationPath; held with no other lock.
std::mutex applicationPathMutex;
std::string applicationPath;

std::atomic<Util::ClipboardRenderHook> clipboardRenderHook{nullptr};
} // namespace

int Util::getProcessId() { return static_cast<int>(::getpid()); }

void Util::setApplicationPath(const std::string& path)
{
    // For "/opt/app/bin/prog" this gives "/opt/app/bin/".
    std::string parent = Poco::Path(path).parent().toString();
    std::lock_guard<std::mutex> lock(applicationPathMutex);
    applicationPath = std::move(parent);
}

std::string Util::getApplicationPath()
{
    std::lock_guard<std::mutex> lock(applicationPathMutex);
    return applicationPath;
}

void Util::setClipboardRenderHook(ClipboardRenderHook hook) { clipboardRenderHook = hook; }

void Util::forcedExit(int status)
{
    if (status != 0)
    {
        std::cerr << "Forced Exit with code: " << status << std::endl;
        Log::fatal("Forced Exit with code: ", status);
    }
    else
    {
        Log::info("Forced Exit with code: ", status);
    }

    // Read once into a local, so a hook cleared meanwhile cannot turn null between test and call.
    if (const ClipboardRenderHook hook = clipboardRenderHook)
        hook();
    // The browsers that show the views quit with the process, as the runtime's do with their host.
    Platform::Chromium::endBrowsers();

    endProcess(status);
}

void Util::abortProcess()
{
    Platform::Chromium::endBrowsers();
    std::abort();
}

void Util::endProcess(int status)
{
#ifdef TARNWICK_CHECK_LEAKS
    __lsan_do_leak_check();
#endif
    std::_Exit(status);
}
