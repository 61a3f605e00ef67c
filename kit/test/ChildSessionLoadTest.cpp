// The load line's parsing into a session, and the render parameters of a view.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/StringVector.hpp"
#include "common/test/LogCapture.hpp"
#include "kit/ChildSession.hpp"
#include "kit/Document.hpp"

namespace
{
// Runs one whole line, keyword included, through a fresh session and returns that session for
// inspection. If the parser throws, the exception leaves here too and the half-filled session is
// lost, so a test that wants to look at the state after a failure has to build its own session.
std::shared_ptr<ChildSession> parsed(const std::string& line, std::string* part = nullptr)
{
    auto session = std::make_shared<ChildSession>(nullptr, "s1", "jail", std::string(), nullptr);
    // The part comes back through a reference, which needs a variable to bind to even when the
    // caller doesn't care about the value.
    std::string ignored;
    session->parseLoadCommand(StringVector::tokenize(line), part ? *part : ignored);
    return session;
}
} // namespace

TEST(ChildSessionLoadTest, FlagsAreExactWords)
{
    struct Case
    {
        const char* line;
        bool readOnly;
        bool changeComments;
        bool noVerifyHost;
    };
    // The three flags compare text differently. For readonly, only "0" among these values leaves
    // the session writable, so an empty value and even "false" make it read-only. The comment flag
    // needs lower-case "true", and verifyHost reacts to "false" but not to "0". A flag that is
    // missing from a line stays false, which the other columns check.
    for (const Case& c : std::vector<Case>{ { "load url=file:///C:/a.odt readonly=1", true, false, false },
                                            { "load readonly=0", false, false, false },
                                            { "load readonly=", true, false, false },
                                            { "load readonly=false", true, false, false },
                                            { "load isAllowChangeComments=TRUE", false, false, false },
                                            { "load isAllowChangeComments=true", false, true, false },
                                            { "load verifyHost=false", false, false, true },
                                            { "load verifyHost=0", false, false, false } })
    {
        const auto session = parsed(c.line);
        EXPECT_EQ(c.readOnly, session->isReadOnly()) << c.line;
        EXPECT_EQ(c.changeComments, session->isAllowChangeComments()) << c.line;
        EXPECT_EQ(c.noVerifyHost, session->noVerifyHost()) << c.line;
    }
}

TEST(ChildSessionLoadTest, DecodedAndVerbatimValues)
{
    std::string part;
    // Percent-decoding is decided per option. The url, template and password below keep their %20,
    // while author, lang, infilterOptions, watermarkText and authorid are decoded. Decoding a
    // verbatim option, or the reverse, changes what the session holds and breaks the matching
    // check.
    const auto session = parsed("load url=file:///tmp/a%20b.odt author=Alpha%20Beta template=a%20b lang=de%2DDE "
                                "infilterOptions=Foo%3D1%2CBar watermarkText=%C3%A4+b jail=file:///j xjail=x "
                                "authorid=u%2B1 password=p%20w part=2 timezone=Europe/Paris",
                                &part);
    EXPECT_EQ("file:///tmp/a%20b.odt", session->docURL()) << "the URL is the browser's, kept as sent";
    EXPECT_EQ("Alpha Beta", session->userName());
    EXPECT_EQ("a%20b", session->docTemplate());
    EXPECT_EQ("de-DE", session->lang());
    EXPECT_EQ("Foo=1,Bar", session->infilterOptions());
    // %C3%A4 decodes to the two UTF-8 bytes of one character. The plus sign isn't read as a space,
    // as form decoding would do.
    EXPECT_EQ("\xC3\xA4+b", session->watermarkText()) << "'+' stays '+'";
    EXPECT_EQ("file:///j", session->jailedFilePath());
    EXPECT_EQ("x", session->xjail());
    EXPECT_EQ("u+1", session->userId());
    EXPECT_EQ("p%20w", session->docPwd());
    EXPECT_TRUE(session->haveDocPwd());
    // The part isn't read from the session: it leaves the parser as text through the reference
    // argument.
    EXPECT_EQ("2", part);
    EXPECT_EQ("Europe/Paris", session->timezone());

    // A bare "en" gets a region added, whereas "de-DE" above came through unchanged.
    EXPECT_EQ("en-US", parsed("load lang=en")->lang());
}

TEST(ChildSessionLoadTest, MalformedTokensAreLoggedAndSkipped)
{
    // The capture has to exist before the parse, because the messages are logged while the tokens
    // are being read.
    LogCapture capture("warning");
    // Starting from a non-empty value tells a part that was left alone from one that was cleared.
    std::string part = "keep";
    const auto session = parsed("load nonsense foo=1 part=abc author=A", &part);
    EXPECT_TRUE(capture.contains("Unexpected load token [nonsense]. Skipping."));
    EXPECT_TRUE(capture.contains("Ignoring the unknown load option [foo]"));
    EXPECT_EQ("keep", part) << "a malformed part is ignored";
    EXPECT_EQ("A", session->userName()) << "parsing goes on";
}

