/*
 * Runs the host program against simulated WebView2, shell and monitor calls and checks page
 * addresses, environment creation, tab views and new-window requests. Program state such as gTabs,
 * gWindows and gUiLanguage is touched through host.onMain, which runs a function on the host's
 * main thread and hands back its result, while pumped waits there for a condition. Several tests
 * hold creations or load events back and release them by hand, which fixes the order of otherwise
 * asynchronous steps. WebView2 options are set before the host starts, so that they also cover the
 * requests it makes itself.
 */
#include "windows/nimb/WebViews.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <Poco/Dynamic/Var.h>

#include "common/DataFolder.hpp"
#include "common/SettingsStorage.hpp"
#include "common/Util.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Shell.hpp"
#include "windows/nimb/OpenDocument.hpp"
#include "windows/nimb/Translations.hpp"
#include "windows/nimb/Windows.hpp"
#include "windows/nimb/test/HostProgram.hpp"

using namespace Platform;

namespace
{
// Ends in a slash because page paths are appended as they are; the expected addresses keep the
// "../" unresolved.
const std::string Base = "file:///C:/Program%20Files/Tarnwick/";

/// The stand-in's view whose first address contains the text.
std::optional<WebViewRecord> viewShowing(const std::string& text)
{
    // Hands out a copy of the record, so a caller has to ask again to see later changes. Views
    // that have not navigated yet are skipped.
    for (const WebViewRecord& view : webViews())
        if (!view.navigations.empty() && Util::wideToUtf8(view.navigations.front()).find(text) != std::string::npos)
            return view;
    return std::nullopt;
}

/// Opens the documents in one tabbed window on "main"; returns their view ids.
std::vector<int> openDocuments(HostProgram& host, const std::vector<std::string>& uris)
{
    // openDocument is not told which window to use; the ids returned are those of the tabs that
    // landed in the window made here.
    return host.onMain([uris] {
        WindowState& window = *createDocumentWindow(nullptr);
        for (const std::string& uri : uris)
            openDocument(DocumentRequest{ uri.substr(uri.rfind('/') + 1), uri }, File);
        return window.tabs;
    });
}

bool pumped(HostProgram& host, const std::function<bool()>& condition) { return host.waitOnMain(condition); }
} // namespace

