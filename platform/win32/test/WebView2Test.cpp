/*
 * Exercises the WebView2 interfaces without a browser: a test calls them as a host would, then
 * reads back what was recorded or feeds in events from the page's side. Creations, navigations and
 * script results arrive through the message loop, so such steps are followed by a pump.
 * WebView2Test supplies the window and the environment and checks for leaked COM objects and task
 * memory at the end. ScriptedPageTest builds on it with a scripted page that answers an editor's
 * text protocol, and collects what that page posts and prints.
 */
#include <gtest/gtest.h>


#include "platform/win32/Error.hpp"
#include "platform/win32/Utf16.hpp"
#include "platform/win32/WebView2Testing.hpp"
#include "platform/win32/test/ScratchDir.hpp"
#include "platform/win32/test/WindowTestSupport.hpp"
#include "platform/win32/webview2/ScriptedEditorPage.hpp"

#include <Poco/Base64Encoder.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace Platform;

namespace
{
// Dispatches messages until the queue is empty, including those that handlers add meanwhile, and
// then returns without waiting. A result that is held back is therefore still missing afterwards.
void pump()
{
    MSG msg;
    while (peekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
        dispatchMessage(&msg);
}

// Copies a string handed out by a call and frees the original. A string that skips this step stays
// counted as a live task memory block and fails the check in TearDown.
std::u16string take(LPWSTR text)
{
    std::u16string copy = text ? text : u"";
    coTaskMemFree(text);
    return copy;
}

class WebView2Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The count is taken before the window and the environment are made, so TearDown compares
        // with the state before the test.
        objects = liveComObjects();
        hwnd = WindowTestSupport::makeWindow(WindowTestSupport::recordingClass());
    }
    void TearDown() override
    {
        // The order matters for the counts below: the environment is released, the shared state is
        // reset, and the pump then delivers what is still queued. The locals of the test body are
        // already gone by now.
        environment.Reset();
        resetWebView2();
        pump();
        destroyWindow(hwnd);
        EXPECT_EQ(liveComObjects(), objects);
        // Unlike the object count, this one has no starting value to compare with; it must be
        // zero.
        EXPECT_EQ(liveTaskMemoryBlocks(), 0u);
    }

    // The environment as the host makes it, delivered through the message loop.
    void makeEnvironment()
    {
        auto options = Make<CoreWebView2EnvironmentOptions>();
        options->put_AdditionalBrowserArguments(u"--allow-file-access-from-files");
        auto scheme = Make<CoreWebView2CustomSchemeRegistration>(u"mirl");
        scheme->put_TreatAsSecure(TRUE);
        LPCWSTR origins[] = {u"*"};
        scheme->SetAllowedOrigins(1, origins);
        // Custom schemes are set through a further interface of the same options object, so it has
        // to be queried for first.
        ComPtr<ICoreWebView2EnvironmentOptions4> options4;
        ASSERT_EQ(ComPtr<ICoreWebView2EnvironmentOptions>(options).As(&options4), S_OK);
        ICoreWebView2CustomSchemeRegistration* schemes[] = {scheme.Get()};
        options4->SetCustomSchemeRegistrations(1, schemes);
        ASSERT_EQ(createCoreWebView2EnvironmentWithOptions(
                      nullptr, u"/data/UDF", options.Get(),
                      Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                          [this](HRESULT, ICoreWebView2Environment* created) -> HRESULT {
                              // The callback's pointer is kept in the fixture by a counted
                              // reference, which TearDown gives up again.
                              environment = created;
                              return S_OK;
                          })
                          .Get()),
                  S_OK);
        EXPECT_FALSE(environment); // not before the loop runs
        pump();
        // A fatal assertion in a helper leaves just the helper. The calling test goes on, with a
        // null environment.
        ASSERT_TRUE(environment);
    }

    // Makes a controller in the fixture's window and pumps until the callback has run. On failure
    // it returns null, and the code is stored for callers that pass a result pointer. Some tests
    // use the return value as a temporary and keep just the view, which goes on working.
    ComPtr<ICoreWebView2Controller> makeController(HRESULT* result = nullptr)
    {
        ComPtr<ICoreWebView2Controller> made;
        environment->CreateCoreWebView2Controller(
            hwnd, Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                      [&](HRESULT hr, ICoreWebView2Controller* controller) -> HRESULT {
                          made = controller;
                          if (result)
                              *result = hr;
                          return S_OK;
                      })
                      .Get());
        pump();
        return made;
    }

    std::size_t objects = 0;
    HWND hwnd = nullptr;
    ComPtr<ICoreWebView2Environment> environment;
};
} // namespace