TEST(ChildSessionLoadTest, WatermarkOpacityAndThumbnails)
{
    // The opacity takes the leading number and drops the "abc" behind it. The thumbnail list is
    // judged entry by entry: 0128x64, with its leading zero, is left out, and its neighbours are
    // kept in the order given.
    const auto session = parsed("load watermarkOpacity=0.5abc thumbnailSizes=256x256,0128x64,64x64");
    EXPECT_DOUBLE_EQ(0.5, session->watermarkOpacity());
    EXPECT_EQ((std::vector<std::pair<int, int>>{ { 256, 256 }, { 64, 64 } }), session->thumbnailSizes);
    EXPECT_TRUE(parsed("load thumbnailSizes=")->thumbnailSizes.empty());
    // 0.2 is the opacity of a session whose line doesn't name one.
    EXPECT_DOUBLE_EQ(0.2, parsed("load")->watermarkOpacity());

    // A bad number ends the parse: later tokens and the read-only spell override are not applied.
    auto session2 = std::make_shared<ChildSession>(nullptr, "s2", "jail", std::string(), nullptr);
    // This session is made by hand because parsed() would lose it with the exception, and the
    // checks below need what was stored before the throw.
    std::string part;
    EXPECT_ANY_THROW(session2->parseLoadCommand(
        StringVector::tokenize("load readonly=1 spellOnline=true watermarkOpacity=abc author=late"), part));
    EXPECT_EQ("", session2->userName());
    // Although readonly=1 was already read, the value is still the one the token set. The override
    // therefore comes after the last token, which this parse never reached.
    EXPECT_EQ("true", session2->spellOnline());
    // "zz" isn't a pair of hex digits, so decoding throws, and the parser passes that on instead
    // of skipping the token.
    EXPECT_ANY_THROW(parsed("load author=%zz"));
}

TEST(ChildSessionLoadTest, ReadOnlySessionSpellsOffline)
{
    // Here readonly follows spellOnline and still wins, so the order of the two tokens doesn't
    // matter. The caller's "true" survives only in a writable session.
    EXPECT_EQ("false", parsed("load spellOnline=true readonly=1")->spellOnline());
    EXPECT_EQ("true", parsed("load spellOnline=true readonly=0")->spellOnline());
}

TEST(ChildSessionLoadTest, SignatureConfigMergesIntoPrivateInfo)
{
    LogCapture capture("information");
    // Decoded, the private info is {"a":1} and the signature data is
    // {"SignatureCert":"C","SignatureCa":"A"}.
    const auto merged = parsed("load authorprivateinfo=%7B%22a%22%3A1%7D "
                               "signatureconfig=%7B%22SignatureCert%22%3A%22C%22%2C%22SignatureCa%22%3A%22A%22%7D");
    // The merge keeps the existing "a" and writes the keys in byte order, where capitals sort
    // before small letters. That is why SignatureCa comes first although it was sent last.
    EXPECT_EQ("{\"SignatureCa\":\"A\",\"SignatureCert\":\"C\",\"a\":1}", merged->authorprivateinfo());
    EXPECT_TRUE(capture.contains("signatureconfig: Successfully updated user private info with signature data"));

    const auto empty = parsed("load authorprivateinfo=%7B%22a%22%3A1%7D signatureconfig=%7B%7D");
    EXPECT_EQ("{\"a\":1}", empty->authorprivateinfo());
    EXPECT_TRUE(capture.contains("signatureconfig: Empty signature data received, skipping processing"));

    // The merge happens when the signatureconfig token is met, so the private info has to come
    // earlier in the line. Sent the other way round, the signature is dropped and the later
    // private info is stored without it.
    const auto early = parsed("load signatureconfig=%7B%22SignatureCa%22%3A%22A%22%7D authorprivateinfo=%7B%7D");
    EXPECT_EQ("{}", early->authorprivateinfo());
    EXPECT_TRUE(capture.contains("signatureconfig: User private info not set, skipping signature configuration"));

    const auto bad = parsed("load authorprivateinfo=%7B%7D signatureconfig=nope");
    EXPECT_EQ("{}", bad->authorprivateinfo());
    EXPECT_TRUE(capture.contains("signatureconfig: Failed to parse signature data as JSON: nope"));

    // Unparsable texts are logged with their keys hidden.
    parsed("load authorprivateinfo=%7B%22SignatureKey%22%3A%22k-secret%22%2C "
           "signatureconfig=%7B%22SignatureKey%22%3A%22s-secret%22%2C");
    // With valid signature data, the private info, which breaks off after a comma, is the only
    // text here that can fail to parse.
    parsed("load authorprivateinfo=%7B%22SignatureKey%22%3A%22k-secret%22%2C "
           "signatureconfig=%7B%22SignatureCa%22%3A%22A%22%7D");
    EXPECT_TRUE(capture.contains("signatureconfig: Failed to parse signature data as JSON: "));
    EXPECT_TRUE(capture.contains("signatureconfig: Failed to parse user private info as JSON: "));
    // The capture spans every parse in this test, so neither key may appear in any message logged
    // so far.
    EXPECT_FALSE(capture.contains("s-secret"));
    EXPECT_FALSE(capture.contains("k-secret"));
}

