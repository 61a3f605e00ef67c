/*
 * Shows the open and save dialogs and turns the shell items picked there into a UTF-8 file name
 * and a "file:" URI. An open request from the core takes two steps: requestFileOpenDialog copies
 * it into a heap record and posts its address to the hidden owner window, then
 * serveFileDialogRequest takes the record over, shows the dialog and calls the completion. The
 * save callback instead shows its dialog directly, inside the call. A cancelled dialog and a
 * failed one both give an empty result, but a cancel is not reported as a failure.
 */
#include "platform/fileurl/FileUrl.hpp"
#include "windows/nimb/FileDialogs.hpp"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/Log.hpp"
#include "common/Uri.hpp"
#include "common/Util.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Shell.hpp"
#include "windows/nimb/HostWindows.hpp"

using namespace Platform;

namespace
{
// Paths that reach the file system or the shell on this platform use '/'.
constexpr char NativeSeparator = '/';

// Static storage keeps the address handed over in installFileDialogCallback valid for the whole
// run.
const FileDialogCallbacks FileDialogTable{ requestFileOpenDialog };

/// True when the step worked; otherwise reports its failure.
bool stepOk(HRESULT hr, const char* failureText)
{
    if (succeeded(hr))
        return true;
    reportDialogFailure(failureText);
    return false;
}

// Only text longer than four characters that starts with a lower-case "file:" is converted. A URI
// that cannot be parsed is logged and returned unchanged, so a caller cannot tell it from ordinary
// text. Every '/' of the decoded path becomes the separator: /tmp/a.odt turns into \tmp\a.odt for
// '\\' and stays as it is for '/'.
std::string fileUriToPath(const std::string& text, char separator)
{
    if (text.size() <= 4 || text.rfind("file:", 0) != 0)
        return text;
    try
    {
        std::string path = Uri::localPathOfFileUri(Poco::URI(text));
        std::replace(path.begin(), path.end(), '/', separator);
        return path;
    }
    catch (const Poco::Exception& exception)
    {
        Log::error("Bad file URI [", text, "]: ", exception.displayText());
    }
    catch (const std::exception& exception)
    {
        Log::error("Bad file URI [", text, "]: ", exception.what());
    }
    return text;
}

/// A path of this platform: taken whole, a backslash being part of a name here. Only a
/// drive or server path (C:\x, \\srv\x) is read with Windows rules.
bool isNativePath(const std::string& path) { return path.starts_with(NativeSeparator); }

// The name of "/tmp/a\b.odt" is "a\b.odt", as only '/' separates there, while "C:\docs\a.odt" goes
// through the Windows parser and gives "a.odt". A native path starts with '/', so the search for
// the last one cannot fail.
ChosenFile chosenFileOf(const std::u16string& widePath)
{
    const std::string path = Util::wideToUtf8(widePath);
    const std::string name = isNativePath(path) ? path.substr(path.rfind(NativeSeparator) + 1)
                                                : Poco::Path(path, Poco::Path::PATH_WINDOWS).getFileName();
    return ChosenFile{ name, fileUriOfPath(path) };
}

/// The file-system path of a shell item; empty when it cannot be had.
std::u16string itemPath(IShellItem* item)
{
    char16_t* name = nullptr;
    if (failed(item->GetDisplayName(SIGDN_FILESYSPATH, &name)) || !name)
        return std::u16string();
    std::u16string path(name);
    // The shell allocated the name and the caller has to free it, so it is copied first.
    coTaskMemFree(name);
    return path;
}

// The dialog wants the extension without wildcard or dot: "*.odt" becomes "odt". A pattern that
// does not start with "*." is kept whole, and a null one gives an empty extension.
std::u16string defaultExtension(const char16_t* pattern)
{
    std::u16string extension = pattern ? pattern : u"";
    if (extension.size() >= 2 && extension.compare(0, 2, u"*.") == 0)
        extension.erase(0, 2);
    return extension;
}

// The dialog counts file types from one, hence index + 1: with three filters, a preferredIndex of
// 2 selects type 3, and 7 falls back to index 0, which is type 1. The types are set before the
// index that refers to them, and the first failing step skips the rest.
bool setSaveFilters(IFileSaveDialog* dialog, const FilterSpecs& filters, std::size_t preferredIndex)
{
    if (filters.empty())
        return true;
    const std::size_t index = preferredIndex < filters.size() ? preferredIndex : 0;
    return stepOk(dialog->SetDefaultExtension(defaultExtension(filters[index].pszSpec).c_str()),
                  "dialog->SetDefaultExtension() failed") &&
           stepOk(dialog->SetFileTypes(static_cast<UINT>(filters.size()), filters.data()),
                  "dialog->SetFileTypes() failed") &&
           stepOk(dialog->SetFileTypeIndex(static_cast<UINT>(index + 1)), "dialog->SetFileTypeIndex() failed");
}

/// Starts the dialog in folder when the shell can parse it.
bool setSaveFolder(IFileSaveDialog* dialog, std::string folder)
{
    if (folder.empty())
        return true;
    std::replace(folder.begin(), folder.end(), '/', '\\');
    ComPtr<IShellItem> item;
    // A folder the shell cannot parse is no error: the save dialog still opens, just without a
    // folder set.
    if (failed(shCreateItemFromParsingName(Util::utf8ToWide(folder).c_str(), nullptr, IShellItem::iid, &item)))
        return true;
    return stepOk(dialog->SetFolder(item.Get()), "dialog->SetFolder() failed");
}

// Strict file types are added to the options the dialog already has, which is why those are read
// first. An empty file name or folder skips its step. After a false result showSaveDialog returns
// without showing anything.
bool prepareSaveDialog(IFileSaveDialog* dialog, const std::string& fileName, const std::string& folder,
                       const FilterSpecs& filters, std::size_t preferredIndex)
{
    DWORD options = 0;
    if (!stepOk(dialog->GetOptions(&options), "dialog->GetOptions() failed") ||
        !stepOk(dialog->SetOptions(options | FOS_STRICTFILETYPES), "dialog->SetOptions() failed") ||
        !setSaveFilters(dialog, filters, preferredIndex))
        return false;
    if (!fileName.empty() &&
        !stepOk(dialog->SetFileName(Util::utf8ToWide(fileName).c_str()), "dialog->SetFileName() failed"))
        return false;
    return setSaveFolder(dialog, folder);
}

// An item that cannot be fetched or has no file-system path is skipped without a report, so the
// result can be shorter than the count the dialog gives.
std::vector<ChosenFile> openDialogResults(IFileOpenDialog* dialog)
{
    std::vector<ChosenFile> chosen;
    ComPtr<IShellItemArray> items;
    DWORD count = 0;
    if (!stepOk(dialog->GetResults(&items), "dialog->GetResults() failed") ||
        !stepOk(items->GetCount(&count), "items->GetCount() failed"))
        return chosen;
    for (DWORD i = 0; i < count; ++i)
    {
        ComPtr<IShellItem> item;
        if (failed(items->GetItemAt(i, &item)) || !item)
            continue;
        const std::u16string path = itemPath(item.Get());
        if (!path.empty())
            chosen.push_back(chosenFileOf(path));
    }
    return chosen;
}

/// Copies text with its NUL when it fits in size bytes; else the empty string.
void copyIfFits(const std::string& text, char* out, std::size_t size)
{
    // The strict comparison leaves room for the NUL: 20 bytes of text need a size of at least 21.
    // A URI cut short would name another file, so nothing is copied in part.
    if (text.size() < size)
        std::memcpy(out, text.c_str(), text.size() + 1);
    else
        out[0] = '\0';
}
} // namespace

