/*
 * Brings the desktop host up on the UI thread and then pumps messages until the program quits. The
 * order in wWinMain matters: the product name comes before the application id and the data folder,
 * the language before the translations, and the host services and window classes before the server
 * thread. Results land in process-wide globals that later steps read. If the class of the hidden
 * owner or of the main window cannot be registered, the program ends with exit code 1; several
 * other start-up failures go to fatalError. Documents from the command line are queued and opened
 * from the message loop.
 */
#include "platform/fileurl/FileUrl.hpp"
#include "windows/nimb/NIMB.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <Poco/Path.h>

#include "common/AIHttpTransport.hpp"
#include "common/DataFolder.hpp"
#include "common/DesktopUserName.hpp"
#include "common/Log.hpp"
#include "common/ProcUtil.hpp"
#include "kit/HostHooks.hpp"
#include "kit/Kit.hpp"
#include "net/FakeSocket.hpp"
#include "platform/win32/Com.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Gdi.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Monitor.hpp"
#include "platform/win32/Shell.hpp"
#include "platform/win32/WinMain.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/HostCallbacks.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/HostWindows.hpp"
#include "windows/nimb/OdfShellExtensions.hpp"
#include "windows/nimb/OpenDocument.hpp"
#include "windows/nimb/PageCommands.hpp"
#include "windows/nimb/ServerThread.hpp"
#include "windows/nimb/TitleBar.hpp"
#include "windows/nimb/Translations.hpp"
#include "windows/nimb/WinHttpTransport.hpp"
#include "windows/nimb/WindowProcedures.hpp"
#include "windows/nimb/Windows.hpp"
#include "wsd/MIRLWSD.hpp"
#include "platform/processenv/ProcessEnvironment.hpp"

using namespace Platform;

HINSTANCE gInstance = nullptr;
int gShowCommand = SW_SHOWDEFAULT;
std::string gProgramPath;
std::string gProgramFolder;
std::string gProgramFolderUri;
std::u16string gProductName;
std::u16string gAppUserModelId;
HMONITOR gPrimaryMonitor = nullptr;
std::u16string gDocumentsFolderOverride;
std::u16string gRemoteDebuggingPort;
std::string gUiLanguage = "en-US";
std::deque<DocumentRequest> gFilesToOpen;
RecentFiles gRecentFiles;

namespace
{
constexpr std::uintptr_t ProgramIcon = 107;

std::optional<std::string> environment(const char* name)
{
    return Platform::ProcessEnvironment::get(name);
}

/// The signed-in user's display name, else the logon name; the pointer stays null without one.
void settleUserName()
{
    // Static, because desktopUserName keeps a pointer into this string after the function returns.
    static std::string name;
    char16_t buffer[256] = {};
    ULONG size = 256;
    if (!getUserNameEx(NameDisplay, buffer, &size) || buffer[0] == 0)
    {
        DWORD logonSize = 256;
        // Clears whatever the failed call may have left, so that the fallback starts from an empty
        // name.
        buffer[0] = 0;
        if (!getUserName(buffer, &logonSize))
            buffer[0] = 0;
    }
    name = Util::wideToUtf8(buffer);
    if (!name.empty())
        desktopUserName = name.c_str();
}

void settleProgramFolder()
{
    char16_t buffer[1000] = {};
    getModuleFileName(nullptr, buffer, 1000);
    gProgramPath = Util::wideToUtf8(buffer);
    // "C:\Apps\nimb.exe" gives the folder "C:\Apps\". The separator is kept so that file names can
    // be appended directly; a path without one gives an empty folder.
    const std::size_t separator = gProgramPath.rfind(Poco::Path::separator());
    gProgramFolder = separator == std::string::npos ? std::string() : gProgramPath.substr(0, separator + 1);
    gProgramFolderUri = Platform::fileUrlOfPath(gProgramFolder);
}

void initializeCom()
{
    // The UI thread has to be a single-threaded apartment, because OleInitialize needs one for the
    // clipboard and drag and drop. S_FALSE, for an apartment that is already set up, passes as
    // success.
    if (failed(coInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)))
        fatalError("CoInitializeEx() failed");
    if (failed(oleInitialize(nullptr)))
        fatalError("OleInitialize() failed");
}