TEST(WebViewsTest, EditorAddressesAreByteExact)
{
    struct Case
    {
        int type;
        std::string url;
        std::string language;
        std::string expected;
        bool recent;
    };
    // Shared by the cases with a document; 57 is the appDocId given to the tab below. The starter
    // page has none of these parameters.
    const std::string tail = "&permission=edit&appdocid=57&userinterfacemode=notebookbar";
    // In a file address & becomes %26, # becomes %23 and + becomes %2B, as they would otherwise
    // change the query, while escapes already present such as %20 stay single. "arn" begins like
    // the right-to-left "ar" but must give an empty dir, so comparing the first two letters is not
    // enough. Only the File and Welcome cases start read-only.
    const Case cases[] = {
        { File, "file:///C:/Docs/a.odt", "en-US",
          "file_path=file:///C:/Docs/a.odt" + tail + "&lang=en-US&dir=&darkTheme=false&startreadonly=true", true },
        { File, "file:///C:/Docs/R&D%20plan%2B.odt", "en-US",
          "file_path=file:///C:/Docs/R%26D%20plan%2B.odt" + tail + "&lang=en-US&dir=&darkTheme=false&startreadonly=true",
          true },
        { File, "file:///C:/Docs/C#+.odt", "ar-EG",
          "file_path=file:///C:/Docs/C%23%2B.odt" + tail + "&lang=ar-EG&dir=rtl&darkTheme=false&startreadonly=true",
          true },
        { NewDocument, "file:///C:/Temp/new.odt", "en-US",
          "file_path=file:///C:/Temp/new.odt" + tail + "&lang=en-US&dir=&darkTheme=false", true },
        { Welcome, "file:///C:/Program%20Files/Tarnwick/welcome.odp", "arn",
          "file_path=file:///C:/Program%20Files/Tarnwick/welcome.odp" + tail
              + "&lang=arn&dir=&darkTheme=false&startreadonly=true&welcome=true",
          false },
        { Starter, "", "he", "starterMode=true&lang=he&dir=rtl&darkTheme=false", false },
    };
    HostProgram host;
    // A file that does not exist yet reads as an empty string, which counts as not listed.
    const auto recentFilesText = [] {
        std::ifstream file(getDataFolderPath().toString() + "recentFiles.txt");
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    };
    // The list is written into the data folder, which the first run makes.
    host.onMain([] { std::filesystem::create_directories(getDataFolderPath().toString()); });
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.url + " " + c.language);
        // Address and list are read in one task on the main thread, right after each other, so the
        // entry is tied to this call.
        const auto [address, recent] = host.onMain([&c, &recentFilesText] {
            gProgramFolderUri = Base;
            gUiLanguage = c.language;
            DocumentTab tab;
            tab.type = c.type;
            tab.url = c.url;
            tab.appDocId = c.type == Starter ? 0 : 57;
            const std::string made = documentPageAddress(tab);
            // An empty text is found in any string, hence the check for the starter's empty url.
            // The list is not cleared between cases, so each case needs an address of its own.
            return std::make_pair(made, !c.url.empty() && recentFilesText().find(c.url) != std::string::npos);
        });
        EXPECT_EQ(address, Base + "../mirl/mirl.html?" + c.expected);
        EXPECT_EQ(recent, c.recent);
    }
    // Uses a starter tab because its address ends with the darkTheme parameter.
    const std::string dark = host.onMain([] {
        Desktop::writePreference("darkMode", true);
        DocumentTab tab;
        tab.type = Starter;
        return documentPageAddress(tab);
    });
    EXPECT_TRUE(dark.ends_with("&darkTheme=true")) << dark;
}

TEST(WebViewsTest, StripAddressCarriesDirectionAndEncodedLabels)
{
    TempDirectory program;
    std::filesystem::create_directories(program / "translations");
    // Labels pass two encodings: the XML entity is decoded first, giving A&B=C, and the address
    // then carries A%26B%3DC. The untitled text has no entry here and so stays English in both
    // addresses.
    std::ofstream(program / "translations/nimb_fa.ts", std::ios::binary)
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<TS version=\"2.1\">\n<context><name>TabManager</name>"
           "<message><source>New</source><translation>A&amp;B=C</translation></message>"
           "<message><source>Close tab</source><translation>x+y #1?</translation></message>"
           "</context>\n</TS>\n";
    HostProgram host;
    const auto [english, persian] = host.onMain([&program] {
        gProgramFolderUri = Base;
        gUiLanguage = "en-US";
        const std::string plain = tabStripAddress();
        // The direction follows gUiLanguage and the labels follow the loaded catalogue, so both
        // have to be switched.
        gUiLanguage = "fa";
        loadTranslations("fa", program.path() + "/");
        const std::string translated = tabStripAddress();
        // The catalogue is shared by the whole process; this keeps the Persian labels out of later
        // tests.
        loadTranslations("en-US", program.path() + "/");
        return std::make_pair(plain, translated);
    });
    // Unlike the document pages, the strip leaves dir out altogether for a left-to-right language
    // instead of sending it empty.
    const std::string page = Base + "../mirl/qtapp-tabstrip.html?darkTheme=false&titleBar=true";
    EXPECT_EQ(english, page + "&closeTabText=Close%20tab&newText=New&untitledText=%28untitled%29");
    EXPECT_EQ(persian, page + "&dir=rtl&closeTabText=x%2By%20%231%3F&newText=A%26B%3DC&untitledText=%28untitled%29");
}