std::string fileUriToWindowsPath(const std::string& text) { return fileUriToPath(text, '\\'); }

std::string fileUriToNativePath(const std::string& text) { return fileUriToPath(text, NativeSeparator); }

std::string fileUriOfPath(const std::string& path)
{
    if (isNativePath(path))
        return Platform::fileUrlOfPath(path);
    // For \\srv\share\a.odt the node is "srv" and the rest is written as /share/a.odt; a drive
    // path has an empty node.
    const Poco::Path parsed(path, Poco::Path::PATH_WINDOWS);
    return Platform::fileUrlOfPath(parsed.toString(Poco::Path::PATH_UNIX), parsed.getNode());
}

ChosenFile showSaveDialog(HWND owner, const std::string& fileName, const std::string& folder,
                          const FilterSpecs& filters, std::size_t preferredIndex)
{
    ComPtr<IFileSaveDialog> dialog;
    if (!stepOk(coCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IFileSaveDialog::iid, &dialog),
                "CoCreateInstance(CLSID_FileSaveDialog) failed") ||
        !prepareSaveDialog(dialog.Get(), fileName, folder, filters, preferredIndex))
        return ChosenFile();
    // Show also fails when the user cancels, so this is not reported.
    if (failed(dialog->Show(owner)))
        return ChosenFile();
    ComPtr<IShellItem> item;
    if (!stepOk(dialog->GetResult(&item), "dialog->GetResult() failed"))
        return ChosenFile();
    const std::u16string path = itemPath(item.Get());
    if (path.empty())
    {
        reportDialogFailure("item->GetDisplayName() failed");
        return ChosenFile();
    }
    return chosenFileOf(path);
}