void settleAppUserModelId()
{
    std::uint32_t length = 0;
    // Asking with length 0 only measures. A process with a package identity is told that the
    // buffer is too small and gets the needed length; without one the error differs and an id is
    // made up below.
    if (getCurrentApplicationUserModelId(&length, nullptr) == static_cast<LONG>(ERROR_INSUFFICIENT_BUFFER))
    {
        std::u16string id(length, u'\0');
        getCurrentApplicationUserModelId(&length, id.data());
        // The length includes the terminating null; assigning through c_str() drops it.
        gAppUserModelId = id.c_str();
        return;
    }
    gAppUserModelId = u"Tarnwick." + gProductName;
    // Set before the first window is shown, so that the taskbar groups the program's windows under
    // this id.
    setCurrentProcessExplicitAppUserModelID(gAppUserModelId.c_str());
}

/// The local application-data folder's product folder, or NIMB_TEST_DATA_DIR (created).
std::string settleDataFolder()
{
    char16_t* localData = nullptr;
    if (failed(shGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &localData)))
        fatalError("The local application data folder is not available");
    std::string folder = Util::wideToUtf8(localData) + Poco::Path::separator() + Util::wideToUtf8(gProductName);
    coTaskMemFree(localData);
    // The test folder replaces the usual one entirely. An error while creating it is ignored, and
    // its path is returned all the same.
    if (const std::optional<std::string> testFolder = environment("NIMB_TEST_DATA_DIR"))
    {
        std::error_code ignored;
        std::filesystem::create_directories(*testFolder, ignored);
        folder = *testFolder;
    }
    return folder;
}

void settleTestOverrides()
{
    if (const std::optional<std::string> documents = environment("NIMB_TEST_DOCUMENTS_DIR"))
        gDocumentsFolderOverride = Util::utf8ToWide(*documents);
    const std::optional<std::string> port = environment("NIMB_TEST_REMOTE_DEBUGGING_PORT");
    // "9222" is taken; an empty value, "-1" or "92x" leaves the port unset.
    if (port && !port->empty() && port->find_first_not_of("0123456789") == std::string::npos)
        gRemoteDebuggingPort = Util::utf8ToWide(*port);
}

void settleUiLanguage()
{
    // LANG wins over the Windows setting and is taken as it stands. If there is neither, the
    // initial "en-US" remains.
    if (const std::optional<std::string> lang = environment("LANG"))
    {
        gUiLanguage = *lang;
        return;
    }
    char16_t name[85] = {};
    if (lcidToLocaleName(getUserDefaultUILanguage(), name, 85, 0) > 0)
        gUiLanguage = Util::wideToUtf8(name);
}

// Returns 0 on failure, which the callers test as false. The class belongs to gInstance, so that
// must be set first.
ATOM registerWindowClass(const char16_t* name, WNDPROC procedure, UINT style, HICON icon, HBRUSH background)
{
    WNDCLASSEXW windowClass;
    windowClass.style = style;
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = gInstance;
    windowClass.hIcon = icon;
    windowClass.hCursor = loadCursor(nullptr, IDC_ARROW);
    windowClass.hbrBackground = background;
    windowClass.lpszClassName = name;
    return registerClassEx(&windowClass);
}

void reportRegistrationFailure()
{
    messageBox(nullptr, u"Call to RegisterClassExW failed", gProductName.c_str(), MB_OK);
}

// False means only that the class could not be registered; a window that cannot be made is fatal
// instead.
bool createHiddenOwnerWindow()
{
    if (!registerWindowClass(u"NIMBHiddenOwnerWindow", HiddenOwnerWndProc, 0, loadIcon(gInstance, ProgramIcon),
                             getSysColorBrush(COLOR_WINDOW)))
        return false;
    const HWND window = createWindowEx(0, u"NIMBHiddenOwnerWindow", u"NIMBHiddenOwnerWindow", WS_OVERLAPPEDWINDOW,
                                       CW_USEDEFAULT, CW_USEDEFAULT, 100, 100, nullptr, nullptr, gInstance, nullptr);
    // Without it neither the clipboard nor the open queue can work.
    if (!window)
        fatalError("CreateWindowExW() for the hidden owner window failed");
    showWindow(window, SW_HIDE);
    setHiddenOwnerWindow(window);
    return true;
}

void queueCommandLineDocuments()
{
    // Element 0 is the program itself. The switch counts only in first place, and then the rest of
    // the command line is ignored too.
    if (__argc < 2 || std::u16string_view(__wargv[1]) == u"--disable-background-networking")
        return;
    for (int i = 1; i < __argc; ++i)
        gFilesToOpen.push_back(documentRequestForPath(Util::wideToUtf8(__wargv[i])));
}

