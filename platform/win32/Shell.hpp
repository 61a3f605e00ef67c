#pragma once
// Stand-in for the shell and process-environment calls of the host: known folders on
// the XDG paths, the user's names, the program's path, the UI language from the
// locale variables, file type content types from /etc/mime.types, the application
// identity, and recorded shell actions (opening, showing in a folder, message boxes)
// with answers scripted by tests. Any thread.

#include "platform/win32/Com.hpp"

#include <string>
#include <vector>

namespace Platform
{
using KNOWNFOLDERID = GUID;
constexpr KNOWNFOLDERID FOLDERID_LocalAppData = guid("f1b32785-6fba-4fcf-9d55-7b8e7f157091");
constexpr KNOWNFOLDERID FOLDERID_RoamingAppData = guid("3eb685db-65f9-4cf6-a03a-e3ef65729f3d");
constexpr KNOWNFOLDERID FOLDERID_Documents = guid("fdd39ad0-238f-46af-adb4-6c85480369c7");

constexpr int NameDisplay = 3;
constexpr DWORD ERROR_NONE_MAPPED = 1332;
constexpr DWORD ERROR_NO_ASSOCIATION = 1155;
constexpr LONG APPMODEL_ERROR_NO_APPLICATION = 15703;
constexpr int ASSOCSTR_CONTENTTYPE = 14;

constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_ICONERROR = 0x10;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

/// Local application data: $XDG_DATA_HOME or ~/.local/share; roaming: $XDG_CONFIG_HOME
/// or ~/.config; documents: $XDG_DOCUMENTS_DIR or ~/Documents. Task memory.
HRESULT shGetKnownFolderPath(const KNOWNFOLDERID& folder, DWORD flags, HANDLE token, char16_t** path);

/// The account's full name (first field of its comment). size: characters without the
/// NUL on success, needed characters with ERROR_MORE_DATA; ERROR_NONE_MAPPED when empty.
BOOL getUserNameEx(int format, char16_t* buffer, ULONG* size);
/// The login name. size: characters with the NUL on success; ERROR_INSUFFICIENT_BUFFER.
BOOL getUserName(char16_t* buffer, DWORD* size);
/// This program's path; a short buffer gets a cut, NUL-ended path, the size and
/// ERROR_INSUFFICIENT_BUFFER.
DWORD getModuleFileName(HINSTANCE module, char16_t* buffer, DWORD size);
/// The folder of the project's helper programs (reg.exe, Valdrun.exe).
UINT getSystemDirectory(char16_t* buffer, UINT size);

using LANGID = std::uint16_t;
using LCID = DWORD;
/// 0x0400 when LC_ALL or LC_MESSAGES names a locale other than C or POSIX, else 0.
LANGID getUserDefaultUILanguage();
/// That locale as a tag (de_DE.UTF-8 gives de-DE); characters with the NUL, 0 on failure.
int lcidToLocaleName(LCID locale, char16_t* name, int size, DWORD flags);

/// Content type of an extension (".odt") from the MIME types file; size in characters
/// with the NUL. E_POINTER for a short buffer, ERROR_NO_ASSOCIATION when unknown.
HRESULT assocQueryString(DWORD flags, int what, const char16_t* extension, const char16_t* extra, char16_t* out,
                         DWORD* size);

LONG getCurrentApplicationUserModelId(std::uint32_t* length, char16_t* id);
HRESULT setCurrentProcessExplicitAppUserModelID(const char16_t* id);

/// Recorded; returns 42 (success) or 2 when failing on demand.
HINSTANCE shellExecute(HWND owner, const char16_t* verb, const char16_t* file, const char16_t* parameters,
                       const char16_t* directory, int show);

/// An item id list (task memory) for an existing path.
struct ITEMIDLIST;
HRESULT shParseDisplayName(const char16_t* name, void* bindContext, ITEMIDLIST** list, DWORD sfgaoIn,
                           DWORD* sfgaoOut);
/// Records the folder shown (with the item selected).
HRESULT shOpenFolderAndSelectItems(const ITEMIDLIST* folder, UINT count, const ITEMIDLIST** children, DWORD flags);

/// Recorded; returns the answer a test set (IDOK by default).
int messageBox(HWND owner, const char16_t* text, const char16_t* caption, UINT type);

/// What the recorded calls saw.
struct ShellExecution
{
    HWND owner = nullptr;
    std::u16string verb;
    std::u16string file;
    std::u16string parameters;
    std::u16string directory;
    int show = 0;
};

struct MessageBoxRecord
{
    HWND owner = nullptr;
    std::u16string text;
    std::u16string caption;
    UINT type = 0;
};

/// Test seams.
std::vector<ShellExecution> shellExecutions();
std::vector<std::u16string> foldersShown();
std::vector<MessageBoxRecord> messageBoxes();
std::u16string explicitAppUserModelId();
void setNextMessageBoxAnswer(int answer);
/// Called on the showing thread with each box once it is recorded (null: none).
void setMessageBoxHook(void (*hook)(const MessageBoxRecord& box));
void setMimeTypesFile(std::string path);
void resetShell();
} // namespace Platform
