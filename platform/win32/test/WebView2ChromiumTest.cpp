// The WebView2 stand-in with its views shown by a real headless Chromium.

#include <gtest/gtest.h>

#include "platform/win32/Error.hpp"
#include "platform/win32/FileStream.hpp"
#include "platform/win32/Utf16.hpp"
#include "platform/win32/WebView2Testing.hpp"
#include "platform/win32/test/ScratchDir.hpp"
#include "platform/win32/test/WindowTestSupport.hpp"
#include "platform/win32/webview2/ChromiumViews.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <unistd.h>

using namespace Platform;

namespace
{
/// Runs the loop until the condition holds or 30 seconds have passed.
bool pumpUntil(const std::function<bool()>& done)
{
    // The steady clock is used so that a change of the system time cannot shorten or stretch the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The condition is tested before any message is taken, so one that already holds returns at
    // once and leaves the queue as it is.
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        MSG msg;
        // All waiting messages are dispatched before the condition is looked at again; the short
        // sleep keeps the loop from spinning while the browser process works.
        while (peekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
            dispatchMessage(&msg);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Takes over a string that the caller has to free: it is copied first and released afterwards.
// Null gives an empty string.
std::u16string take(LPWSTR text)
{
    std::u16string copy = text ? text : u"";
    coTaskMemFree(text);
    return copy;
}

// Gives each test a window, an environment and a scratch directory for its pages. A machine
// without a usable Chromium skips the tests instead of failing them. The answers come from another
// process, so every wait goes through pumpUntil.
class WebView2ChromiumTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::access("/usr/bin/chromium", X_OK) != 0)
            GTEST_SKIP() << "Chromium is not installed at /usr/bin/chromium";
        ::setenv(WebViewBrowserVariable, "chromium", 1);
        hwnd = WindowTestSupport::makeWindow(WindowTestSupport::recordingClass());
        // An optional tells "no answer yet" from an answer that carries an error code.
        std::optional<HRESULT> result;
        createCoreWebView2EnvironmentWithOptions(
            nullptr, utf8ToUtf16((dir.path / "UDF").string()).c_str(), nullptr,
            Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                [&](HRESULT hr, ICoreWebView2Environment* created) -> HRESULT {
                    result = hr;
                    environment = created;
                    return S_OK;
                })
                .Get());
        // No answer within the time limit is a failure, while an answer without an environment
        // counts as a browser that cannot run here and leads to a skip.
        ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
        if (!environment)
            GTEST_SKIP() << "Chromium cannot run here";
    }

    void TearDown() override
    {
        // The controllers are closed while the window and the environment still exist; after that
        // the references are dropped.
        for (auto& controller : controllers)
            controller->Close();
        controllers.clear();
        environment.Reset();
        resetWebView2();
        pumpUntil([] { return true; });
        // TearDown also runs after a skip in SetUp, and then the window may not have been made.
        if (hwnd)
            destroyWindow(hwnd);
        ::unsetenv(WebViewBrowserVariable);
    }

    // Makes a view in the test window and waits for it. The result is null when creation failed or
    // timed out, so callers assert on it before use.
    ComPtr<ICoreWebView2> makeView()
    {
        ComPtr<ICoreWebView2Controller> made;
        bool done = false;
        environment->CreateCoreWebView2Controller(
            hwnd, Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                      [&](HRESULT, ICoreWebView2Controller* controller) -> HRESULT {
                          // The assignment takes a reference of its own, which keeps the
                          // controller alive after the callback returns.
                          made = controller;
                          done = true;
                          return S_OK;
                      })
                      .Get());
        EXPECT_TRUE(pumpUntil([&] { return done; }));
        ComPtr<ICoreWebView2> webView;
        if (made)
        {
            made->get_CoreWebView2(&webView);
            // The caller gets just the view; its controller is kept here so that TearDown can
            // close it.
            controllers.push_back(made);
        }
        return webView;
    }

    // Writes a page into the scratch directory and returns its file address. The temporary stream
    // closes at the end of its statement, so the file is complete before the address is handed
    // out.
    std::u16string page(const std::string& name, const std::string& body)
    {
        std::ofstream(dir.file(name)) << "<!doctype html><html><body>" << body << "</body></html>";
        return utf8ToUtf16("file://" + dir.file(name));
    }

    // Runs a script and waits for its result, which arrives as JSON: 1 + 2 gives 3, and a string
    // comes back with its quotes. Without an answer in time the pair is E_FAIL and an empty
    // string.
    std::pair<HRESULT, std::u16string> execute(ICoreWebView2* webView, const std::u16string& script)
    {
        std::optional<std::pair<HRESULT, std::u16string>> result;
        webView->ExecuteScript(script.c_str(), Callback<ICoreWebView2ExecuteScriptCompletedHandler>(
                                                   [&](HRESULT hr, LPCWSTR json) -> HRESULT {
                                                       result.emplace(hr, json ? json : u"");
                                                       return S_OK;
                                                   })
                                                   .Get());
        EXPECT_TRUE(pumpUntil([&] { return result.has_value(); }));
        return result.value_or(std::make_pair(E_FAIL, std::u16string()));
    }

    // Members are destroyed in reverse order, so the directory outlives the environment and the
    // controllers declared after it.
    ScratchDir dir;
    HWND hwnd = nullptr;
    ComPtr<ICoreWebView2Environment> environment;
    std::vector<ComPtr<ICoreWebView2Controller>> controllers;
};
} // namespace