std::vector<ChosenFile> showOpenDialog(HWND owner, const std::u16string& title, const FilterSpecs& filters,
                                       bool multiSelect)
{
    ComPtr<IFileOpenDialog> dialog;
    if (!stepOk(coCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IFileOpenDialog::iid, &dialog),
                "CoCreateInstance(CLSID_FileOpenDialog) failed"))
        return {};
    if (!title.empty())
        dialog->SetTitle(title.c_str());
    if (!filters.empty() && !stepOk(dialog->SetFileTypes(static_cast<UINT>(filters.size()), filters.data()),
                                    "dialog->SetFileTypes() failed"))
        return {};
    // Title and options are optional extras: the dialog is shown even if setting them fails,
    // whereas failing filters end the call. Clearing FOS_DONTADDTORECENT lets the shell list the
    // chosen files among the recent ones.
    if (DWORD options = 0; succeeded(dialog->GetOptions(&options)))
    {
        if (multiSelect)
            options |= FOS_ALLOWMULTISELECT;
        dialog->SetOptions(options & ~FOS_DONTADDTORECENT);
    }
    if (failed(dialog->Show(owner)))
        return {};
    return openDialogResults(dialog.Get());
}

void saveAsDialogCallback(const char* suggestedUri, char* outUri, std::size_t outSize)
{
    if (outSize == 0 || !outUri)
        return;
    // Emptied first, so that each later exit leaves a valid empty string behind.
    outUri[0] = '\0';
    if (outSize < 12 || !suggestedUri)
        return;
    const std::string path = fileUriToNativePath(suggestedUri);
    // For /tmp/report.odt the last slash is at 4: the file name is "report.odt", the folder
    // "/tmp", the extension "odt" and the pattern "*.odt".
    const std::size_t slash = path.rfind(NativeSeparator);
    const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? path : path.substr(0, slash);
    const std::size_t dot = fileName.rfind('.');
    const std::u16string extension = Util::utf8ToWide(dot == std::string::npos ? fileName : fileName.substr(dot + 1));
    const std::u16string pattern = u"*." + extension;
    // The filter holds bare pointers into extension and pattern, so both strings must live until
    // the dialog has closed.
    const FilterSpecs filters{ COMDLG_FILTERSPEC{ extension.c_str(), pattern.c_str() } };
    copyIfFits(showSaveDialog(hiddenOwnerWindow(), fileName, folder, filters, 0).fileUri, outUri, outSize);
}

void showInFolderCallback(const char* uri)
{
    if (!uri || !*uri)
        return;
    const std::u16string path = Util::utf8ToWide(fileUriToNativePath(uri));
    ITEMIDLIST* list = nullptr;
    if (succeeded(shParseDisplayName(path.c_str(), nullptr, &list, 0, nullptr)) && list)
    {
        // With a count of zero the list itself names the item to select, and the shell opens the
        // folder that contains it.
        shOpenFolderAndSelectItems(list, 0, nullptr, 0);
        coTaskMemFree(list);
    }
}

void installFileDialogCallback(TOKit& office) { office.setFileDialogCallback(&FileDialogTable); }

int requestFileOpenDialog(const char* title, const FileDialogFilter* filters, std::size_t filterCount,
                          FileDialogCompletion completion, void* userData)
{
    const HWND window = hiddenOwnerWindow();
    if (!window)
        return 0;
    // Title and filters are copied because the dialog is shown later, when the caller's strings
    // may be gone. Null texts become empty ones.
    auto request = std::make_unique<FileDialogRequest>();
    if (title)
        request->title = Util::utf8ToWide(title);
    for (std::size_t i = 0; filters && i < filterCount; ++i)
        request->filters.emplace_back(Util::utf8ToWide(filters[i].name ? filters[i].name : ""),
                                      Util::utf8ToWide(filters[i].pattern ? filters[i].pattern : ""));
    request->completion = completion;
    request->userData = userData;
    const BOOL posted = postMessage(window, WM_APP_FILE_DIALOG,
                                    reinterpret_cast<WPARAM>(request.get()), 0);
    // Ownership passes to the message only if it was posted; otherwise the unique_ptr frees the
    // record. The receiver may already have deleted it here, so the record must not be touched
    // after the post.
    if (posted)
        request.release();
    return posted;
}

// Takes ownership of the request, so each posted pointer may be served only once.
void serveFileDialogRequest(FileDialogRequest* request, HWND owner)
{
    const std::unique_ptr<FileDialogRequest> owned(request);
    if (!owned)
        return;
    FilterSpecs specs;
    // Bound by reference: the specs point into the strings of the request, and pointers into
    // copies would dangle after each round.
    for (const auto& [name, pattern] : owned->filters)
        specs.push_back(COMDLG_FILTERSPEC{ name.c_str(), pattern.c_str() });
    const std::vector<ChosenFile> chosen = showOpenDialog(owner, owned->title, specs, false);
    // The completion gets null when nothing was chosen. The URI belongs to the local vector and is
    // valid only during the call.
    if (owned->completion)
        owned->completion(owned->userData, chosen.empty() ? nullptr : chosen.front().fileUri.c_str());
}

// A null prefix matches nothing, an empty one matches every text.
bool startsWith(std::u16string_view text, const char16_t* prefix)
{
    return prefix && text.starts_with(prefix);
}
