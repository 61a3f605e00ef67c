/*
 * Checks the HTML clipboard format in both directions: a header of byte offsets is put before the
 * HTML, and the fragment is cut out again by those offsets. The writer tests fix the exact bytes
 * and the choice of the body element. The reader tests feed headers that are damaged or out of
 * range, for which the result must be an empty string.
 */
#include "windows/nimb/ClipboardHtml.hpp"

#include <gtest/gtest.h>

#include "common/test/LogCapture.hpp"

namespace
{
/// The marked fragment of the wrapped input.
std::string fragmentOf(const std::string& html) { return readClipboardHtmlFragment(makeClipboardHtml(html)); }
} // namespace

TEST(ClipboardHtml, WrapsBodyElementWithExactOffsets)
{
    // The header takes 105 bytes. "<html>" (6) and the start marker (20) put the fragment at 131,
    // its 15 bytes end at 146, and the end marker (18) and "</html>" (7) lead to 171.
    const std::string data = makeClipboardHtml("<html><body>Hi</body></html>");
    EXPECT_EQ(data, "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000171\r\n"
                    "StartFragment:0000000131\r\nEndFragment:0000000146\r\n"
                    "<html><!--StartFragment--><body>Hi</body><!--EndFragment--></html>");
    EXPECT_EQ(data.size(), 171u);
    EXPECT_EQ(readClipboardHtmlFragment(data), "<body>Hi</body>");
}

TEST(ClipboardHtml, InputWithoutBodyIsTheWholeFragment)
{
    // The start marker ends at 105 + 20 = 125, "x" at 126 and the end marker at 126 + 18 = 144.
    EXPECT_EQ(makeClipboardHtml("x"), makeClipboardHtmlHeader(105, 144, 125, 126) +
                                          "<!--StartFragment-->x<!--EndFragment-->");
    EXPECT_EQ(makeClipboardHtmlHeader(0, 0, 0, 0).size(), 105u);
    // Numbers are padded to ten digits, but a longer one is not cut.
    EXPECT_EQ(formatHtmlOffset(12345678901u), "12345678901");
}

TEST(ClipboardHtml, ScannerFindsOnlyRealBodyTags)
{
    struct Case
    {
        const char* html;
        const char* fragment;
    };
    // Tags inside comments, quoted attributes, and title, script, style or textarea elements don't
    // count. Of several body tags the last one starts the fragment. Where no usable body is found,
    // the whole input is the fragment.
    const Case cases[] = {
        { "<!--<body>-->a<body>b</body>", "<body>b</body>" },
        { "<title><body></title>x", "<title><body></title>x" },
        { "<SCRIPT>'<body>'</script >y<body>z</body>", "<body>z</body>" },
        { "<style><body></style><textarea><body></TEXTAREA>", "<style><body></style><textarea><body></TEXTAREA>" },
        { "<p title=\"<body>\">t</p>", "<p title=\"<body>\">t</p>" },
        { "<BODY class='a>b'>c</Body>d", "<BODY class='a>b'>c</Body>" },
        { "<body>1<body>2</body>", "<body>2</body>" },
        { "<!-- never closed <body>x</body>", "<!-- never closed <body>x</body>" },
        { "a</body><body>b", "a</body><body>b" },
        { "<html><body>open", "<body>open" },
        { "<!DOCTYPE html><?xml x?>< body><body>q</body >r", "<body>q</body >" },
        { "<body-x><body>s</body>", "<body>s</body>" },
        { "<body>t</body", "<body>t</body" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(fragmentOf(c.html), c.fragment) << c.html;
}

TEST(ClipboardHtml, UnusableHeadersGiveEmptyFragment)
{
    const std::string body = "<b>x</b>";
    const char* headers[] = {
        "Version:0.9\r\nStartFragment:0000000010\r\nEndFragment:0000009999\r\n",   // end beyond the data
        "Version:0.9\r\nStartFragment:0000000070\r\nEndFragment:0000000070\r\n",   // not greater than start
        "Version:0.9\r\nEndFragment:0000000070\r\n",                                // no start line
        "Version:0.9\r\nStartFragment:0000000010\r\n",                              // no end line
        "Version:0.9\r\nStartFragment:0000000010\r\nEndFragment:99999999999\r\n",  // beyond 32 bits
    };
    for (const char* header : headers)
        EXPECT_EQ(readClipboardHtmlFragment(std::string(header) + body), "") << header;
}

TEST(ClipboardHtml, ReaderStopsAtFirstNul)
{
    std::string data = makeClipboardHtml("<body>Hi</body>");
    EXPECT_EQ(readClipboardHtmlFragment(data), "<body>Hi</body>");
    // The fragment spans bytes 125 to 140. With a NUL at 131 the data ends before the fragment
    // does, so nothing is returned.
    data.insert(data.find("Hi"), 1, '\0');
    EXPECT_EQ(readClipboardHtmlFragment(data), "");
}

TEST(ClipboardHtml, HostileHeadersGiveNoFragmentAndALogLine)
{
    const std::string body = "<b>x</b>";
    const std::string digits(50000, '1');
    // Overlong numbers are refused for their length alone: the third header has twelve digits,
    // though its value is only 1.
    const std::string headers[] = {
        // Any program may put this on the clipboard.
        "Version:0.9\r\nStartFragment:" + digits + "\r\nEndFragment:0000000070\r\n",
        "Version:0.9\r\nStartFragment:0000000010\r\nEndFragment:" + digits + "\r\n",
        "Version:0.9\r\nStartFragment:" + std::string(11, '0') + "1\r\nEndFragment:0000000070\r\n",
        // Fields are read only before the HTML.
        "Version:0.9\r\n<p>\r\nStartFragment:0000000001\r\nEndFragment:0000000005\r\n",
    };
    for (const std::string& header : headers)
    {
        // A new capture for each header, so that every one must log its own line.
        LogCapture log("warning");
        EXPECT_EQ(readClipboardHtmlFragment(header + body), "") << header.substr(0, 40);
        EXPECT_TRUE(log.contains("HTML clipboard data without a usable fragment")) << header.substr(0, 40);
    }
    // Ten digits, a malformed line before the real one and a bare CR or LF still read.
    const std::string header = "Version:0.9\nStartFragment:x\rStartFragment:68\rEndFragment:0000000071\n";
    // The header names its own length as the fragment's start: 12 + 16 + 17 + 23 = 68. Changing
    // any line of it means changing both offsets.
    ASSERT_EQ(header.size(), 68u);
    EXPECT_EQ(readClipboardHtmlFragment(header + body), "<b>");
}
