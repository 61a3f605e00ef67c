/*
 * Plays file dialogs from queued scripts instead of showing them. Making a FileDialog takes the
 * oldest script and adds a record; the setters write to that record, Show answers from the
 * script's paths, and GetResult or GetResults wraps those paths in shell items. Results are
 * refused until Show has run. The dialog and the records list share each record, so
 * fileDialogRecords can still report a dialog that has been released.
 */
#include "platform/win32/FileDialog.hpp"
#include "platform/win32/ComInternal.hpp"
#include "platform/win32/ComObject.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Utf16.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>

namespace Platform
{
namespace
{
// Guards scripts and records; held with no other lock. A dialog's steps touch
// only its record and this stand-in's own shell items under it.
std::mutex dialogMutex;
std::deque<FileDialogScript> scripts;
std::vector<std::shared_ptr<FileDialogRecord>> records;

class ShellItem : public RuntimeClass<IShellItem>
{
public:
    // failName comes from a script whose failAt is "GetDisplayName": the dialog hands the item out
    // normally and the failure appears only when its name is asked for.
    explicit ShellItem(std::u16string path, bool failName = false) : path(std::move(path)), failName(failName) {}
    HRESULT GetDisplayName(DWORD kind, char16_t** name) override
    {
        if (!name)
            return E_POINTER;
        *name = nullptr;
        if (kind != SIGDN_FILESYSPATH || failName)
            return E_FAIL;
        *name = taskMemoryString(path);
        return *name ? S_OK : E_OUTOFMEMORY;
    }
    const std::u16string& itemPath() const { return path; }

private:
    std::u16string path;
    bool failName;
};

class ShellItemArray : public RuntimeClass<IShellItemArray>
{
public:
    // failAt is the dialog script's own value. It is matched here for GetCount and passed on to
    // the items for GetDisplayName.
    ShellItemArray(std::vector<std::u16string> paths, std::string failAt)
        : paths(std::move(paths)), failAt(std::move(failAt))
    {
    }
    HRESULT GetCount(DWORD* count) override
    {
        if (!count)
            return E_POINTER;
        if (failAt == "GetCount")
            return E_FAIL;
        *count = static_cast<DWORD>(paths.size());
        return S_OK;
    }
    HRESULT GetItemAt(DWORD index, IShellItem** item) override
    {
        if (!item)
            return E_POINTER;
        *item = nullptr;
        if (index >= paths.size())
            return E_INVALIDARG;
        *item = Make<ShellItem>(paths[index], failAt == "GetDisplayName").Detach();
        return S_OK;
    }

private:
    std::vector<std::u16string> paths;
    std::string failAt;
};

// One dialog object; its face depends on the class it was made as.
class FileDialog : public RuntimeClass<IFileOpenDialog, IFileSaveDialog>
{
public:
    // The script is taken at creation, so scripts go to dialogs in the order they are made, not
    // the order they are shown. With an empty queue the default script stays, whose empty path
    // list makes Show report a cancel.
    explicit FileDialog(bool save) : record(std::make_shared<FileDialogRecord>())
    {
        std::lock_guard<std::mutex> lock(dialogMutex);
        if (!scripts.empty())
        {
            script = std::move(scripts.front());
            scripts.pop_front();
        }
        record->save = save;
        // Starts from the script's options, so a caller that reads the options, adds bits and sets
        // them again ends up with both in the record.
        record->options = script.initialOptions;
        records.push_back(record);
    }

