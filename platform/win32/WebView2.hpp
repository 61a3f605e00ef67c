/*
 * Declares the COM-shaped surface that the host programs against, plus the two concrete objects it
 * builds itself, the environment options and the scheme registrations. Control runs in a chain:
 * the host fills the options, asks for an environment, gets it in a completion handler, asks that
 * for a controller, gets it in a second handler, and takes the web view from the controller. From
 * the web view it reaches the settings and registers event handlers. Results come back through out
 * pointers and the HRESULT only reports success, so callers check it before using what was
 * written.
 */
#pragma once
// Stand-in for the WebView2 faces the host uses: the environment and its options,
// controllers, web views, settings, event arguments and handlers. No page is shown:
// each web view records what the host does to it (WebView2Testing.hpp reads it and
// drives the page's side). Everything runs on the thread that created the environment;
// creations complete when that thread dispatches its messages.

#include "platform/win32/ComObject.hpp"
#include "platform/win32/FileStream.hpp"

#include <string>
#include <vector>

namespace Platform
{
using LPWSTR = char16_t*; // task memory, freed with coTaskMemFree
using LPCWSTR = const char16_t*;

// Written by the add_ methods through their last parameter. A token that no registration has
// filled holds 0.
struct EventRegistrationToken
{
    std::int64_t value = 0;
};

constexpr int COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC = 0;
// The four kinds are what pressAcceleratorKey is given and what get_KeyEventKind then reports
// unchanged. System keys are those pressed with Alt held, so a host that handles Alt shortcuts has
// to accept kind 2 as well as kind 0.
constexpr int COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN = 0;
constexpr int COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP = 1;
constexpr int COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN = 2;
constexpr int COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_UP = 3;
constexpr int COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL = 0;
// The literal does not fit in a signed int and converts to -1, which has all bits set. Masking it
// with a single source kind therefore gives a nonzero result.
constexpr int COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL = 0xFFFFFFFF;

// The handler aliases and several interfaces name these types through pointers before their
// definitions appear, so the declarations have to come first.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2WebResourceResponse;

struct ICoreWebView2Deferral : IUnknown
{
    static constexpr IID iid = guid("c10e7f7b-b585-46f0-a623-8befbf3e4ee0");
    // Ends the postponement that GetDeferral began. It works once: Deferral in WebView2Testing.cpp
    // answers a second call with E_UNEXPECTED.
    virtual HRESULT Complete() = 0;
};

struct ICoreWebView2HttpRequestHeaders : IUnknown
{
    static constexpr IID iid = guid("e86cac0e-5523-465c-b536-8fb9fc8c8c60");
    // A header that is absent gives a failing HRESULT and a null value, not an empty string.
    // Contains tells absence apart without an error to handle.
    virtual HRESULT GetHeader(LPCWSTR name, LPWSTR* value) = 0;
    virtual HRESULT Contains(LPCWSTR name, BOOL* contains) = 0;
};

struct ICoreWebView2WebResourceRequest : IUnknown
{
    static constexpr IID iid = guid("97055cd4-512c-4264-8b5f-e3f446cea6a5");
    virtual HRESULT get_Uri(LPWSTR* uri) = 0;
    virtual HRESULT get_Method(LPWSTR* method) = 0;
    // As usual in COM, the pointer handed out carries its own reference, which the caller
    // releases. A ComPtr does this by itself.
    virtual HRESULT get_Headers(ICoreWebView2HttpRequestHeaders** headers) = 0;
};

struct ICoreWebView2WebResourceResponse : IUnknown
{
    static constexpr IID iid = guid("aafcc94f-fa27-48fd-97df-830ef75aaec9");
    virtual HRESULT get_StatusCode(int* status) = 0;
    virtual HRESULT get_ReasonPhrase(LPWSTR* reason) = 0;
    // The stream may come back null for a response without a body, so test the pointer before
    // reading, as feedWebResourceRequest does.
    virtual HRESULT get_Content(IStream** content) = 0;
};

struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown
{
    static constexpr IID iid = guid("453e667f-12c7-49d4-be6d-ddbe7956f57a");
    virtual HRESULT get_Request(ICoreWebView2WebResourceRequest** request) = 0;
    // Gives null until a handler has called put_Response.
    virtual HRESULT get_Response(ICoreWebView2WebResourceResponse** response) = 0;
    virtual HRESULT put_Response(ICoreWebView2WebResourceResponse* response) = 0;
    // Lets a handler return first and put its response later. The request counts as deferred while
    // a deferral taken here is not completed.
    virtual HRESULT GetDeferral(ICoreWebView2Deferral** deferral) = 0;
    virtual HRESULT get_ResourceContext(int* context) = 0;
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown
{
    static constexpr IID iid = guid("0f99a40c-e962-4207-9e92-e3d542eff849");
    virtual HRESULT get_Source(LPWSTR* source) = 0;
    // Works for string and non-string messages alike, so a host that accepts both kinds reads this
    // form first.
    virtual HRESULT get_WebMessageAsJson(LPWSTR* json) = 0;
    /// E_INVALIDARG when the message is not a string.
    virtual HRESULT TryGetWebMessageAsString(LPWSTR* text) = 0;
};

struct ICoreWebView2NavigationCompletedEventArgs : IUnknown
{
    static constexpr IID iid = guid("30d68b7d-20d9-4752-a9ca-ec8448fbb5c1");
    virtual HRESULT get_IsSuccess(BOOL* success) = 0;
};

struct ICoreWebView2DOMContentLoadedEventArgs : IUnknown
{
    static constexpr IID iid = guid("16b1e21a-c503-44f2-84c9-70aba5031283");
    // The test driver's argument object reports 1 for each navigation, so the id cannot be used to
    // tell two navigations apart.
    virtual HRESULT get_NavigationId(std::uint64_t* id) = 0;
};

struct ICoreWebView2AcceleratorKeyPressedEventArgs : IUnknown
{
    static constexpr IID iid = guid("9f760f8a-fb79-42be-9990-7b56900fa9c7");
    virtual HRESULT get_KeyEventKind(int* kind) = 0;
    virtual HRESULT get_VirtualKey(UINT* key) = 0;
    virtual HRESULT get_Handled(BOOL* handled) = 0;
    // Tells the browser side that the host consumed the key. The handlers of one key press share
    // one argument object, so the last value written is the one that counts.
    virtual HRESULT put_Handled(BOOL handled) = 0;
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown
{
    static constexpr IID iid = guid("34acb11c-fc37-4418-9132-f9c21d1eafb9");
    virtual HRESULT get_Uri(LPWSTR* uri) = 0;
    // Offers an existing web view as the target of the new window. The outcome notes a view id
    // only when the object belongs to a registered view; for other pointers the id stays empty.
    virtual HRESULT put_NewWindow(ICoreWebView2* newWindow) = 0;
    virtual HRESULT get_NewWindow(ICoreWebView2** newWindow) = 0;
    virtual HRESULT put_Handled(BOOL handled) = 0;
    virtual HRESULT get_Handled(BOOL* handled) = 0;
    virtual HRESULT GetDeferral(ICoreWebView2Deferral** deferral) = 0;
};

// Handlers: objects with one Invoke, made with Callback<Handler>(function).
template <GUID Id, typename... Args> struct WebView2Handler : IUnknown
{
    static constexpr IID iid = Id;
    // Args come from the alias: completion handlers get an HRESULT first and then the result,
    // event handlers get the sender first and then the event arguments.
    virtual HRESULT Invoke(Args... args) = 0;
};
using ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler =
    WebView2Handler<guid("4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d"), HRESULT, ICoreWebView2Environment*>;
using ICoreWebView2CreateCoreWebView2ControllerCompletedHandler =
    WebView2Handler<guid("6c4819f3-c9b7-4260-8127-c9f5bde7f68c"), HRESULT, ICoreWebView2Controller*>;
using ICoreWebView2ExecuteScriptCompletedHandler =
    WebView2Handler<guid("49511172-cc67-4bca-9923-137112f4c4cc"), HRESULT, LPCWSTR>;
using ICoreWebView2WebMessageReceivedEventHandler =
    WebView2Handler<guid("57213f19-00e6-49fa-8e07-898ea01ecbd2"), ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
using ICoreWebView2NavigationCompletedEventHandler =
    WebView2Handler<guid("d33a35bf-1c49-4f98-93ab-006e0533fe1c"), ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*>;
using ICoreWebView2DOMContentLoadedEventHandler =
    WebView2Handler<guid("4bac7e9c-199e-49ed-87ed-249303acf019"), ICoreWebView2*, ICoreWebView2DOMContentLoadedEventArgs*>;
using ICoreWebView2AcceleratorKeyPressedEventHandler =
    WebView2Handler<guid("b29c7e28-fa79-41a8-8e44-65811c76dcb2"), ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs*>;
using ICoreWebView2WebResourceRequestedEventHandler =
    WebView2Handler<guid("ab00b74c-15f1-4646-80e8-e76341d25d71"), ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>;
using ICoreWebView2ContainsFullScreenElementChangedEventHandler =
    WebView2Handler<guid("e45d98b1-afef-45be-8baf-6c7728867f73"), ICoreWebView2*, IUnknown*>;
using ICoreWebView2NewWindowRequestedEventHandler =
    WebView2Handler<guid("d4c185fe-c81c-4989-97af-2d3fa7ab5651"), ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
using ICoreWebView2WindowCloseRequestedEventHandler =
    WebView2Handler<guid("5c19e9e0-092f-486b-affa-ca8231913039"), ICoreWebView2*, IUnknown*>;

// The setters are spread over a chain of interfaces, 9 deriving from 6, 6 from 5, 5 from 4, and 4
// from this one. The host is given this base and has to query for a newer interface before it can
// use the later switches; a failed query means that the switch is not available.
struct ICoreWebView2Settings : IUnknown
{
    static constexpr IID iid = guid("e562e4f0-d7fa-43ac-8d71-c05150499f00");
    virtual HRESULT put_IsScriptEnabled(BOOL value) = 0;
    virtual HRESULT put_IsWebMessageEnabled(BOOL value) = 0;
    virtual HRESULT put_AreDefaultScriptDialogsEnabled(BOOL value) = 0;
    virtual HRESULT put_AreDefaultContextMenusEnabled(BOOL value) = 0;
    virtual HRESULT put_IsZoomControlEnabled(BOOL value) = 0;
    virtual HRESULT put_AreDevToolsEnabled(BOOL value) = 0;
};
struct ICoreWebView2Settings4 : ICoreWebView2Settings
{
    // Each link has its own iid, which hides the inherited one. Leaving it out would make a query
    // for the newer interface ask for the base instead. BaseInterface names the link one step
    // down.
    static constexpr IID iid = guid("c9cb4f1e-5ef8-4e1d-a3df-12d1c4a3bb36");
    using BaseInterface = ICoreWebView2Settings;
    virtual HRESULT put_AreBrowserAcceleratorKeysEnabled(BOOL value) = 0;
};
struct ICoreWebView2Settings5 : ICoreWebView2Settings4
{
    static constexpr IID iid = guid("183e7052-1d03-43a0-ab99-98e043b66b39");
    using BaseInterface = ICoreWebView2Settings4;
    virtual HRESULT put_IsPinchZoomEnabled(BOOL value) = 0;
};
struct ICoreWebView2Settings6 : ICoreWebView2Settings5
{
    static constexpr IID iid = guid("11cb3acd-9bc8-43b8-83bf-f40753714f87");
    using BaseInterface = ICoreWebView2Settings5;
    virtual HRESULT put_IsSwipeNavigationEnabled(BOOL value) = 0;
};
struct ICoreWebView2Settings9 : ICoreWebView2Settings6
{
    static constexpr IID iid = guid("0528a73b-e92d-49f4-927a-e547dddaa37d");
    using BaseInterface = ICoreWebView2Settings6;
    virtual HRESULT put_IsNonClientRegionSupportEnabled(BOOL value) = 0;
};

struct ICoreWebView2 : IUnknown
{
    static constexpr IID iid = guid("76eceacb-0462-4d94-ac83-423a6793775e");
    // Returns the base interface only. The newer switches are reached by querying the object for
    // ICoreWebView2Settings4 and later.
    virtual HRESULT get_Settings(ICoreWebView2Settings** settings) = 0;
    virtual HRESULT get_Source(LPWSTR* uri) = 0;
    virtual HRESULT Navigate(LPCWSTR uri) = 0;
    // The call does not return the script's result. The handler receives it later as JSON text, so
    // a script that yields a string arrives with its quotes.
    virtual HRESULT ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
    virtual HRESULT PostWebMessageAsJson(LPCWSTR json) = 0;
    virtual HRESULT PostWebMessageAsString(LPCWSTR text) = 0;
    // Handlers of one event are kept in a list, so a second registration adds to the first one and
    // does not replace it. They are invoked in list order.
    virtual HRESULT add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                           EventRegistrationToken* token) = 0;
    virtual HRESULT add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                            EventRegistrationToken* token) = 0;
    // Registering is not enough to see requests. A filter has to match the address first, and
    // filters are added through ICoreWebView2_22 below.
    virtual HRESULT add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                             EventRegistrationToken* token) = 0;
    virtual HRESULT add_ContainsFullScreenElementChanged(ICoreWebView2ContainsFullScreenElementChangedEventHandler* handler,
                                                         EventRegistrationToken* token) = 0;
    virtual HRESULT add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                           EventRegistrationToken* token) = 0;
    virtual HRESULT add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler* handler,
                                             EventRegistrationToken* token) = 0;
    // The change event passes null as its arguments, so a handler has to ask here for the new
    // state.
    virtual HRESULT get_ContainsFullScreenElement(BOOL* contains) = 0;
    virtual HRESULT OpenDevToolsWindow() = 0;
};