TEST_F(WebView2Test, EnvironmentRecordsItsOptions)
{
    makeEnvironment();
    // The record shows what came through the options object, its scheme list and the folder
    // argument of the creation call.
    const auto records = webView2Environments();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].userDataFolder, u"/data/UDF");
    EXPECT_EQ(records[0].browserArguments, u"--allow-file-access-from-files");
    ASSERT_EQ(records[0].schemes.size(), 1u);
    EXPECT_EQ(records[0].schemes[0].scheme, u"mirl");
    EXPECT_TRUE(records[0].schemes[0].treatAsSecure);
    EXPECT_EQ(records[0].schemes[0].allowedOrigins, std::vector<std::u16string>{u"*"});
}

TEST_F(WebView2Test, WebMessageRoundTrip)
{
    makeEnvironment();
    ComPtr<ICoreWebView2Controller> controller = makeController();
    ASSERT_TRUE(controller);
    ComPtr<ICoreWebView2> webView;
    controller->get_CoreWebView2(&webView);
    ComPtr<ICoreWebView2Settings> settings;
    webView->get_Settings(&settings);
    settings->put_IsWebMessageEnabled(TRUE);
    ComPtr<ICoreWebView2Settings9> settings9;
    // The newer settings interface is offered by default; a test has to switch such interfaces off
    // to see them missing.
    EXPECT_EQ(settings.As(&settings9), S_OK);
    // The rectangle holds edges, not sizes: 36 to 600 is a height of 564.
    controller->put_Bounds(RECT{0, 36, 800, 600});
    controller->put_IsVisible(FALSE);
    webView->Navigate(u"file:///app/mirl/mirl.html?starterMode=true");
    EventRegistrationToken token;
    // The handler answers strings alone, so the number of posted replies tells how many messages
    // were seen as strings.
    webView->add_WebMessageReceived(Callback<ICoreWebView2WebMessageReceivedEventHandler>(
                                        [](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
                                            LPWSTR text = nullptr;
                                            // Both branches free the text: take does so in the
                                            // first, and the second does it directly.
                                            if (succeeded(args->TryGetWebMessageAsString(&text)))
                                                sender->PostWebMessageAsJson((u"{\"echo\":\"" + take(text) + u"\"}").c_str());
                                            else
                                                coTaskMemFree(text);
                                            return S_OK;
                                        })
                                        .Get(),
                                    &token);
    std::u16string scriptResult;
    webView->ExecuteScript(u"window.x()", Callback<ICoreWebView2ExecuteScriptCompletedHandler>(
                                              [&](HRESULT, LPCWSTR json) -> HRESULT {
                                                  scriptResult = json;
                                                  return S_OK;
                                              })
                                              .Get());
    // The call returns before its result is there; the callback runs in the pump that follows.
    // With no page set up for this view, the result is the JSON value null.
    EXPECT_EQ(scriptResult, u"");
    pump();
    EXPECT_EQ(scriptResult, u"null");

    // The view list is addressed by position, while the injecting calls want the view's id.
    const int id = webViews().at(0).id;
    // The first message has both a JSON and a string form and is echoed. The second is given no
    // string form, so TryGetWebMessageAsString fails and no reply is posted.
    injectWebMessage(id, u"\"MSG hello\"", u"MSG hello");
    injectWebMessage(id, u"{\"not\":\"a string\"}");
    // This is a copy taken before Close, so the closed flag below is read from a fresh record.
    const WebViewRecord record = webViews().at(0);
    EXPECT_EQ(record.parent, hwnd);
    EXPECT_FALSE(record.visible);
    EXPECT_EQ(record.bounds, (RECT{0, 36, 800, 600}));
    EXPECT_EQ(record.navigations.back(), u"file:///app/mirl/mirl.html?starterMode=true");
    EXPECT_EQ(record.scripts, std::vector<std::u16string>{u"window.x()"});
    EXPECT_EQ(record.postedJson, std::vector<std::u16string>{u"{\"echo\":\"MSG hello\"}"});
    // Settings are recorded under the name of the put method without its prefix.
    EXPECT_TRUE(record.settings.at("IsWebMessageEnabled"));
    controller->Close();
    EXPECT_TRUE(webViews().at(0).closed);
    // The reference is still valid after Close, but the view refuses further navigation.
    EXPECT_NE(webView->Navigate(u"about:blank"), S_OK);
}

