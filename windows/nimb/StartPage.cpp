/*
 * Makes tab records, hands out application document ids, sorts file names into kinds and copies
 * templates into the user's documents folder. A new document starts in createDocumentFromTemplate,
 * which settles a template path, a base name and an extension and passes them to copyTemplate;
 * that looks up the folder, picks a free name and copies. Refused input and filesystem errors on
 * this path both end as an empty string. View ids and application document ids are separate
 * counters: addTab advances the shared gNextViewId, newAppDocId a static of its own.
 */
#include "windows/nimb/StartPage.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include "common/AppDocRegistry.hpp"
#include "common/Log.hpp"
#include "common/Uri.hpp"
#include "common/Util.hpp"
#include "platform/win32/Com.hpp"
#include "platform/win32/Shell.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/NIMB.hpp"

namespace fs = std::filesystem;

namespace
{
/// More names than anyone keeps of one kind; the search gives up beyond.
constexpr int MaxCandidates = 10000;

// The name serves twice: as the template's file name below "../templates/" and as the base name of
// the copy.
struct BuiltinTemplate
{
    const char* name;
    const char* extension;
};

// Indexed by the kind given to createDocumentFromTemplate, so the order must stay: kind 1 copies
// Spreadsheet.ods.
constexpr std::array<BuiltinTemplate, 4> BuiltinTemplates = { {
    { "TextDocument", "odt" },
    { "Spreadsheet", "ods" },
    { "Presentation", "odp" },
    { "Drawing", "odg" },
} };

// Extensions are kept in lower case and without the dot, because documentKind looks them up in
// that form.
struct KindSet
{
    const char* kind;
    std::set<std::string> extensions;
};

const std::array<KindSet, 4>& kindSets()
{
    static const std::array<KindSet, 4> sets = { {
        { "writer", { "odt", "doc", "docx", "docm", "rtf", "txt", "fodt" } },
        { "calc", { "ods", "xls", "xlsx", "xlsm", "csv", "fods" } },
        { "impress", { "odp", "ppt", "pptx", "pptm", "ppsx", "fodp" } },
        { "draw", { "odg", "fodg" } },
    } };
    return sets;
}

/// NIMB_TEST_DOCUMENTS_DIR, else the user's Documents folder; empty when there is none.
fs::path documentsFolder()
{
    // The override is taken as it is; copyTemplate checks that the folder exists.
    if (!gDocumentsFolderOverride.empty())
        return fs::path(Util::wideToUtf8(gDocumentsFolderOverride));
    char16_t* folder = nullptr;
    if (Platform::failed(Platform::shGetKnownFolderPath(Platform::FOLDERID_Documents, 0, nullptr, &folder)) || !folder)
        return fs::path();
    const std::string path = Util::wideToUtf8(folder);
    // The shell allocates the path and the caller has to free it, so the text is copied out first.
    Platform::coTaskMemFree(folder);
    return fs::path(path);
}

/// A single, ordinary file-name component.
bool isPlainFileName(const std::string& name)
{
    // A separator would put the copy in another folder, and a colon can name a drive or a stream
    // on Windows.
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos;
}

/// The template below "<program folder>/../mirl/", or empty (logged) when the name leaves it.
fs::path namedTemplatePath(const std::string& templateName)
{
    // Resolves ".." and links before the comparison below; the weak form also accepts a path whose
    // last parts do not exist.
    const fs::path root = fs::weakly_canonical(fs::path(gProgramFolder + "../mirl"));
    // Appending a rooted path with "/" would replace root instead of extending it, so such names
    // are refused beforehand.
    const bool rooted = templateName.empty() || templateName[0] == '/' || templateName[0] == '\\'
                        || templateName.find(':') != std::string::npos;
    const fs::path candidate = rooted ? fs::path() : fs::weakly_canonical(root / templateName);
    // Compares whole path components, not characters. With the root /p/mirl, /p/mirl/a.odt matches
    // up to the root's end and leaves a.odt, while /p/mirl2/a.odt already differs at mirl2. A
    // candidate with nothing left over is the root folder itself and is refused too.
    const auto [rootEnd, candidateAt] = std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
    if (rooted || rootEnd != root.end() || candidateAt == candidate.end())
    {
        Log::error("newdoc: template [", templateName, "] is not a template of the program");
        return fs::path();
    }
    return candidate;
}

/// The first free "<base><suffix>.<extension>" in folder; empty when none of the first names is free.
fs::path freeTarget(const fs::path& folder, const std::string& baseName, const std::string& extension)
{
    for (int i = 0; i < MaxCandidates; ++i)
    {
        // The first try has no suffix: Drawing.odg, then Drawing (1).odg, Drawing (2).odg and so
        // on.
        const std::string suffix = i == 0 ? std::string() : " (" + std::to_string(i) + ")";
        const fs::path candidate = folder / (baseName + suffix + "." + extension);
        if (!fs::exists(candidate))
            return candidate;
    }
    Log::error("newdoc: no free name for [", baseName, ".", extension, "] in ", folder.string());
    return fs::path();
}

std::u16string copyTemplate(const fs::path& templatePath, const std::string& baseName, const std::string& extension)
{
    const fs::path folder = documentsFolder();
    if (folder.empty() || !fs::is_directory(folder))
    {
        Log::error("newdoc: no documents folder to make [", baseName, "] in");
        return std::u16string();
    }
    const fs::path target = freeTarget(folder, baseName, extension);
    std::error_code error;
    // Without an overwrite option copy_file fails on an existing file, so one that appeared since
    // freeTarget looked is kept and the result is empty.
    if (target.empty() || !fs::copy_file(templatePath, target, error))
        return std::u16string();
    return Util::utf8ToWide(target.string());
}
} // namespace

