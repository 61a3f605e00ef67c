/*
 * Matches each text a document page sends against two constant tables and runs the handler of the
 * first row that fits. Commands use Rows and return nothing to the page by themselves, while calls
 * use CallRows and carry a call id that sendCallReply needs to route the answer. matchRow serves
 * both tables and cuts out the argument behind a prefix keyword. A handler looks up the tab's
 * window anew through findWindow and has to cope with null. Standard exceptions stop at the two
 * dispatchers, which log them and still report the text as claimed.
 */
#include "windows/nimb/PageCommands.hpp"

#include <array>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/SettingsStorage.hpp"
#include "common/Util.hpp"
#include "platform/win32/Clipboard.hpp"
#include "platform/win32/GlobalMemory.hpp"
#include "platform/win32/Shell.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/ClipboardBridge.hpp"
#include "windows/nimb/CoreThreadCall.hpp"
#include "windows/nimb/DocumentRequest.hpp"
#include "windows/nimb/FileDrop.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/HostWindows.hpp"
#include "windows/nimb/NIMB.hpp"
#include "windows/nimb/OpenDocument.hpp"
#include "windows/nimb/PageBridge.hpp"
#include "windows/nimb/PageCommandRows.hpp"
#include "windows/nimb/AIModels.hpp"
#include "windows/nimb/TabStrip.hpp"
#include "windows/nimb/TitleBar.hpp"
#include "windows/nimb/Printing.hpp"
#include "windows/nimb/Windows.hpp"
#include "wsd/DocumentBroker.hpp"

