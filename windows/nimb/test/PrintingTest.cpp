#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test/FullFolder.hpp"
#include "common/test/LogCapture.hpp"
#include "net/test/PollTestUtil.hpp"
#include "windows/nimb/Printing.hpp"
#include "windows/nimb/test/HostCommandFixture.hpp"

using namespace Platform;
namespace fs = std::filesystem;

namespace
{
// Compared character for character as the tail of the recorded saveAs call, so key order, spacing
// and the quoted "false" values all matter.
constexpr const char* PrintOptions =
    R"({"ExportFormFields":{"type":"boolean","value":"false"},"ExportNotes":{"type":"boolean","value":"false"}})";

class PrintingTest : public HostCommandFixture
{
protected:
    PrintingTest()
    {
        // The folder has to exist first, because record() is built from it. The variable is set
        // before a test body runs, so a helper started by PRINT can find it in its environment.
        useTemporaryFolder();
        ::setenv("TARNWICK_PRINT_RECORD", record().c_str(), 1);
    }

    // The environment belongs to the process, so a value left here would point later tests at this
    // test's folder.
    ~PrintingTest() override { ::unsetenv("TARNWICK_PRINT_RECORD"); }

    std::string temporary() const { return folder() / "tmp"; }
    std::string record() const { return folder() / "printed.txt"; }

    // A test that leaves this call out has no helper to start, which is how the failed start is
    // produced. Call it once per test, since creating a link that already exists throws.
    void installPrintHelper() const { fs::create_symlink(VALDRUN_PROGRAM, folder() / "Valdrun.exe"); }

    /// The temporary folders that printing made.
    std::vector<fs::path> printFolders() const
    {
        std::vector<fs::path> found;
        // Throws if the temporary folder does not exist. The order of entries is unspecified, so
        // callers check the count before they use an index.
        for (const auto& entry : fs::directory_iterator(temporary()))
            found.push_back(entry.path());
        return found;
    }

    /// What the helper recorded, once it has written a whole line (or after twenty seconds):
    /// the file exists before its line is in it.
    std::string waitForRecord() const
    {
        std::string text;
        // The result of the wait is ignored on purpose: after a timeout the text read last is
        // returned, and the caller's comparison then shows what was missing.
        waitFor(
            [&]
            {
                // Opened anew on each poll, so reading starts at the beginning. A file that is not
                // there yet gives an empty text, which must be ruled out before back() is called.
                std::ifstream file(record());
                text.assign(std::istreambuf_iterator<char>(file), {});
                return !text.empty() && text.back() == '\n';
            });
        return text;
    }

    /// Whether a file went within twenty seconds (the helper deletes the PDF once printed).
    static bool gone(const fs::path& file)
    {
        return waitFor([&] { return !fs::exists(file); });
    }

    // Turns a window's monitor into its index in the given list, so that a whole arrangement can
    // be compared as a short text such as "10". The result is "?" when the handle is not in the
    // list, for example because the list was taken from another layout.
    static std::string monitorOf(HWND hwnd, const std::vector<HMONITOR>& monitors)
    {
        const HMONITOR monitor = monitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
        for (std::size_t i = 0; i < monitors.size(); ++i)
            if (monitors[i] == monitor)
                return std::to_string(i);
        return "?";
    }
};

TEST_F(PrintingTest, ThePdfGoesToTheHelperWithThePrintOptions)
{
    installPrintHelper();
    DocumentTab& tab = addDocumentTab("a.odt");
    const auto document = loadCoreDocument(tab, "a.odt");
    // Cleared after loading, so that the single saveAs expected below can come only from PRINT.
    sharedTestOffice().testing->clearCalls();
    ASSERT_TRUE(command(tab, u"PRINT"));

    const std::vector<fs::path> folders = printFolders();
    ASSERT_EQ(folders.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. The next check
    // leaves 16 characters after the 5 of "mirl-", 21 in all.
    EXPECT_EQ(folders[0].filename().string().rfind("mirl-", 0), 0u);
    EXPECT_EQ(folders[0].filename().string().size(), 21u);
    const std::string url = "file://" + (folders[0] / "p.pdf").string();
    const std::vector<std::string> saves = sharedTestOffice().calls("saveAs");
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0], url + " pdf " + PrintOptions);
    // The helper runs on its own after the command has returned, so both its record and its
    // deletion of the PDF have to be waited for.
    EXPECT_EQ(waitForRecord(), url + "\n");
    EXPECT_TRUE(gone(folders[0] / "p.pdf"));
}