struct ICoreWebView2_2 : ICoreWebView2
{
    static constexpr IID iid = guid("9e8f0cf8-e670-4b5e-b2bc-73e061e3184c");
    using BaseInterface = ICoreWebView2;
    virtual HRESULT add_DOMContentLoaded(ICoreWebView2DOMContentLoadedEventHandler* handler,
                                         EventRegistrationToken* token) = 0;
};

struct ICoreWebView2_22 : ICoreWebView2_2
{
    static constexpr IID iid = guid("db75dfc7-a857-4632-a398-6969dde26c0a");
    using BaseInterface = ICoreWebView2_2;
    // In the address pattern '*' stands for any run of characters, including none; matches() in
    // WebView2Testing.cpp does the comparison. Without a matching filter the request handlers are
    // not invoked.
    virtual HRESULT AddWebResourceRequestedFilterWithRequestSourceKinds(LPCWSTR uri, int context,
                                                                        int sourceKinds) = 0;
};

// Ties a web view to a host window: visibility, position, focus and parent belong here, and the
// content belongs to ICoreWebView2. Accelerator keys are reported here too, with the controller as
// the sender.
struct ICoreWebView2Controller : IUnknown
{
    static constexpr IID iid = guid("4d00c0d1-9434-4eb6-8078-8697a560334f");
    virtual HRESULT get_IsVisible(BOOL* visible) = 0;
    virtual HRESULT put_IsVisible(BOOL visible) = 0;
    virtual HRESULT get_Bounds(RECT* bounds) = 0;
    virtual HRESULT put_Bounds(RECT bounds) = 0;
    virtual HRESULT MoveFocus(int reason) = 0;
    virtual HRESULT add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* handler,
                                              EventRegistrationToken* token) = 0;
    virtual HRESULT get_ParentWindow(HWND* parent) = 0;
    virtual HRESULT put_ParentWindow(HWND parent) = 0;
    virtual HRESULT Close() = 0;
    virtual HRESULT get_CoreWebView2(ICoreWebView2** webView) = 0;
};

