/*
 * Tests the bridge between the core's clipboard, which speaks MIME types, and the Windows
 * clipboard, which speaks numbered formats. The fixture resets the clipboard, the injected call
 * failures and the core's call log, which all tests of the process share. One group of tests puts
 * blocks on the clipboard from a second thread, standing in for another program, and reads them
 * back through the bridge. The other group offers types through the bridge and lets that thread
 * fetch them, so that data is rendered on demand from the core's content. The last test runs both
 * directions at once against a separate core thread.
 */
#include "windows/nimb/ClipboardBridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <thread>

#include "common/test/LogCapture.hpp"
#include "platform/win32/Clipboard.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/GlobalMemory.hpp"
#include "windows/nimb/ClipboardHtml.hpp"
#include "windows/nimb/CoreThreadCall.hpp"
#include "windows/nimb/test/HostWindowFixture.hpp"
#include "windows/nimb/test/SharedTestOffice.hpp"

using namespace Platform;

namespace
{
constexpr const char* PlainText = "text/plain;charset=utf-8";
// The windows_formatname parameter is what makes SVG readable: the tests below expect the bare
// image/svg+xml to map to no format.
constexpr const char* SvgWithName = "image/svg+xml;windows_formatname=\"image/svg+xml\"";

// Registering a name again yields the same number, so tests can call this wherever they need the
// format and compare the results.
UINT named(const char16_t* name) { return registerClipboardFormat(name); }

TestOffice& office() { return sharedTestOffice(); }

// Makes a movable block holding exactly these bytes, with no terminator added. Text formats must
// bring their own NULs. The caller owns the block until the clipboard takes it.
HGLOBAL blockOf(const std::string& bytes)
{
    HGLOBAL block = globalAlloc(GMEM_MOVEABLE, bytes.size());
    std::memcpy(globalLock(block), bytes.data(), bytes.size());
    globalUnlock(block);
    return block;
}

// Copies the whole block, trailing NULs included. A missing block gives "(null)", which keeps it
// apart from a block that is merely empty.
std::string bytesOf(HGLOBAL block)
{
    if (!block)
        return "(null)";
    const auto* data = static_cast<const char*>(globalLock(block));
    std::string bytes(data, globalSize(block));
    globalUnlock(block);
    return bytes;
}

// Runs function on a thread of its own and returns only when it has ended, so lambdas may capture
// the caller's locals by reference. An ASSERT that fails inside leaves just the lambda, and the
// test itself goes on.
template <typename Function> void asOtherProgram(Function function)
{
    std::thread other(function);
    joinThread(other);
}

/// Another program replaces the clipboard with these formats.
void placeAsOtherProgram(const std::vector<std::pair<UINT, HGLOBAL>>& formats)
{
    asOtherProgram([&] {
        ASSERT_TRUE(openClipboard(nullptr));
        // Emptying comes before setting: it removes the former content and tells its owner. An
        // empty format list therefore just clears the clipboard.
        emptyClipboard();
        // The order of the list matters, since formats are enumerated in the order they were set.
        for (const auto& [format, block] : formats)
            setClipboardData(format, block);
        closeClipboard();
    });
}

/// Opens the clipboard as a program does that waits while another one has it.
bool openPatiently()
{
    // Up to 2000 tries with a pause of 1 ms each, so it waits for at least two seconds before
    // giving up.
    for (int i = 0; i < 2000; ++i)
    {
        if (openClipboard(nullptr))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

/// Another program reads one format (rendered by the owner when only announced).
std::string readAsOtherProgram(UINT format)
{
    std::string bytes;
    asOtherProgram([&] {
        ASSERT_TRUE(openPatiently());
        bytes = bytesOf(getClipboardData(format));
        closeClipboard();
    });
    // Stays empty when the clipboard could not be opened, and is "(null)" when it was opened but
    // had no data for the format.
    return bytes;
}

std::vector<UINT> formatsOnClipboard()
{
    std::vector<UINT> formats;
    asOtherProgram([&] {
        ASSERT_TRUE(openClipboard(nullptr));
        // Enumeration starts at 0, continues from the format returned last, and ends when 0 comes
        // back.
        for (UINT format = enumClipboardFormats(0); format != 0; format = enumClipboardFormats(format))
            formats.push_back(format);
        closeClipboard();
    });
    return formats;
}

// Adds the null pointer that ends the array, so an empty list still passes a valid array, unlike
// the null array tested on its own below.
void offer(std::vector<const char*> types)
{
    types.push_back(nullptr);
    offerClipboardMimeTypes(types.data());
}

// Returns the result and the buffer in one string. The buffer is filled beforehand, so
// "false:untouched" proves that a failed read left it alone, and a successful read must replace
// the old content.
std::string read(const char* mimeType)
{
    std::vector<char> out{ 'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd' };
    const bool found = readClipboardContent(mimeType, out);
    return (found ? "true:" : "false:") + std::string(out.begin(), out.end());
}

class ClipboardBridgeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        resetClipboard();
        clearFailures();
        installClipboardCallbacks(*office().office);
        // Windows sends this message to an owner whose clipboard is emptied. Handing it over
        // directly keeps ownership from an earlier test out of this one.
        handleClipboardOwnerMessage(WM_DESTROYCLIPBOARD, 0);
        // Comes last, so that calls made during the set-up don't count in the tests.
        office().testing->clearCalls();
    }
    void TearDown() override
    {
        resetClipboard();
        clearFailures();
        // A poster may capture locals of the test body that set it, so it must not stay for the
        // next test.
        setCoreThreadPoster({});
    }

    // The window that owns the clipboard after an offer. As a member it exists before SetUp and
    // outlives TearDown.
    HostWindowFixture main;
};
} // namespace

