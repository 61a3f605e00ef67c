#include "windows/nimb/TitleBar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <Poco/Dynamic/Var.h>

#include "common/Png.hpp"
#include "common/SettingsStorage.hpp"
#include "common/test/LogCapture.hpp"
#include "platform/win32/Gdi.hpp"
#include "platform/win32/Registry.hpp"
#include "windows/nimb/WindowProcedures.hpp"
#include "windows/nimb/test/StripWindows.hpp"

using namespace Platform;

namespace
{
const char16_t* const Personalize = u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// The work area is 40 pixels shorter than the monitor at the bottom, and its right edge is at
// 1920, where a card has to stop.
MonitorSpec monitorAt(UINT dpi) { return MonitorSpec{ RECT{ 0, 0, 1920, 1080 }, RECT{ 0, 0, 1920, 1040 }, dpi, true }; }

RECT stripOf(const WindowState& window)
{
    RECT rect;
    tabStripRect(rect, window);
    return rect;
}

RECT documentOf(const WindowState& window)
{
    RECT rect;
    documentRect(rect, window);
    return rect;
}

std::optional<std::uint32_t> dwordAttribute(HWND hwnd, DWORD attribute)
{
    // Gives nullopt both for an attribute that was never set and for one that is not 4 bytes long,
    // so a test can tell "not set" from zero.
    const auto bytes = windowAttribute(hwnd, attribute);
    if (!bytes || bytes->size() != 4)
        return std::nullopt;
    std::uint32_t value = 0;
    std::memcpy(&value, bytes->data(), 4);
    return value;
}

/// A PNG image of one colour (red, green, blue, alpha).
std::string solidPng(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255)
{
    // Four bytes for each pixel, row by row, with colour values not multiplied by alpha.
    std::vector<unsigned char> pixels;
    for (int i = 0; i < width * height; ++i)
        pixels.insert(pixels.end(), { r, g, b, a });
    std::vector<char> png;
    Png::encodeSubBufferToPNG(pixels.data(), 0, 0, width, height, width, height, png, 0);
    return std::string(png.begin(), png.end());
}

/// Registers the hover card class for the test's life.
struct HoverCardClass
{
    HoverCardClass()
    {
        WNDCLASSEXW windowClass;
        windowClass.lpfnWndProc = HoverCardWndProc;
        windowClass.lpszClassName = u"NIMBTabHoverCard";
        registerClassEx(&windowClass);
    }
    // A window class can be unregistered only once its windows are gone, so this object must
    // outlive the helper that destroys the card.
    ~HoverCardClass() { unregisterClass(u"NIMBTabHoverCard", nullptr); }
};
} // namespace

