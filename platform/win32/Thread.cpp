/*
 * Starts detached threads through std::thread and reads ids from Linux system calls. A thread's
 * full UTF-16 description stays in a thread-local string, and only a shortened UTF-8 copy goes to
 * pthreads.
 */
#include "platform/win32/Thread.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Utf16.hpp"

#include <cerrno>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Platform
{
namespace
{
thread_local std::u16string threadDescription;

// Linux limits thread names to 15 bytes; cut the UTF-8 form at a character boundary.
std::string osThreadName(std::u16string_view description)
{
    std::string name = utf16ToUtf8(description);
    if (name.size() <= 15)
        return name;
    std::size_t cut = 15;
    // name[cut] is the first byte left out; while it is a continuation byte (10xxxxxx) a character
    // would be split, so the cut moves back. Fourteen ASCII letters and a two-byte é make 16
    // bytes: byte 15 continues the é, so 14 remain.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return name.substr(0, cut);
}
} // namespace

void beginDetachedThread(std::function<void()> body)
{
    if (shouldFail("_beginthreadex"))
        throw std::system_error(EAGAIN, std::generic_category(), "_beginthreadex");
    std::thread(std::move(body)).detach();
}

uint32_t getCurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

uint32_t getCurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

bool setThreadDescription(std::u16string_view description)
{
    threadDescription.assign(description);
    return ::pthread_setname_np(::pthread_self(), osThreadName(description).c_str()) == 0;
}

bool getThreadDescription(std::u16string& description)
{
    description = threadDescription;
    return true;
}
} // namespace Platform