TEST_F(WebView2ChromiumTest, PagesLoadRunScriptsAndExchangeMessages)
{
    ComPtr<ICoreWebView2> webView = makeView();
    ASSERT_TRUE(webView);
    // This list gets just the messages posted as strings, while jsons gets every message.
    // Comparing the two shows which kind a message was.
    std::vector<std::u16string> strings;
    std::vector<std::u16string> jsons;
    int loaded = 0;
    std::vector<BOOL> completed;
    webView->add_WebMessageReceived(Callback<ICoreWebView2WebMessageReceivedEventHandler>(
                                        [&](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                                            LPWSTR text = nullptr;
                                            // The call fails for a message that is not a string,
                                            // and then nothing is added to strings.
                                            if (succeeded(args->TryGetWebMessageAsString(&text)))
                                                strings.push_back(take(text));
                                            LPWSTR json = nullptr;
                                            args->get_WebMessageAsJson(&json);
                                            jsons.push_back(take(json));
                                            return S_OK;
                                        })
                                        .Get(),
                                    nullptr);
    ComPtr<ICoreWebView2_2> webView2;
    ASSERT_EQ(webView.As(&webView2), S_OK);
    webView2->add_DOMContentLoaded(Callback<ICoreWebView2DOMContentLoadedEventHandler>(
                                       [&](ICoreWebView2*, ICoreWebView2DOMContentLoadedEventArgs*) -> HRESULT {
                                           ++loaded;
                                           return S_OK;
                                       })
                                       .Get(),
                                   nullptr);
    webView->add_NavigationCompleted(Callback<ICoreWebView2NavigationCompletedEventHandler>(
                                         [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
                                             BOOL ok = FALSE;
                                             args->get_IsSuccess(&ok);
                                             completed.push_back(ok);
                                             return S_OK;
                                         })
                                         .Get(),
                                     nullptr);
    // The page posts one string while it loads and afterwards sends back whatever the host posts
    // to it. That makes both directions visible from the host's side.
    const std::u16string address =
        page("echo.html", "<script>chrome.webview.postMessage('ready');"
                          "chrome.webview.addEventListener('message', e => chrome.webview.postMessage(e.data));</script>");
    ASSERT_EQ(webView->Navigate(address.c_str()), S_OK);
    // The message and the end of the navigation are separate events, so both are awaited before
    // either is checked.
    ASSERT_TRUE(pumpUntil([&] { return !completed.empty() && !strings.empty(); }));
    EXPECT_EQ(completed[0], TRUE);
    EXPECT_EQ(loaded, 1);
    EXPECT_EQ(strings[0], u"ready");
    LPWSTR source = nullptr;
    webView->get_Source(&source);
    EXPECT_EQ(take(source), address);

    EXPECT_EQ(webView->PostWebMessageAsJson(u"{\"id\":7,\"reply\":\"x\"}"), S_OK);
    // Broken JSON is refused by the call itself and does not reach the page, so the next echo can
    // be taken for the valid message sent before it.
    EXPECT_EQ(webView->PostWebMessageAsJson(u"{broken"), E_INVALIDARG);
    // The first entry is the "ready" message and the second is the echoed object, hence the wait
    // for two.
    ASSERT_TRUE(pumpUntil([&] { return jsons.size() >= 2; }));
    EXPECT_EQ(jsons[1], u"{\"id\":7,\"reply\":\"x\"}");
    EXPECT_EQ(strings.size(), 1u); // an object is no string

    EXPECT_EQ(execute(webView.Get(), u"document.body ? 1 + 2 : 0"), std::make_pair(S_OK, std::u16string(u"3")));
    // An exception thrown by the script comes back as a failed result code, not as a JSON value.
    EXPECT_TRUE(failed(execute(webView.Get(), u"throw new Error('no')").first));
}