namespace
{
constexpr std::u16string_view PngDataUrl = u"data:image/png;base64,";

// Exact rows take the whole text and yield an empty argument; Prefix rows yield what follows the
// keyword. The prefix keywords end in a blank, so a longer word that merely begins alike is not
// taken.
enum class Match
{
    Exact,
    Prefix,
};

struct Row
{
    std::u16string_view keyword;
    Match match;
    void (*run)(DocumentTab& tab, const PageCommand& command);
};

// A row that does nothing still claims its text, which keeps it from going on to the server.
void nothing(DocumentTab&, const PageCommand&) {}

void openWelcome(DocumentTab&, const PageCommand&)
{
    const std::string path = gProgramFolder + "../mirl/welcome/welcome-slideshow.odp";
    std::error_code error;
    // The error_code overload reports a failed check as false instead of throwing, so a missing
    // slide show simply opens nothing.
    if (std::filesystem::exists(path, error))
        openDocument(documentRequestForPath(path), Welcome);
}

void fileDragEnter(DocumentTab& tab, const PageCommand&)
{
    if (WindowState* window = findWindow(tab.window.load()))
        showDropOverlay(*window);
}

// Three exact rows share this handler, so it passes the whole text: the argument is empty for them
// and could not tell them apart.
void closingAnswer(DocumentTab& tab, const PageCommand& command) { handleClosingCommand(tab, command.text); }

void promptForFailedSave(DocumentTab& tab, const PageCommand&)
{
    WindowState* window = findWindow(tab.window.load());
    // Brings the tab to the front only when its window currently shows another one.
    if (window && window->activeViewId != tab.viewId)
        activateTab(*window, tab.viewId);
}

void exitTest(DocumentTab&, const PageCommand&) { closeAllWindows(); }

void download(DocumentTab& tab, const PageCommand& command) { downloadAs(tab, command, CoreExportTimeout); }

void print(DocumentTab& tab, const PageCommand&) { do_print(tab); }

void copyText(DocumentTab&, const PageCommand& command)
{
    // Another program may hold the clipboard; giving up here leaves its present content untouched.
    if (!try_open_clipboard(hiddenOwnerWindow()))
        return;
    // Has to follow the opening: emptying makes the hidden window the clipboard's owner, which
    // setting data requires.
    Platform::emptyClipboard();
    // Counts the terminating null that CF_UNICODETEXT needs: "abc" takes (3 + 1) * 2 = 8 bytes.
    const std::size_t bytes = (command.argument.size() + 1) * sizeof(char16_t);
    if (const Platform::HGLOBAL block = Platform::globalAlloc(Platform::GMEM_MOVEABLE, bytes))
    {
        if (void* target = Platform::globalLock(block))
        {
            // The argument is a view without a promised terminator; the copy's c_str() supplies
            // the final null that bytes includes.
            const std::u16string text(command.argument);
            std::memcpy(target, text.c_str(), bytes);
            Platform::globalUnlock(block);
            // Once the clipboard accepts the block the system owns it, so it is freed here only
            // when that call fails.
            if (!Platform::setClipboardData(Platform::CF_UNICODETEXT, block))
                Platform::globalFree(block);
        }
        else
            Platform::globalFree(block);
    }
    Platform::closeClipboard();
}

void storeThumbnail(DocumentTab& tab, const PageCommand& command)
{
    if (!command.argument.starts_with(PngDataUrl))
        return;
    std::string png = Util::base64Decode(Util::wideToUtf8(command.argument.substr(PngDataUrl.size())));
    // Data that decodes to nothing keeps the earlier thumbnail.
    if (png.empty())
        return;
    // Must be read before the assignment below, because the strip is synced only when a tab gets
    // its first thumbnail.
    const bool first = tab.thumbnail.empty();
    tab.thumbnail = std::move(png);
    if (WindowState* window = findWindow(tab.window.load()); window && first)
        syncTabStrip(*window);
    // Later thumbnails reach the screen through the hover card, redrawn only while it is visible
    // and shows this very tab.
    if (gHoverCard.viewId == tab.viewId && gHoverCard.window && Platform::isWindowVisible(gHoverCard.window))
        renderTabHoverCard();
}

void hyperlink(DocumentTab& tab, const PageCommand& command)
{
    openHyperlink(tab.window.load(), std::u16string(command.argument));
}

void showLicense(DocumentTab&, const PageCommand&)
{
    const std::u16string path = Util::utf8ToWide(gProgramFolder + "../LICENSE.html");
    Platform::shellExecute(nullptr, u"open", path.c_str(), nullptr, nullptr, Platform::SW_SHOWNORMAL);
}

void swapMonitors(DocumentTab& tab, const PageCommand&) { exchangeMonitors(tab); }

void presentationFullScreen(DocumentTab& tab, const PageCommand& command)
{
    WindowState* window = findWindow(tab.window.load());
    if (!window)
        return;
    // Any argument other than "true" counts as leaving the presentation.
    window->presentationFullScreen = command.argument == u"true";
    if (window->presentationFullScreen)
        placePresentationWindows(tab);
    else
        leaveFullScreen(*window);
}

void syncSettings(DocumentTab& tab, const PageCommand&)
{
    // The callback refers to the tab itself, not to a copy, so it must not outlive the tab.
    Desktop::syncSettings([&tab](const std::vector<char>& message) {
        send2JS(tab, message.data(), static_cast<int>(message.size()));
    });
}

void uploadSettings(DocumentTab&, const PageCommand& command)
{
    uploadAndApplySettings(Util::wideToUtf8(command.argument));
}

void setDarkMode(DocumentTab&, const PageCommand& command)
{
    // Anything but "true" stores false. The change then goes to all windows, not just the
    // sender's.
    Desktop::writePreference("darkMode", Poco::Dynamic::Var(command.argument == u"true"));
    applyTitleBarThemeToAll();
    for (auto& entry : gWindows)
        postToTabStrip(entry.second, "themeChanged", currentThemeName());
}

void commandStateChanged(DocumentTab& tab, const PageCommand& command)
{
    JsonUtil::ObjectPtr object;
    if (!JsonUtil::parseJSON(Util::wideToUtf8(command.argument), object))
        return;
    std::string name;
    JsonUtil::findJSONValue(object, "commandName", name);
    // Other command states end here, yet their text counts as claimed.
    if (name != ".uno:ModifiedStatus")
        return;
    std::string state;
    JsonUtil::findJSONValue(object, "state", state);
    const bool modified = state == "true";
    // Repeated reports of the same state cost no sync of the tab strip.
    if (modified == tab.modified)
        return;
    tab.modified = modified;
    if (WindowState* window = findWindow(tab.window.load()))
        syncTabStrip(*window);
}

void closeWin(DocumentTab& tab, const PageCommand&)
{
    // Not closing yet: the window first asks the page, which may save.
    Platform::postMessage(tab.window.load(), WM_APP_CLOSE_TAB, static_cast<Platform::WPARAM>(tab.viewId), 0);
}

// The size must equal the number of rows: a larger one would add rows with an empty keyword and a
// null run, which an empty text would match. Exact rows do not cover longer texts, hence separate
// entries for "SAVEFAILED" and "SAVEFAILED prompt".
constexpr std::array<Row, 31> Rows = { {
    { u"WELCOME", Match::Exact, openWelcome },
    { u"WELCOME auto", Match::Exact, openWelcome },
    { u"FILEDRAGENTER", Match::Exact, fileDragEnter },
    { u"BYE", Match::Exact, closingAnswer },
    { u"CLOSE_WINDOW", Match::Exact, closingAnswer },
    { u"CLOSE_CANCELLED", Match::Exact, closingAnswer },
    { u"SAVECOMPLETED", Match::Exact, nothing },
    { u"SAVEFAILED", Match::Exact, nothing },
    { u"SAVEFAILED prompt", Match::Exact, promptForFailedSave },
    { u"EXIT_TEST", Match::Exact, exitTest },
    { u"PRINT", Match::Exact, print },
    { u"TEXTCLIPBOARD ", Match::Prefix, copyText },
    { u"TABTHUMBNAIL ", Match::Prefix, storeThumbnail },
    { u"HYPERLINK ", Match::Prefix, hyperlink },
    { u"LICENSE", Match::Exact, showLicense },
    { u"EXCHANGEMONITORS", Match::Exact, swapMonitors },
    { u"FULLSCREENPRESENTATION ", Match::Prefix, presentationFullScreen },
    { u"SYNCSETTINGS", Match::Exact, syncSettings },
    { u"UPLOADSETTINGS ", Match::Prefix, uploadSettings },
    { u"SETDARKMODE ", Match::Prefix, setDarkMode },
    { u"COMMANDSTATECHANGED ", Match::Prefix, commandStateChanged },
    { u"downloadas ", Match::Prefix, download },
    { u"exportfile ", Match::Prefix, exportFile },
    { u"extensionsavefile ", Match::Prefix, extensionSaveFile },
    { u"loaddocument ", Match::Prefix, loadDocument },
    { u"uno .uno:Open", Match::Exact, openWithDialog },
    { u"uno .uno:SaveAs", Match::Exact, saveAsWithDialog },
    { u"uno .uno:CloseWin", Match::Exact, closeWin },
    { u"uno .uno:Quit", Match::Exact, exitTest },
    { u"newdoc ", Match::Prefix, newDocument },
    { u"opendoc ", Match::Prefix, openDocumentFile },
} };

void recentDocuments(DocumentTab& tab, int callId, std::u16string_view)
{
    // Gathers the urls of tabs in all windows; a document open twice appears once.
    std::set<std::string> open;
    for (const auto& entry : gTabs)
        open.insert(entry.second.url);
    sendCallReply(tab.window.load(), tab.viewId, callId, Poco::Dynamic::Var(gRecentFiles.serializeAsJSON(open)));
}

void settingsFile(DocumentTab& tab, int callId, std::u16string_view argument)
{
    const FileResult file = Desktop::fetchSettingsFile(Util::wideToUtf8(argument));
    if (file.content.empty())
        return;
    JsonUtil::ObjectPtr reply(new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER));
    reply->set("content", file.content);
    reply->set("fileName", file.fileName);
    reply->set("mimeType", file.mimeType);
    sendCallReply(tab.window.load(), tab.viewId, callId, Poco::Dynamic::Var(reply));
}

