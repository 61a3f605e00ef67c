/*
 * Brings up a parent window, an environment, a controller and its view, in that order, because
 * each is needed to ask for the next. The two creations are asynchronous: a completion callback
 * stores the result in a member, and the constructor pumps messages before it uses that member.
 * Tests then borrow the objects through the accessors and call pump() whenever they expect further
 * callbacks.
 */
#pragma once
// Test helper: a WebView2 environment and one document view on a window of the
// calling thread, made through the stand-in's message loop. Releases everything
// and forgets the stand-in's views when destroyed.

#include <string>

#include "platform/win32/Messages.hpp"
#include "platform/win32/WebView2Testing.hpp"
#include "platform/win32/Window.hpp"

class WebViewFixture
{
public:
    WebViewFixture()
    {
        // A function-local static, so the class is registered once however many fixtures a process
        // makes.
        static const bool registered = [] {
            Platform::WNDCLASSEXW windowClass;
            windowClass.lpfnWndProc = Platform::defWindowProc;
            windowClass.lpszClassName = u"NimbTestViewParent";
            return Platform::registerClassEx(&windowClass) != 0;
        }();
        (void)registered;
        _window = Platform::createWindowEx(0, u"NimbTestViewParent", u"", 0, 0, 0, 800, 600, nullptr, nullptr,
                                           nullptr, nullptr);
        Platform::createCoreWebView2EnvironmentWithOptions(
            nullptr, u"UDF", nullptr,
            Platform::Callback<Platform::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                [this](Platform::HRESULT, Platform::ICoreWebView2Environment* created) {
                    _environment = created;
                    return Platform::S_OK;
                })
                .Get());
        pump();
        // Dereferences what the first callback stored, so the pump above has to come first.
        _environment->CreateCoreWebView2Controller(
            _window, Platform::Callback<Platform::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                         [this](Platform::HRESULT, Platform::ICoreWebView2Controller* created) {
                             _controller = created;
                             return Platform::S_OK;
                         })
                         .Get());
        pump();
        _controller->get_CoreWebView2(&_webView);
        // Takes the newest record, the last in the list, as the view just made.
        _viewId = Platform::webViews().back().id;
    }

    ~WebViewFixture()
    {
        // Lets go in the reverse order of creation, then dispatches what is still queued while the
        // window exists.
        _webView.Reset();
        _controller.Reset();
        _environment.Reset();
        Platform::resetWebView2();
        pump();
        Platform::destroyWindow(_window);
    }

    static void pump()
    {
        Platform::MSG msg;
        // peekMessage returns at once on an empty queue, so this never waits for a message.
        while (Platform::peekMessage(&msg, nullptr, 0, 0, Platform::PM_REMOVE))
            Platform::dispatchMessage(&msg);
    }

    // The pointers stay owned by the fixture and must not be used after it is gone.
    Platform::ICoreWebView2Environment* environment() const { return _environment.Get(); }
    Platform::ICoreWebView2* webView() const { return _webView.Get(); }
    int viewId() const { return _viewId; }
    Platform::HWND window() const { return _window; }

private:
    Platform::HWND _window = nullptr;
    Platform::ComPtr<Platform::ICoreWebView2Environment> _environment;
    Platform::ComPtr<Platform::ICoreWebView2Controller> _controller;
    Platform::ComPtr<Platform::ICoreWebView2> _webView;
    int _viewId = 0;
};