// A program shows every tile through a script: the view's record must not grow
// with the program's running time.
TEST_F(WebView2Test, RecordsKeepTheNewestEntriesWithinALimit)
{
    makeEnvironment();
    ComPtr<ICoreWebView2Controller> controller = makeController();
    ASSERT_TRUE(controller);
    ComPtr<ICoreWebView2> webView;
    controller->get_CoreWebView2(&webView);
    // More than three times the limit is sent, so the upper bound of twice the limit can hold only
    // if older entries were dropped.
    const std::size_t sent = 3 * WebViewRecordLimit + 7;
    for (std::size_t i = 0; i < sent; ++i)
    {
        // A plain decimal number is valid JSON too, so the same text serves all three calls.
        const std::u16string text = utf8ToUtf16(std::to_string(i));
        webView->ExecuteScript(text.c_str(), nullptr);
        webView->PostWebMessageAsString(text.c_str());
        webView->PostWebMessageAsJson(text.c_str());
    }
    pump();
    const WebViewRecord record = webViews().at(0);
    // The bounds leave room for dropping old entries in batches. If the limit were 100, 307 texts
    // would be sent; a list of 107 would then have to hold 200 to 306 without a gap.
    for (const std::vector<std::u16string>* entries : { &record.scripts, &record.postedStrings, &record.postedJson })
    {
        ASSERT_GE(entries->size(), WebViewRecordLimit);
        ASSERT_LE(entries->size(), 2 * WebViewRecordLimit);
        // the newest, in order, up to the last one sent
        for (std::size_t i = 0; i < entries->size(); ++i)
            ASSERT_EQ((*entries)[i], utf8ToUtf16(std::to_string(sent - entries->size() + i)));
    }
}

TEST_F(WebView2Test, HeldCreationsAndFailures)
{
    // The one option set here holds creations back, so a pump alone does not bring the
    // environment.
    setWebView2Options(WebView2Options{true});
    {
        ComPtr<ICoreWebView2Environment> made;
        createCoreWebView2EnvironmentWithOptions(
            nullptr, u"/u", nullptr,
            Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                [&](HRESULT, ICoreWebView2Environment* e) -> HRESULT {
                    made = e;
                    return S_OK;
                })
                .Get());
        pump();
        EXPECT_FALSE(made);
        // The callback runs in the pump after the release, not in the first one.
        releaseHeldWebView2Creations();
        pump();
        EXPECT_TRUE(made);
        // The fixture takes its own reference, as made ends with this block and the next step
        // needs an environment.
        environment = made;
    }
    setWebView2Options(WebView2Options{});
    // The named call is made to fail. The error reaches the host through the callback, as E_FAIL
    // with a null controller.
    failCall("CreateCoreWebView2Controller");
    HRESULT result = S_OK;
    EXPECT_FALSE(makeController(&result));
    EXPECT_EQ(result, E_FAIL);
    failCall("CreateCoreWebView2EnvironmentWithOptions");
    HRESULT environmentResult = S_OK;
    createCoreWebView2EnvironmentWithOptions(nullptr, u"/u", nullptr,
                                             Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                                                 [&](HRESULT hr, ICoreWebView2Environment* e) -> HRESULT {
                                                     // The error is taken over only when no environment
                                                     // came with it. A callback that did not run, or one
                                                     // that delivered an environment, leaves S_OK and
                                                     // fails the check.
                                                     environmentResult = e ? S_OK : hr;
                                                     return S_OK;
                                                 })
                                                 .Get());
    pump();
    EXPECT_EQ(environmentResult, E_FAIL);
}