// One type may give several formats, and their order is part of the result. Matching is
// case-sensitive, text/plain needs its charset, and the object descriptor is recognised whatever
// follows its semicolon.
TEST_F(ClipboardBridgeTest, MimeTypesMapToFormatsInOrder)
{
    const std::vector<std::pair<std::string, std::vector<UINT>>> cases = {
        { PlainText, { CF_UNICODETEXT } },
        { "text/rtf", { named(u"Rich Text Format") } },
        { "text/html", { named(u"HTML Format") } },
        { "text/markdown", { named(u"text/markdown"), named(u"Markdown") } },
        { "image/png", { named(u"image/png"), named(u"PNG") } },
        { "application/x-quenor-embed-source-xml;windows_formatname=\"Varn Embed Source (XML)\"",
          { named(u"Varn Embed Source (XML)") } },
        { "application/x-quenor-objectdescriptor-xml;anything", { named(u"Varn Object Descriptor (XML)") } },
        { SvgWithName, { named(u"image/svg+xml") } },
        { "image/svg+xml", {} },
        { "text/uri-list", {} },
        { "text/plain", {} },
        { "TEXT/HTML", {} },
    };
    for (const auto& [type, formats] : cases)
        EXPECT_EQ(mimeTypeToClipboardFormats(type), formats) << type;
}

// Not the exact reverse of the mapping above: both Markdown formats lead to one type, and file
// lists have a type here although text/uri-list cannot be offered.
TEST_F(ClipboardBridgeTest, FormatsMapToMimeTypes)
{
    const std::vector<std::pair<UINT, std::string>> cases = {
        { CF_HDROP, "text/uri-list" },
        { CF_UNICODETEXT, PlainText },
        { named(u"Markdown"), "text/markdown" },
        { named(u"PNG"), "image/png" },
        { named(u"image/svg+xml"), "image/svg+xml" },
        { named(u"HTML Format"), "text/html" },
        { named(u"Rich Text Format"), "text/rtf" },
        { named(u"FileNameW"), "text/uri-list" },
        { named(u"Varn Object Descriptor (XML)"),
          "application/x-quenor-objectdescriptor-xml;windows_formatname=\"Varn Object Descriptor (XML)\"" },
        { named(u"Something Else"), "" },
        { CF_TEXT, "" },
    };
    for (const auto& [format, type] : cases)
        EXPECT_EQ(clipboardFormatToMimeType(format), type) << format;
}

TEST_F(ClipboardBridgeTest, OfferAnnouncesFormatsForDelayedRendering)
{
    offer({ "text/markdown", "image/png" });
    EXPECT_TRUE(ownsClipboard());
    EXPECT_EQ(getClipboardOwner(), main.window());
    const std::vector<UINT> expected{ named(u"text/markdown"), named(u"Markdown"), named(u"image/png"), named(u"PNG") };
    EXPECT_EQ(formatsOnClipboard(), expected);
    EXPECT_TRUE(office().calls("getClipboard").empty()); // nothing rendered yet
}

TEST_F(ClipboardBridgeTest, OfferOfUnmappedTypesEmptiesAndAnnouncesNothing)
{
    for (const std::vector<const char*>& types : { std::vector<const char*>{ "text/uri-list" },
                                                  std::vector<const char*>{ "application/unknown" },
                                                  std::vector<const char*>{} })
    {
        // Foreign content goes in first, so an empty clipboard afterwards shows that the offer
        // cleared it even with nothing to announce.
        placeAsOtherProgram({ { CF_UNICODETEXT, blockOf(std::string("a\0\0\0", 4)) } });
        offer(types);
        EXPECT_FALSE(ownsClipboard());
        EXPECT_TRUE(formatsOnClipboard().empty());
    }
    offerClipboardMimeTypes(nullptr);
    EXPECT_FALSE(ownsClipboard());
}