// Each DPI gets a new helper, so bounds, styles and windows of the first round do not reach the
// second.
TEST(TitleBarTest, MetricsFollowTheDpiAndTheStripEndsAtTheCaptionButtons)
{
    struct Case
    {
        UINT dpi;
        int inset;
        int caption;
        LONG stripBottom;
        LONG buttonsWidth;
    };
    // The caption is the frame inset plus a band of 36 pixels at 96 DPI: 8 + 36 = 44. At 144 DPI
    // everything is 1.5 times that: 12 + 54 = 66, and the buttons take 207 instead of 138.
    for (const Case& c : { Case{ 96, 8, 44, 44, 138 }, Case{ 144, 12, 66, 66, 207 } })
    {
        StripWindows host;
        setMonitors({ monitorAt(c.dpi) });
        WindowState& window = host.window(RECT{ 100, 100, 1100, 800 });
        EXPECT_EQ(frameInset(window.hwnd), c.inset);
        EXPECT_EQ(captionHeight(window), c.caption);
        // Without a visible band the strip keeps its width but has no height, and the document
        // starts right below the inset.
        EXPECT_EQ(stripOf(window), (RECT{ 0, c.inset, 1000 - c.buttonsWidth, c.inset }));
        EXPECT_EQ(documentOf(window), (RECT{ 0, c.inset, 1000, 700 }));
        window.stripVisible = true;
        EXPECT_EQ(stripOf(window), (RECT{ 0, c.inset, 1000 - c.buttonsWidth, c.stripBottom }));
        EXPECT_EQ(documentOf(window), (RECT{ 0, c.stripBottom, 1000, 700 }));
        // Buttons 10 pixels in from the right edge; empty or unreadable bounds leave the whole width.
        setCaptionButtonBounds(window.hwnd, RECT{ 850, 0, 990, 30 });
        // The strip ends at the left edge of the buttons, 850, and not at the client width less
        // the width of the buttons, which would be 860.
        EXPECT_EQ(stripOf(window).right, 850);
        setCaptionButtonBounds(window.hwnd, RECT{ 0, 0, 0, 0 });
        EXPECT_EQ(stripOf(window).right, 1000);
        setCaptionButtonBounds(window.hwnd, std::nullopt);
        failCall("DwmGetWindowAttribute");
        EXPECT_EQ(stripOf(window).right, 1000);
        // The failure is cleared before the full screen checks, so they run with working calls.
        clearFailures();
        // Full screen: no caption, no band; the document view takes the whole client area.
        setWindowLongPtr(window.hwnd, GWL_STYLE, WS_POPUP | WS_VISIBLE);
        window.stripVisible = false;
        EXPECT_EQ(captionHeight(window), 0);
        EXPECT_EQ(documentOf(window), (RECT{ 0, 0, 1000, 700 }));
        EXPECT_EQ(stripOf(window), (RECT{ 0, 0, 1000, 0 }));
        // A window that is not tabbed has neither.
        WindowState& plain = host.window(RECT{ 0, 0, 500, 400 }, false);
        EXPECT_EQ(captionHeight(plain), 0);
        EXPECT_EQ(documentOf(plain), (RECT{ 0, 0, 500, 400 }));
    }
}

// Both document views get the same rectangle, the inactive one too, so switching tabs needs no new
// layout. The strip's width is 1000 less 138 for the caption buttons.
TEST(TitleBarTest, LayoutGivesTheStripAndEveryTabViewTheirRectangles)
{
    StripWindows host;
    WindowState& window = host.window(RECT{ 0, 0, 1000, 700 });
    DocumentTab& first = host.tab(window, "P");
    DocumentTab& second = host.tab(window, "Q");
    const int strip = host.strip(window);
    const int views[] = { host.view(first), host.view(second) };
    window.stripVisible = true;
    layoutWindow(window);
    EXPECT_EQ(StripWindows::record(strip).bounds, (RECT{ 0, 8, 862, 44 }));
    for (const int view : views)
        EXPECT_EQ(StripWindows::record(view).bounds, (RECT{ 0, 44, 1000, 700 }));
}

TEST(TitleBarTest, HitTestAt144DpiFindsResizeBandCaptionAndClientInBothDirections)
{
    StripWindows host;
    setMonitors({ monitorAt(144) });
    WindowState& window = host.window(RECT{ 100, 100, 1100, 800 });
    struct Case
    {
        LONG x;
        LONG y;
        bool rightToLeft;
        LRESULT hit;
    };
    // Pairs of neighbouring rows mark the borders: 11 is the last row of the top resize band of
    // 12, and 65 the last row of the caption of 66. In a right-to-left window the two top corners
    // swap, while the middle of the top edge stays the same.
    const Case cases[] = {
        { 5, 5, false, HTTOPLEFT },   { 995, 5, false, HTTOPRIGHT }, { 500, 11, false, HTTOP },
        { 500, 12, false, HTCAPTION }, { 500, 65, false, HTCAPTION }, { 500, 66, false, HTCLIENT },
        { 5, 5, true, HTTOPRIGHT },   { 995, 5, true, HTTOPLEFT },   { 500, 5, true, HTTOP },
    };
    for (const Case& c : cases)
    {
        setWindowLongPtr(window.hwnd, GWL_EXSTYLE, c.rightToLeft ? WS_EX_LAYOUTRTL : 0);
        // The message carries screen coordinates, so the window's origin of (100, 100) is added to
        // the client points of the table.
        EXPECT_EQ(captionHitTest(window, WM_NCHITTEST, 0, makeLParam(100 + c.x, 100 + c.y)), c.hit)
            << c.x << "," << c.y << (c.rightToLeft ? " rtl" : "");
    }
}