TEST_F(WebView2Test, OptionalFacesMayBeAbsent)
{
    // A host must cope with runtimes that lack newer interfaces. The options are set before the
    // environment is made, so the view and its settings are created under them.
    WebView2Options options;
    options.offerWebView2_22 = false;
    options.offerSettings5 = false;
    setWebView2Options(options);
    makeEnvironment();
    ComPtr<ICoreWebView2> webView;
    makeController()->get_CoreWebView2(&webView);
    ComPtr<ICoreWebView2_22> webView22;
    // A missing interface is reported by the query, while the older one below is still found on
    // the same view.
    EXPECT_EQ(webView.As(&webView22), E_NOINTERFACE);
    ComPtr<ICoreWebView2_2> webView2;
    EXPECT_EQ(webView.As(&webView2), S_OK);
    ComPtr<ICoreWebView2Settings> settings;
    webView->get_Settings(&settings);
    ComPtr<ICoreWebView2Settings5> settings5;
    ComPtr<ICoreWebView2Settings6> settings6;
    EXPECT_EQ(settings.As(&settings5), E_NOINTERFACE);
    // The interfaces are switched one by one: leaving out Settings5 does not take Settings6 away.
    EXPECT_EQ(settings.As(&settings6), S_OK);
}

TEST_F(WebView2Test, WebResourceRequestsReachFilteredHandlers)
{
    ScratchDir dir;
    std::ofstream(dir.file("clip.bin")) << "0123456789";
    makeEnvironment();
    ComPtr<ICoreWebView2> webView;
    makeController()->get_CoreWebView2(&webView);
    ComPtr<ICoreWebView2_22> webView22;
    ASSERT_EQ(webView.As(&webView22), S_OK);
    // The filter decides which addresses reach the handler added below; both are needed for a
    // request to be answered.
    webView22->AddWebResourceRequestedFilterWithRequestSourceKinds(u"mirl://*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
                                                                   COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
    const std::string path = dir.file("clip.bin");
    ComPtr<ICoreWebView2Environment> env = environment;
    webView->add_WebResourceRequested(
        Callback<ICoreWebView2WebResourceRequestedEventHandler>(
            [env, path](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                ComPtr<ICoreWebView2WebResourceRequest> request;
                args->get_Request(&request);
                ComPtr<ICoreWebView2HttpRequestHeaders> headers;
                request->get_Headers(&headers);
                LPWSTR range = nullptr;
                // The request below spells the header in lower case, so this lookup also shows
                // that header names match whatever their case.
                const bool ranged = succeeded(headers->GetHeader(u"Range", &range));
                ComPtr<IStream> stream;
                shCreateStreamOnFileEx(utf8ToUtf16(path).c_str(), STGM_READ, 0, FALSE, nullptr, &stream);
                // The answer's body starts at the stream's position, so a seek to 2 leaves 8 of
                // the 10 bytes.
                if (ranged)
                    stream->Seek(2, STREAM_SEEK_SET, nullptr);
                ComPtr<ICoreWebView2WebResourceResponse> response;
                // The request's own range value is put into the answer, which lets the test see
                // that it came through. Without a range the pointer is still null and take adds
                // nothing after the header's name.
                env->CreateWebResourceResponse(stream.Get(), ranged ? 206 : 200, ranged ? u"Partial Content" : u"OK",
                                               (u"Content-Range: " + take(range) + u"\r\n").c_str(), &response);
                return args->put_Response(response.Get());
            })
            .Get(),
        nullptr);
    const int id = webViews().at(0).id;
    // The handler runs within this call and the outcome is returned directly, so no pump is
    // needed.
    const WebResourceOutcome whole = feedWebResourceRequest(id, u"mirl://host/media?Tag=1", u"GET");
    EXPECT_TRUE(whole.answered);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "0123456789");
    const WebResourceOutcome part =
        feedWebResourceRequest(id, u"mirl://host/media", u"GET", {{u"range", u"bytes=2-"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.reason, u"Partial Content");
    EXPECT_EQ(part.headers, u"Content-Range: bytes=2-\r\n");
    EXPECT_EQ(part.body, "23456789");
    // This address does not match the filter, so the request is not passed to the handler.
    EXPECT_FALSE(feedWebResourceRequest(id, u"https://elsewhere/x", u"GET").filtered);
}

TEST_F(WebView2Test, NewWindowAcceleratorAndPageEvents)
{
    makeEnvironment();
    ComPtr<ICoreWebView2Controller> controller = makeController();
    ComPtr<ICoreWebView2> webView;
    controller->get_CoreWebView2(&webView);
    ComPtr<ICoreWebView2Deferral> deferral;
    ComPtr<ICoreWebView2NewWindowRequestedEventArgs> pendingArgs;
    webView->add_NewWindowRequested(Callback<ICoreWebView2NewWindowRequestedEventHandler>(
                                        [&](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                                            // The arguments outlive the handler, because the view
                                            // for the new window is made later in the test.
                                            pendingArgs = args;
                                            return args->GetDeferral(&deferral);
                                        })
                                        .Get(),
                                    nullptr);
    int closeRequests = 0;
    webView->add_WindowCloseRequested(Callback<ICoreWebView2WindowCloseRequestedEventHandler>(
                                          [&](ICoreWebView2*, IUnknown*) {
                                              ++closeRequests;
                                              return S_OK;
                                          })
                                          .Get(),
                                      nullptr);
    BOOL fullScreen = FALSE;
    webView->add_ContainsFullScreenElementChanged(
        Callback<ICoreWebView2ContainsFullScreenElementChangedEventHandler>([&](ICoreWebView2* sender, IUnknown*) {
            // The event brings no state of its own, so the handler asks the view that sent it.
            return sender->get_ContainsFullScreenElement(&fullScreen);
        }).Get(),
        nullptr);
    controller->add_AcceleratorKeyPressed(
        Callback<ICoreWebView2AcceleratorKeyPressedEventHandler>(
            [&](ICoreWebView2Controller* sender, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
                int kind = 0;
                UINT key = 0;
                args->get_KeyEventKind(&kind);
                args->get_VirtualKey(&key);
                HWND parent = nullptr;
                sender->get_ParentWindow(&parent);
                // The key counts as handled just when key 9 goes down in a view whose parent is
                // the test window. That is why the key-up event further on returns false.
                return args->put_Handled(kind == COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && key == 9 && parent == hwnd);
            })
            .Get(),
        nullptr);
    const int id = webViews().at(0).id;
    // The handler has run by the time this returns. The number identifies the request, so its
    // outcome can be asked for before and after the deferral completes.
    const int request = requestNewWindow(id, u"about:blank");
    EXPECT_TRUE(newWindowOutcome(request).deferralTaken);
    ComPtr<ICoreWebView2> second;
    makeController()->get_CoreWebView2(&second);
    // The target view and the handled mark go in before Complete, so that the finished request
    // carries both.
    pendingArgs->put_NewWindow(second.Get());
    pendingArgs->put_Handled(TRUE);
    deferral->Complete();
    const NewWindowOutcome outcome = newWindowOutcome(request);
    EXPECT_TRUE(outcome.handled);
    EXPECT_TRUE(outcome.deferralCompleted);
    // The view made during the open request is second in the list, and the outcome names it by id.
    EXPECT_EQ(outcome.newWindowView, webViews().at(1).id);
    EXPECT_TRUE(pressAcceleratorKey(id, COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN, 9));
    EXPECT_FALSE(pressAcceleratorKey(id, COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP, 9));
    setContainsFullScreenElement(id, true);
    EXPECT_TRUE(fullScreen);
    fireWindowCloseRequested(id);
    EXPECT_EQ(closeRequests, 1);
    pendingArgs.Reset();
    deferral.Reset();
    controller->Close();
}

TEST_F(WebView2Test, LoadEventsFollowEachNavigationUnlessHeld)
{
    makeEnvironment();
    ComPtr<ICoreWebView2Controller> controller = makeController();
    ComPtr<ICoreWebView2> webView;
    controller->get_CoreWebView2(&webView);
    ComPtr<ICoreWebView2_2> webView2;
    ASSERT_EQ(webView.As(&webView2), S_OK);
    // Both handlers write to one list, so the order of the two events can be compared as well as
    // their number.
    std::vector<std::string> events;
    // The token is overwritten by the second registration, which does no harm as no handler is
    // removed here.
    EventRegistrationToken token;
    webView2->add_DOMContentLoaded(Callback<ICoreWebView2DOMContentLoadedEventHandler>(
                                       [&](ICoreWebView2*, ICoreWebView2DOMContentLoadedEventArgs*) -> HRESULT {
                                           events.push_back("DOMContentLoaded");
                                           return S_OK;
                                       })
                                       .Get(),
                                   &token);
    webView->add_NavigationCompleted(Callback<ICoreWebView2NavigationCompletedEventHandler>(
                                         [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
                                             BOOL success = FALSE;
                                             args->get_IsSuccess(&success);
                                             events.push_back(success ? "NavigationCompleted" : "failed");
                                             return S_OK;
                                         })
                                         .Get(),
                                     &token);
    webView->Navigate(u"file:///app/mirl/mirl.html");
    EXPECT_TRUE(events.empty()) << "not before the loop runs";
    pump();
    // The document event comes before the end of the navigation, and one navigation gives one of
    // each.
    EXPECT_EQ(events, (std::vector<std::string>{"DOMContentLoaded", "NavigationCompleted"}));
    WebView2Options held;
    // With load events held, the second navigation adds nothing even after the pump, and the count
    // stays at two.
    held.holdLoadEvents = true;
    setWebView2Options(held);
    webView->Navigate(u"about:blank");
    pump();
    EXPECT_EQ(events.size(), 2u);
    controller->Close();
}

namespace
{
// Encodes bytes as base64 on a single line. The line length of 0 turns off the encoder's line
// breaks, which would not be allowed inside a quoted script string.
std::string base64(const std::string& bytes)
{
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder.rdbuf()->setLineLength(0);
    encoder << bytes;
    // Closing writes the last group and its padding, so it must come before the text is read.
    encoder.close();
    return out.str();
}

/// What the host runs to hand a server message to the page.
std::u16string delivery(const std::string& message, bool binary)
{
    // Base64 keeps quotes and line breaks of the message out of the script's string. The text "hi"
    // becomes window.b64d('aGk='), while a binary message is wrapped in atob instead.
    return utf8ToUtf16(std::string("window.TheFakeWebSocket.onmessage({'data': window.") + (binary ? "atob" : "b64d")
                       + "('" + base64(message) + "')});");
}

// Asks the editor to save and close. If that function is missing or throws, the script posts
// CLOSE_WINDOW itself, so the request to close is not lost.
const char16_t* CloseScript =
    u"try {  if (window.app && window.app.map      && typeof window.app.map._saveAndClose === 'function')    "
    u"window.app.map._saveAndClose();  else window.postMobileMessage('CLOSE_WINDOW');} catch (e) { "
    u"window.postMobileMessage('CLOSE_WINDOW'); }";

/// A view showing the scripted page: what the page prints and posts.
class ScriptedPageTest : public WebView2Test
{
protected:
    // Opens an address with the scripted page behind the view. The page is set up before the view
    // is made and the message handler is added before Navigate, so the page's opening messages are
    // in posted when this returns.
    void show(const std::u16string& address, std::vector<std::string> steps = {})
    {
        ScriptedPageSettings settings;
        // The page's printed lines go to the fixture through this, separate from the messages it
        // posts to the host.
        settings.print = [this](const std::string& line) { printed.push_back(line); };
        settings.steps = std::move(steps);
        setPageBackEnd(scriptedPageBackEnd(std::move(settings)));
        makeEnvironment();
        controller = makeController();
        controller->get_CoreWebView2(&webView);
        EventRegistrationToken token;
        webView->add_WebMessageReceived(Callback<ICoreWebView2WebMessageReceivedEventHandler>(
                                            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                                                LPWSTR text = nullptr;
                                                args->TryGetWebMessageAsString(&text);
                                                posted.push_back(utf16ToUtf8(take(text)));
                                                return S_OK;
                                            })
                                            .Get(),
                                        &token);
        webView->Navigate(address.c_str());
        pump();
    }
    // The view and the controller are given up before the base class runs, since that counts the
    // live COM objects. The controller is null if the test did not get as far as making one.
    void TearDown() override
    {
        webView.Reset();
        if (controller)
            controller->Close();
        controller.Reset();
        WebView2Test::TearDown();
    }
    /// Runs a script in the page; returns what it posted meanwhile.
    std::vector<std::string> run(const std::u16string& script)
    {
        // Clearing first means that the returned list holds just the messages posted from this
        // script on.
        posted.clear();
        webView->ExecuteScript(script.c_str(), nullptr);
        pump();
        return posted;
    }
    // Passes a message to the page as the server would, and returns the page's replies.
    std::vector<std::string> deliver(const std::string& message, bool binary = false)
    {
        return run(delivery(message, binary));
    }

    ComPtr<ICoreWebView2Controller> controller;
    ComPtr<ICoreWebView2> webView;
    // This list starts afresh with each run, whereas printed grows until a test clears it.
    std::vector<std::string> posted;
    std::vector<std::string> printed;
};
} // namespace

TEST_F(ScriptedPageTest, OpensItsFileAndPlaysTheStepsOnceTheFirstTilesAreIn)
{
    // The path still contains "..", and the page is recognised all the same. The %26 in file_path
    // is decoded, so the load message names R&D.odt, and the escaped ampersand does not end the
    // parameter.
    show(u"file:///app/bin/../mirl/mirl.html?file_path=file:///d/R%26D.odt&permission=edit&appdocid=7&lang=en-US",
         {"type \u00e9 &", "save", "jump", "close"});
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(posted[0], "MSG HULLO");
    // Just the start of this message is compared, as what follows is not fixed by the test.
    EXPECT_TRUE(posted[1].starts_with("MSG mirlclient 0.1 ")) << posted[1];
    EXPECT_EQ(posted[2], "MSG load url=file:///d/R&D.odt");

    // The first status message makes the page report its zoom and visible area and ask for tiles;
    // a repeated one brings no further requests.
    const std::vector<std::string> screen = deliver("status: {\"parts\":1}");
    ASSERT_EQ(screen.size(), 3u);
    EXPECT_TRUE(screen[0].starts_with("MSG clientzoom "));
    EXPECT_TRUE(screen[1].starts_with("MSG clientvisiblearea "));
    EXPECT_TRUE(screen[2].starts_with("MSG tilecombine nviewid=0 part=0 "));
    EXPECT_TRUE(deliver("status: {\"parts\":1}").empty()) << "the first screen is asked for once";

    // The tile is acknowledged first, then the first step types its text. In UTF-8 percent
    // encoding the accented letter becomes %C3%A9, the space %20 and the ampersand %26.
    EXPECT_EQ(deliver("tile: nviewid=0 part=0 wid=5 ver=1\n\x89PNG", true),
              (std::vector<std::string>{"MSG tileprocessed wids=5", "MSG textinput id=0 text=%C3%A9%20%26"}));
    // The next step waits for the typed text to change the screen: the invalidated tiles are what
    // starts the save.
    EXPECT_EQ(deliver("invalidatetiles: part=0 mode=0 x=0 y=0 width=10 height=10 wid=6"),
              std::vector<std::string>{"MSG save dontTerminateEdit=1 dontSaveIfUnmodified=1"});
    // The save's result leads to the unknown step, which is skipped, and to the close button.
    WindowTestSupport::recorder().seen.clear();
    // Nothing is posted to the host here, because the close step acts on the window and not
    // through a web message.
    EXPECT_TRUE(deliver("unocommandresult: {\"commandName\":\".uno:Save\",\"success\":true}").empty());
    pump();
    const std::vector<UINT> messages = WindowTestSupport::recorder().messages(hwnd);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), WM_CLOSE) << "the window's close button";
    // The window's close message does not end the page by itself; the host's close script does.
    // With the edit already saved, it answers BYE at once.
    EXPECT_EQ(run(CloseScript), std::vector<std::string>{"MSG BYE"}) << "nothing left unsaved";

    // These lines are looked for anywhere in the output, so other lines may stand between them.
    // The tile's 5 extra bytes are the line break and the four bytes of its payload.
    const std::vector<std::string> expected = {"tile: nviewid=0 part=0 wid=5 ver=1 [+5 bytes]", "step: type \u00e9 &",
                                               "step: save", "step: jump", "error: unknown step jump", "step: close",
                                               "sent: BYE"};
    for (const std::string& line : expected)
        EXPECT_NE(std::find(printed.begin(), printed.end(), line), printed.end()) << line;
}