TEST(WebViewsTest, EnvironmentOptionsAndBrowserArguments)
{
    // An empty variable must act like an unset one and add no debugging argument.
    for (const char* port : { "9222", "" })
    {
        SCOPED_TRACE(port);
        ScopedEnv variable("NIMB_TEST_REMOTE_DEBUGGING_PORT", port);
        HostProgram host;
        // No document is opened here: the view that appears comes from the host's own start, and
        // by then its environment has been recorded.
        ASSERT_TRUE(pumped(host, [] { return !webViews().empty(); }));
        const std::vector<WebView2EnvironmentRecord> environments = webView2Environments();
        ASSERT_EQ(environments.size(), 1u);
        const WebView2EnvironmentRecord& environment = environments[0];
        EXPECT_EQ(environment.browserArguments, *port ? u"--allow-file-access-from-files --remote-debugging-port=9222"
                                                       : u"--allow-file-access-from-files");
        EXPECT_TRUE(environment.browserFolder.empty());
        // Only the end is compared, as the front depends on where the data folder lies. The last
        // separator is a backslash after forward slashes.
        EXPECT_TRUE(environment.userDataFolder.ends_with(u"/data/Tarnwick Office Preview\\UDF"))
            << Util::wideToUtf8(environment.userDataFolder);
        ASSERT_EQ(environment.schemes.size(), 1u);
        EXPECT_EQ(environment.schemes[0].scheme, u"mirl");
        EXPECT_TRUE(environment.schemes[0].treatAsSecure);
        EXPECT_TRUE(environment.schemes[0].hasAuthorityComponent);
        EXPECT_EQ(environment.schemes[0].allowedOrigins, std::vector<std::u16string>{ u"*" });
    }
}

TEST(WebViewsTest, OneEnvironmentForEarlyRequestsInOrderAndLaterOnesAtOnce)
{
    // Holds creations until they are released, from the host's very first request on.
    setWebView2Options(WebView2Options{ true });
    HostProgram host;
    std::vector<int> order;
    host.onMain([&order] {
        withWebView2Environment([&order](ICoreWebView2Environment*) { order.push_back(1); });
        withWebView2Environment([&order](ICoreWebView2Environment*) { order.push_back(2); });
    });
    // Reads the vector on the main thread, where the callbacks write it, so the two cannot race.
    EXPECT_TRUE(host.onMain([&order] { return order.empty(); }));
    // One creation is already recorded although nobody has received it: both waiting requests
    // share it.
    EXPECT_EQ(webView2Environments().size(), 1u);
    host.onMain([] { releaseHeldWebView2Creations(); });
    ASSERT_TRUE(pumped(host, [&order] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{ 1, 2 }));
    // With the environment at hand the callback runs inside the call, so the size is 3 before this
    // function returns.
    const bool atOnce = host.onMain([&order] {
        withWebView2Environment([&order](ICoreWebView2Environment*) { order.push_back(3); });
        return order.size() == 3;
    });
    EXPECT_TRUE(atOnce);
    EXPECT_EQ(webView2Environments().size(), 1u);
    // The options are process-wide. Whatever is still held is let go before the host is destroyed.
    host.onMain([] { setWebView2Options(WebView2Options{}); releaseHeldWebView2Creations(); });
}

