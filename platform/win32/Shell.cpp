/*
 * Answers shell queries from the environment, the password database, /proc/self/exe and a MIME
 * types file, and records shell actions instead of performing them. The actions append to one
 * process-wide ShellState under its mutex; the functions at the end hand out copies of those
 * records or set what later calls use. Text for a caller's buffer goes through copyOut, but what
 * the size means afterwards differs from function to function, so one function's size handling
 * cannot be reused for another. Calls that ask shouldFail can be made to fail on demand.
 */
#include "platform/win32/Shell.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Utf16.hpp"
#include "platform/processenv/ProcessEnvironment.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <mutex>
#include <pwd.h>
#include <sstream>
#include <unistd.h>
#include <utility>

#ifndef TARNWICK_SYSTEM_DIR
#error "TARNWICK_SYSTEM_DIR names the folder of the helper programs"
#endif

namespace Platform
{
namespace
{
struct ShellState
{
    // Guards the shell's records; held with no other lock. The message box hook runs after it.
    std::mutex mutex;
    std::vector<ShellExecution> executions;
    std::vector<std::u16string> shown;
    std::vector<MessageBoxRecord> boxes;
    std::u16string appId;
    int nextAnswer = IDOK;
    std::string mimeTypes = "/etc/mime.types";
};

// Kept outside ShellState and atomic, so messageBox can read it without the mutex.
std::atomic<void (*)(const MessageBoxRecord&)> messageBoxHook{nullptr};

ShellState& state()
{
    static ShellState shell;
    return shell;
}

std::u16string orEmpty(const char16_t* text) { return text ? text : u""; }

std::string environment(const char* name)
{
    return ProcessEnvironment::value(name);
}

// Falls back to the password entry of the effective user when HOME is unset or empty; the result
// is empty if that has no folder either.
std::string homeFolder()
{
    const std::string home = environment("HOME");
    if (!home.empty())
        return home;
    const passwd* entry = ::getpwuid(::geteuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

// A relative path in the variable is ignored like an empty one. Without a home folder the result
// is empty rather than a path such as "/.config", and shGetKnownFolderPath turns that into E_FAIL.
std::string xdgFolder(const char* variable, const char* fallback)
{
    const std::string value = environment(variable);
    if (!value.empty() && value.front() == '/')
        return value;
    const std::string home = homeFolder();
    return home.empty() ? "" : home + "/" + fallback;
}

// Copies text and its NUL when it fits; the sizes follow the caller's convention.
bool copyOut(std::u16string_view text, char16_t* buffer, std::size_t size)
{
    // The size counts characters including the NUL, so 5 characters need 6. A null buffer counts
    // as too small, which lets callers ask for the size; on failure nothing is written.
    if (!buffer || size < text.size() + 1)
        return false;
    std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
    buffer[text.size()] = 0;
    return true;
}

// The first variable that is not empty decides: LC_ALL=C gives "" even when LC_MESSAGES names a
// language. "C.UTF-8" counts as C through the prefix test.
std::string uiLocale()
{
    for (const char* variable : {"LC_ALL", "LC_MESSAGES"})
    {
        const std::string value = environment(variable);
        if (!value.empty())
            return value == "C" || value == "POSIX" || value.rfind("C.", 0) == 0 ? "" : value;
    }
    return "";
}

// Each line holds a type followed by its extensions without dots: for "text/plain txt asc", "asc"
// gives "text/plain". The first match wins. The comparison is exact, so the caller passes lower
// case.
std::string contentTypeOf(const std::string& path, const std::string& extension)
{
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string type, word;
        words >> type;
        while (words >> word)
        {
            if (word == extension)
                return type;
        }
    }
    return "";
}

std::string lowerAscii(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}
} // namespace

HRESULT shGetKnownFolderPath(const KNOWNFOLDERID& folder, DWORD, HANDLE, char16_t** path)
{
    if (!path)
        return E_INVALIDARG;
    *path = nullptr;
    std::string found;
    if (folder == FOLDERID_LocalAppData)
        found = xdgFolder("XDG_DATA_HOME", ".local/share");
    else if (folder == FOLDERID_RoamingAppData)
        found = xdgFolder("XDG_CONFIG_HOME", ".config");
    else if (folder == FOLDERID_Documents)
        found = xdgFolder("XDG_DOCUMENTS_DIR", "Documents");
    // An unknown folder id also ends here, as it leaves found empty.
    if (found.empty() || shouldFail("SHGetKnownFolderPath"))
        return E_FAIL;
    *path = taskMemoryString(utf8ToUtf16(found));
    return *path ? S_OK : E_OUTOFMEMORY;
}

BOOL getUserNameEx(int format, char16_t* buffer, ULONG* size)
{
    const passwd* entry = ::getpwuid(::geteuid());
    std::string name = entry && entry->pw_gecos ? entry->pw_gecos : "";
    // Keeps what precedes the first comma: "Full Name,12,," gives "Full Name". Without a comma,
    // find returns npos and the whole text stays.
    name = name.substr(0, name.find(','));
    if (format != NameDisplay || name.empty() || shouldFail("GetUserNameExW"))
    {
        setLastError(ERROR_NONE_MAPPED);
        return FALSE;
    }
    const std::u16string wide = utf8ToUtf16(name);
    // For a name of 9 characters a short buffer sets *size to 10, with the NUL, while success sets
    // it to 9, without.
    if (!copyOut(wide, buffer, *size))
    {
        *size = static_cast<ULONG>(wide.size() + 1);
        setLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    *size = static_cast<ULONG>(wide.size());
    return TRUE;
}

BOOL getUserName(char16_t* buffer, DWORD* size)
{
    const passwd* entry = ::getpwuid(::geteuid());
    std::string name = entry && entry->pw_name ? entry->pw_name : environment("USER");
    if (name.empty() || shouldFail("GetUserNameW"))
    {
        setLastError(ERROR_NONE_MAPPED);
        return FALSE;
    }
    const std::u16string wide = utf8ToUtf16(name);
    // The capacity is saved first because *size is overwritten with the needed count, NUL
    // included, whether or not the copy succeeds.
    const DWORD given = *size;
    *size = static_cast<DWORD>(wide.size() + 1);
    if (!copyOut(wide, buffer, given))
    {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    return TRUE;
}

DWORD getModuleFileName(HINSTANCE, char16_t* buffer, DWORD size)
{
    std::error_code error;
    const std::u16string path = utf8ToUtf16(std::filesystem::read_symlink("/proc/self/exe", error).string());
    // A size of 0 must stop here, since size - 1 below would wrap around.
    if (error || size == 0)
    {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (copyOut(path, buffer, size))
        return static_cast<DWORD>(path.size());
    // A size of 5 gets the first 4 characters and a NUL, and 5 is returned. A full path's length
    // is below size, so a return equal to size marks a cut one.
    copyOut(std::u16string_view(path).substr(0, size - 1), buffer, size);
    setLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

UINT getSystemDirectory(char16_t* buffer, UINT size)
{
    const std::u16string folder = utf8ToUtf16(TARNWICK_SYSTEM_DIR);
    if (shouldFail("GetSystemDirectoryW"))
        return 0;
    // For a folder of 6 characters, success returns 6 and a short buffer 7, so a caller detects
    // failure by a result not below its size.
    return copyOut(folder, buffer, size) ? static_cast<UINT>(folder.size()) : static_cast<UINT>(folder.size() + 1);
}

LANGID getUserDefaultUILanguage() { return uiLocale().empty() ? 0 : 0x0400; }

// Ignores the LCID and reads the locale variables again, so the result follows the environment at
// this call. "sr_RS@latin" is cut at '@' and becomes "sr-RS", returning 6 with the NUL.
int lcidToLocaleName(LCID, char16_t* name, int size, DWORD)
{
    std::string locale = uiLocale();
    locale = locale.substr(0, locale.find_first_of(".@"));
    std::replace(locale.begin(), locale.end(), '_', '-');
    const std::u16string tag = utf8ToUtf16(locale);
    if (tag.empty() || size <= 0 || !copyOut(tag, name, static_cast<std::size_t>(size)))
    {
        setLastError(tag.empty() ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    return static_cast<int>(tag.size() + 1);
}

HRESULT assocQueryString(DWORD, int what, const char16_t* extension, const char16_t*, char16_t* out, DWORD* size)
{
    if (what != ASSOCSTR_CONTENTTYPE || !extension || !size)
        return E_INVALIDARG;
    const std::string ext = lowerAscii(utf16ToUtf8(extension));
    std::string path;
    {
        // Only the path is copied under the mutex, so reading the file does not hold up other
        // shell calls.
        std::lock_guard<std::mutex> lock(state().mutex);
        path = state().mimeTypes;
    }
    // A lone "." or text without a leading dot counts as an unknown extension.
    const std::string type = ext.size() > 1 && ext[0] == '.' ? contentTypeOf(path, ext.substr(1)) : "";
    if (type.empty())
        return hresultFromWin32(ERROR_NO_ASSOCIATION);
    const std::u16string wide = utf8ToUtf16(type);
    // The copy has to come first, because *size still holds the caller's capacity until the next
    // line.
    const bool fits = copyOut(wide, out, *size);
    *size = static_cast<DWORD>(wide.size() + 1);
    return fits ? S_OK : E_POINTER;
}

// Reports no identity whatever was set; an id given to setCurrentProcessExplicitAppUserModelID is
// seen through explicitAppUserModelId only.
LONG getCurrentApplicationUserModelId(std::uint32_t* length, char16_t*)
{
    if (length)
        *length = 0;
    return APPMODEL_ERROR_NO_APPLICATION;
}

HRESULT setCurrentProcessExplicitAppUserModelID(const char16_t* id)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().appId = orEmpty(id);
    return S_OK;
}

HINSTANCE shellExecute(HWND owner, const char16_t* verb, const char16_t* file, const char16_t* parameters,
                       const char16_t* directory, int show)
{
    if (shouldFail("ShellExecuteW"))
        return handleFromId<HINSTANCE>(2);
    std::lock_guard<std::mutex> lock(state().mutex);
    state().executions.push_back(
        ShellExecution{owner, orEmpty(verb), orEmpty(file), orEmpty(parameters), orEmpty(directory), show});
    // ShellExecute's convention is that values above 32 mean success, hence 42 here and 2 for the
    // failure above.
    return handleFromId<HINSTANCE>(42);
}

// The item id list handed out is really a NUL-ended copy of the name in task memory.
// shOpenFolderAndSelectItems casts it back to text, so it must be given a list made here; the two
// have to change together.
HRESULT shParseDisplayName(const char16_t* name, void*, ITEMIDLIST** list, DWORD, DWORD* sfgaoOut)
{
    if (!name || !list)
        return E_INVALIDARG;
    *list = nullptr;
    if (sfgaoOut)
        *sfgaoOut = 0;
    std::error_code error;
    if (shouldFail("SHParseDisplayName") || !std::filesystem::exists(nativePath(name), error))
        return hresultFromWin32(ERROR_FILE_NOT_FOUND);
    *list = reinterpret_cast<ITEMIDLIST*>(taskMemoryString(name));
    return *list ? S_OK : E_OUTOFMEMORY;
}

HRESULT shOpenFolderAndSelectItems(const ITEMIDLIST* folder, UINT, const ITEMIDLIST**, DWORD)
{
    if (!folder)
        return E_INVALIDARG;
    if (shouldFail("SHOpenFolderAndSelectItems"))
        return E_FAIL;
    std::lock_guard<std::mutex> lock(state().mutex);
    state().shown.push_back(reinterpret_cast<const char16_t*>(folder));
    return S_OK;
}

int messageBox(HWND owner, const char16_t* text, const char16_t* caption, UINT type)
{
    const MessageBoxRecord box{owner, orEmpty(text), orEmpty(caption), type};
    int answer = IDOK;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().boxes.push_back(box);
        // Takes the scripted answer and puts IDOK back, so an answer set once serves one box.
        answer = std::exchange(state().nextAnswer, IDOK);
    }
    // Runs after the mutex is released, so the hook may itself call messageBoxes or
    // setNextMessageBoxAnswer without a deadlock.
    if (const auto hook = messageBoxHook.load())
        hook(box);
    return answer;
}

std::vector<ShellExecution> shellExecutions()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().executions;
}

std::vector<std::u16string> foldersShown()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().shown;
}

std::vector<MessageBoxRecord> messageBoxes()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().boxes;
}

std::u16string explicitAppUserModelId()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().appId;
}

void setNextMessageBoxAnswer(int answer)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().nextAnswer = answer;
}

void setMessageBoxHook(void (*hook)(const MessageBoxRecord& box)) { messageBoxHook = hook; }

void setMimeTypesFile(std::string path)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().mimeTypes = std::move(path);
}

// Restores the starting values declared in ShellState and must be kept in step with them. The
// message box hook is not part of that state and stays installed.
void resetShell()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().executions.clear();
    state().shown.clear();
    state().boxes.clear();
    state().appId.clear();
    state().nextAnswer = IDOK;
    state().mimeTypes = "/etc/mime.types";
}
} // namespace Platform