// A stored preference wins over the system setting, and without either the theme is light. The
// last two cases set the two against each other to show this.
TEST(TitleBarTest, ThemeFollowsThePreferenceThenTheSystemSettingAndColoursTheCaption)
{
    struct Case
    {
        std::optional<bool> preference;
        std::optional<std::uint32_t> appsUseLightTheme;
        const char* theme;
    };
    const Case cases[] = {
        { std::nullopt, std::nullopt, "light" }, { std::nullopt, 1, "light" }, { std::nullopt, 0, "dark" },
        { true, 1, "dark" },                     { false, 0, "light" },
    };
    // One configuration and registry for all: the preference is set only in the last cases.
    StripWindows host;
    for (const Case& c : cases)
    {
        // Settings stay in place from case to case, so cases without a preference have to come
        // before those with one.
        if (c.preference)
            Desktop::setDarkMode(*c.preference);
        if (c.appsUseLightTheme)
            regSetKeyValue(HKEY_CURRENT_USER, Personalize, u"AppsUseLightTheme", REG_DWORD, &*c.appsUseLightTheme, 4);
        const bool dark = std::string(c.theme) == "dark";
        EXPECT_EQ(currentThemeName(), c.theme);
        WindowState& tabbed = host.window(RECT{ 0, 0, 800, 600 });
        WindowState& plain = host.window(RECT{ 0, 0, 800, 600 }, false);
        // Works on all entries of gWindows, so windows of earlier cases are themed again as well;
        // only the two new ones are checked.
        applyTitleBarThemeToAll();
        EXPECT_EQ(dwordAttribute(tabbed.hwnd, DWMWA_USE_IMMERSIVE_DARK_MODE), dark ? 1u : 0u);
        EXPECT_EQ(dwordAttribute(tabbed.hwnd, DWMWA_CAPTION_COLOR), dark ? 0x303030u : 0xE8E8E8u);
        EXPECT_EQ(dwordAttribute(plain.hwnd, DWMWA_USE_IMMERSIVE_DARK_MODE), dark ? 1u : 0u);
        // A window without tabs gets the dark mode flag but no caption colour, since only tabbed
        // windows have a band to match.
        EXPECT_EQ(dwordAttribute(plain.hwnd, DWMWA_CAPTION_COLOR), std::nullopt);
    }
    WindowState& window = host.window(RECT{ 0, 0, 800, 600 });
    LogCapture log("debug");
    failCall("DwmSetWindowAttribute");
    applyTitleBarTheme(window.hwnd);
    // The number is the generic failure code 0x80004005 printed as a signed value. The failure is
    // logged and the caption is left without a colour.
    EXPECT_TRUE(log.contains("DwmSetWindowAttribute() for a dark title bar failed: -2147467259"));
    EXPECT_EQ(dwordAttribute(window.hwnd, DWMWA_CAPTION_COLOR), std::nullopt);
}