TEST_F(ClipboardBridgeTest, ClipboardEmptiedByAnotherProgramEndsOwnership)
{
    offer({ "text/html" });
    ASSERT_TRUE(ownsClipboard());
    placeAsOtherProgram({});
    EXPECT_FALSE(ownsClipboard());
}

TEST_F(ClipboardBridgeTest, ListsEachMimeTypeOnceInEnumerationOrder)
{
    const std::u16string path = u"C:\\a.odt";
    placeAsOtherProgram({ { named(u"Markdown"), blockOf("m") },
                          { CF_HDROP, makeDropHandle({ path }, POINT{}, false) },
                          { named(u"text/markdown"), blockOf("m") },
                          { named(u"FileNameW"), blockOf(std::string("C\0:\0\0\0", 6)) },
                          { CF_TEXT, blockOf("t") },
                          { named(u"Private Thing"), blockOf("p") },
                          { CF_UNICODETEXT, blockOf(std::string("t\0\0\0", 4)) },
                          { named(u"image/svg+xml"), blockOf("<svg/>") } });
    // Eight formats give four types: text/markdown and FileNameW repeat types already listed,
    // while CF_TEXT and the private format have none. The first format of a type decides its
    // place.
    const std::vector<std::string> expected{ "text/markdown", "text/uri-list", PlainText, "image/svg+xml" };
    EXPECT_EQ(listClipboardMimeTypes(), expected);
}

TEST_F(ClipboardBridgeTest, ReadsFileListsAsFileUris)
{
    // A drive path gets a third slash and forward slashes, spaces become %20, and every URI ends
    // with CR LF, the last one too.
    placeAsOtherProgram({ { CF_HDROP, makeDropHandle({ u"C:\\My Docs\\a.odt", u"/tmp/b c.ods" }, POINT{}, false) } });
    EXPECT_EQ(read("text/uri-list"), "true:file:///C:/My%20Docs/a.odt\r\nfile:///tmp/b%20c.ods\r\n");
    // Here a backslash is part of a name, not a folder's end.
    placeAsOtherProgram({ { CF_HDROP, makeDropHandle({ u"/tmp/report\\old.odt" }, POINT{}, false) } });
    EXPECT_EQ(read("text/uri-list"), "true:file:///tmp/report%5Cold.odt\r\n");

    const std::u16string name = u"/tmp/x y.odt";
    // The 12 characters and their terminator take 26 bytes. The junk behind them must not reach
    // the URI.
    std::string bytes(reinterpret_cast<const char*>(name.c_str()), (name.size() + 1) * 2);
    placeAsOtherProgram({ { named(u"FileNameW"), blockOf(bytes + "junk") } });
    EXPECT_EQ(read("text/uri-list"), "true:file:///tmp/x%20y.odt\r\n");

    // Two NUL characters make an empty file name, which counts as no content.
    placeAsOtherProgram({ { named(u"FileNameW"), blockOf(std::string(4, '\0')) } });
    EXPECT_EQ(read("text/uri-list"), "false:untouched");
}

TEST_F(ClipboardBridgeTest, ReadsTextHtmlAndWholeBlocks)
{
    const std::u16string text = u"h\u00e9";
    // Two characters and the terminator in UTF-16 are 6 bytes. Reading drops the terminator and
    // converts to UTF-8.
    placeAsOtherProgram({ { CF_UNICODETEXT, blockOf(std::string(reinterpret_cast<const char*>(text.c_str()), 6)) },
                          { named(u"HTML Format"), blockOf(makeClipboardHtml("<html><body>Hi</body></html>")) },
                          { named(u"Rich Text Format"), blockOf(std::string("{\\rtf x}\0\0", 10)) },
                          { named(u"image/svg+xml"), blockOf("<svg/>") } });
    EXPECT_EQ(read(PlainText), "true:h\xc3\xa9");
    EXPECT_EQ(read("text/html"), "true:<body>Hi</body>");
    // RTF comes back as the whole block: 8 characters and 2 NULs, after the 5 characters of
    // "true:". The explicit length keeps the NULs in the expected string.
    EXPECT_EQ(read("text/rtf"), std::string("true:{\\rtf x}\0\0", 15));
    EXPECT_EQ(read("image/svg+xml"), "false:untouched");
    EXPECT_EQ(read(SvgWithName), "true:<svg/>");
    EXPECT_EQ(read("image/png"), "false:untouched");
}