TEST_F(PrintingTest, AFailedStartLogsOnceAndRemovesTheFolder)
{
    DocumentTab& tab = addDocumentTab("a.odt");
    const auto document = loadCoreDocument(tab, "a.odt");
    LogCapture log("error");
    ASSERT_TRUE(command(tab, u"PRINT"));
    // Stops the test here if nothing was logged, since the next line indexes the first entry. It
    // also catches one failure being reported twice.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("CreateProcess failed: "), std::string::npos);
    EXPECT_TRUE(printFolders().empty());
}

TEST_F(PrintingTest, NoPdfMeansNoHelper)
{
    installPrintHelper();
    DocumentTab& tab = addDocumentTab("a.odt");
    const auto document = loadCoreDocument(tab, "a.odt");
    // Set after the document is loaded and right before PRINT, so the failure falls on the export.
    sharedTestOffice().testing->failNext("saveAs", "disk full");
    LogCapture log("error");
    ASSERT_TRUE(command(tab, u"PRINT"));
    EXPECT_TRUE(log.contains("PRINT: the document was not exported"));
    EXPECT_TRUE(printFolders().empty());
    // There is no event to wait for when nothing should happen. The pause gives a helper started
    // by mistake time to write its record before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(record()));
}

TEST_F(PrintingTest, AFullTemporaryFolderKeepsEveryFileAndThePageIsTold)
{
    DocumentTab& tab = addDocumentTab("a.odt");
    const auto document = loadCoreDocument(tab, "a.odt");
    sharedTestOffice().testing->clearCalls();
    // Other programs' files and the user's own, in a temporary folder that takes nothing more.
    const FullFolder::Files files = { { "notes.txt", "mine" }, { "film.part", "half" }, { "app.lock", "1" } };
    const FullFolder full(folder(), files);
    ::setenv("TMPDIR", full.path().c_str(), 1);
    LogCapture log("error");
    ASSERT_TRUE(command(tab, u"PRINT"));

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(full.path()))
        left.push_back(entry.path().filename().string());
    // The equal count and the unchanged contents below together show that the folder holds exactly
    // the files it began with.
    EXPECT_EQ(left.size(), files.size()) << "nothing written there, nothing removed";
    for (const auto& [name, content] : files)
        EXPECT_EQ(readAll(full.path() + "/" + name), content) << name;
    EXPECT_TRUE(log.contains("PRINT: no folder of its own for the PDF")) << full.isTmpfs();
    // Compares the whole list, so a second message to the page would fail as well as a missing
    // one.
    EXPECT_EQ(pageHeard(), std::vector<std::string>{ "error: cmd=exportas kind=saveasfailed" });
    // The print has to give up before it asks the office for an export, as there is nowhere to put
    // the PDF.
    EXPECT_TRUE(sharedTestOffice().calls("saveAs").empty());
}

TEST_F(PrintingTest, AnExportThatOutlastsItsWaitKeepsItsFolderUntilItEnds)
{
    installPrintHelper();
    DocumentTab& tab = addDocumentTab("a.odt");
    const auto document = loadCoreDocument(tab, "a.odt");
    // The core's thread is held: the export starts only when the test runs it.
    std::vector<std::function<void()>> held;
    // Reports the work as accepted but only stores it, so the print's wait is certain to run out.
    // The poster refers to a local vector and must be taken out before that vector goes away.
    setCoreThreadPoster([&held](std::function<void()> work) {
        held.push_back(std::move(work));
        return true;
    });
    sharedTestOffice().testing->clearCalls();
    LogCapture log("error");
    // Called directly instead of through the command, so that the test can pass a wait of 20
    // milliseconds.
    do_print(tab, std::chrono::milliseconds(20));
    setCoreThreadPoster({});
    EXPECT_TRUE(log.contains("PRINT: the export did not end in time"));
    ASSERT_EQ(held.size(), 1u);
    ASSERT_EQ(printFolders().size(), 1u) << "the core may still write into it";

    // Runs the late export after do_print has returned. The folder must be gone as soon as this
    // call ends, so the removal belongs to the held work and not to the caller that stopped
    // waiting.
    held[0]();
    EXPECT_EQ(sharedTestOffice().calls("saveAs").size(), 1u);
    EXPECT_TRUE(printFolders().empty());
}

