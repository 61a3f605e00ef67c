#pragma once
// The views' browser windows on an X display, with or without a window manager. Each host
// window gets an X window of its own in its place: undecorated, as the host draws its own title
// bar, it shows the caption buttons where the host leaves room for them, carries the window's
// title and its one task-bar entry, and a drag of its caption band moves it (a double click
// maximises or restores it). The views' windows lose their decoration and become its transients,
// in its group and off the task bar, so that the window manager stacks and minimises them with it;
// a hidden view's window is withdrawn, out of the window manager's hands, so that nothing it does
// to the family shows it again. The keyboard focus the frame or another view's window gets goes
// on to the host window's focused view. Its moves, sizes, maximise and restore by the window
// manager become the host window's, which its views follow. Without a window manager the frame
// lies under the views, whose windows are found among the root's children. An X error ends no program: it is told, or skipped for a window that went. Made by
// main; its loop runs on the thread "xdesktop", reached by posting; what it asks of the host
// window is posted to the views' thread.

#include "platform/win32/webview2/ViewDesktop.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Host
{
class XDesktop final : public Platform::ViewDesktop
{
public:
    using Poster = std::function<void(std::function<void()>)>;

    /// Null without the display. toViews posts work to
    /// the thread that owns the host windows and their views.
    static std::shared_ptr<XDesktop> open(const std::string& display, Poster toViews);
    ~XDesktop() override;
    XDesktop(const XDesktop&) = delete;
    XDesktop& operator=(const XDesktop&) = delete;

    void adopt(Platform::HWND host, int view, const std::string& marker, int browser, std::function<void()> remark,
               std::function<void()> adopted) override;
    void moveView(int view, Platform::HWND host) override;
    void placeView(int view, const Platform::RECT& onScreen) override;
    void forget(int view) override;
    void showView(int view, bool shown) override;
    void focusView(int view) override;
    void dragCaption(Platform::HWND host, const std::string& phase, Platform::POINT pressedAt) override;
    void hostChanged(Platform::HWND host, const Platform::HostWindowShape& shape) override;

private:
    class Loop;
    XDesktop(std::unique_ptr<Loop> loop);
    void post(std::function<void(Loop&)> work);

    std::unique_ptr<Loop> loop;
    std::thread thread;
};
} // namespace Host
