/*
 * Fixes the text rules of the message protocol: reading name=value tokens as strings and numbers,
 * composing error messages, splitting version numbers, shortening messages for the log, hiding
 * secrets and refusing commands to readers. Most tests are tables of input and expected output.
 * The token readers return whether they found a usable value and leave the output variable alone
 * when they did not, so the tests give it a known value first. Shortening also hides secrets,
 * which the last test checks at the point where both meet.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/Protocol.hpp"
#include "common/StringVector.hpp"

TEST(Protocol, GetTokenString)
{
    std::string out = "old";
    // An empty value is still a value: the call succeeds and replaces "old" with nothing. Only the
    // first "=" separates, so "a=b" comes through whole.
    EXPECT_TRUE(Protocol::getTokenString("part=", "part", out));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(Protocol::getTokenString("part=a=b", "part", out));
    EXPECT_EQ(out, "a=b");
    out = "old";
    EXPECT_FALSE(Protocol::getTokenString("part", "part", out));
    EXPECT_FALSE(Protocol::getTokenString("parts=1", "part", out));
    EXPECT_EQ(out, "old");

    // With the name given twice, the first token wins.
    const StringVector v = StringVector::tokenize(std::string("tile x=1 part=2 part=3"));
    EXPECT_TRUE(Protocol::getTokenString(v, "part", out));
    EXPECT_EQ(out, "2");
    EXPECT_FALSE(Protocol::getTokenString(v, "y", out));
    EXPECT_FALSE(Protocol::getTokenString(StringVector(), "part", out));
}

TEST(Protocol, GetTokenInteger)
{
    // Trailing text is ignored, so "256px" gives 256, but a number beyond the range of int is
    // refused instead of being cut to the limit.
    const struct
    {
        const char* token;
        bool ok;
        int value;
    } cases[] = {
        {"width=", false, 0},          {"width=+12", true, 12},
        {"width=256px", true, 256},    {"widthx=1", false, 0},
        {"width=2147483647", true, 2147483647}, {"width=2147483648", false, 0},
        {"width=-2147483648", true, -2147483647 - 1}, {"width=abc", false, 0},
    };
    for (const auto& c : cases)
    {
        // None of the cases expects -99, so finding it afterwards proves that a failed call wrote
        // nothing.
        int out = -99;
        EXPECT_EQ(Protocol::getTokenInteger(c.token, "width", out), c.ok) << c.token;
        EXPECT_EQ(out, c.ok ? c.value : -99) << c.token;
    }
}

TEST(Protocol, GetTokenUnsignedFollowsStrtoul)
{
    // A minus sign wraps around as strtoul does: -4294967295 is 1 in 32 bits (4294967296 -
    // 4294967295) and 18446744069414584321 in 64. Too many digits give the largest value of the
    // type, and a minus does not turn that around. 4294967296 is therefore cut to 4294967295 in 32
    // bits yet exact in 64. Only one sign is accepted, so "+-1" fails.
    const struct
    {
        const char* token;
        bool ok;
        uint32_t value32;
        uint64_t value64;
    } cases[] = {
        {"n=5", true, 5, 5},
        {"n= \t7x", true, 7, 7},
        {"n=+9", true, 9, 9},
        {"n=-1", true, 4294967295u, 18446744073709551615ull},
        {"n=-4294967295", true, 1, 18446744069414584321ull},
        {"n=4294967296", true, 4294967295u, 4294967296ull},
        {"n=18446744073709551616", true, 4294967295u, 18446744073709551615ull},
        {"n=-99999999999999999999", true, 4294967295u, 18446744073709551615ull},
        {"n=", false, 0, 0},
        {"n=x", false, 0, 0},
        {"n=-", false, 0, 0},
        {"n=+-1", false, 0, 0},
        {"m=1", false, 0, 0},
    };
    for (const auto& c : cases)
    {
        // 123 is expected in none of the successful cases and shows that a failure left both
        // variables alone.
        uint32_t out32 = 123;
        uint64_t out64 = 123;
        EXPECT_EQ(Protocol::getTokenUInt32(c.token, "n", out32), c.ok) << c.token;
        EXPECT_EQ(Protocol::getTokenUInt64(c.token, "n", out64), c.ok) << c.token;
        EXPECT_EQ(out32, c.ok ? c.value32 : 123u) << c.token;
        EXPECT_EQ(out64, c.ok ? c.value64 : 123u) << c.token;
    }
}

TEST(Protocol, GetTokenStringFromMessage)
{
    std::string out;
    // The name must start a token: the "id=1" inside "xid=1" is passed over and the later token
    // gives 2.
    EXPECT_TRUE(Protocol::getTokenStringFromMessage("a xid=1 id=2", "id", out));
    EXPECT_EQ(out, "2");
    // A newline ends the value just as a blank does, so text from the next line does not get in.
    EXPECT_TRUE(Protocol::getTokenStringFromMessage("id=5\nmore", "id", out));
    EXPECT_EQ(out, "5");
    out = "x";
    // "idx" is a longer name and does not count. The empty value at the end is found here, behind
    // another token, whereas a message that is nothing but "id=" gives false.
    EXPECT_TRUE(Protocol::getTokenStringFromMessage("idx=3 id=", "id", out));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(Protocol::getTokenStringFromMessage("id=", "id", out));
    EXPECT_FALSE(Protocol::getTokenStringFromMessage("a xid=1 idy=2", "id", out));
}

TEST(Protocol, MakeErrorMessage)
{
    EXPECT_EQ(Protocol::makeErrorMessage("load", "faileddocloading"), "error: cmd=load kind=faileddocloading");
    // The detail is free text, so blanks and control characters are percent-encoded; unencoded, a
    // blank would split it into several tokens and a newline would end the line.
    EXPECT_EQ(Protocol::makeErrorMessage("load", "faileddocloading", "disk full"),
              "error: cmd=load kind=faileddocloading errordetail=disk%20full");
    EXPECT_EQ(Protocol::makeErrorMessage("tile", "invalid", "a\tb\r\nc"),
              "error: cmd=tile kind=invalid errordetail=a%09b%0D%0Ac");
}

TEST(Protocol, ParseVersion)
{
    using V = std::tuple<int, int, std::string>;
    // Parts that are absent are -1, not 0, so "7" can be told from "7.0".
    EXPECT_EQ(Protocol::parseVersion(""), V(-1, -1, ""));
    EXPECT_EQ(Protocol::parseVersion("7"), V(7, -1, ""));
    // Leading zeros are dropped and numbers after the second are ignored.
    EXPECT_EQ(Protocol::parseVersion("26.04.6.2"), V(26, 4, ""));
    // Text behind a hyphen is returned as the third part, unparsed.
    EXPECT_EQ(Protocol::parseVersion("6.2-17"), V(6, 2, "17"));
    // Letters behind the digits are skipped in both numbers; a part that starts with a letter
    // throws, as the next checks show.
    EXPECT_EQ(Protocol::parseVersion("6rc.2x"), V(6, 2, ""));
    EXPECT_THROW(Protocol::parseVersion("x.1"), std::invalid_argument);
    EXPECT_THROW(Protocol::parseVersion("1.y"), std::invalid_argument);
    // Too large for an int is reported by a different exception than not a number, the same two
    // that std::stoi throws.
    EXPECT_THROW(Protocol::parseVersion("99999999999.1"), std::out_of_range);
}

TEST(Protocol, AbbreviateMessage)
{
    EXPECT_EQ(Protocol::abbreviateMessage("tile part=0"), "tile part=0");
    // The dots say that something was left out. In "abc\n" nothing follows the newline, so there
    // are none.
    EXPECT_EQ(Protocol::abbreviateMessage("a\nb"), "a...");
    EXPECT_EQ(Protocol::abbreviateMessage("abc\n"), "abc");
    EXPECT_EQ(Protocol::abbreviateMessage(nullptr, 5), "");
    EXPECT_EQ(Protocol::abbreviateMessage(""), "");
    // The limit is 500 bytes of text, with the dots on top; exactly 500 bytes pass unchanged.
    EXPECT_EQ(Protocol::abbreviateMessage(std::string(600, 'x')), std::string(500, 'x') + "...");
    EXPECT_EQ(Protocol::abbreviateMessage(std::string(500, 'x')), std::string(500, 'x'));

    // Bytes 500 and 501 form one character: it stays whole.
    const std::string text = std::string(499, 'x') + "\xc3\xa9" + std::string(10, 'y');
    // A cut at 500 would split the two bytes of the character and leave invalid UTF-8, so 501
    // bytes are kept.
    EXPECT_EQ(Protocol::abbreviateMessage(text), std::string(499, 'x') + "\xc3\xa9...");
}

TEST(Protocol, SecretNames)
{
    // Case does not matter, and a longer name can count through its ending, as "signingKey" does.
    for (const char* name : {"password", "Password", "access_token", "access_header", "apiKey", "api_key", "zoteroKey",
                             "signingKey", "clientSecret", "Authorization", "key", "SignatureCert"})
        EXPECT_TRUE(Protocol::isSecretName(name)) << name;
    // "key" at the start of a longer name is not enough, or harmless settings such as
    // "keyboardLayout" would be hidden from the log.
    for (const char* name : {"width", "url", "name", "monitor", "keyboardLayout", "part"})
        EXPECT_FALSE(Protocol::isSecretName(name)) << name;
}

TEST(Protocol, RedactSecrets)
{
    // Only the value is replaced, by three stars whatever its length, and the surrounding text
    // stays byte for byte. An empty value is left as it is, as in "password=" and "key":"". A name
    // must match from its beginning: "mypassword=x" is untouched.
    const struct
    {
        // Where a value ends depends on where it stands. An access_token in a URL ends at "&", or
        // at "%26" when the URL is encoded, so the parameters behind it stay readable. A JSON
        // string ends at its closing quote, not at an escaped one: "z\"q" is hidden whole. When
        // the JSON is itself inside a quoted text, its quotes carry a backslash and \" is the end.
        const char* text;
        // Hiding too much is accepted where the end is unclear: a password runs to the next blank
        // and takes "&y=1" with it, and the bracket after "tok3n]" goes too.
        const char* redacted;
    } cases[] = {
        {"load url=file:///a.odt password=hunter2 lang=en", "load url=file:///a.odt password=*** lang=en"},
        {"PASSWORD=x", "PASSWORD=***"},
        {"u=https://h/f?a=1&access_token=abc&b=2", "u=https://h/f?a=1&access_token=***&b=2"},
        {"url=https%3A%2F%2Fh%2Ff%3Faccess_token%3Dabc%26x%3D1", "url=https%3A%2F%2Fh%2Ff%3Faccess_token%3D***%26x%3D1"},
        {"access_header=Bearer%20xyz end", "access_header=*** end"},
        {"load serverprivateinfo=%7B%22k%22%3A1%7D signatureconfig=abc readonly=0",
         "load serverprivateinfo=*** signatureconfig=*** readonly=0"},
        {"mypassword=x password=", "mypassword=x password="},
        {R"(settings: {"apiKey": "sk-123", "model":"m", "zoteroKey":"z\"q"})",
         R"(settings: {"apiKey": "***", "model":"m", "zoteroKey":"***"})"},
        {R"(x "{\"token\":\"t1\",\"n\":1}")", R"(x "{\"token\":\"***\",\"n\":1}")"},
        {R"({"isPasswordSet":true,"key":""})", R"({"isPasswordSet":true,"key":""})"},
        // Typed arguments: the "value" of a secret-named member, and only there.
        {R"({"SignatureKey":{"type":"string","value":"k1"},"Name":{"type":"string","value":"n"}})",
         R"({"SignatureKey":{"type":"string","value":"***"},"Name":{"type":"string","value":"n"}})"},
        {R"(x "{\"Password\":{\"type\":\"string\",\"value\":\"p\"}}")",
         R"(x "{\"Password\":{\"type\":\"string\",\"value\":\"***\"}}")"},
        {"tile nviewid=0 part=0", "tile nviewid=0 part=0"},
        // Encoded private information ends only at a blank.
        {"load readonly=0 authorprivateinfo=%7B%22SignatureKey%22:%22a&b%22%7D lang=en",
         "load readonly=0 authorprivateinfo=*** lang=en"},
        {"resetaccesstoken  tok3n 1700000000000", "resetaccesstoken  *** 1700000000000"},
        {"handling [resetaccesstoken tok3n]", "handling [resetaccesstoken ***"},
        {"noresetaccesstoken tok3n", "noresetaccesstoken tok3n"},
        // A view's clipboard keys: its message and the Tag of its clipboard URLs.
        {"clipboardkey: 0123456789ABCDEF", "clipboardkey: ***"},
        {"mirl:/mirl/clipboard?WOPISrc=f&ServerId=1&ViewId=3&Tag=0123456789ABCDEF x",
         "mirl:/mirl/clipboard?WOPISrc=f&ServerId=1&ViewId=3&Tag=*** x"},
        {R"(<div data-mirlorigin="mirl%3A%2Fmirl%2Fclipboard%3FWOPISrc%3Df%26ViewId%3D3%26Tag%3DA1B2">)",
         R"(<div data-mirlorigin="mirl%3A%2Fmirl%2Fclipboard%3FWOPISrc%3Df%26ViewId%3D3%26Tag%3D***">)"},
        // A media URL's Tag names the medium, no secret.
        {"https://m.invalid/mirl/media?WOPISrc=f&Tag=m1", "https://m.invalid/mirl/media?WOPISrc=f&Tag=m1"},
        // A secret's name inside another secret's value: the union is hidden.
        {R"("token":"p\"password\":\"q" tail\")", R"("token":"***\")"},
        {R"({"token":"a password=b c"})", R"({"token":"***"})"},
        // A password may hold any delimiter of a query or a quoted text: all of it goes, to the blank.
        {R"(loadwithpassword password=a&b"c\d%26e'f lang=en)", "loadwithpassword password=*** lang=en"},
        {"editwithpassword password=p%26q%3Dr%20s", "editwithpassword password=***"},
        {R"(load url=file:///a.odt?password=x&y=1"z)", "load url=file:///a.odt?password=***"},
        {"url%3Fpassword%3Da%26b%22c end", "url%3Fpassword%3D*** end"},
        {R"(saveas options=,PasswordToModify=s&3"cPASSWORDTOMODIFYEND end)", "saveas options=,PasswordToModify=*** end"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Protocol::redactSecrets(c.text), c.redacted) << c.text;
}

TEST(Protocol, UnoCommandsRefusedToReaders)
{
    // The name is compared without regard to case and without its arguments:
    // ".uno:Undo?Repeat:short=1" is still Undo, and so is a bare "?" at the end of ".uno:REDO?".
    for (const char* command : {".uno:Undo", ".uno:Redo", ".uno:Undo?Repeat:short=1", ".uno:undo", ".uno:REDO?",
                                ".uno:Repeat", ".uno:TransformDocumentStructure", ".uno:CloseDoc", ".uno:Quit"})
        EXPECT_TRUE(Protocol::isUnoRefusedToReaders(command)) << command;
    // The whole name has to match, so ".uno:UndoAction" is another command, and without the
    // ".uno:" prefix "Undo" is none.
    for (const char* command : {"", ".uno:Copy", ".uno:SelectAll", ".uno:Undox", ".uno:UndoAction", "Undo", ".uno:"})
        EXPECT_FALSE(Protocol::isUnoRefusedToReaders(command)) << command;
}

TEST(Protocol, AbbreviationRedactsEvenWhenCut)
{
    EXPECT_EQ(Protocol::abbreviateMessage("load password=secret1\nsecond line"), "load password=***...");
    // 14 + 600 = 614 bytes, so the 500 byte limit falls inside the secret. What is left of it must
    // be hidden as well, and the dots remain although the result is far shorter than the limit.
    const std::string longSecret = "load password=" + std::string(600, 's');
    EXPECT_EQ(Protocol::abbreviateMessage(longSecret), "load password=***...");
}
