#pragma once
// Stand-in for the file, pipe and handle calls: files and pipe ends are descriptors
// behind handles; nothing is inherited by a child unless named as its standard handle.
// Paths may use '\' as separator. Any thread.

#include "platform/win32/Types.hpp"

namespace Platform
{
inline const HANDLE INVALID_HANDLE_VALUE = handleFromId<HANDLE>(static_cast<std::uintptr_t>(-1));
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD HANDLE_FLAG_INHERIT = 0x1;
constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

struct SECURITY_ATTRIBUTES
{
    DWORD nLength = sizeof(SECURITY_ATTRIBUTES);
    void* lpSecurityDescriptor = nullptr;
    BOOL bInheritHandle = FALSE;
};

/// INVALID_HANDLE_VALUE with the file error on failure.
HANDLE createFile(const char16_t* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security, DWORD disposition,
                  DWORD flags, HANDLE templateFile);
/// A pipe's read end yields ERROR_BROKEN_PIPE once every writer has closed.
BOOL readFile(HANDLE file, void* buffer, DWORD size, DWORD* read, void* overlapped);
BOOL writeFile(HANDLE file, const void* buffer, DWORD size, DWORD* written, void* overlapped);
BOOL closeHandle(HANDLE handle);
BOOL deleteFile(const char16_t* path);
/// FALSE with ERROR_ALREADY_EXISTS for an existing folder.
BOOL createDirectory(const char16_t* path, SECURITY_ATTRIBUTES* security);
/// An anonymous pipe; size asks for that much buffer (0: the default).
BOOL createPipe(HANDLE* readEnd, HANDLE* writeEnd, SECURITY_ATTRIBUTES* security, DWORD size);
BOOL setHandleInformation(HANDLE handle, DWORD mask, DWORD flags);
/// The process's standard handles (not closed by closeHandle).
HANDLE getStdHandle(DWORD which);
} // namespace Platform