void settingsConfig(DocumentTab& tab, int callId, std::u16string_view)
{
    sendCallReply(tab.window.load(), tab.viewId, callId, Poco::Dynamic::Var(Desktop::fetchSettingsConfig()));
}

void aiModels(DocumentTab& tab, int callId, std::u16string_view argument)
{
    // Read before the thread starts, so the worker gets plain values and no reference to a tab
    // that may close meanwhile.
    const Platform::HWND window = tab.window.load();
    try
    {
        std::thread(fetchAIModels, Util::wideToUtf8(argument), window, tab.viewId, callId).detach();
    }
    catch (const std::system_error& error)
    {
        // std::thread throws system_error when no thread can be started; the reply is then sent
        // from here, so the page is not left waiting.
        Log::error("The AI model list worker did not start: ", error.what());
        sendCallReply(window, tab.viewId, callId,
                      Poco::Dynamic::Var(std::string(R"({"error":"Failed to reach the AI provider"})")));
    }
}

// Shares the names keyword and match with Row, which is what lets the matchRow template accept
// either type.
struct CallRow
{
    std::u16string_view keyword;
    Match match;
    void (*run)(DocumentTab& tab, int callId, std::u16string_view argument);
};

constexpr std::array<CallRow, 4> CallRows = { {
    { u"GETRECENTDOCS", Match::Exact, recentDocuments },
    { u"FETCHSETTINGSFILE ", Match::Prefix, settingsFile },
    { u"FETCHSETTINGSCONFIG", Match::Exact, settingsConfig },
    { u"FETCHAIMODELS ", Match::Prefix, aiModels },
} };