TEST_F(ScriptedPageTest, CloseScriptSavesAnUnsavedEditFirst)
{
    show(u"file:///app/mirl/mirl.html?file_path=file:///d/a.odt");
    // This marks the document as changed, so the close script has something to save.
    deliver("statechanged: .uno:ModifiedStatus=true");
    // The page asks for a save and holds its BYE back until the save is done.
    EXPECT_EQ(run(CloseScript), std::vector<std::string>{"MSG save dontTerminateEdit=1 dontSaveIfUnmodified=1"});
    // The cleared modified state is passed on to the host but does not finish the closing. The
    // save's result, delivered next, does that.
    EXPECT_EQ(deliver("statechanged: .uno:ModifiedStatus=false"),
              std::vector<std::string>{
                  "MSG COMMANDSTATECHANGED {\"commandName\":\".uno:ModifiedStatus\",\"state\":\"false\"}"});
    EXPECT_EQ(deliver("unocommandresult: {\"commandName\":\".uno:Save\",\"success\":true}"),
              std::vector<std::string>{"MSG BYE"});
    // The guard in the script makes it do nothing where the function is missing, so a reply shows
    // that the page offers it.
    const std::vector<std::string> thumbnail =
        run(u"if (window.app && window.app.map && window.app.map.requestTabThumbnail)  "
            u"window.app.map.requestTabThumbnail();");
    ASSERT_EQ(thumbnail.size(), 1u);
    EXPECT_TRUE(thumbnail[0].starts_with("MSG TABTHUMBNAIL data:image/png;base64,")) << thumbnail[0];
}

