/*
 * Checks the clipboard and global memory calls through a window whose messages are recorded. The
 * fixture makes that window the owner, promises formats without data, and lets a second thread act
 * as another program that opens, reads or empties the clipboard. Requests for promised data travel
 * back as messages to the window, so the main thread has to keep serving messages until the second
 * thread ends. Live block counts taken before and after show that memory is released.
 */
#include <gtest/gtest.h>

#include "platform/win32/Clipboard.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/GlobalMemory.hpp"
#include "platform/win32/test/WindowTestSupport.hpp"

#include <cstring>
#include <thread>

using namespace Platform;
using namespace WindowTestSupport;

namespace
{
// The block is exactly as long as the text, with no closing zero, because bytesOf takes the length
// from the block. Once given to setClipboardData it belongs to the clipboard, so the tests do not
// free it.
HGLOBAL blockOf(const std::string& bytes)
{
    HGLOBAL block = globalAlloc(GMEM_MOVEABLE, bytes.size());
    std::memcpy(globalLock(block), bytes.data(), bytes.size());
    globalUnlock(block);
    return block;
}

std::string bytesOf(HGLOBAL block)
{
    const auto* data = static_cast<const char*>(globalLock(block));
    std::string bytes(data, globalSize(block));
    globalUnlock(block);
    return bytes;
}

// Runs another program's clipboard use on a thread while this one serves its messages.
template <typename Function> void asOtherProgram(Function function)
{
    // A plain join would stop this thread from answering its window's messages, and a reader
    // waiting for the owner to render could not go on.
    std::thread other(function);
    joinThread(other);
}

class ClipboardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The recorder and the clipboard are shared by the tests, so both are reset before the
        // window is made.
        recorder().clear();
        recorder().handlers.clear();
        resetClipboard();
        owner = makeWindow(recordingClass());
        format = registerClipboardFormat(u"Test Format");
    }
    void TearDown() override
    {
        // Windows go while the handlers are still in place, since destroying an owner with
        // promised formats sends it WM_RENDERALLFORMATS.
        for (HWND hwnd : liveWindows())
            destroyWindow(hwnd);
        resetClipboard();
        // A handler may capture the fixture, so none may be left once the fixture is gone.
        recorder().handlers.clear();
    }
    // A null handle promises the data for later, and the owner is asked with WM_RENDERFORMAT when
    // somebody wants it. Emptying makes the window that opened the clipboard its owner, so it has
    // to come before the formats are set. A failed ASSERT leaves this helper only, and the calling
    // test runs on.
    void offerDelayed(std::vector<UINT> formats)
    {
        ASSERT_TRUE(openClipboard(owner));
        ASSERT_TRUE(emptyClipboard());
        for (UINT f : formats)
            setClipboardData(f, nullptr);
        ASSERT_TRUE(closeClipboard());
    }
    HWND owner = nullptr;
    UINT format = 0;
};
} // namespace

TEST_F(ClipboardTest, DelayedFormatIsRenderedByItsOwnerOnAnotherThreadsRequest)
{
    recorder().handlers[WM_RENDERFORMAT] = [](HWND, WPARAM w, LPARAM) -> LRESULT {
        // The clipboard is not opened here: the reader on the other thread holds it open while it
        // waits for the format named in wParam.
        setClipboardData(static_cast<UINT>(w), blockOf("rendered"));
        return 0;
    };
    offerDelayed({format});
    EXPECT_EQ(getClipboardOwner(), owner);
    std::string got;
    asOtherProgram([&] {
        ASSERT_TRUE(openClipboard(nullptr));
        got = bytesOf(getClipboardData(format));
        // This format was never offered, so the owner is not asked for it.
        EXPECT_EQ(getClipboardData(CF_UNICODETEXT), nullptr);
        closeClipboard();
    });
    EXPECT_EQ(got, "rendered");
    EXPECT_EQ(recorder().messages(owner).back(), WM_RENDERFORMAT);
}

TEST_F(ClipboardTest, OwnerThatRendersNothingGivesNoData)
{
    offerDelayed({format});
    asOtherProgram([&] {
        ASSERT_TRUE(openClipboard(nullptr));
        // With no handler for WM_RENDERFORMAT the promise stays unfulfilled, and the reader gets
        // null.
        EXPECT_EQ(getClipboardData(format), nullptr);
        closeClipboard();
    });
}

