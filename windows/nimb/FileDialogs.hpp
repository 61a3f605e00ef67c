#pragma once
// The host's file dialogs and the show-in-folder action, the callbacks through which
// the office core reaches them, and the conversions between "file:" URIs and paths.
// Dialogs run on the calling thread and block it; the core's file-open requests are
// posted to the hidden owner window and served on "main".

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/TOKit.hpp"
#include "platform/win32/FileDialog.hpp"
#include "platform/win32/Messages.hpp"

/// One file chosen in a dialog; both empty when nothing was chosen.
struct ChosenFile
{
    std::string fileName; // last component of the path
    std::string fileUri;
};

/// A file-open request of the core, owned by the hidden owner window's message
/// handling from its posting until the completion has been called.
struct FileDialogRequest
{
    std::u16string title;
    std::vector<std::pair<std::u16string, std::u16string>> filters; // display name, pattern
    FileDialogCompletion completion = nullptr;
    void* userData = nullptr;
};

/// The private message that carries a `FileDialogRequest*` in wParam to the hidden owner window.
constexpr Platform::UINT WM_APP_FILE_DIALOG = Platform::WM_APP + 4;

/// The Windows path of a "file:" URI; any other text unchanged.
std::string fileUriToWindowsPath(const std::string& text);
/// As `fileUriToWindowsPath`, keeping '/' as the separator: the form the file system
/// and the stand-in shell take on this platform.
std::string fileUriToNativePath(const std::string& text);
/// The "file:" URI of a path: a native one ("/...") taken whole, so that a backslash stays
/// part of its name; a drive or server path read with Windows rules, a server path's server
/// being the host.
std::string fileUriOfPath(const std::string& path);

using FilterSpecs = std::vector<Platform::COMDLG_FILTERSPEC>;

/// The save dialog with strict file types; an out-of-range preferredIndex selects the first filter.
ChosenFile showSaveDialog(Platform::HWND owner, const std::string& fileName, const std::string& folder,
                          const FilterSpecs& filters, std::size_t preferredIndex);
/// The open dialog; the chosen files in the dialog's order, empty when cancelled.
std::vector<ChosenFile> showOpenDialog(Platform::HWND owner, const std::u16string& title,
                                       const FilterSpecs& filters, bool multiSelect);

/// The core's save-as callback: the chosen URI into outUri when it fits, else "".
void saveAsDialogCallback(const char* suggestedUri, char* outUri, std::size_t outSize);
/// The core's show-in-folder callback; failures are silent.
void showInFolderCallback(const char* uri);
/// Hands the core the file-open request table.
void installFileDialogCallback(TOKit& office);
/// Posts a request to the hidden owner window; 0 (record freed, no completion) when it cannot be posted.
int requestFileOpenDialog(const char* title, const FileDialogFilter* filters, std::size_t filterCount,
                          FileDialogCompletion completion, void* userData);
/// What the hidden owner window does with WM_APP_FILE_DIALOG on "main": shows the open
/// dialog owned by owner, calls the completion, and frees the request.
void serveFileDialogRequest(FileDialogRequest* request, Platform::HWND owner);

/// True when text begins with prefix (exact, case-sensitive).
bool startsWith(std::u16string_view text, const char16_t* prefix);
