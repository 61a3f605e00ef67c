/*
 * Checks how a request URI is taken apart into type, document URI, WOPISrc, compat tokens and
 * parameters, and how a document's address becomes the key that identifies its file. Some tests
 * build a RequestDetails from one string and read the parsed results through its getters; others
 * call the static sanitizeURI and hand its result to getDocKey. A LogCapture is created before the
 * call under test, so that lines logged during parsing are caught. The tests about links and ".."
 * build real folders in a TempDirectory, since those answers depend on what is on disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "common/Uri.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"
#include "platform/fileurl/FileUrl.hpp"
#include "wsd/RequestDetails.hpp"

using Field = RequestDetails::Field;

TEST(RequestDetails, Fields)
{
    struct Case
    {
        std::string uri;
        std::string type;
        std::string documentUri;
        std::string wopiSrc;
        std::string compat;
        // Expected CompatToken1 to CompatToken3, in order. A list shorter than three means that
        // the remaining tokens must read as empty.
        std::vector<std::string> tokens;
    };
    // In the y.odt row the parameters after WOPISrc are z=1, a=b%2Fc, ReconnectToken=t and z=2:
    // ReconnectToken is left out, the second z loses to the first and a sorts before z, which
    // gives "?a=b%2Fc&z=1". In the first compat row "/ws/a/b" is kept whole as Compat and split at
    // its slashes into ws, a and b. Bad hex, as in 0x686 or 0xzz41, gives an empty document URI,
    // not an exception.
    const Case cases[] = {
        {"file:///C:/Users/me/doc.odt", "file:", "file:///C:/Users/me/doc.odt", "", "", {}},
        {"/mirl/file%3A%2F%2F%2Fx.odt/ws/s1/close/3", "mirl", "file:///x.odt", "", "", {"s1", "close", "3"}},
        {"/mirl/ws?WOPISrc=file%3A%2F%2F%2Fx.odt&compat=/ws/a/b&lang=de", "mirl", "file:///x.odt?lang=de",
         "file:///x.odt", "/ws/a/b", {"ws", "a", "b"}},
        // Socket form: the remaining parameters in name order, values encoded; the first of a name wins.
        {"/mirl/ws?WOPISrc=file%3A%2F%2F%2Fy.odt&z=1&a=b%2Fc&ReconnectToken=t&z=2", "mirl",
         "file:///y.odt?a=b%2Fc&z=1", "file:///y.odt", "", {}},
        {"/mirl/ws?WOPISrc=file%3A%2F%2F%2Fa+b.odt", "mirl", "file:///a b.odt", "file:///a b.odt", "", {}},
        {"/mirl/ws", "mirl", "", "", "", {}},
        {"/mirl/0x6869/ws", "mirl", "hi", "", "", {}},
        {"/mirl/0x686", "mirl", "", "", "", {}},
        {"/mirl/0xzz41/x.odt", "mirl", "", "", "", {}},
        {"/wasm/file%3A%2F%2F%2Fw.odt?x=1", "wasm", "file:///w.odt", "", "", {}},
        {"/other/x?compat=a/b", "other", "/other/x?compat=a/b", "", "a/b", {"a", "b"}},
        {"doc.odt", "doc.odt", "doc.odt", "", "", {}},
        {"", "", "", "", "", {}},
    };
    for (const Case& c : cases)
    {
        const RequestDetails details(c.uri);
        EXPECT_EQ(details.getField(Field::Type), c.type) << c.uri;
        EXPECT_EQ(details.getField(Field::DocumentURI), c.documentUri) << c.uri;
        EXPECT_EQ(details.getField(Field::WOPISrc), c.wopiSrc) << c.uri;
        EXPECT_EQ(details.getField(Field::Compat), c.compat) << c.uri;
        const Field tokenFields[] = {Field::CompatToken1, Field::CompatToken2, Field::CompatToken3};
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(details.getField(tokenFields[i]), i < c.tokens.size() ? c.tokens[i] : "") << c.uri << ' ' << i;
    }
}

TEST(RequestDetails, HexTokenDecodedFirst)
{
    // Two hex digits make one character: 68 is h and 69 is i. The decoded text replaces the token
    // in the URI itself, so getURI and the path segments agree with the fields.
    EXPECT_EQ(RequestDetails("/mirl/0x6869/ws").getURI(), "/mirl/hi/ws");
    // Three digits do not fill whole bytes, so the token as a whole becomes empty; "h" is not kept
    // from the first pair.
    EXPECT_EQ(RequestDetails("/mirl/0x686").getURI(), "/mirl/");
    EXPECT_EQ(RequestDetails("/mirl/0x4A4b").getURI(), "/mirl/JK");
    const RequestDetails details("/mirl/0x6869/ws");
    ASSERT_EQ(details.getPathSegments().size(), 3u);
    EXPECT_EQ(details.getPathSegments()[1], "hi");
}

// A document's own path may hold "mirl/0x": decoding it there would open another file.
TEST(RequestDetails, HexTokenOnlyInTheServersRoute)
{
    // 2e is a dot, so 0x2e2e would decode to "..": the second path would turn into
    // /home/u/mirl/../../etc/a.odt, which is /home/etc/a.odt. The third shows that "/mirl/" must
    // open the URI, not merely occur in it.
    for (const std::string uri : {"file:///home/u/mirl/0x6869/a.odt", "file:///home/u/mirl/0x2e2e/0x2e2e/etc/a.odt",
                                  "/x/mirl/0x4A4b"})
    {
        const RequestDetails details(uri);
        EXPECT_EQ(details.getURI(), uri);
        EXPECT_EQ(details.getField(Field::DocumentURI), uri);
    }
    EXPECT_EQ(RequestDetails("file:///home/u/mirl/0x2e2e/0x2e2e/etc/a.odt").getDocKey(),
              "%2Fhome%2Fu%2Fmirl%2F0x2e2e%2F0x2e2e%2Fetc%2Fa.odt");
}

TEST(RequestDetails, ParametersAndSegments)
{
    // The parameter without a name is dropped, the first of two lang values wins and a plus sign
    // reads as a space.
    const RequestDetails details("/mirl/ws/x?WOPISrc=file%3A%2F%2F%2Fx.odt&=dropped&lang=de&lang=fr&q=a+b");
    EXPECT_EQ(details.getParam("lang"), "de");
    EXPECT_EQ(details.getParam("q"), "a b");
    EXPECT_EQ(details.getParam(""), "");
    // The query takes no part in the segments: they are mirl, ws and x.
    const StringVector& segments = details.getPathSegments();
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[2], "x");
}

TEST(RequestDetails, LogsHideCredentials)
{
    LogCapture capture;
    // The WOPISrc is left unencoded on purpose, so one token sits inside its value and the other
    // is a parameter of its own. Both have to be hidden, in the parameter's own line and in the
    // warning that quotes the whole URL.
    const RequestDetails details("/mirl/ws?WOPISrc=file:///x.odt?access_token=s3cret&access_token=t0ken");
    EXPECT_FALSE(capture.contains("s3cret"));
    EXPECT_FALSE(capture.contains("t0ken"));
    EXPECT_TRUE(capture.contains(" TRC  Found param [access_token] = [<hidden>]|"));
    EXPECT_TRUE(capture.contains(" WRN  WOPISrc validation error: unencoded WOPISrc [file:///x.odt?access_token=<hidden>] "
                                 "in URL: /mirl/ws?WOPISrc=file:///x.odt?access_token=<hidden>&access_token=<hidden>|"));
}

TEST(RequestDetails, MalformedEscapeThrows)
{
    // ZZ is not a pair of hex digits. The exception leaves the constructor, so code that builds a
    // RequestDetails from a client's URI must be ready for it.
    EXPECT_THROW(RequestDetails("/mirl/file%ZZ.odt/ws"), Poco::SyntaxException);
}

TEST(RequestDetails, SanitizeAndDocKey)
{
    struct Case
    {
        std::string uri;
        std::string path;
        std::string docKey;
    };
    // A plain path has no query, so the question mark in "what?.odt" belongs to the file name. One
    // layer of escapes is removed from the path and the key adds one again: a%2525b becomes a%25b,
    // then a%2525b in the key. For the https row neither host nor query enters the key.
    const Case cases[] = {
        {"file:///C:/Users/me/doc.odt", "/C:/Users/me/doc.odt", "%2FC%3A%2FUsers%2Fme%2Fdoc.odt"},
        {"file:///C:/My%20Docs/a.odt", "/C:/My Docs/a.odt", "%2FC%3A%2FMy%20Docs%2Fa.odt"},
        {"/tmp/what?.odt", "/tmp/what?.odt", "%2Ftmp%2Fwhat%3F.odt"},
        {"/tmp/a%2525b#c", "/tmp/a%25b#c", "%2Ftmp%2Fa%2525b%23c"},
        {"https://host/d%C3%A9j%C3%A0.odt?x=1", "/déjà.odt", "%2Fd%C3%A9j%C3%A0.odt"},
    };
    for (const Case& c : cases)
    {
        const Poco::URI uri = RequestDetails::sanitizeURI(c.uri);
        EXPECT_EQ(uri.getPath(), c.path) << c.uri;
        EXPECT_EQ(RequestDetails::getDocKey(uri), c.docKey) << c.uri;
    }
    EXPECT_EQ(RequestDetails("/mirl/file%3A%2F%2F%2Fx.odt/ws").getDocKey(), "%2Fx.odt");
}

// ".." is taken as the system takes it: after a link it leads beside the link's target; a folder that is
// not there cannot be stepped out of, and the path is refused.
TEST(RequestDetails, DotDotIsResolvedByTheSystem)
{
    TempDirectory dir;
    // Resolving ".." also resolves links above it. Without the canonical root, a temporary folder
    // that is itself reached by a link would make the expected paths differ.
    const std::string root = std::filesystem::canonical(dir.path()).string();
    std::filesystem::create_directories(root + "/p/a");
    std::filesystem::create_directories(root + "/q/sub");
    // The target is relative to the folder of the link, /p, so it leads to /q/sub.
    std::filesystem::create_symlink("../q/sub", root + "/p/link");
    struct Case
    {
        std::string uri;
        std::string path;
    };
    // In the second row the link leads to /q/sub and ".." from there to /q, hence /q/x.odt;
    // folding the text alone would give /p/x.odt. The last row has no ".." and keeps the link in
    // its path: sanitizing alone does not resolve links.
    const Case cases[] = {
        {root + "/p/a/../x.odt", root + "/p/x.odt"},
        {root + "/p/link/../x.odt", root + "/q/x.odt"},
        {"file://" + root + "/p/link/../x.odt", root + "/q/x.odt"},
        {root + "/p/link/../../p/./x.odt", root + "/p/x.odt"},
        {root + "/p/link/x.odt", root + "/p/link/x.odt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.path, RequestDetails::sanitizeURI(c.uri).getPath()) << c.uri;
    EXPECT_THROW(RequestDetails::sanitizeURI(root + "/p/missing/../x.odt"), std::runtime_error);
}

TEST(RequestDetails, AccessTokenDecodedOnceMore)
{
    LogCapture capture;
    // Each %25 is an escaped percent sign. From here to the values read below, b loses two layers,
    // c%2520d to c%20d to "c d", and the token three, a%252541 to a%2541 to a%41 to aA.
    const Poco::URI uri = RequestDetails::sanitizeURI("https://host/doc?access_token=a%252541&b=c%2520d");
    const Poco::URI::QueryParameters params = uri.getQueryParameters();
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0], std::make_pair(std::string("access_token"), std::string("aA")));
    EXPECT_EQ(params[1], std::make_pair(std::string("b"), std::string("c d")));
    EXPECT_FALSE(capture.contains("aA"));
    // This text occurs in the token as given and after one decoding, so neither form may be
    // logged.
    EXPECT_FALSE(capture.contains("2541"));
    EXPECT_TRUE(capture.contains(" DBG  Sanitized URI [https://host/doc?access_token=<hidden>&b=c%2520d] to ["));
}

TEST(RequestDetails, EmptyPathIsInvalid)
{
    for (const std::string uri : {"", "?a=b", "https://host", "file://", "https://host?access_token=x"})
        EXPECT_THAT([&] { RequestDetails::sanitizeURI(uri); },
                    testing::ThrowsMessage<std::runtime_error>(testing::StrEq("Invalid URI.")))
            << uri;
}

// One file has one key whatever name reaches it; a hard link has a key of its own, which
// still names the same document.
TEST(RequestDetails, DocKeyIsTheFileWhateverNameReachesIt)
{
    namespace fs = std::filesystem;
    TempDirectory folder;
    fs::create_directories(folder.path() + "/real dir");
    // The space, percent sign, hash and accented letter must survive the way from path to URL and
    // back to the key.
    const std::string file = folder.write("real dir/a 100% #1 é.odt", "x");
    const std::string other = folder.write("real dir/b.odt", "y");
    fs::create_symlink(file, folder.path() + "/to file.odt");
    fs::create_directory_symlink(folder.path() + "/real dir", folder.path() + "/to dir");
    // A link to a link: both steps must be followed to reach the file.
    fs::create_symlink("to file.odt", folder.path() + "/to link.odt");
    fs::create_hard_link(file, folder.path() + "/hard.odt");
    // Takes the path through a file URL and sanitizeURI, so the key comes from a URI and not from
    // the bare path.
    const auto keyOf = [](const std::string& path) { return RequestDetails::getDocKey(RequestDetails::sanitizeURI(Platform::fileUrlOfPath(path))); };
    const std::string key = keyOf(file);
    EXPECT_EQ(Uri::encode(fs::canonical(file).string()), key);

    for (const std::string name : {"/to file.odt", "/to dir/a 100% #1 é.odt", "/to link.odt", "/to dir/../real dir/a 100% #1 é.odt"})
        EXPECT_EQ(key, keyOf(folder.path() + name)) << name;
    // A file not made yet, in a linked folder: the folder is resolved.
    EXPECT_EQ(keyOf(folder.path() + "/real dir/new.odt"), keyOf(folder.path() + "/to dir/new.odt"));

    // A hard link has no target to resolve, so its key keeps its own name. isSameDocument has to
    // look at the file behind each key.
    const std::string hard = keyOf(folder.path() + "/hard.odt");
    EXPECT_NE(key, hard);
    EXPECT_TRUE(RequestDetails::isSameDocument(key, hard));
    EXPECT_TRUE(RequestDetails::isSameDocument(hard, keyOf(folder.path() + "/to file.odt")));
    EXPECT_FALSE(RequestDetails::isSameDocument(key, keyOf(other)));
    // Two missing files are not the same document merely because neither can be looked up.
    EXPECT_FALSE(RequestDetails::isSameDocument(keyOf(folder.path() + "/none1.odt"), keyOf(folder.path() + "/none2.odt")));
    // A key that cannot be decoded gives false and must not throw.
    EXPECT_FALSE(RequestDetails::isSameDocument(key, "%ZZ"));
    // A link to a name that would be refused leaves the name as written.
    fs::create_symlink(folder.write("bad\nname.odt", "z"), folder.path() + "/to bad.odt");
    EXPECT_EQ(Uri::encode(folder.path() + "/to bad.odt"), keyOf(folder.path() + "/to bad.odt"));
    // Only local files are resolved: a path on a server is its own.
    EXPECT_EQ(Uri::encode(folder.path() + "/to file.odt"),
              RequestDetails::getDocKey(Poco::URI("https://host" + folder.path() + "/to%20file.odt")));
}
