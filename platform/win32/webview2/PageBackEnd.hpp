#pragma once
// The seam between the WebView2 stand-in and what a view shows: a back end makes a
// page for each address a view navigates to; the page hears the host's scripts
// and answers through its site. Pages live on the views' thread and are replaced
// at the next navigation or dropped when their view closes. Without a back end
// (the default) views show nothing and only record.

#include "platform/win32/Types.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Platform
{
/// The view's side, handed to its page; safe to keep after the view has gone.
class PageSite
{
public:
    virtual ~PageSite() = default;
    /// A string web message from the page, delivered to the host's handlers later on the views' thread.
    virtual void postWebMessage(std::u16string text) = 0;
    /// The window that holds the view; null once the view has gone.
    virtual HWND window() const = 0;
};

class Page
{
public:
    virtual ~Page() = default;
    /// The document has loaded (the view's DOMContentLoaded).
    virtual void loaded() = 0;
    /// Runs a script of the host; returns the result as JSON ("null" when there is none).
    virtual std::u16string executeScript(std::u16string_view script) = 0;
};

/// Makes the page for an address; null leaves the view blank.
using PageBackEnd = std::function<std::unique_ptr<Page>(std::u16string_view uri, std::shared_ptr<PageSite> site)>;

/// Installs the back end for the views navigated from now on; empty: none.
void setPageBackEnd(PageBackEnd backEnd);
} // namespace Platform