/// The argument after the row's keyword, or nothing when the row does not match.
template <typename TableRow> std::optional<std::u16string_view> matchRow(const TableRow& row, std::u16string_view text)
{
    // An empty view means a match without argument; nullopt means no match. Callers must test the
    // optional, not the length.
    if (row.match == Match::Exact)
        return text == row.keyword ? std::optional<std::u16string_view>(std::u16string_view()) : std::nullopt;
    if (!text.starts_with(row.keyword))
        return std::nullopt;
    // "SETDARKMODE true" loses the 12 characters of its keyword and leaves "true". The result
    // points into text, which must outlive it.
    return text.substr(row.keyword.size());
}
} // namespace

void installPageCommands() { setPageCommandHooks(handlePageCommand, handlePageCall); }

bool handlePageCommand(DocumentTab& tab, std::u16string_view command)
{
    for (const Row& row : Rows)
    {
        const std::optional<std::u16string_view> argument = matchRow(row, command);
        if (!argument)
            continue;
        try
        {
            row.run(tab, PageCommand(command, *argument));
        }
        catch (const std::exception& exception)
        {
            // Names the row's keyword rather than the full command, whose argument may be long or
            // hold the user's clipboard text.
            Log::error("Page command [", Util::wideToUtf8(row.keyword), "] of view ", tab.viewId,
                       " failed: ", exception.what());
        }
        // True even after a failure: the row claimed the text, so it must not be passed on as
        // unclaimed.
        return true;
    }
    return false;
}

bool handlePageCall(DocumentTab& tab, int callId, std::u16string_view keyword)
{
    for (const CallRow& row : CallRows)
    {
        const std::optional<std::u16string_view> argument = matchRow(row, keyword);
        if (!argument)
            continue;
        try
        {
            row.run(tab, callId, *argument);
        }
        catch (const std::exception& exception)
        {
            Log::error("Page call [", Util::wideToUtf8(row.keyword), "] of view ", tab.viewId,
                       " failed: ", exception.what());
        }
        // As with commands, a handler that threw has still claimed the call.
        return true;
    }
    return false;
}
