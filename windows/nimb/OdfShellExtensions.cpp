/*
 * Registers office file types with the Windows shell for the current user: which handler filters
 * their text and which properties Explorer lists. The entries are composed as registry file text,
 * written below the local application data folder and imported by a hidden reg.exe, after which
 * the file is deleted. The child is started outside the package's environment and reports through
 * a pipe. A step that fails ends the run quietly, without telling the caller; an import with a
 * failing exit code leaves a debug message.
 */
#include "windows/nimb/OdfShellExtensions.hpp"

#include "platform/win32/Com.hpp"
#include "platform/win32/Debugger.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Files.hpp"
#include "platform/win32/Process.hpp"
#include "platform/win32/Shell.hpp"
#include "platform/win32/Utf16.hpp"
#include "platform/win32/Window.hpp"

#include <Poco/Path.h>

#include <memory>
#include <optional>
#include <vector>

using namespace Platform;

namespace
{
// Each extension gets two entries, one for the persistent handler and one for the property lists.
// The dot is part of the key's name.
const char16_t* const OdfExtensions[] = {u".odt",  u".ott",  u".odm",  u".oth",  u".ods",  u".ots",  u".odg",
                                         u".otg",  u".odp",  u".otp",  u".odf",  u".odb",  u".sxw",  u".stw",
                                         u".sxg",  u".sxc",  u".stc",  u".sxi",  u".sti",  u".sxd",  u".std",
                                         u".sxm",  u".fodt", u".fods", u".fodg", u".fodp"};

const std::u16string PersistentHandler = u"{5A1C7E20-93B4-4D6F-8E21-0C4B9F7A3D18}";
const std::u16string FilterClass = u"{B7D24F90-1E6A-4C53-9A07-6F3E2D8C5B41}";
const std::u16string FilterInterface = u"{89BCB740-6119-101A-BCB7-00DD010655AF}";
const std::u16string FullDetails =
    u"prop:System.PropGroup.Description;System.Title;System.Author;System.Subject;System.Keywords;"
    u"System.Comment;System.PropGroup.FileSystem;System.ItemNameDisplay;System.ItemTypeText;"
    u"System.ItemFolderPathDisplay;System.Size;System.DateCreated;System.DateModified;System.FileAttributes";
const std::u16string PreviewDetails = u"prop:System.Title;*System.Author;*System.Subject;*System.Comment";

constexpr DWORD ImportWaitMs = 5000;
// Room for the child's output during the time in which nobody reads the pipe.
constexpr DWORD PipeSize = 65536;
constexpr DWORD DesktopAppBreakaway = 1;
constexpr DWORD FileAttributeNormal = 0x80;

std::u16string separator() { return std::u16string(1, static_cast<char16_t>(Poco::Path::separator())); }

// Adds quotes but escapes nothing. Registry file text needs a backslash or quote inside a value
// escaped, so a value quoted for it must hold neither.
std::u16string quoted(const std::u16string& text) { return u'"' + text + u'"'; }

// The values must end in CR LF; the one added here makes the blank line between keys. Keys under
// HKEY_CURRENT_USER can be written without administrator rights.
std::u16string key(const std::u16string& path, const std::u16string& values)
{
    return u"[HKEY_CURRENT_USER\\Software\\Classes\\" + path + u"]\r\n" + values + u"\r\n";
}

// "<local application data>/<product>/register-shellext.reg" with its folder made.
std::optional<std::u16string> registryFilePath(std::u16string_view productName)
{
    char16_t* localAppData = nullptr;
    if (shGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &localAppData) < 0)
        return std::nullopt;
    const std::u16string folder = std::u16string(localAppData) + separator() + std::u16string(productName);
    coTaskMemFree(localAppData);
    // The folder may well exist already, so the result is not looked at. If it cannot be made,
    // opening the file in it fails in writeRegistryFile.
    createDirectory(folder.c_str(), nullptr);
    return folder + separator() + u"register-shellext.reg";
}