/// The main, drop overlay and hover card classes; false when the main class fails.
bool registerWindowClasses()
{
    // The window class owns the brush once it is registered, so nothing here deletes it. The three
    // colour bytes are equal, so their order does not matter.
    const HBRUSH background = prefersDarkTheme() ? createSolidBrush(0x121212) : getSysColorBrush(COLOR_WINDOW);
    if (!registerWindowClass(u"NIMB", WndProc, CS_HREDRAW | CS_VREDRAW, loadIcon(gInstance, ProgramIcon), background))
        return false;
    if (!registerWindowClass(u"NIMBDropOverlayWindow", defWindowProc, 0, nullptr,
                             static_cast<HBRUSH>(getStockObject(BLACK_BRUSH))))
        fatalError("RegisterClassExW() for the drop overlay window failed");
    // With no background brush, the hover card's own procedure has to paint its whole area.
    if (!registerWindowClass(u"NIMBTabHoverCard", HoverCardWndProc, CS_DROPSHADOW, nullptr, nullptr))
        fatalError("RegisterClassExW() for the tab hover card failed");
    return true;
}

/// What the kit and the server read of the host; set before "app" starts.
void connectKitAndServer(const std::string& dataFolder)
{
    // The last name counts as a folder even without a separator behind it; a plain path would take
    // it for a file name.
    setDataFolderPath(Poco::Path::forDirectory(dataFolder));
    fakeSocketSetLoggingCallback(logFakeSocketLine);
    registerAIHttpTransport();
    // The hook posts a message instead of opening the document itself, so the opening is left to
    // the message loop.
    setOpenNextQueuedFileHook([] { postOpenNextQueuedFileMessage(); });
    installPageCommands();
    KitHostServices services;
    services.installationFolder = gProgramFolder;
    services.dataFolderPath = dataFolder;
    connectHostCallbacks(services);
    // Comes last, because services is moved away here and has to be complete by then.
    setKitHostServices(std::move(services));
}

int runMessageLoop()
{
    MSG msg;
    // getMessage gives 0 for WM_QUIT and -1 for an error. Comparing with > 0 ends the loop on
    // both, where a plain truth test would go on after an error.
    while (getMessage(&msg, nullptr, 0, 0) > 0)
    {
        translateMessage(&msg);
        dispatchMessage(&msg);
    }
    return static_cast<int>(msg.wParam);
}
} // namespace

void setProgramEnvironment()
{
    setupKitStartUpEnvironment();
    MIRLWSD::setCoreEnvironment();
}

int wWinMain(HINSTANCE instance, HINSTANCE, char16_t*, int showCommand)
{
    gInstance = instance;
    gShowCommand = showCommand;
    settleUserName();
    settleProgramFolder();
    // Set before the first monitor query and the first window, so that both work in real pixels
    // and not in scaled ones.
    setProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    gProductName = u"Tarnwick Office Preview";
    initializeCom();
    gPrimaryMonitor = monitorFromPoint(POINT{ 0, 0 }, MONITOR_DEFAULTTOPRIMARY);
    settleAppUserModelId();
    const std::string dataFolder = settleDataFolder();
    settleTestOverrides();
    // Waits for a child process, up to five seconds at a time, so start-up can pause here.
    registerOdfShellExtensions(gProductName);
    settleUiLanguage();
    const std::optional<std::string> logLevel = environment("NIMB_LOGLEVEL");
    Log::initialize("NIMB", logLevel.value_or("warning"), false, false, {}, false, {});
    ProcUtil::setThreadName("main");
    loadTranslations(gUiLanguage, gProgramFolder);
    gRecentFiles.load(dataFolder + Poco::Path::separator() + "recentFiles.txt", 10);
    if (!createHiddenOwnerWindow())
    {
        reportRegistrationFailure();
        return 1;
    }
    queueCommandLineDocuments();
    connectKitAndServer(dataFolder);
    // Registered before "app" starts, so that a failure leaves no thread to join.
    if (!registerWindowClasses())
    {
        reportRegistrationFailure();
        return 1;
    }
    startServerThread();
    // Without documents the starter opens at once. Otherwise only a message is posted, and the
    // first document opens when the loop below handles it.
    if (gFilesToOpen.empty())
        openDocument(DocumentRequest(), Starter);
    else
        postOpenNextQueuedFileMessage();
    return runMessageLoop();
}