TEST_F(ScriptedPageTest, StartPageAndOtherAddresses)
{
    show(u"file:///app/mirl/mirl.html?starterMode=true&lang=en-US");
    EXPECT_TRUE(posted.empty()) << "no connection in starter mode";
    EXPECT_EQ(printed, std::vector<std::string>{"start page"});
    // The start page's line is removed so that the last check sees just what the second address
    // prints.
    printed.clear();
    webView->Navigate(u"file:///app/mirl/qtapp-tabstrip.html?darkTheme=false");
    pump();
    EXPECT_TRUE(posted.empty());
    EXPECT_TRUE(printed.empty()) << "only the editor's address has the scripted page";
}

TEST_F(ScriptedPageTest, StripPagePrintsWhenATabTurnsModifiedOrBack)
{
    show(u"file:///app/mirl/qtapp-tabstrip.html?darkTheme=false");
    // Sends the page a signal with the tab list as its argument. The list is JSON text inside a
    // JSON string, so its quotes carry a backslash in the message that is posted.
    const auto tabs = [this](const std::u16string& list, const char16_t* signal = u"tabsChanged") {
        webView->PostWebMessageAsJson((u"{\"args\":[\"" + list + u"\"],\"signal\":\"" + signal + u"\"}").c_str());
        pump();
    };
    const std::u16string clean = u"[{\\\"id\\\":1,\\\"modified\\\":false}]";
    const std::u16string edited = u"[{\\\"id\\\":1,\\\"modified\\\":false},{\\\"id\\\":2,\\\"modified\\\":true}]";
    // An unmodified list changes nothing at the start. The edited list then arrives under another
    // signal, which the page ignores, so nothing has been printed so far.
    tabs(clean);
    tabs(edited, u"themeChanged");
    EXPECT_TRUE(printed.empty());
    // One modified tab is enough: tab 2 turns the state to true although tab 1 is unmodified. The
    // same list sent again prints nothing, and the return to the unmodified list prints the second
    // line.
    tabs(edited);
    tabs(edited);
    tabs(clean);
    EXPECT_EQ(printed, (std::vector<std::string>{"strip: modified=true", "strip: modified=false"}));
}