TEST_F(ClipboardTest, EmptyingByAnotherProgramTellsTheOwner)
{
    offerDelayed({format});
    // Drops what the offer itself recorded, so that the exact comparison below sees just the other
    // program's effect.
    recorder().clear();
    asOtherProgram([&] {
        ASSERT_TRUE(openClipboard(nullptr));
        ASSERT_TRUE(emptyClipboard());
        closeClipboard();
    });
    EXPECT_EQ(recorder().messages(owner), (std::vector<UINT>{WM_DESTROYCLIPBOARD}));
    // The other thread opened the clipboard without a window, so emptying it leaves no owner.
    EXPECT_EQ(getClipboardOwner(), nullptr);
}

TEST_F(ClipboardTest, DestroyedOwnerRendersAllBeforeItGoes)
{
    const UINT other = registerClipboardFormat(u"Never Rendered");
    recorder().handlers[WM_RENDERALLFORMATS] = [this](HWND hwnd, WPARAM, LPARAM) -> LRESULT {
        // Unlike in WM_RENDERFORMAT, nobody holds the clipboard open now, so the handler has to
        // open and close it itself.
        EXPECT_TRUE(openClipboard(hwnd));
        setClipboardData(format, blockOf("all"));
        closeClipboard();
        return 0;
    };
    offerDelayed({format, other});
    recorder().clear();
    destroyWindow(owner);
    EXPECT_EQ(recorder().messages(owner), (std::vector<UINT>{WM_RENDERALLFORMATS, WM_DESTROY, WM_NCDESTROY}));
    ASSERT_TRUE(openClipboard(nullptr));
    EXPECT_EQ(bytesOf(getClipboardData(format)), "all");
    // The handler rendered one of the two promised formats; the other promise goes with its owner.
    EXPECT_FALSE(isClipboardFormatAvailable(other));
    closeClipboard();
}

TEST_F(ClipboardTest, OpeningIsExclusiveToOneThread)
{
    ASSERT_TRUE(openClipboard(owner));
    std::thread([] {
        EXPECT_FALSE(openClipboard(nullptr));
        EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
        // A thread that does not hold the clipboard cannot close it for the one that does.
        EXPECT_FALSE(closeClipboard());
    }).join();
    // The holder may open it again, yet one close is enough: the next thread gets in afterwards.
    EXPECT_TRUE(openClipboard(owner));
    EXPECT_TRUE(closeClipboard());
    std::thread([] {
        EXPECT_TRUE(openClipboard(nullptr));
        closeClipboard();
    }).join();
}

TEST_F(ClipboardTest, CallsNeedAnOpenClipboard)
{
    EXPECT_FALSE(emptyClipboard());
    EXPECT_EQ(setClipboardData(format, nullptr), nullptr);
    EXPECT_EQ(getLastError(), ERROR_CLIPBOARD_NOT_OPEN);
    EXPECT_EQ(getClipboardData(format), nullptr);
    EXPECT_EQ(enumClipboardFormats(0), 0u);
}

TEST_F(ClipboardTest, FormatsEnumerateInPlacementOrderAndBlocksAreFreed)
{
    const std::size_t before = liveGlobalBlocks();
    ASSERT_TRUE(openClipboard(owner));
    emptyClipboard();
    setClipboardData(CF_UNICODETEXT, blockOf("a"));
    setClipboardData(format, blockOf("b"));
    setClipboardData(CF_UNICODETEXT, blockOf("c")); // replaces and frees "a"
    // Three blocks were placed, but "c" took the place of "a", so two remain alive.
    EXPECT_EQ(liveGlobalBlocks(), before + 2);
    // Replacing the data keeps the format's first place in the order. Each call takes the previous
    // format, starting from 0, and 0 also marks the end.
    EXPECT_EQ(enumClipboardFormats(0), CF_UNICODETEXT);
    EXPECT_EQ(enumClipboardFormats(CF_UNICODETEXT), format);
    EXPECT_EQ(enumClipboardFormats(format), 0u);
    EXPECT_EQ(bytesOf(getClipboardData(CF_UNICODETEXT)), "c");
    emptyClipboard();
    closeClipboard();
    EXPECT_EQ(liveGlobalBlocks(), before);
}