bool writeRegistryFile(const std::u16string& path, const std::u16string& text)
{
    // CREATE_ALWAYS replaces a file left by an earlier run. Nothing is shared, so the handle has
    // to be closed before reg.exe can read the file.
    const HANDLE file = createFile(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FileAttributeNormal, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    // FF FE marks little-endian UTF-16, the form that char16_t text has in memory on Windows, so
    // that the importer does not take it for single-byte text.
    static const unsigned char ByteOrderMark[] = {0xFF, 0xFE};
    DWORD written = 0;
    writeFile(file, ByteOrderMark, sizeof ByteOrderMark, &written, nullptr);
    writeFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(char16_t)), &written, nullptr);
    closeHandle(file);
    return true;
}

std::optional<std::u16string> importCommandLine(const std::u16string& registryFile)
{
    char16_t systemDirectory[260];
    const UINT length = getSystemDirectory(systemDirectory, 260);
    // If the buffer is too small, the call returns the size it needs, so a length of 260 or more
    // means that no path was stored.
    if (length == 0 || length >= 260)
        return std::nullopt;
    // The full path makes sure that the system's own reg.exe runs and not another one on the
    // search path. Both paths are quoted because they may contain spaces.
    return quoted(std::u16string(systemDirectory, length) + separator() + u"reg.exe") + u" import " +
           quoted(registryFile);
}

struct ImportOutcome
{
    // Not 0, so the import counts as failed if its real exit code cannot be read.
    DWORD exitCode = STILL_ACTIVE;
    std::string output;
};

// The attribute list that starts the child outside the package's runtime environment.
class DesktopAppPolicy
{
public:
    bool prepare()
    {
        std::size_t size = 0;
        // This call is expected to fail; it only stores the number of bytes that a list with one
        // attribute needs.
        initializeProcThreadAttributeList(nullptr, 1, 0, &size);
        if (size == 0)
            return false;
        _storage.resize(size);
        if (!initializeProcThreadAttributeList(list(), 1, 0, &size))
            return false;
        // Set before the update, so that the destructor also deletes the list when the update
        // fails.
        _initialised = true;
        // The list keeps the address of _policy, not its value, so this object must stay in place
        // until the process has been created.
        return updateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_DESKTOP_APP_POLICY, &_policy,
                                         sizeof _policy, nullptr, nullptr);
    }
    ~DesktopAppPolicy()
    {
        if (_initialised)
            deleteProcThreadAttributeList(list());
    }
    PROC_THREAD_ATTRIBUTE_LIST* list() { return reinterpret_cast<PROC_THREAD_ATTRIBUTE_LIST*>(_storage.data()); }

private:
    std::vector<unsigned char> _storage;
    DWORD _policy = DesktopAppBreakaway;
    bool _initialised = false;
};

std::string readAll(HANDLE readEnd)
{
    std::string output;
    char buffer[1024];
    DWORD got = 0;
    // The read fails once the pipe is empty and its last write end is closed; that is the normal
    // end of the loop.
    while (readFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0)
        output.append(buffer, got);
    return output;
}