TEST(WebViewsTest, TabsClosedBeforeTheirEnvironmentOrControllerGetNoView)
{
    setWebView2Options(WebView2Options{ true });
    HostProgram host;
    const std::vector<int> early = openDocuments(host, { "file:///tmp/a.odt", "file:///tmp/b.odt" });
    // Closes a.odt while the environment is still held, so this tab has neither environment nor
    // controller yet.
    host.onMain([&early] { requestCloseTab(findTab(early[0])->window.load(), early[0]); });
    // The environment arrives; the closed tab asks for no controller.
    host.onMain([] { releaseHeldWebView2Creations(); });
    // Releases on every round, because the controller is requested only once the environment has
    // arrived and is then held in turn. The last entry of gTabs is the newest tab, b.odt.
    ASSERT_TRUE(pumped(host, [] {
        releaseHeldWebView2Creations();
        const DocumentTab* tab = gTabs.empty() ? nullptr : findTab(gTabs.rbegin()->first);
        return tab && tab->controller;
    }));
    EXPECT_FALSE(viewShowing("a.odt"));
    ASSERT_TRUE(viewShowing("b.odt"));

    // A tab closed while its controller is being made: the view is closed unused.
    const std::vector<int> late = host.onMain([] {
        openDocument(DocumentRequest{ "c.odt", "file:///tmp/c.odt" }, File);
        const int viewId = gTabs.rbegin()->first;
        requestCloseTab(findTab(viewId)->window.load(), viewId);
        return std::vector<int>{ viewId };
    });
    host.onMain([] { releaseHeldWebView2Creations(); });
    // Counts views that were closed without ever navigating. The tab of a.odt adds none, as it
    // never asked for a controller, so exactly one is expected.
    const auto unused = [] {
        const std::vector<WebViewRecord> views = webViews();
        return std::count_if(views.begin(), views.end(),
                             [](const WebViewRecord& view) { return view.closed && view.navigations.empty(); });
    };
    EXPECT_TRUE(pumped(host, [&unused] { return unused() == 1; })) << "the late tab's view is closed unused";
    EXPECT_FALSE(host.onMain([&late] { return findTab(late[0]) != nullptr; }));
    host.onMain([] { setWebView2Options(WebView2Options{}); });
}

TEST(WebViewsTest, ViewIsRevealedOnFirstLoadOnlyWhenActive)
{
    WebView2Options options;
    // Load events now come only from the fire calls below, which lets the test choose their order.
    options.holdLoadEvents = true;
    setWebView2Options(options);
    HostProgram host;
    const std::vector<int> tabs = openDocuments(host, { "file:///tmp/p.odt", "file:///tmp/q.odt" });
    ASSERT_TRUE(pumped(host, [] { return viewShowing("q.odt").has_value(); }));
    // These are the simulated views' ids, taken by the fire functions. The tabs vector holds the
    // program's own ids, taken by findTab.
    const int p = viewShowing("p.odt")->id;
    const int q = viewShowing("q.odt")->id;
    const auto shown = [&host, &tabs](std::size_t index) {
        return host.onMain([&tabs, index] { return findTab(tabs[index])->shown; });
    };
    // q was opened last and is the active tab. The load marks p as shown but must not make it
    // visible over q.
    host.onMain([p] { fireDOMContentLoaded(p); });
    EXPECT_TRUE(shown(0));
    EXPECT_FALSE(viewShowing("p.odt")->visible) << "not the active tab";
    // Either load event may come first: p was revealed by DOMContentLoaded, q is by
    // NavigationCompleted.
    host.onMain([q] { fireNavigationCompleted(q, true); });
    EXPECT_TRUE(shown(1));
    EXPECT_TRUE(viewShowing("q.odt")->visible);
    EXPECT_EQ(viewShowing("q.odt")->focusMoves, 1);
    // Revealing again would move the focus a second time, and the count would become 2.
    host.onMain([q] { fireDOMContentLoaded(q); });
    EXPECT_EQ(viewShowing("q.odt")->focusMoves, 1) << "the second load event changes nothing";
}