TEST_F(PrintingTest, WebAndMailLinksGoToTheShellAndOthersAreRefused)
{
    DocumentTab& tab = addDocumentTab("a.odt");
    // Both files really exist, so the different outcomes for their links come from the kind of
    // file and not from a missing path.
    const std::string odt = folder().write("linked.odt", "x");
    const std::string binary = folder().write("tool.bin", "x");
    LogCapture log("warning");
    const std::pair<std::string, bool> cases[] = {
        { "https://example.org/a?b=c", true },
        { "HTTP://example.org", true },
        { "mailto:someone@example.org", true },
        { "javascript:alert(1)", false },
        { "smb://server/share/x.exe", false },
        { "file:///no/such/file.odt", false },
        { fileUriOfPath(binary), false },
        { "C:\\Windows\\system32\\calc.exe", false },
    };
    for (const auto& [link, shell] : cases)
    {
        resetShell();
        log.clear();
        ASSERT_TRUE(command(tab, u"HYPERLINK " + Util::utf8ToWide(link)));
        const std::vector<ShellExecution> runs = shellExecutions();
        // An assertion, because runs[0] is read below when the shell was expected to run.
        ASSERT_EQ(runs.size(), shell ? 1u : 0u) << link;
        if (shell)
        {
            EXPECT_EQ(runs[0].file, Util::utf8ToWide(link));
            EXPECT_EQ(runs[0].owner, window());
            // An empty verb leaves the choice to the shell's default action; the licence test
            // expects an explicit "open" instead.
            EXPECT_EQ(runs[0].verb, u"");
            EXPECT_EQ(runs[0].show, SW_SHOW);
        }
        else
            EXPECT_TRUE(log.contains("Refused to open the link [" + link + "]")) << link;
    }
    // Checked after the whole table, so it also shows that neither refused file link was queued
    // for opening.
    EXPECT_TRUE(gFilesToOpen.empty());

    // A link to an existing document stays inside the host: it is queued by name and one message
    // is posted to open it, with no shell call.
    ASSERT_TRUE(command(tab, u"HYPERLINK " + Util::utf8ToWide(fileUriOfPath(odt))));
    EXPECT_TRUE(shellExecutions().empty());
    ASSERT_EQ(gFilesToOpen.size(), 1u);
    EXPECT_EQ(gFilesToOpen[0].name, "linked.odt");
    EXPECT_EQ(postedOf(WM_APP_OPEN_NEXT_FILE).size(), 1u);
}

TEST_F(PrintingTest, LinksReachTheShellAsWellFormedUrls)
{
    DocumentTab& tab = addDocumentTab("a.odt");
    LogCapture log("warning");
    // Each pair holds the link and the address the shell must get; an empty address means refusal.
    // A percent sign is kept only before two hex digits: in "100%/%41%4" the first becomes %25,
    // %41 stays, and the final %4 becomes %254. Characters beyond ASCII are escaped per UTF-8
    // byte, so é gives %C3%A9.
    const std::pair<std::string, std::string> cases[] = {
        { "https://example.org/a b\"c\nd", "https://example.org/a%20b%22c%0Ad" },
        { "https://example.org/\" --kiosk \"x", "https://example.org/%22%20--kiosk%20%22x" },
        { "mailto:a@example.org?subject=Hi there\r\n&body=\"\t\"", "mailto:a@example.org?subject=Hi%20there%0D%0A&body=%22%09%22" },
        { "https://example.org/<{|}>^`\\", "https://example.org/%3C%7B%7C%7D%3E%5E%60%5C" },
        { "https://example.org/100%/%41%4", "https://example.org/100%25/%41%254" },
        { "https://example.org/\xC3\xA9t\xC3\xA9", "https://example.org/%C3%A9t%C3%A9" },
        // Plain links pass as they are.
        { "https://example.org/wiki/A_(b)?q=1&r=%20#top", "https://example.org/wiki/A_(b)?q=1&r=%20#top" },
        { "HTTP://user@example.org:8080/", "HTTP://user@example.org:8080/" },
        { "mailto:someone@example.org", "mailto:someone@example.org" },
        // No host, no one to mail: refused.
        { "https:example.org", "" },
        { "https:///path", "" },
        { "http://user@:80/", "" },
        { "mailto:", "" },
    };
    for (const auto& [link, shell] : cases)
    {
        resetShell();
        log.clear();
        ASSERT_TRUE(command(tab, u"HYPERLINK " + Util::utf8ToWide(link)));
        const std::vector<ShellExecution> runs = shellExecutions();
        ASSERT_EQ(runs.size(), shell.empty() ? 0u : 1u) << link;
        if (shell.empty())
            EXPECT_TRUE(log.contains("Refused to open the link [" + link + "]")) << link;
        else
            EXPECT_EQ(Util::wideToUtf8(runs[0].file), shell) << link;
    }
}