TEST_F(WebView2ChromiumTest, MediaRequestsAreAnsweredByTheHostWithTheRightBytes)
{
    // Ten bytes, each equal to its own offset, so the body of an answer shows directly which part
    // of the file was sent.
    std::ofstream(dir.file("clip.bin")) << "0123456789";
    ComPtr<ICoreWebView2> webView = makeView();
    ASSERT_TRUE(webView);
    ComPtr<ICoreWebView2_22> webView22;
    ASSERT_EQ(webView.As(&webView22), S_OK);
    // Names under .invalid do not resolve in the public DNS, so a good answer must come from the
    // handler. The filter has to cover this address, for the handler is called for matching
    // requests.
    webView22->AddWebResourceRequestedFilterWithRequestSourceKinds(u"https://media.tarnwick.invalid/*",
                                                                   COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
                                                                   COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
    const std::string path = dir.file("clip.bin");
    ComPtr<ICoreWebView2Environment> env = environment;
    // The handler captures the environment and the path by value, so it does not depend on the
    // locals of this test.
    webView->add_WebResourceRequested(
        Callback<ICoreWebView2WebResourceRequestedEventHandler>(
            [env, path](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                ComPtr<ICoreWebView2WebResourceRequest> request;
                args->get_Request(&request);
                ComPtr<ICoreWebView2HttpRequestHeaders> headers;
                request->get_Headers(&headers);
                LPWSTR range = nullptr;
                // Both a failed call and a null value count as a request without a range.
                const bool ranged = succeeded(headers->GetHeader(u"Range", &range)) && range;
                coTaskMemFree(range);
                ComPtr<IStream> stream;
                shCreateStreamOnFileEx(utf8ToUtf16(path).c_str(), STGM_READ, 0, FALSE, nullptr, &stream);
                // The body is read from the stream's current position. Moving to offset 2
                // therefore leaves the eight bytes 23456789.
                if (ranged)
                    stream->Seek(2, STREAM_SEEK_SET, nullptr);
                ComPtr<ICoreWebView2WebResourceResponse> response;
                // The page has a file address, so its fetch is cross-origin and the script could
                // not read the answer without the Allow-Origin header. In "bytes 2-9/10" the 2 and
                // 9 are the first and last offsets sent, and 10 is the full length.
                env->CreateWebResourceResponse(
                    stream.Get(), ranged ? 206 : 200, ranged ? u"Partial Content" : u"OK",
                    ranged ? u"Access-Control-Allow-Origin: *\r\nContent-Range: bytes 2-9/10\r\n"
                           : u"Access-Control-Allow-Origin: *\r\n",
                    &response);
                return args->put_Response(response.Get());
            })
            .Get(),
        nullptr);
    bool loaded = false;
    webView->add_NavigationCompleted(Callback<ICoreWebView2NavigationCompletedEventHandler>(
                                         [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) -> HRESULT {
                                             loaded = true;
                                             return S_OK;
                                         })
                                         .Get(),
                                     nullptr);
    // The empty page is needed just as a document in which the fetches can run.
    webView->Navigate(page("media.html", "").c_str());
    ASSERT_TRUE(pumpUntil([&] { return loaded; }));
    // The fetches finish later than the script, so their results are left in window.got and the
    // script itself ends with a plain 0. An empty range sends no Range header at all.
    execute(webView.Get(),
            u"window.got = 'pending'; const get = (range) => fetch('https://media.tarnwick.invalid/media?Tag=1', "
            u"range ? {headers: {Range: range}} : {}).then(async r => r.status + ':' + await r.text());"
            u"Promise.all([get(''), get('bytes=2-')]).then(all => got = all, e => got = 'failed: ' + e); 0");
    std::u16string got;
    // The result is polled until it is no longer the quoted word pending. A failed fetch also ends
    // the wait, and its text then shows up in the comparison below.
    ASSERT_TRUE(pumpUntil([&] {
        got = execute(webView.Get(), u"got").second;
        return got != u"\"pending\"";
    }));
    // Promise.all keeps the order of its inputs, so the whole file comes first whichever fetch
    // ended first.
    EXPECT_EQ(got, u"[\"200:0123456789\",\"206:23456789\"]");
}

TEST_F(WebView2ChromiumTest, AWindowOpenedByAPageIsShownInTheViewTheHostGives)
{
    ComPtr<ICoreWebView2> opener = makeView();
    ASSERT_TRUE(opener);
    // The arguments and the deferral are kept beyond the handler, because the view that will show
    // the window does not exist yet when the request arrives.
    ComPtr<ICoreWebView2NewWindowRequestedEventArgs> request;
    ComPtr<ICoreWebView2Deferral> deferral;
    std::u16string requested;
    opener->add_NewWindowRequested(Callback<ICoreWebView2NewWindowRequestedEventHandler>(
                                       [&](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                                           LPWSTR uri = nullptr;
                                           args->get_Uri(&uri);
                                           requested = take(uri);
                                           request = args;
                                           // Taking the deferral keeps the request open after the
                                           // handler returns, until Complete is called.
                                           args->GetDeferral(&deferral);
                                           return S_OK;
                                       })
                                       .Get(),
                                   nullptr);
    bool loaded = false;
    opener->add_NavigationCompleted(Callback<ICoreWebView2NavigationCompletedEventHandler>(
                                        [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) -> HRESULT {
                                            loaded = true;
                                            return S_OK;
                                        })
                                        .Get(),
                                    nullptr);
    opener->Navigate(page("opener.html", "").c_str());
    ASSERT_TRUE(pumpUntil([&] { return loaded; }));
    const std::u16string second = page("second.html", "<script>chrome.webview.postMessage('second')</script>");
    // No result handler is needed, since the outcome is seen through the new-window event. The
    // trailing 0 keeps the window object from being the script's result.
    opener->ExecuteScript((u"window.open('" + second + u"'); 0").c_str(), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return request != nullptr; }));
    EXPECT_EQ(requested, second);

    // Making this view runs the message loop while the opener's request is still pending, which is
    // possible because of the deferral.
    ComPtr<ICoreWebView2> shown = makeView();
    ASSERT_TRUE(shown);
    std::u16string message;
    // The handler must be in place before the view is handed over, as the page posts its message
    // while it loads.
    shown->add_WebMessageReceived(Callback<ICoreWebView2WebMessageReceivedEventHandler>(
                                      [&](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                                          LPWSTR text = nullptr;
                                          if (succeeded(args->TryGetWebMessageAsString(&text)))
                                              message = take(text);
                                          return S_OK;
                                      })
                                      .Get(),
                                  nullptr);
    // The view and the handled mark are set before Complete, which ends the wait and lets the
    // request go on with them.
    request->put_NewWindow(shown.Get());
    request->put_Handled(TRUE);
    deferral->Complete();
    ASSERT_TRUE(pumpUntil([&] { return !message.empty(); }));
    EXPECT_EQ(message, u"second");
    LPWSTR source = nullptr;
    // The host did not navigate this view itself; the address comes from the opener's request.
    shown->get_Source(&source);
    EXPECT_EQ(take(source), second);
}