TEST(TitleBarTest, CssColoursParseOrFallBack)
{
    // A colour that no valid case yields, so a fallback cannot be taken for a parsed value.
    const COLORREF fallback = rgb(1, 2, 3);
    struct Case
    {
        const char* text;
        COLORREF colour;
    };
    // Short forms double each digit, so #abc is AA, BB, CC, and alpha is dropped in every form.
    // Five digits, parts above 255, too few parts and colour names fall back. An empty part
    // between commas is skipped, not read as 0: "0 , ,255 ,  7" gives 0, 255, 7.
    const Case cases[] = {
        { "#abc", rgb(0xAA, 0xBB, 0xCC) },   { "#abcd", rgb(0xAA, 0xBB, 0xCC) },
        { "#11223344", rgb(0x11, 0x22, 0x33) }, { "#A0b1C2", rgb(0xA0, 0xB1, 0xC2) },
        { " \t#fff\t ", rgb(255, 255, 255) }, { "#12345", fallback },
        { "#ggg", fallback },                 { "#", fallback },
        { "rgb(10, 20,30)", rgb(10, 20, 30) }, { "rgba(10,20,30,0.5)", rgb(10, 20, 30) },
        { "rgb(0 , ,255 ,  7)", rgb(0, 255, 7) }, { "rgb(300,0,0)", fallback },
        { "rgb(10,20)", fallback },           { "rgb(a,b,c)", fallback },
        { "red", fallback },                  { "hsl(0, 100%, 50%)", fallback },
        { "", fallback },                     { "  \t ", fallback },
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseCssColor(c.text, fallback), c.colour) << c.text;
}

// One window at 96 DPI with a visible strip and two tabs. The first tab added is the active one,
// so the second is the one that can show a card.
class HoverCardTest : public ::testing::Test
{
protected:
    HoverCardTest()
    {
        coInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        window = &host.window(RECT{ 100, 100, 1100, 800 });
        window->stripVisible = true;
        active = &host.tab(*window, "Active");
        hovered = &host.tab(*window, "Hovered", File, "file:///C:/Docs/report.odt");
    }

    void hover(int viewId, int x, bool alignRight = false)
    {
        // The colours are, in order, the card's background, its text, its border and, last, the
        // band around the thumbnail. They differ so that a pixel shows which one was used.
        showTabHoverCard(*window, viewId, x, 30, "rgb(248, 249, 250)", "#333", "#949494", alignRight, "#e8e8e8");
    }

    /// Moves the test clock and serves the timer.
    static void wait(DWORD milliseconds)
    {
        // Moving the clock alone shows nothing: the timer's message still has to be dispatched to
        // the card's window.
        advanceClock(milliseconds);
        StripWindows::pump();
    }

    std::uint32_t cardPixel(int x, int y) const
    {
        int width = 0;
        int height = 0;
        const std::vector<std::uint32_t> pixels = windowPixels(gHoverCard.window, &width, &height);
        // The mask drops the top byte and leaves red, green and blue. A point past the end of the
        // pixel list throws instead of reading beyond it.
        return pixels.at(static_cast<std::size_t>(y) * width + x) & 0xFFFFFF;
    }

    ~HoverCardTest() override { coUninitialize(); }

    // Declared before the helper so that it is destroyed after it, when the card's window no
    // longer uses the class.
    HoverCardClass cardClass;
    StripWindows host;
    WindowState* window = nullptr;
    DocumentTab* active = nullptr;
    DocumentTab* hovered = nullptr;
};