// Runs reg.exe with its output and errors on one pipe; none when it cannot start.
std::optional<ImportOutcome> runImport(std::u16string commandLine)
{
    // A packaged program's child would otherwise run inside the package too, where registry
    // changes can stay private to it and Explorer would not see them.
    auto policy = std::make_unique<DesktopAppPolicy>();
    if (!policy->prepare())
        return std::nullopt;
    SECURITY_ATTRIBUTES inheritable;
    inheritable.bInheritHandle = TRUE;
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!createPipe(&readEnd, &writeEnd, &inheritable, PipeSize))
        return std::nullopt;
    // Both ends were created inheritable, but the child needs only the write end.
    setHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOEXW startup;
    // The size of the extended structure goes together with EXTENDED_STARTUPINFO_PRESENT below;
    // both are needed for the attribute list to be used.
    startup.StartupInfo.cb = sizeof(STARTUPINFOEXW);
    startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = getStdHandle(STD_INPUT_HANDLE);
    startup.StartupInfo.hStdOutput = writeEnd;
    startup.StartupInfo.hStdError = writeEnd;
    startup.lpAttributeList = policy->list();
    PROCESS_INFORMATION process;
    // CreateProcessW may change the command line in place, so it gets the buffer of this
    // function's own copy.
    const BOOL started =
        createProcess(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                      nullptr, nullptr, &startup.StartupInfo, &process);
    policy.reset();
    // The parent's write end must be closed before readAll, which would otherwise wait for an end
    // of the pipe that never comes.
    closeHandle(writeEnd);
    if (!started)
    {
        closeHandle(readEnd);
        return std::nullopt;
    }

    // The output is read only after the wait; it collects in the pipe meanwhile.
    waitForSingleObject(process.hProcess, ImportWaitMs);
    ImportOutcome outcome;
    outcome.output = readAll(readEnd);
    closeHandle(readEnd);
    // An import that closed its output may still be finishing: give it time before
    // its exit code decides, so that it is not reported as failed.
    waitForSingleObject(process.hProcess, ImportWaitMs);
    // An import still running after both waits gives STILL_ACTIVE, which is not 0 and so counts as
    // failed.
    getExitCodeProcess(process.hProcess, &outcome.exitCode);
    closeHandle(process.hProcess);
    closeHandle(process.hThread);
    return outcome;
}

void reportFailure(std::string output)
{
    const std::size_t end = output.find_last_not_of(" \t\r\n");
    // "Error" with CR LF behind it has its last visible character at index 4 and is cut to 5
    // characters. Text made of blanks alone becomes empty.
    output.resize(end == std::string::npos ? 0 : end + 1);
    // Console programs write in the OEM code page, so the bytes are converted from that and not
    // from UTF-8.
    const std::u16string diagnostic = output.empty() ? u"(no diagnostic on stderr)" : oemToUtf16(output);
    outputDebugString(u"registerOdfShellExtensions: reg.exe failed: " + diagnostic + u"\n");
}
} // namespace

// Builds three groups of keys: from each extension to the persistent handler, from the handler
// through the filter interface to the filter class, and the property lists for each extension. In
// this format @ stands for a key's default value.
std::u16string odfShellExtensionRegistryText()
{
    std::u16string text = u"Windows Registry Editor Version 5.00\r\n\r\n";
    for (const char16_t* extension : OdfExtensions)
        text += key(std::u16string(extension) + u"\\PersistentHandler", u"@=" + quoted(PersistentHandler) + u"\r\n");
    const std::u16string handlerKey = u"CLSID\\" + PersistentHandler;
    text += key(handlerKey, u"@=" + quoted(u"Tarnwick Office ODF IFilter Persistent Handler") + u"\r\n");
    text += key(handlerKey + u"\\PersistentAddinsRegistered\\" + FilterInterface, u"@=" + quoted(FilterClass) + u"\r\n");
    for (const char16_t* extension : OdfExtensions)
        text += key(u"SystemFileAssociations\\" + std::u16string(extension),
                    quoted(u"FullDetails") + u"=" + quoted(FullDetails) + u"\r\n" + quoted(u"PreviewDetails") + u"=" +
                        quoted(PreviewDetails) + u"\r\n");
    return text;
}

void registerOdfShellExtensions(std::u16string_view productName)
{
    const std::u16string text = odfShellExtensionRegistryText();
    const std::optional<std::u16string> file = registryFilePath(productName);
    if (!file || !writeRegistryFile(*file, text))
        return;
    const std::optional<std::u16string> commandLine = importCommandLine(*file);
    if (!commandLine)
        return;
    const std::optional<ImportOutcome> outcome = runImport(*commandLine);
    if (!outcome)
        return;
    if (outcome->exitCode != 0)
        reportFailure(outcome->output);
    // Done only after runImport has waited, because reg.exe reads the file; it goes whether or not
    // the import succeeded.
    deleteFile(file->c_str());
}
