#pragma once
// Stand-in for the shell's file dialogs and shell items. Each dialog object takes the
// next script a test queued (chosen paths, a cancel, or a failure at a named step)
// and records what the caller set on it; with no script queued it is cancelled.

#include "platform/win32/ComPtr.hpp"

#include <string>
#include <utility>
#include <vector>

namespace Platform
{
constexpr CLSID CLSID_FileOpenDialog = guid("dc1c5a9c-e88a-4dde-a5a1-60f82a20aef7");
constexpr CLSID CLSID_FileSaveDialog = guid("c0b4e2f3-ba21-4773-8dba-335ec946eb8b");
constexpr DWORD SIGDN_FILESYSPATH = 0x80058000;
constexpr DWORD FOS_OVERWRITEPROMPT = 0x2;
constexpr DWORD FOS_STRICTFILETYPES = 0x4;
constexpr DWORD FOS_NOCHANGEDIR = 0x8;
constexpr DWORD FOS_PATHMUSTEXIST = 0x800;
constexpr DWORD FOS_FILEMUSTEXIST = 0x1000;
constexpr DWORD FOS_ALLOWMULTISELECT = 0x200;
constexpr DWORD FOS_DONTADDTORECENT = 0x2000000;
constexpr DWORD ERROR_CANCELLED = 1223;

struct COMDLG_FILTERSPEC
{
    const char16_t* pszName = nullptr;
    const char16_t* pszSpec = nullptr;
};

struct IShellItem : IUnknown
{
    static constexpr IID iid = guid("43826d1e-e718-42ee-bc55-a1e261c37bfe");
    /// The name as task memory (free with coTaskMemFree).
    virtual HRESULT GetDisplayName(DWORD kind, char16_t** name) = 0;
};

struct IShellItemArray : IUnknown
{
    static constexpr IID iid = guid("b63ea76d-1f85-456f-a19c-48159efa858b");
    virtual HRESULT GetCount(DWORD* count) = 0;
    virtual HRESULT GetItemAt(DWORD index, IShellItem** item) = 0;
};

struct IModalWindow : IUnknown
{
    static constexpr IID iid = guid("b4db1657-70d7-485e-8e3e-6fcb5a5c1802");
    /// hresultFromWin32(ERROR_CANCELLED) when the user cancels.
    virtual HRESULT Show(HWND owner) = 0;
};

struct IFileDialog : IModalWindow
{
    static constexpr IID iid = guid("42f85136-db7e-439c-85f1-e4075d135fc8");
    using BaseInterface = IModalWindow;
    virtual HRESULT SetFileTypes(UINT count, const COMDLG_FILTERSPEC* filters) = 0;
    virtual HRESULT SetFileTypeIndex(UINT index) = 0;
    virtual HRESULT GetFileTypeIndex(UINT* index) = 0;
    virtual HRESULT SetOptions(DWORD options) = 0;
    virtual HRESULT GetOptions(DWORD* options) = 0;
    virtual HRESULT SetFolder(IShellItem* folder) = 0;
    virtual HRESULT SetFileName(const char16_t* name) = 0;
    virtual HRESULT SetTitle(const char16_t* title) = 0;
    virtual HRESULT SetDefaultExtension(const char16_t* extension) = 0;
    virtual HRESULT GetResult(IShellItem** item) = 0;
};

struct IFileOpenDialog : IFileDialog
{
    static constexpr IID iid = guid("d57c7288-d4ad-4768-be02-9d969532d960");
    using BaseInterface = IFileDialog;
    virtual HRESULT GetResults(IShellItemArray** items) = 0;
};

struct IFileSaveDialog : IFileDialog
{
    static constexpr IID iid = guid("84bccd23-5fde-4cdb-aea4-af64b83d78ab");
    using BaseInterface = IFileDialog;
};

/// How the next dialog answers.
struct FileDialogScript
{
    std::vector<std::u16string> paths; // chosen files; empty: cancelled
    std::string failAt;                // a method name ("GetOptions", "Show", "GetDisplayName", ...)
    DWORD initialOptions = FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR;
};

/// What a caller set on one dialog.
struct FileDialogRecord
{
    bool save = false;
    std::u16string title;
    std::u16string fileName;
    std::u16string folder;
    std::u16string defaultExtension;
    std::vector<std::pair<std::u16string, std::u16string>> filters;
    UINT typeIndex = 0;
    DWORD options = 0;
    HWND owner = nullptr;
    bool shown = false;
};

/// A shell item for an existing file or folder ('\' read as '/').
HRESULT shCreateItemFromParsingName(const char16_t* path, void* bindContext, REFIID riid, void** item);

/// Test seams.
void pushFileDialogScript(FileDialogScript script);
std::vector<FileDialogRecord> fileDialogRecords();
void resetFileDialogs();
} // namespace Platform