    HRESULT SetFileTypes(UINT count, const COMDLG_FILTERSPEC* filters) override
    {
        return step("SetFileTypes", [&] {
            // Cleared first so that a second call replaces the list. The names and patterns are
            // copied into strings, so the caller's array need not outlive the call.
            record->filters.clear();
            for (UINT i = 0; i < count; ++i)
                record->filters.emplace_back(filters[i].pszName, filters[i].pszSpec);
        });
    }
    HRESULT SetFileTypeIndex(UINT index) override
    {
        return step("SetFileTypeIndex", [&] { record->typeIndex = index; });
    }
    HRESULT GetFileTypeIndex(UINT* index) override
    {
        return step("GetFileTypeIndex", [&] { *index = record->typeIndex; });
    }
    HRESULT SetOptions(DWORD options) override
    {
        return step("SetOptions", [&] { record->options = options; });
    }
    HRESULT GetOptions(DWORD* options) override
    {
        return step("GetOptions", [&] { *options = record->options; });
    }
    HRESULT SetFolder(IShellItem* folder) override
    {
        return step("SetFolder", [&] {
            if (folder)
                record->folder = static_cast<ShellItem*>(folder)->itemPath();
        });
    }
    HRESULT SetFileName(const char16_t* name) override
    {
        return step("SetFileName", [&] { record->fileName = name ? name : u""; });
    }
    HRESULT SetTitle(const char16_t* title) override
    {
        return step("SetTitle", [&] { record->title = title ? title : u""; });
    }
    HRESULT SetDefaultExtension(const char16_t* extension) override
    {
        return step("SetDefaultExtension", [&] { record->defaultExtension = extension ? extension : u""; });
    }
    HRESULT Show(HWND owner) override
    {
        // Owner and shown are recorded even when the answer is a cancel. A failure scripted for
        // "Show" skips both, so the dialog counts as never shown and later result calls return
        // E_UNEXPECTED.
        const HRESULT hr = step("Show", [&] {
            record->owner = owner;
            record->shown = true;
        });
        if (failed(hr))
            return hr;
        return script.paths.empty() ? hresultFromWin32(ERROR_CANCELLED) : S_OK;
    }
    HRESULT GetResult(IShellItem** item) override
    {
        if (!item)
            return E_POINTER;
        *item = nullptr;
        if (script.paths.empty() || !record->shown)
            return E_UNEXPECTED;
        // Gives only the first path, even when the script holds several; GetResults returns them
        // all.
        return step("GetResult", [&] { *item = Make<ShellItem>(script.paths.front(), script.failAt == "GetDisplayName").Detach(); });
    }
    HRESULT GetResults(IShellItemArray** items) override
    {
        if (!items)
            return E_POINTER;
        *items = nullptr;
        if (script.paths.empty() || !record->shown)
            return E_UNEXPECTED;
        return step("GetResults", [&] { *items = Make<ShellItemArray>(script.paths, script.failAt).Detach(); });
    }

private:
    // Common path of the dialog's methods. On a scripted failure the action is not run, so the
    // record stays untouched. The action runs under dialogMutex, which is not recursive, so it
    // must not call step or the test functions below. The script is read without the lock because
    // it does not change after construction.
    template <typename Action> HRESULT step(const char* name, Action action)
    {
        if (script.failAt == name)
            return E_FAIL;
        std::lock_guard<std::mutex> lock(dialogMutex);
        action();
        return S_OK;
    }

    FileDialogScript script;
    std::shared_ptr<FileDialogRecord> record;
};

// FileDialog derives from both the open and the save interface; the cast to Face selects the one
// that is queried for riid.
template <typename Face> HRESULT makeDialog(bool save, REFIID riid, void** object)
{
    ComPtr<Face> dialog(static_cast<Face*>(new FileDialog(save)));
    return dialog->QueryInterface(riid, object);
}
} // namespace

namespace Detail
{
HRESULT makeFileOpenDialog(REFIID riid, void** object) { return makeDialog<IFileOpenDialog>(false, riid, object); }
HRESULT makeFileSaveDialog(REFIID riid, void** object) { return makeDialog<IFileSaveDialog>(true, riid, object); }
} // namespace Detail

HRESULT shCreateItemFromParsingName(const char16_t* path, void*, REFIID riid, void** item)
{
    if (!path || !item)
        return E_INVALIDARG;
    *item = nullptr;
    std::error_code error;
    // The overload taking an error code does not throw: a path that cannot be examined counts as
    // missing and gives the same result.
    if (shouldFail("SHCreateItemFromParsingName") || !std::filesystem::exists(nativePath(path), error))
        return hresultFromWin32(ERROR_FILE_NOT_FOUND);
    ComPtr<IShellItem> shellItem = Make<ShellItem>(path);
    return shellItem->QueryInterface(riid, item);
}

void pushFileDialogScript(FileDialogScript script)
{
    std::lock_guard<std::mutex> lock(dialogMutex);
    scripts.push_back(std::move(script));
}

std::vector<FileDialogRecord> fileDialogRecords()
{
    std::lock_guard<std::mutex> lock(dialogMutex);
    std::vector<FileDialogRecord> copies;
    // Copies the contents, not the shared pointers, so the caller gets a snapshot that later
    // dialog calls cannot change.
    for (const auto& record : records)
        copies.push_back(*record);
    return copies;
}

// A dialog still alive keeps the script it took and its own record, but that record no longer
// shows up in fileDialogRecords.
void resetFileDialogs()
{
    std::lock_guard<std::mutex> lock(dialogMutex);
    scripts.clear();
    records.clear();
}
} // namespace Platform