DocumentTab& addTab(WindowState& window, const DocumentRequest& request, int type)
{
    const int viewId = gNextViewId++;
    DocumentTab& tab = gTabs[viewId];
    tab.viewId = viewId;
    tab.window.store(window.hwnd);
    tab.title = request.name;
    // As the recent documents keep it, so that open tabs are recognised there.
    tab.url = Uri::encodeControlCharacters(request.uri);
    tab.type = type;
    if (type == Welcome)
        tab.docType = "welcome";
    else if (type == Starter)
        tab.docType = "starter";
    else
        tab.docType = documentKind(request.name);
    // The tab only joins the end of the order; neither activation nor a strip update happens here.
    window.tabs.push_back(viewId);
    return tab;
}

unsigned newAppDocId()
{
    // Advanced on "main" only; the start value is the same for processes started within one second.
    static unsigned next = [] {
        // At 1700000075 seconds the remainder is 75, so the first id is 117 and the next 118;
        // first ids lie between 42 and 141.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        return static_cast<unsigned>(seconds.count() % 100) + 42;
    }();
    const unsigned id = next++;
    // Registered before it is returned, so no caller holds an id without an entry.
    AppDocRegistry::allocate(id);
    return id;
}

// Only the text after the last dot counts, in any case: "a.b.DOCX" gives "writer". A name without
// a dot, or ending in one, is "other".
std::string documentKind(const std::string& fileName)
{
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string::npos)
        return "other";
    const std::string extension = Util::toLower(fileName.substr(dot + 1));
    for (const KindSet& set : kindSets())
        if (set.extensions.count(extension))
            return set.kind;
    return "other";
}

// A non-empty templateName decides alone and kind is ignored; otherwise kind picks the template
// and the given baseName is replaced by the built-in one.
std::u16string createDocumentFromTemplate(int kind, std::string templateName, std::string baseName)
{
    try
    {
        fs::path templatePath;
        std::string extension;
        if (!templateName.empty())
        {
            const std::size_t dot = templateName.rfind('.');
            // The last dot must belong to the last path component: in "a.b/c" a separator follows
            // it, so there is no extension to give the copy.
            if (dot == std::string::npos || templateName.find_first_of("/\\", dot) != std::string::npos)
                return std::u16string();
            if (!isPlainFileName(baseName))
            {
                Log::error("newdoc: base name [", baseName, "] is not a file name");
                return std::u16string();
            }
            templatePath = namedTemplatePath(templateName);
            if (templatePath.empty())
                return std::u16string();
            extension = templateName.substr(dot + 1);
        }
        else
        {
            // Checked while still signed, since a negative kind would become a huge index in the
            // cast below.
            if (kind < 0 || kind >= static_cast<int>(BuiltinTemplates.size()))
                return std::u16string();
            const BuiltinTemplate& builtin = BuiltinTemplates[static_cast<std::size_t>(kind)];
            baseName = builtin.name;
            extension = builtin.extension;
            templatePath = fs::path(gProgramFolder + "../templates/" + baseName + "." + extension);
        }
        return copyTemplate(templatePath, baseName, extension);
    }
    catch (const std::exception& exception)
    {
        // The filesystem calls without an error_code, such as exists and weakly_canonical, report
        // failure by throwing and arrive here.
        Log::error("newdoc: cannot make a document from [", templateName, "]: ", exception.what());
        return std::u16string();
    }
}
