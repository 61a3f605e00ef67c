#pragma once
// Test helper for the host's page commands, file drops and printing, run on the
// test's thread as "main": a program layout in a private folder ("prog/", with
// "templates/", "mirl/" and "docs/" beside it), a hidden owner window and a tabbed
// document window whose procedure records what the host posts (payloads freed), the
// "NIMB" class recording too for windows the host makes itself. Forgets the records,
// queues and stand-in scripts when it goes.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/AppDocRegistry.hpp"
#include "common/Util.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"
#include "net/FakeSocket.hpp"
#include "platform/win32/Clipboard.hpp"
#include "platform/win32/Com.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/FileDialog.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Monitor.hpp"
#include "platform/win32/Shell.hpp"
#include "platform/win32/WebView2Testing.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/DocumentRequest.hpp"
#include "windows/nimb/FileDialogs.hpp"
#include "windows/nimb/FileDrop.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/HostWindows.hpp"
#include "windows/nimb/NIMB.hpp"
#include "windows/nimb/PageBridge.hpp"
#include "windows/nimb/PageCommands.hpp"
#include "windows/nimb/StartPage.hpp"
#include "windows/nimb/WindowProcedures.hpp"
#include "windows/nimb/test/SharedTestOffice.hpp"

/// One message the host posted to a recording window.
struct PostedMessage
{
    Platform::HWND hwnd = nullptr;
    Platform::UINT message = 0;
    Platform::WPARAM wParam = 0;
    Platform::LPARAM lParam = 0;
    std::string text; // the payload of WM_APP_EXECUTE_SCRIPT and WM_APP_POST_JSON
};

class HostCommandFixture : public ::testing::Test
{
protected:
    HostCommandFixture()
    {
        for (const char* folder : { "prog", "templates", "mirl", "docs" })
            std::filesystem::create_directories(_folder / folder);
        gProgramFolder = _folder / "prog/";
        gDocumentsFolderOverride = Util::utf8ToWide(_folder / "docs");
        gRecentFiles.load(_folder / "recentFiles.txt", 10);
        Platform::coInitializeEx(nullptr, Platform::COINIT_APARTMENTTHREADED);
        registerClasses();
        _owner = makeWindow(u"NimbTestOwner", 0);
        setHiddenOwnerWindow(_owner);
        _window = makeWindow(u"NIMB", Platform::WS_OVERLAPPEDWINDOW);
        WindowState& window = gWindows[_window];
        window.hwnd = _window;
        window.tabbed = true;
    }

    ~HostCommandFixture() override
    {
        for (auto& entry : gTabs)
            stopReaderThread(entry.second);
        gTabs.clear();
        // The test windows' procedure is not the host's: their overlays go here.
        for (auto& entry : gWindows)
            removeDropOverlay(entry.second);
        for (const Platform::HWND hwnd : Platform::liveWindows())
            if (hwnd != _owner)
                Platform::destroyWindow(hwnd);
        gWindows.clear();
        Platform::destroyWindow(_owner);
        setHiddenOwnerWindow(nullptr);
        Platform::resetWebView2();
        drain();
        gFilesToOpen.clear();
        gNextViewId = 1;
        gLastDocumentWindow = nullptr;
        gDocumentsFolderOverride.clear();
        Platform::resetFileDialogs();
        Platform::resetShell();
        Platform::resetMonitors();
        // What the commands put on the clipboard would outlive the test as a live global block.
        Platform::resetClipboard();
        Platform::clearFailures();
        posted().clear();
        if (_oldTmp)
            ::setenv("TMPDIR", _oldTmp->c_str(), 1);
        else if (_tmpChanged)
            ::unsetenv("TMPDIR");
        // Left registered, "NIMB" would make the next host in this process fail to start.
        for (const char16_t* name : _registered)
            Platform::unregisterClass(name, nullptr);
        Platform::coUninitialize();
    }

    /// The system's temporary folder becomes "tmp" in the test folder until the test ends.
    std::string useTemporaryFolder()
    {
        const std::string temporary = _folder / "tmp";
        std::filesystem::create_directories(temporary);
        if (const char* old = std::getenv("TMPDIR"); old && !_tmpChanged)
            _oldTmp = old;
        _tmpChanged = true;
        ::setenv("TMPDIR", temporary.c_str(), 1);
        return temporary;
    }

    /// Runs the command and expects the error line among what it logged.
    void expectError(DocumentTab& tab, const std::u16string& text, const std::string& line)
    {
        LogCapture log("error");
        EXPECT_TRUE(command(tab, text)) << Util::wideToUtf8(text);
        EXPECT_TRUE(log.contains(line)) << Util::wideToUtf8(text);
    }

    /// A tab of the document window, made active.
    DocumentTab& addDocumentTab(const std::string& title, int type = File)
    {
        WindowState& window = gWindows[_window];
        const std::string uri = type == Starter ? std::string() : fileUriOfPath(_folder / title);
        DocumentTab& tab = addTab(window, DocumentRequest{ title, uri }, type);
        window.activeViewId = tab.viewId;
        return tab;
    }

