/*
 * Checks that a UNO URL splits into connection, protocol and object name, and that each malformed
 * form is refused with a message naming its fault. Valid URLs are read back through the accessors
 * of their parts. Malformed ones are run from a table in which each entry pairs a URL with the
 * start of its expected message.
 */
#include "platform/componentrt/UnoUrl.hpp"

#include <gtest/gtest.h>

using rtl::OUString;

namespace
{
// Cuts each UTF-16 unit to one char, which keeps text intact just for ASCII; it serves the trace
// and failure output.
std::string narrow(std::u16string_view text) { return std::string(text.begin(), text.end()); }

TEST(UnoUrlTest, ValidUrlsGiveTheirParts)
{
    // The descriptor keeps its original spelling, while parameter keys are matched without regard
    // to case, so "Port" is found as "port".
    cppu::UnoUrl url(u"uno:socket,host=localhost,Port=2002;urp;StarOffice.ComponentContext");
    EXPECT_EQ(url.getConnection().getDescriptor(), u"socket,host=localhost,Port=2002");
    EXPECT_EQ(url.getConnection().getName(), u"socket");
    EXPECT_EQ(url.getConnection().getParameter(u"port"), u"2002");
    EXPECT_TRUE(url.getConnection().hasParameter(u"HOST"));
    EXPECT_FALSE(url.getConnection().hasParameter(u"pipe"));
    EXPECT_EQ(url.getProtocol().getDescriptor(), u"urp");
    EXPECT_EQ(url.getObjectName(), u"StarOffice.ComponentContext");

    // Escapes are decoded after the URL is split: %2C and %3B turn into a comma and a semicolon
    // inside the value without ending it. An empty value is allowed, and names come back in lower
    // case.
    cppu::UnoUrl upper(u"UNO:pipe,name=a%2Cb%3Bc,empty=;URP,negotiate=0;obj");
    EXPECT_EQ(upper.getConnection().getParameter(u"name"), u"a,b;c");
    EXPECT_EQ(upper.getConnection().getParameter(u"empty"), u"");
    EXPECT_EQ(upper.getProtocol().getName(), u"urp");
}

TEST(UnoUrlTest, MalformedUrlsNameTheirFault)
{
    struct Case
    {
        const char16_t* url;
        const char16_t* fault;
    };
    // Three parts are required, neither fewer nor more. PORT repeats port because keys ignore
    // case, and "%4" is broken because an escape needs two hex digits.
    const Case cases[] = {
        {u"socket;urp;obj", u"UNO URL lacks the scheme \"uno:\""},
        {u"uno:socket;urp", u"UNO URL is not \"uno:\" connection;protocol;object name"},
        {u"uno:socket;urp;obj;more", u"UNO URL is not \"uno:\" connection;protocol;object name"},
        {u"uno:socket;urp;", u"UNO URL has no valid object name"},
        {u"uno:socket;urp;has blank", u"UNO URL has no valid object name"},
        {u"uno:;urp;obj", u"UNO URL descriptor lacks a name of letters and digits"},
        {u"uno:sock-et;urp;obj", u"UNO URL descriptor lacks a name of letters and digits"},
        {u"uno:socket,host;urp;obj", u"UNO URL descriptor parameter lacks \"=\""},
        {u"uno:socket,=x;urp;obj", u"UNO URL descriptor parameter lacks a key of letters and digits"},
        {u"uno:socket,port=1,PORT=2;urp;obj", u"UNO URL descriptor repeats a parameter"},
        {u"uno:socket,host=%4;urp;obj", u"UNO URL descriptor has a broken escape"},
        {u"uno:socket;urp,x=%zz;obj", u"UNO URL descriptor has a broken escape"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(narrow(c.url));
        try
        {
            cppu::UnoUrl url{OUString(c.url)};
            // Reached when the constructor accepts a URL that it should refuse.
            ADD_FAILURE() << "accepted";
        }
        catch (const rtl::MalformedUriException& e)
        {
            // Compares just the beginning, so the message may carry further detail after the
            // fault.
            EXPECT_TRUE(e.getMessage().view().starts_with(c.fault)) << narrow(e.getMessage().view());
        }
    }
}
} // namespace