struct ICoreWebView2Environment : IUnknown
{
    static constexpr IID iid = guid("b96d755e-0319-4e92-a296-23436f46a1fc");
    // Returns before the controller exists. The return value covers only the start of the
    // creation; failure of the creation itself reaches the handler as its HRESULT, to be checked
    // before the controller pointer is used.
    virtual HRESULT CreateCoreWebView2Controller(HWND parent,
                                                 ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
    /// headers: "Name: value" lines, each ended by CR LF.
    virtual HRESULT CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                              ICoreWebView2WebResourceResponse** response) = 0;
};

struct ICoreWebView2CustomSchemeRegistration : IUnknown
{
    static constexpr IID iid = guid("d60ac92c-37a6-4b26-a39e-95cfe59047bb");
    virtual HRESULT put_TreatAsSecure(BOOL value) = 0;
    virtual HRESULT put_HasAuthorityComponent(BOOL value) = 0;
    // origins points to count strings. The registration object below keeps them as strings of its
    // own.
    virtual HRESULT SetAllowedOrigins(UINT count, LPCWSTR* origins) = 0;
};

// Set these values before the environment is requested, since the browser takes its arguments when
// it starts.
struct ICoreWebView2EnvironmentOptions : IUnknown
{
    static constexpr IID iid = guid("2fde08a8-1e9a-4766-8c05-95a9ceb9d1c5");
    virtual HRESULT put_AdditionalBrowserArguments(LPCWSTR arguments) = 0;
    virtual HRESULT get_AdditionalBrowserArguments(LPWSTR* arguments) = 0;
};