TEST_F(HoverCardTest, CardAppearsAfterHalfASecondWithLabelAndLetterboxedThumbnail)
{
    // The scale is 240 / 960 = 0.25, which makes the height 67.5, rounded to 68. The 135 rows of
    // the area leave 67 for the bands, 33 above and 34 below.
    hovered->thumbnail = solidPng(960, 270, 200, 40, 10); // scaled to 240 by 68
    hover(hovered->viewId, 50);
    ASSERT_TRUE(gHoverCard.window);
    // One millisecond short of the delay: the window exists already but must stay hidden.
    wait(499);
    EXPECT_FALSE(isWindowVisible(gHoverCard.window));
    wait(1);
    ASSERT_TRUE(isWindowVisible(gHoverCard.window));
    RECT card;
    getWindowRect(gHoverCard.window, &card);
    // Anchor: the strip's corner (100, 108) plus (50, 30); the card 4 pixels below it.
    EXPECT_EQ(card, (RECT{ 150, 142, 150 + 258, 142 + 177 }));
    EXPECT_EQ(getWindowText(gHoverCard.window), u"Preview of C:\\Docs\\report.odt");
    const std::vector<DrawnText> texts = drawnTexts();
    ASSERT_FALSE(texts.empty());
    // The label is the bare path and the last text drawn. The window's title adds "Preview of"
    // before it.
    EXPECT_EQ(texts.back().text, u"C:\\Docs\\report.odt");
    EXPECT_EQ(texts.back().rect, (RECT{ 11, 9, 249, 25 }));
    EXPECT_EQ(texts.back().format, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_PATH_ELLIPSIS);
    EXPECT_EQ(texts.back().colour, rgb(0x33, 0x33, 0x33));
    // The thumbnail area is 240 by 135 at (9, 33): image rows 33 ... 100 of it, band above and below.
    EXPECT_EQ(cardPixel(9 + 120, 33 + 67), 0xC8280Au);
    EXPECT_EQ(cardPixel(9 + 120, 33 + 10), 0xE8E8E8u);
    EXPECT_EQ(cardPixel(9 + 120, 33 + 130), 0xE8E8E8u);
    // The outer corner of the area shows the card's background, the next pixel almost the band.
    EXPECT_EQ(cardPixel(9, 33), 0xF8F9FAu);
    EXPECT_EQ(cardPixel(10, 34), 0xE9E9E9u);
    // The window manager rounds the card's corners and draws its border.
    EXPECT_TRUE(gHoverCard.roundedCorners);
    // The corner is plain background: with rounding left to the window manager the card paints no
    // border of its own.
    EXPECT_EQ(cardPixel(0, 0), 0xF8F9FAu);
    EXPECT_EQ(dwordAttribute(gHoverCard.window, DWMWA_BORDER_COLOR), 0x949494u);
}

TEST_F(HoverCardTest, SemiTransparentThumbnailIsComposedOverTheBand)
{
    // Has the same shape as the area, so there are no bands, and any band colour in the pixel
    // comes through the transparent image.
    hovered->thumbnail = solidPng(480, 270, 255, 0, 0, 128); // exactly 240 by 135
    hover(hovered->viewId, 50);
    wait(500);
    // Premultiplied red 128 over the band: 232 * (1 - 128/255) + 128, and 232 * (1 - 128/255).
    EXPECT_EQ(cardPixel(9 + 120, 33 + 67), 0xF47474u);
}

TEST_F(HoverCardTest, NoCardForTheActiveTabOrWithoutThumbnailAndTheCardStaysInTheWorkArea)
{
    hover(hovered->viewId, 50);
    wait(500);
    EXPECT_FALSE(isWindowVisible(gHoverCard.window));
    // The active tab now has a thumbnail, so only its being active can keep the card hidden.
    active->thumbnail = solidPng(16, 9, 0, 0, 0);
    hover(active->viewId, 10);
    wait(500);
    EXPECT_FALSE(isWindowVisible(gHoverCard.window));

    hovered->thumbnail = solidPng(16, 9, 0, 0, 0);
    hover(hovered->viewId, 1800);
    wait(500);
    ASSERT_TRUE(isWindowVisible(gHoverCard.window));
    RECT card;
    getWindowRect(gHoverCard.window, &card);
    // The anchor is at 100 + 1800 = 1900, and a card 258 wide would end at 2158. It is moved left
    // until it ends at the work area's edge.
    EXPECT_EQ(card.right, 1920);
    // A shown card follows a new hover at once; aligned right, its right edge is the anchor.
    hover(hovered->viewId, 600, true);
    getWindowRect(gHoverCard.window, &card);
    // The anchor is 100 + 600. The clock is not moved before this check, so the new place cannot
    // come from the timer.
    EXPECT_EQ(card.right, 700);
    hideTabHoverCard();
    EXPECT_FALSE(isWindowVisible(gHoverCard.window));
    EXPECT_EQ(gHoverCard.viewId, 0);
    // Waits twice the delay, to show that no timer left from an earlier hover brings the card
    // back.
    wait(1000);
    EXPECT_FALSE(isWindowVisible(gHoverCard.window));
}