    /// Runs one "MSG " command and serves the messages it posted; false when no row took it.
    bool command(DocumentTab& tab, const std::u16string& text)
    {
        const bool handled = handlePageCommand(tab, text);
        drain();
        return handled;
    }

    /// Serves every queued message of this thread.
    static void drain()
    {
        Platform::MSG msg;
        while (Platform::peekMessage(&msg, nullptr, 0, 0, Platform::PM_REMOVE))
            Platform::dispatchMessage(&msg);
    }

    static std::vector<PostedMessage>& posted()
    {
        static std::vector<PostedMessage> messages;
        return messages;
    }

    static std::vector<PostedMessage> postedOf(Platform::UINT message)
    {
        std::vector<PostedMessage> found;
        std::copy_if(posted().begin(), posted().end(), std::back_inserter(found),
                     [message](const PostedMessage& m) { return m.message == message; });
        return found;
    }

    /// The server lines the host handed the page itself, in order.
    static std::vector<std::string> pageHeard()
    {
        constexpr std::string_view Prefix = "window.TheFakeWebSocket.onmessage({'data': window.b64d('";
        std::vector<std::string> lines;
        for (const PostedMessage& message : postedOf(WM_APP_EXECUTE_SCRIPT))
            if (message.text.starts_with(Prefix))
                lines.push_back(Util::base64Decode(
                    message.text.substr(Prefix.size(), message.text.size() - Prefix.size() - 5)));
        return lines;
    }

    /// Loads a file of the test folder in the stand-in core and registers it as the
    /// tab's document; the caller keeps the result alive.
    std::shared_ptr<TOKitDocument> loadCoreDocument(DocumentTab& tab, const std::string& fileName,
                                                    const std::string& content = "text")
    {
        const std::string path = _folder.write(fileName, content);
        std::shared_ptr<TOKitDocument> document(
            sharedTestOffice().office->documentLoad(fileUriOfPath(path).c_str(), ""));
        if (tab.appDocId == 0)
            tab.appDocId = newAppDocId();
        AppDocRegistry::get(tab.appDocId)->setDocument(document);
        return document;
    }

    /// Connects the tab to one end of an in-process pair and returns the other end (the "server").
    static int connectToTestServer(DocumentTab& tab)
    {
        int ends[2] = { -1, -1 };
        fakeSocketPipe2(ends);
        tab.fd = ends[0];
        return ends[1];
    }

    /// The next message on a test server end; "<none>" when none waits.
    static std::string readServer(int fd)
    {
        const int64_t size = fakeSocketAvailableDataLength(fd);
        if (size < 0)
            return "<none>";
        std::string message(static_cast<std::size_t>(size), '\0');
        fakeSocketRead(fd, message.data(), size);
        return message;
    }

    Platform::HWND window() const { return _window; }
    Platform::HWND owner() const { return _owner; }
    const TempDirectory& folder() const { return _folder; }

private:
    static Platform::LRESULT recordingProc(Platform::HWND hwnd, Platform::UINT message, Platform::WPARAM wParam,
                                           Platform::LPARAM lParam)
    {
        // The overlay's timer and shell drops go to the host's own procedure.
        if (message == Platform::WM_TIMER || message == Platform::WM_DROPFILES)
            return WndProc(hwnd, message, wParam, lParam);
        if (message < Platform::WM_APP && message != Platform::WM_CLOSE)
            return Platform::defWindowProc(hwnd, message, wParam, lParam);
        PostedMessage record{ hwnd, message, wParam, lParam, std::string() };
        if (message == WM_APP_EXECUTE_SCRIPT || message == WM_APP_POST_JSON)
        {
            char* text = reinterpret_cast<char*>(wParam);
            record.text = text;
            std::free(text);
        }
        posted().push_back(std::move(record));
        return 0;
    }

    void registerClasses()
    {
        for (const char16_t* name : { u"NimbTestOwner", u"NIMB", u"NIMBDropOverlayWindow" })
        {
            Platform::WNDCLASSEXW windowClass;
            windowClass.lpfnWndProc = recordingProc;
            windowClass.lpszClassName = name;
            if (Platform::registerClassEx(&windowClass))
                _registered.push_back(name);
        }
    }

    static Platform::HWND makeWindow(const char16_t* className, Platform::DWORD style)
    {
        return Platform::createWindowEx(0, className, u"", style, 0, 0, 1000, 800, nullptr, nullptr, nullptr,
                                        nullptr);
    }

    TempDirectory _folder;
    std::optional<std::string> _oldTmp;
    bool _tmpChanged = false;
    Platform::HWND _owner = nullptr;
    Platform::HWND _window = nullptr;
    std::vector<const char16_t*> _registered; // the classes this fixture registered, to unregister
};