// Unlike the settings interfaces, this one derives from IUnknown and not from the plain options. A
// pointer to the plain options does not convert to it, so a host has to query for it and cope with
// a refusal.
struct ICoreWebView2EnvironmentOptions4 : IUnknown
{
    static constexpr IID iid = guid("ac52d13f-0d38-475a-9dca-876580d6793e");
    virtual HRESULT SetCustomSchemeRegistrations(UINT count, ICoreWebView2CustomSchemeRegistration** schemes) = 0;
};

/// The standard options object (as the SDK ships it): made with Make<CoreWebView2EnvironmentOptions>().
class CoreWebView2EnvironmentOptions
    : public RuntimeClass<ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions4>
{
public:
    /// Without ICoreWebView2EnvironmentOptions4 when a test fails that name.
    HRESULT QueryInterface(REFIID riid, void** object) override;
    HRESULT put_AdditionalBrowserArguments(LPCWSTR arguments) override;
    HRESULT get_AdditionalBrowserArguments(LPWSTR* arguments) override;
    HRESULT SetCustomSchemeRegistrations(UINT count, ICoreWebView2CustomSchemeRegistration** schemes) override;

    std::u16string browserArguments;
    // Holding ComPtrs keeps the registrations alive for as long as the options object, even after
    // the host has released its own pointers.
    std::vector<ComPtr<ICoreWebView2CustomSchemeRegistration>> schemes;
};

/// The standard scheme registration object: Make<CoreWebView2CustomSchemeRegistration>(u"mirl").
class CoreWebView2CustomSchemeRegistration : public RuntimeClass<ICoreWebView2CustomSchemeRegistration>
{
public:
    explicit CoreWebView2CustomSchemeRegistration(LPCWSTR scheme);
    HRESULT put_TreatAsSecure(BOOL value) override;
    HRESULT put_HasAuthorityComponent(BOOL value) override;
    HRESULT SetAllowedOrigins(UINT count, LPCWSTR* origins) override;

    std::u16string scheme;
    // Both flags stay off until the host sets them, so a scheme that needs secure treatment or a
    // host part in its addresses has to ask for it.
    bool treatAsSecure = false;
    bool hasAuthorityComponent = false;
    std::vector<std::u16string> allowedOrigins;
};

/// Starts creating the environment; the handler runs once the calling thread dispatches
/// its messages (or when a test releases held creations).
HRESULT createCoreWebView2EnvironmentWithOptions(LPCWSTR browserFolder, LPCWSTR userDataFolder,
                                                 ICoreWebView2EnvironmentOptions* options,
                                                 ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
} // namespace Platform