TEST_F(ClipboardBridgeTest, RendersCoreContentPerFormat)
{
    office().testing->setOfficeClipboard(PlainText, "abc");
    const HGLOBAL block = renderClipboardFormat(CF_UNICODETEXT, PlainText);
    ASSERT_NE(block, nullptr);
    // Three characters and a terminator in UTF-16 make 8 bytes. The block was not given to the
    // clipboard, so the test frees it.
    EXPECT_EQ(bytesOf(block), std::string("a\0b\0c\0\0\0", 8));
    globalFree(block);

    office().testing->setOfficeClipboard("text/rtf", "");
    // Empty core content gives no block at all rather than one of size zero.
    EXPECT_EQ(renderClipboardFormat(named(u"Rich Text Format"), "text/rtf"), nullptr);
}

TEST_F(ClipboardBridgeTest, AnotherProgramGetsHtmlRenderedByTheOwnerWindow)
{
    const std::string html = "<html><body>Hi</body></html>";
    office().testing->setOfficeClipboard("text/html", html);
    offer({ "text/html" });
    EXPECT_EQ(readAsOtherProgram(named(u"HTML Format")), makeClipboardHtml(html));
    EXPECT_EQ(office().calls("getClipboard").size(), 1u);
    // Rendered data stays: a second read does not ask the core again.
    EXPECT_EQ(readAsOtherProgram(named(u"HTML Format")), makeClipboardHtml(html));
    EXPECT_EQ(office().calls("getClipboard").size(), 1u);
}

TEST_F(ClipboardBridgeTest, RenderAllRendersEveryFormatOnceAtMost)
{
    office().testing->setOfficeClipboard("text/markdown", "# m");
    offer({ "text/markdown" });
    renderAllClipboardFormats();
    // One type, but two formats announced for it, and each is rendered with a request of its own.
    EXPECT_EQ(office().calls("getClipboard").size(), 2u);
    EXPECT_EQ(readAsOtherProgram(named(u"Markdown")), "# m");
    EXPECT_EQ(readAsOtherProgram(named(u"text/markdown")), "# m");

    offer({ "text/markdown" });
    renderAllClipboardFormats();
    EXPECT_EQ(office().calls("getClipboard").size(), 2u);
}

TEST_F(ClipboardBridgeTest, OpeningGivesUpAfterTenTries)
{
    LogCapture log("error");
    failCall("OpenClipboard", 10);
    // The ten tries use up all ten injected failures, so the read below can open the clipboard
    // again.
    EXPECT_FALSE(try_open_clipboard(nullptr));
    EXPECT_TRUE(log.contains("OpenClipboard() failed repeatedly, last error: "));
    EXPECT_EQ(read(PlainText), "false:untouched"); // clipboard free again, but empty

    // The boundary case: nine failures leave the tenth try to succeed. The clipboard is then open
    // and has to be closed here.
    failCall("OpenClipboard", 9);
    EXPECT_TRUE(try_open_clipboard(nullptr));
    closeClipboard();
}

TEST_F(ClipboardBridgeTest, RenderOnMainWhileCoreThreadOffersDoesNotDeadlock)
{
    // The core's own thread: serves posted work in order, like the kit's run loop.
    std::mutex mutex;
    std::condition_variable wake;
    // The mutex guards both the queue and the stop flag.
    std::deque<std::function<void()>> work;
    bool stop = false;
    std::thread core([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;)
        {
            wake.wait(lock, [&] { return stop || !work.empty(); });
            // Reached with an empty queue only after stop was set, so work still queued at that
            // point is done first.
            if (work.empty())
                return;
            std::function<void()> next = std::move(work.front());
            work.pop_front();
            // The job runs without the lock, so that it and other threads can queue more work
            // meanwhile.
            lock.unlock();
            next();
            lock.lock();
        }
    });
    setCoreThreadPoster([&](std::function<void()> job) {
        std::lock_guard<std::mutex> lock(mutex);
        work.push_back(std::move(job));
        wake.notify_one();
        return true;
    });

    const std::string html = "<body>x</body>";
    office().testing->setOfficeClipboard("text/html", html);
    offer({ "text/html" });
    // Atomic because the core thread counts up without holding the mutex.
    std::atomic<int> offers{ 0 };
    for (int i = 0; i < 20; ++i)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The offer is queued just before the read starts, so over 20 rounds the two can
            // overlap in different ways.
            work.push_back([&] {
                offer({ "text/html" });
                ++offers;
            });
            wake.notify_one();
        }
        const std::string data = readAsOtherProgram(named(u"HTML Format"));
        // "(null)" is accepted because the read may fall into an offer that is replacing the
        // formats. An empty string, from a clipboard that never opened, fails.
        EXPECT_TRUE(data == makeClipboardHtml(html) || data == "(null)") << data;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        wake.notify_one();
    }
    // Must be reached on every path: destroying a thread that was not joined ends the process. For
    // that reason the body uses no ASSERT once the thread runs.
    core.join();
    EXPECT_EQ(offers.load(), 20);
}