TEST(WebViewsTest, NewWindowRequests)
{
    // The work area is 40 pixels shorter than the monitor, so the expected rectangle shows which
    // of the two was used.
    setMonitors({ MonitorSpec{ RECT{ 0, 0, 1920, 1080 }, RECT{ 0, 0, 1920, 1040 }, USER_DEFAULT_SCREEN_DPI, true } });
    HostProgram host;
    host.onMain([] { gProgramFolderUri = "file:///opt/tarnwick/program/"; });
    const std::vector<int> tabs = openDocuments(host, { "file:///tmp/deck.odp" });
    ASSERT_TRUE(pumped(host, [] { return viewShowing("deck.odp").has_value(); }));
    const int opener = viewShowing("deck.odp")->id;

    // The editor's own page gets a secondary window of 17/20 of the work area, centred.
    const int presenter = host.onMain(
        [opener] { return requestNewWindow(opener, u"file:///opt/tarnwick/program/../mirl/presenter.html"); });
    // The view is made asynchronously; the outcome is complete only when the deferral is.
    ASSERT_TRUE(pumped(host, [presenter] { return newWindowOutcome(presenter).deferralCompleted; }));
    NewWindowOutcome outcome = newWindowOutcome(presenter);
    EXPECT_TRUE(outcome.handled);
    ASSERT_TRUE(outcome.newWindowView);
    // Goes from the opener's tab to its secondary window, and from that window's active tab to the
    // tab's own record.
    const auto [rect, isSecondary, openerId] = host.onMain([&tabs] {
        const HWND secondary = findTab(tabs[0])->secondaryWindow;
        RECT r{};
        getWindowRect(secondary, &r);
        const DocumentTab* tab = findTab(findWindow(secondary)->activeViewId);
        return std::make_tuple(r, tab->isSecondary, tab->openerViewId);
    });
    // 17/20 of 1920 by 1040 is 1632 by 884, which leaves (1920 - 1632) / 2 = 144 at the left and
    // (1040 - 884) / 2 = 78 at the top. The full monitor height would give 918 and 81.
    EXPECT_EQ(rect, (RECT{ 144, 78, 144 + 1632, 78 + 884 }));
    EXPECT_TRUE(isSecondary);
    EXPECT_EQ(openerId, tabs[0]);

    // A link elsewhere is handled without a window and opened as a link: web and mail links by the
    // shell; a path out of the pages' folder is a link too, refused as no document.
    for (const auto& [link, shell] : { std::make_pair(u"https://example.com/", true),
                                       std::make_pair(u"mailto:someone@example.org", true),
                                       std::make_pair(u"file:///opt/tarnwick/mirl/../etc/x.html", false) })
    {
        // Clears the recorded runs so that the count below belongs to this link alone. The third
        // link begins with the pages' folder and leaves it through "..", so comparing the start of
        // the text would wrongly take it for a page of the editor.
        resetShell();
        const int request = host.onMain([opener, link] { return requestNewWindow(opener, link); });
        outcome = newWindowOutcome(request);
        EXPECT_TRUE(outcome.handled);
        EXPECT_FALSE(outcome.deferralTaken);
        EXPECT_FALSE(outcome.newWindowView);
        const std::vector<ShellExecution> runs = shellExecutions();
        ASSERT_EQ(runs.size(), shell ? 1u : 0u) << Util::wideToUtf8(link);
        if (shell)
        {
            EXPECT_EQ(runs[0].file, link);
            EXPECT_EQ(runs[0].owner, host.onMain([&tabs] { return findTab(tabs[0])->window.load(); }));
            EXPECT_EQ(runs[0].show, SW_SHOW);
        }
    }

    // A secondary view that cannot be made takes its tab and window with it.
    const std::size_t windows = host.onMain([] { return gWindows.size(); });
    // The failure is armed in the same task as the request, so no other task's controller creation
    // can come between. Unlike the links above, about:blank gets as far as making a view.
    const int failing = host.onMain([opener] {
        failCall("CreateCoreWebView2Controller");
        return requestNewWindow(opener, u"about:blank");
    });
    ASSERT_TRUE(pumped(host, [failing] { return newWindowOutcome(failing).deferralCompleted; }));
    EXPECT_FALSE(newWindowOutcome(failing).handled);
    // Waited for rather than checked at once, as the window may go after the deferral completes.
    EXPECT_TRUE(pumped(host, [windows] { return gWindows.size() == windows; }));
    EXPECT_EQ(host.onMain([&tabs] { return findTab(tabs[0])->secondaryWindow; }), nullptr);
}