TEST_F(ClipboardTest, RegisteredFormatsAreStableAndNamed)
{
    // Names are matched without regard to case, so this gives the same number again.
    EXPECT_EQ(registerClipboardFormat(u"test format"), format);
    EXPECT_GE(format, 0xC000u);
    EXPECT_NE(registerClipboardFormat(u"HTML Format"), format);
    char16_t name[1000];
    EXPECT_EQ(getClipboardFormatName(format, name, 1000), 11);
    EXPECT_EQ(std::u16string(name), u"Test Format");
    // The size counts the closing zero: room for 5 holds 4 characters, "Test".
    EXPECT_EQ(getClipboardFormatName(format, name, 5), 4);
    EXPECT_EQ(std::u16string(name), u"Test");
    // A predefined format has no registered name, which gives length 0.
    EXPECT_EQ(getClipboardFormatName(CF_UNICODETEXT, name, 1000), 0);
}

TEST_F(ClipboardTest, ListenersHearOfChanges)
{
    addClipboardFormatListener(owner);
    asOtherProgram([&] {
        openClipboard(nullptr);
        emptyClipboard();
        setClipboardData(CF_UNICODETEXT, blockOf("x"));
        closeClipboard();
    });
    MSG msg;
    ASSERT_TRUE(peekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_CLIPBOARDUPDATE);
    EXPECT_EQ(msg.hwnd, owner);
}

TEST_F(ClipboardTest, FailureOnDemand)
{
    // The count makes two calls fail, and the third goes through.
    failCall("OpenClipboard", 2);
    EXPECT_FALSE(openClipboard(owner));
    EXPECT_FALSE(openClipboard(owner));
    EXPECT_TRUE(openClipboard(owner));
    failCall("EmptyClipboard");
    EXPECT_FALSE(emptyClipboard());
    closeClipboard();
}

TEST(GlobalMemory, ExactSizesLocksAndLiveCount)
{
    const std::size_t before = liveGlobalBlocks();
    // An odd size shows that globalSize does not round up.
    HGLOBAL block = globalAlloc(GMEM_MOVEABLE, 13);
    EXPECT_EQ(globalSize(block), 13u);
    EXPECT_EQ(liveGlobalBlocks(), before + 1);
    EXPECT_NE(globalLock(block), nullptr);
    EXPECT_NE(globalLock(block), nullptr);
    // Two locks need two unlocks. The result is true while a lock remains and false when the last
    // one goes, so ERROR_SUCCESS is what tells that false from a failure.
    EXPECT_TRUE(globalUnlock(block));
    EXPECT_FALSE(globalUnlock(block));
    EXPECT_EQ(getLastError(), ERROR_SUCCESS);
    EXPECT_EQ(globalFree(block), nullptr);
    // globalFree returns null on success and the handle itself on failure, as here for a block
    // already freed.
    EXPECT_EQ(globalFree(block), block);
    EXPECT_EQ(globalLock(block), nullptr);
    EXPECT_EQ(liveGlobalBlocks(), before);
    failCall("GlobalAlloc");
    EXPECT_EQ(globalAlloc(GMEM_MOVEABLE, 1), nullptr);
}

TEST(GlobalMemory, DropHandleNamesItsFiles)
{
    HDROP drop = makeDropHandle({u"/tmp/a b.odt", u"/x/\u00e9.txt"}, POINT{5, 6}, false);
    // Index 0xFFFFFFFF asks for the number of files; a real index with a null buffer asks for the
    // length without the closing zero.
    EXPECT_EQ(dragQueryFile(drop, 0xFFFFFFFF, nullptr, 0), 2u);
    EXPECT_EQ(dragQueryFile(drop, 2, nullptr, 0), 0u);
    EXPECT_EQ(dragQueryFile(drop, 0, nullptr, 0), 12u);
    char16_t buffer[8];
    // A buffer of 8 takes 7 characters and the zero, so the 12-character path is cut after the
    // space.
    EXPECT_EQ(dragQueryFile(drop, 0, buffer, 8), 7u);
    EXPECT_EQ(std::u16string(buffer), u"/tmp/a ");
    char16_t whole[32];
    EXPECT_EQ(dragQueryFile(drop, 1, whole, 32), 8u);
    EXPECT_EQ(std::u16string(whole), u"/x/\u00e9.txt");
    POINT point;
    EXPECT_TRUE(dragQueryPoint(drop, &point));
    EXPECT_EQ(point.x, 5);
    dragFinish(drop);
    HDROP outside = makeDropHandle({u"/a"}, POINT{-1, -1}, true);
    EXPECT_FALSE(dragQueryPoint(outside, &point));
    dragFinish(outside);
}