TEST_F(PrintingTest, TheLicenceOpensInTheShell)
{
    DocumentTab& tab = addDocumentTab("a.odt");
    ASSERT_TRUE(command(tab, u"LICENSE"));
    ASSERT_EQ(shellExecutions().size(), 1u);
    EXPECT_EQ(shellExecutions()[0].verb, u"open");
    // The expected path keeps its "..", and the program folder is joined without a separator, so
    // that value has to end in one.
    EXPECT_EQ(shellExecutions()[0].file, Util::utf8ToWide(gProgramFolder + "../LICENSE.html"));
    EXPECT_EQ(shellExecutions()[0].show, SW_SHOWNORMAL);
}

TEST_F(PrintingTest, ExchangingMonitorsMovesThePresentationWindows)
{
    struct Case
    {
        int monitors;
        int tabOn;
        int secondaryOn; // -1: no secondary window
        std::string after; // monitor of the tab's window, then of the secondary window
    };
    // With two windows the pair of monitors steps through the ordered pairs of different monitors:
    // on three monitors 0,1 becomes 0,2 and 0,2 becomes 1,0. On two monitors that is a plain swap.
    // A window alone moves to the next monitor and wraps round, so 2 of three goes to 0, and a
    // single monitor changes nothing.
    const Case cases[] = {
        { 1, 0, -1, "0" },   { 2, 0, 1, "10" },  { 2, 1, 0, "01" },  { 3, 0, 1, "02" },
        { 3, 0, 2, "10" },   { 2, 0, -1, "1" },  { 3, 2, -1, "0" },
    };
    for (const Case& c : cases)
    {
        std::vector<MonitorSpec> layout;
        for (int i = 0; i < c.monitors; ++i)
            layout.push_back({ RECT{ 1920 * i, 0, 1920 * (i + 1), 1080 }, RECT{ 1920 * i, 0, 1920 * (i + 1), 1040 }, 96,
                               i == 0 });
        // The layout must be in place before handles are looked up and windows are positioned, as
        // both depend on it.
        setMonitors(layout);
        std::vector<HMONITOR> monitors;
        for (int i = 0; i < c.monitors; ++i)
        {
            // The middle of monitor i, for example x = 2880 for monitor 1, which spans 1920 to
            // 3840. The handles are thus stored in index order, as monitorOf needs.
            const POINT centre{ 1920 * i + 960, 540 };
            monitors.push_back(monitorFromPoint(centre, MONITOR_DEFAULTTONEAREST));
        }
        DocumentTab& tab = addDocumentTab("slides.odp");
        // Ten pixels in and 800 wide, the window lies wholly within one monitor (1930 to 2730 on
        // monitor 1), so its starting monitor is unambiguous.
        setWindowPos(window(), nullptr, 1920 * c.tabOn + 10, 10, 800, 600, SWP_NOZORDER);
        HWND secondary = nullptr;
        if (c.secondaryOn >= 0)
        {
            secondary = createWindowEx(0, u"NIMB", u"", WS_POPUP, 1920 * c.secondaryOn + 10, 10, 800, 600, nullptr,
                                       nullptr, nullptr, nullptr);
            // The window was created directly, so it is entered in the host's table by hand and
            // has to be taken out again before it is destroyed.
            gWindows[secondary].hwnd = secondary;
            tab.secondaryWindow = secondary;
        }
        ASSERT_TRUE(command(tab, u"EXCHANGEMONITORS"));
        std::string after = monitorOf(window(), monitors);
        if (secondary)
            after += monitorOf(secondary, monitors);
        EXPECT_EQ(after, c.after) << c.monitors << " monitors, tab on " << c.tabOn << ", secondary on "
                                  << c.secondaryOn;
        if (secondary)
        {
            gWindows.erase(secondary);
            destroyWindow(secondary);
        }
    }
}
} // namespace
