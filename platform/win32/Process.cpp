/*
 * Starts child processes with posix_spawn behind a Windows-style interface and reports their end
 * and exit codes. createProcess splits the command line, finds the program, builds the environment
 * and descriptor setup, then records the pid in a kernel entry whose handle the caller gets.
 * Waiting and exit code queries both go through reap, which collects the child once and keeps its
 * code in the entry. The attribute list calls check their arguments but have no effect on a
 * launch.
 */
#include "platform/win32/Process.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/KernelObjects.hpp"
#include "platform/win32/Shell.hpp"
#include "platform/win32/Utf16.hpp"
#include "platform/processenv/ProcessEnvironment.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Platform
{
namespace
{
using Detail::KernelEntry;

// Guards the entries' exit state and their reaping; held with no other lock,
// and never across a wait for a child.
std::mutex processMutex;
// The size reported to callers and the least they must provide.
constexpr std::size_t attributeListSize = 64;

// Updates the entry once the child has ended; true when it has.
bool reap(KernelEntry& entry, bool block)
{
    if (block)
    {
        {
            std::lock_guard<std::mutex> lock(processMutex);
            if (entry.exited)
                return true;
        }
        // Waits with the lock let go and leaves the child to be reaped below:
        // other handles stay usable while this one runs, and its pid stays taken.
        siginfo_t info{};
        // A signal handler can interrupt the wait, so it is repeated on EINTR.
        while (::waitid(P_PID, static_cast<id_t>(entry.pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR)
        {
        }
    }
    std::lock_guard<std::mutex> lock(processMutex);
    // Checked again because another thread may have reaped the child since. Its pid is then free
    // for reuse and must not be waited on.
    if (entry.exited)
        return true;
    int status = 0;
    // Does not block even for a blocking caller: the child has already ended by then and is only
    // collected here.
    const pid_t done = ::waitpid(entry.pid, &status, WNOHANG);
    if (done != entry.pid)
        return false;
    entry.exited = true;
    // A child ended by a signal has no exit status and is reported as 1.
    entry.exitCode = WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status)) : 1;
    return true;
}

// Picks the executable: a name with a slash is used as given, any other is tried in the system
// directory and then along PATH. An empty result means not found.
std::string programPath(const char16_t* applicationName, const std::vector<std::u16string>& args)
{
    const std::string named = nativePath(applicationName ? std::u16string(applicationName)
                                                         : args.empty() ? std::u16string() : args.front());
    if (named.empty() || named.find('/') != std::string::npos)
        return named;
    char16_t folder[4096];
    if (getSystemDirectory(folder, 4096) > 0 && getSystemDirectory(folder, 4096) < 4096)
    {
        const std::string candidate = nativePath(folder) + "/" + named;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    // Looked up here rather than by posix_spawnp, which reads PATH without the environment's lock.
    const std::string path = ProcessEnvironment::get("PATH").value_or("/bin:/usr/bin");
    // The bound includes path.size() so that an empty last part is seen: "/bin:" gives "/bin" and
    // then ".", as an empty part means the current directory.
    for (std::size_t begin = 0; begin <= path.size();)
    {
        const std::size_t end = std::min(path.find(':', begin), path.size());
        const std::string dir = end == begin ? "." : path.substr(begin, end - begin);
        const std::string candidate = dir + "/" + named;
        std::error_code ignored;
        // The file type is checked too, since a directory can also pass the X_OK test.
        if (std::filesystem::is_regular_file(candidate, ignored) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        begin = end + 1;
    }
    return std::string(); // not found
}

// Reads UTF-16 entries that each end in a NUL, with an empty entry closing the block: A=1, NUL,
// B=2, NUL, NUL gives two. A null block stands for this process's own environment.
std::vector<std::string> environmentBlock(const void* environment)
{
    std::vector<std::string> entries;
    if (!environment)
        return ProcessEnvironment::entries();
    for (const auto* at = static_cast<const char16_t*>(environment); *at;)
    {
        const std::u16string_view entry(at);
        entries.push_back(utf16ToUtf8(entry));
        at += entry.size() + 1;
    }
    return entries;
}

// The pointers lead into the strings' own buffers, so the vector must stay alive and unchanged
// while they are used. The closing null is the end mark posix_spawn needs.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (std::string& s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Maps the named standard handles onto the child's 0, 1 and 2.
bool addStandardHandles(posix_spawn_file_actions_t* actions, const STARTUPINFOW& startup)
{
    const HANDLE handles[3] = {startup.hStdInput, startup.hStdOutput, startup.hStdError};
    for (int target = 0; target < 3; ++target)
    {
        auto entry = Detail::findKernelEntry(handles[target]);
        if (!entry)
        {
            // A null handle connects the child to /dev/null, while a non-null handle without an
            // entry fails the whole launch.
            if (handles[target] != nullptr)
                return false;
            posix_spawn_file_actions_addopen(actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
            continue;
        }
        // A descriptor already at its target number needs no duplicate.
        if (entry->fd != target)
            posix_spawn_file_actions_adddup2(actions, entry->fd, target);
    }
    return true;
}

DWORD spawnError(int error) { return error == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED; }
} // namespace

std::vector<std::u16string> commandLineToArgv(std::u16string_view line)
{
    std::vector<std::u16string> args;
    std::size_t i = 0;
    // The program name: up to the next blank, or quoted without escapes.
    std::u16string first;
    if (i < line.size() && line[i] == u'"')
    {
        for (++i; i < line.size() && line[i] != u'"'; ++i)
            first.push_back(line[i]);
        if (i < line.size())
            ++i;
    }
    else
    {
        for (; i < line.size() && line[i] != u' ' && line[i] != u'\t'; ++i)
            first.push_back(line[i]);
    }
    // Added even when empty, so the result has at least one element and an empty line gives one
    // empty argument.
    args.push_back(first);
    for (;;)
    {
        while (i < line.size() && (line[i] == u' ' || line[i] == u'\t'))
            ++i;
        if (i >= line.size())
            break;
        std::u16string arg;
        // Inside quotes blanks belong to the argument. Quotes may open and close in mid-argument,
        // so a" "b is the single argument a b.
        bool quoted = false;
        for (; i < line.size() && (quoted || (line[i] != u' ' && line[i] != u'\t')); ++i)
        {
            // Backslashes are counted first because their meaning depends on whether a quote
            // follows the run.
            std::size_t slashes = 0;
            while (i < line.size() && line[i] == u'\\')
            {
                ++slashes;
                ++i;
            }
            if (i < line.size() && line[i] == u'"')
            {
                // Before a quote each pair becomes one backslash. An odd one left over makes the
                // quote literal: three backslashes and a quote give one backslash and a quote,
                // while two give one backslash and a quote that opens or closes. A doubled quote
                // inside quotes gives one literal quote and stays quoted, so "a""b" becomes a"b.
                arg.append(slashes / 2, u'\\');
                if (slashes % 2)
                    arg.push_back(u'"');
                else if (quoted && i + 1 < line.size() && line[i + 1] == u'"')
                    arg.push_back(u'"'), ++i;
                else
                    quoted = !quoted;
            }
            else
            {
                // Not followed by a quote, the backslashes are literal, as in C:\dir.
                arg.append(slashes, u'\\');
                if (i >= line.size())
                    break;
                if (!quoted && (line[i] == u' ' || line[i] == u'\t'))
                {
                    // The run of backslashes ended at a blank. Stepping back lets the loop's
                    // increment land on that blank, where its condition ends the argument.
                    --i;
                    continue;
                }
                arg.push_back(line[i]);
            }
        }
        args.push_back(arg);
    }
    return args;
}

BOOL createProcess(const char16_t* applicationName, char16_t* commandLine, SECURITY_ATTRIBUTES*, SECURITY_ATTRIBUTES*,
                   BOOL inheritHandles, DWORD, const void* environment, const char16_t* currentDirectory,
                   STARTUPINFOW* startup, PROCESS_INFORMATION* info)
{
    if (!info || !startup || (!applicationName && !commandLine) || shouldFail("CreateProcessW"))
    {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::u16string> wideArgs = commandLineToArgv(commandLine ? commandLine : applicationName);
    const std::string program = programPath(applicationName, wideArgs);
    std::vector<std::string> args;
    // args and env own the text that argv and envp point to, so they have to outlive the spawn
    // call.
    for (const auto& arg : wideArgs)
        args.push_back(utf16ToUtf8(arg));
    std::vector<std::string> env = environmentBlock(environment);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);

    posix_spawn_file_actions_t actions;
    // The child carries out these actions in the order they are added: handles are mapped first,
    // then descriptors from 3 up are closed. The other way round, the sources would be gone before
    // they were duplicated.
    posix_spawn_file_actions_init(&actions);
    // Needs both the inherit argument and the flag; otherwise the child keeps this process's
    // descriptors 0 to 2.
    const bool useStd = inheritHandles && (startup->dwFlags & STARTF_USESTDHANDLES);
    if (useStd && !addStandardHandles(&actions, *startup))
    {
        posix_spawn_file_actions_destroy(&actions);
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Nothing but the standard handles reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (currentDirectory)
        posix_spawn_file_actions_addchdir_np(&actions, nativePath(currentDirectory).c_str());
    // The caller's blocked and ignored signals (the program ignores SIGPIPE) are not the child's.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // An empty path is reported as file not found without trying to spawn.
    const int error = program.empty()
                          ? ENOENT
                          : ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
    {
        setLastError(spawnError(error));
        return FALSE;
    }
    KernelEntry process{KernelEntry::Kind::Process};
    process.pid = pid;
    info->hProcess = Detail::addKernelEntry(process);
    // This entry holds no pid and is not of kind Process, so waitForSingleObject refuses it.
    info->hThread = Detail::addKernelEntry(KernelEntry{KernelEntry::Kind::Thread});
    info->dwProcessId = static_cast<DWORD>(pid);
    info->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}

// An infinite wait blocks in reap, while a timed one polls every 2 ms until the deadline.
DWORD waitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    auto entry = Detail::findKernelEntry(handle);
    if (!entry || entry->kind != KernelEntry::Kind::Process)
    {
        setLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (milliseconds == INFINITE)
        return reap(*entry, true) ? WAIT_OBJECT_0 : WAIT_FAILED;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // The child is checked before the clock, so a timeout of 0 still reports one that has already
    // ended.
    while (!reap(*entry, false))
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return WAIT_TIMEOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WAIT_OBJECT_0;
}

// Does not wait, but does reap a child that has ended, so its code can be read without an earlier
// wait.
BOOL getExitCodeProcess(HANDLE process, DWORD* exitCode)
{
    auto entry = Detail::findKernelEntry(process);
    if (!entry || entry->kind != KernelEntry::Kind::Process || !exitCode)
    {
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = reap(*entry, false) ? entry->exitCode : STILL_ACTIVE;
    return TRUE;
}

// Meant to be called twice: with a null list it fails with ERROR_INSUFFICIENT_BUFFER and stores
// the needed size, then with a buffer of that size it clears it. Only a count of 1 is accepted.
BOOL initializeProcThreadAttributeList(PROC_THREAD_ATTRIBUTE_LIST* list, DWORD count, DWORD, std::size_t* size)
{
    if (!size || count != 1 || shouldFail("InitializeProcThreadAttributeList"))
    {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!list || *size < attributeListSize)
    {
        *size = attributeListSize;
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memset(list, 0, attributeListSize);
    return TRUE;
}

BOOL updateProcThreadAttribute(PROC_THREAD_ATTRIBUTE_LIST* list, DWORD, std::uintptr_t attribute, void* value,
                               std::size_t size, void*, std::size_t*)
{
    // The desktop-app policy only matters to packaged programs; it is taken and ignored.
    if (!list || !value || attribute != PROC_THREAD_ATTRIBUTE_DESKTOP_APP_POLICY || size != sizeof(DWORD) ||
        shouldFail("UpdateProcThreadAttribute"))
    {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

// The list is the caller's own memory and initializing it allocates nothing, so there is nothing
// to release.
void deleteProcThreadAttributeList(PROC_THREAD_ATTRIBUTE_LIST*) {}
} // namespace Platform
