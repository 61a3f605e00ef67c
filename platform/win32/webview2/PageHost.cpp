// The stand-in's views hosting the pages of the back end.
#include "platform/win32/WebView2State.hpp"
#include "platform/win32/Thread.hpp"
#include "platform/win32/WindowSystem.hpp"

namespace Platform
{
namespace
{
using namespace Detail;

std::u16string jsonString(const std::u16string& text)
{
    std::u16string json = u"\"";
    for (const char16_t c : text)
    {
        if (c == u'"' || c == u'\\')
            json += u'\\';
        if (c < 0x20)
        {
            static const char16_t* digits = u"0123456789abcdef";
            json += u"\\u00";
            json += digits[c >> 4];
            json += digits[c & 15];
            continue;
        }
        json += c;
    }
    return json + u'"';
}

// Holds the view weakly because the view owns its page and the page owns this site; a strong
// pointer would close a cycle and keep them alive.
class ViewSite : public PageSite
{
public:
    ViewSite(const std::shared_ptr<WebViewState>& view, DWORD thread) : view(view), thread(thread) {}

    void postWebMessage(std::u16string text) override
    {
        const auto state = view.lock();
        if (!state)
            return;
        const int id = state->record.id;
        // Captures the id, not the view, so a queued message does not prolong the view's life.
        postTask(thread, [id, text = std::move(text)] { injectWebMessage(id, jsonString(text), text); });
    }

    HWND window() const override
    {
        // Taken before the mutex and so released after it: if this is the last reference, the view
        // and its page end with the mutex free.
        const auto state = view.lock();
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        return state && !state->record.closed ? state->record.parent : nullptr;
    }

private:
    std::weak_ptr<WebViewState> view;
    DWORD thread;
};

std::shared_ptr<Page> pageOf(const std::shared_ptr<WebViewState>& view)
{
    // The returned copy keeps the page alive through the caller's call, even if that call
    // navigates or closes the view.
    std::lock_guard<std::mutex> lock(webView2Registry().mutex);
    return view->page;
}
} // namespace

namespace Detail
{
void startPage(const std::shared_ptr<WebViewState>& view, const std::u16string& uri)
{
    PageBackEnd backEnd;
    bool holdLoadEvents = false;
    {
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        backEnd = webView2Registry().pageBackEnd;
        holdLoadEvents = webView2Registry().options.holdLoadEvents;
    }
    const DWORD thread = getCurrentThreadId();
    std::shared_ptr<Page> page;
    // Runs without the mutex, since a page under construction may ask its site for the window,
    // which locks it.
    if (backEnd)
        page = backEnd(uri, std::make_shared<ViewSite>(view, thread));
    {
        // The old page goes after the lock: its end may reach the site.
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        view->page.swap(page);
    }
    page.reset();
    if (holdLoadEvents)
        return;
    const int id = view->record.id;
    // Posted, so both events arrive after the navigation call has returned, and they fire even
    // when no page was made.
    postTask(thread, [id] {
        fireDOMContentLoaded(id);
        fireNavigationCompleted(id, true);
    });
}

std::u16string runPageScript(const std::shared_ptr<WebViewState>& view, std::u16string_view script)
{
    const std::shared_ptr<Page> page = pageOf(view);
    return page ? page->executeScript(script) : u"null";
}

void pageLoaded(const std::shared_ptr<WebViewState>& view)
{
    if (const std::shared_ptr<Page> page = pageOf(view))
        page->loaded();
}

void dropPage(const std::shared_ptr<WebViewState>& view)
{
    // Outlives the block below, so the page's destructor runs after the mutex is released.
    std::shared_ptr<Page> page;
    {
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        page.swap(view->page);
    }
}
} // namespace Detail

void setPageBackEnd(PageBackEnd backEnd)
{
    std::lock_guard<std::mutex> lock(webView2Registry().mutex);
    webView2Registry().pageBackEnd = std::move(backEnd);
}
} // namespace Platform