TEST(ChildSessionLoadTest, NumberOutOfRangeInSignatureDataSkipsOnlyThatStep)
{
    LogCapture capture("information");
    // 1e400 is well-formed JSON but exceeds the largest double, about 1.8e308, so the failure is
    // one of range and not of syntax. It must be caught like a syntax error: the merge is skipped,
    // and the author after it is still read.
    const auto badSignature = parsed("load authorprivateinfo=%7B%22a%22%3A1%7D "
                                     "signatureconfig=%7B%22a%22%3A1e400%7D author=late");
    EXPECT_EQ("{\"a\":1}", badSignature->authorprivateinfo());
    EXPECT_EQ("late", badSignature->userName());
    EXPECT_TRUE(capture.contains("signatureconfig: Failed to parse signature data as JSON: "));

    const auto badPrivateInfo = parsed("load authorprivateinfo=%7B%22a%22%3A1e400%7D "
                                       "signatureconfig=%7B%22SignatureCa%22%3A%22A%22%7D author=late");
    // The text stays exactly as sent, because a failed merge doesn't write anything back.
    EXPECT_EQ("{\"a\":1e400}", badPrivateInfo->authorprivateinfo());
    EXPECT_EQ("late", badPrivateInfo->userName());
    EXPECT_TRUE(capture.contains("signatureconfig: Failed to parse user private info as JSON: "));
}

TEST(ChildSessionLoadTest, WatermarkOpacityIsClamped)
{
    // Finite values are pulled into the range 0 to 1, so 1.01 becomes 1 and -0.5 becomes 0.
    // Infinities aren't clamped to the nearest end.
    const std::pair<const char*, double> cases[] = {
        { "1.01", 1.0 }, { "2", 1.0 }, { "-0.5", 0.0 }, { "0.3", 0.3 },
        // Not a usable number: as if not given.
        { "inf", 0.2 }, { "-inf", 0.2 }, { "nan", 0.2 }, { "infinity", 0.2 },
    };
    for (const auto& [value, expected] : cases)
        EXPECT_DOUBLE_EQ(expected, parsed(std::string("load watermarkOpacity=") + value)->watermarkOpacity()) << value;
    // An unusable number leaves the current value alone. It doesn't bring back the default, so the
    // earlier 0.4 stands.
    EXPECT_DOUBLE_EQ(0.4, parsed("load watermarkOpacity=0.4 watermarkOpacity=nan")->watermarkOpacity());
}

TEST(ChildSessionLoadTest, RenderParameters)
{
    // This entry appears in each full result below, whatever the arguments are. As the keys come
    // out sorted, its place among the others shifts from case to case.
    const std::string shadow = "\".uno:ShowBorderShadow\":{\"type\":\"boolean\",\"value\":false}";
    // Empty arguments add no entry of their own, so only the two theme values join the fixed one.
    EXPECT_EQ("{\".uno:ChangeTheme\":{\"type\":\"string\",\"value\":\"Light\"},"
              "\".uno:InvertBackground\":{\"type\":\"string\",\"value\":\"Light\"}," +
                  shadow + "}",
              Document::makeRenderParams("", "", "", "Light", "Light", "", ""));

    // The two flags read their text differently: "yes" in the second argument turns SpellOnline
    // on, while "TRUE" in the third leaves ControlCodes false. The members of the private info
    // become typed entries beside the rest.
    EXPECT_EQ("{\".uno:Author\":{\"type\":\"string\",\"value\":\"Ann\"},"
              "\".uno:ControlCodes\":{\"type\":\"boolean\",\"value\":false},"
              "\".uno:FocusRingColor\":{\"type\":\"string\",\"value\":\"#f00\"}," +
                  shadow +
                  ",\".uno:SignatureCa\":{\"type\":\"string\",\"value\":\"CA\"}"
                  ",\".uno:SpellOnline\":{\"type\":\"boolean\",\"value\":true}}",
              Document::makeRenderParams("Ann", "yes", "TRUE", "", "", "#f00", "{\"SignatureCa\":\"CA\"}"));

    EXPECT_NE(std::string::npos,
              Document::makeRenderParams("", "false", "true", "", "", "", "")
                  .find("\".uno:SpellOnline\":{\"type\":\"boolean\",\"value\":false}"));
    EXPECT_EQ("{" + shadow + "}", Document::makeRenderParams("", "", "", "", "", "", "[1]"))
        << "private info that is not an object is ignored";
    // Text that isn't JSON at all throws out of the function, unlike the array above, which parses
    // and is then ignored.
    EXPECT_ANY_THROW(Document::makeRenderParams("", "", "", "", "", "", "not json"));
}
