#pragma once
// Stand-in for starting and waiting for child processes. A command line is split by
// the Windows rules and the program started with posix_spawn (no shell). The child
// gets the standard handles named in its start-up information and nothing else of
// this process's handles. Any thread.

#include "platform/win32/Files.hpp"

#include <string>
#include <vector>

namespace Platform
{
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;
constexpr DWORD EXTENDED_STARTUPINFO_PRESENT = 0x00080000;
constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr std::uintptr_t PROC_THREAD_ATTRIBUTE_DESKTOP_APP_POLICY = 0x00020012;

struct STARTUPINFOW
{
    DWORD cb = sizeof(STARTUPINFOW);
    DWORD dwFlags = 0;
    std::uint16_t wShowWindow = 0;
    HANDLE hStdInput = nullptr;
    HANDLE hStdOutput = nullptr;
    HANDLE hStdError = nullptr;
};

struct PROC_THREAD_ATTRIBUTE_LIST;

struct STARTUPINFOEXW
{
    STARTUPINFOW StartupInfo;
    PROC_THREAD_ATTRIBUTE_LIST* lpAttributeList = nullptr;
};

struct PROCESS_INFORMATION
{
    HANDLE hProcess = nullptr;
    HANDLE hThread = nullptr;
    DWORD dwProcessId = 0;
    DWORD dwThreadId = 0;
};

/// The arguments of a command line, split as the Windows run time splits it.
std::vector<std::u16string> commandLineToArgv(std::u16string_view commandLine);

/// Starts the program (applicationName, else the first argument; one without a
/// folder is looked for in the system directory, then on PATH). With
/// EXTENDED_STARTUPINFO_PRESENT the start-up information is a STARTUPINFOEXW.
/// environment: null for this process's, else NUL-separated UTF-16 "name=value" entries.
BOOL createProcess(const char16_t* applicationName, char16_t* commandLine, SECURITY_ATTRIBUTES* processSecurity,
                   SECURITY_ATTRIBUTES* threadSecurity, BOOL inheritHandles, DWORD flags, const void* environment,
                   const char16_t* currentDirectory, STARTUPINFOW* startup, PROCESS_INFORMATION* info);

/// WAIT_OBJECT_0 once the process has ended, WAIT_TIMEOUT after the time-out.
DWORD waitForSingleObject(HANDLE handle, DWORD milliseconds);
/// STILL_ACTIVE (259) while the process runs.
BOOL getExitCodeProcess(HANDLE process, DWORD* exitCode);

/// The two-call attribute list: the first call (null list) gives the size.
BOOL initializeProcThreadAttributeList(PROC_THREAD_ATTRIBUTE_LIST* list, DWORD count, DWORD flags,
                                       std::size_t* size);
BOOL updateProcThreadAttribute(PROC_THREAD_ATTRIBUTE_LIST* list, DWORD flags, std::uintptr_t attribute,
                               void* value, std::size_t size, void* previous, std::size_t* returned);
void deleteProcThreadAttributeList(PROC_THREAD_ATTRIBUTE_LIST* list);
} // namespace Platform
