/*
 * Drives the slideimport and slidelink commands through a session and compares the reply, the
 * recorded core calls and the fate of the staged file. A test puts a file into the jail's
 * insertion folder, names it in the command line, and the session hands the core a file URL for
 * it. The file is consumed by success and by failure alike once a well-formed name is given.
 * SlideLinkAnswers sets what the core reports about links, and a successful refresh also
 * broadcasts the link list to all clients.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "common/test/LogCapture.hpp"
#include "kit/ChildSession.hpp"
#include "kit/test/SessionFixture.hpp"

namespace
{
const std::string Deck = "first\n\f\nsecond";
const std::string Guid = "{0A1B2C3D-0000-1111-2222-333344445555}";

/// A file staged in the jail's insertion folder, removed at the end of the test.
struct Staged
{
    // The path is built from the same jail root the session uses, so the name alone is enough in a
    // command line. The folder is created on demand, and the temporary stream closes before the
    // constructor returns, so the content is complete when the command runs.
    explicit Staged(const std::string& name, const std::string& content = "one\n\f\ntwo\n\f\nthree")
        : path(ChildSession::getJailDocRoot() + "insertfile/" + name)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    // Removing a file the session has already consumed is no error, so this serves both outcomes.
    ~Staged() { std::filesystem::remove(path); }
    bool exists() const { return std::filesystem::exists(path); }

    std::string path;
};

/// A presentation session; names of staged files carry the test's own id.
struct SlideFixture : SessionFixture
{
    SlideFixture()
        : SessionFixture("deck.odp", Deck)
    {
    }

    bool import(const std::string& line) { return session->slideImportInsert(tokens(line)); }
    bool link(const std::string& line) { return session->slideLink(tokens(line)); }
};

// The process id and test name keep tests that share the insertion folder apart. Calls within one
// test give the same result, so the staged file and the command line can each build the name for
// themselves. It needs a running test, as current_test_info() is null outside one.
std::string unique(const std::string& name)
{
    return std::to_string(::getpid()) + '-' + ::testing::UnitTest::GetInstance()->current_test_info()->name() + '-' +
           name;
}

TEST(ChildSessionSlideImportTest, ImportsTheStagedSlidesAndRemovesTheFile)
{
    SlideFixture f;
    const Staged staged(unique("deck.odp"));
    ASSERT_TRUE(f.import("slideimport insert file=" + unique("deck.odp") +
                         " slides=1,3 at=2 source=Deck.odp time=2024-01-01T00:00:00Z"));
    // The count is the number of slides asked for: slides=1,3 gives 2.
    EXPECT_EQ("slideimport: {\"status\":\"inserted\",\"count\":2}", f.only());
    const auto imported = f.callsOf("importSlides");
    ASSERT_EQ(1u, imported.size());
    EXPECT_EQ("file://" + staged.path, imported[0][0]);
    // The core gets the whole request as one JSON text. Options left out still appear with their
    // defaults, so the expected text lists every key in its fixed order.
    EXPECT_EQ("{\"slides\":[1,3],\"sourcePositions\":[],\"at\":2,\"keepDesign\":false,\"link\":false,"
              "\"source\":\"Deck.odp\",\"lastModifiedTime\":\"2024-01-01T00:00:00Z\",\"sourceSection\":\"\","
              "\"sourceSectionName\":\"\"}",
              imported[0][1]);
    EXPECT_EQ(1u, f.callsOf("switchToView").size());
    EXPECT_FALSE(staged.exists());
}

TEST(ChildSessionSlideImportTest, SectionDescription)
{
    SlideFixture f;
    const Staged staged(unique("d.odp"));
    // A repeated slides= is allowed and the last one wins, so the list is [2] and the count 1.
    // Values are percent-decoded first and then escaped for JSON: a%22b becomes a"b and is written
    // as a\"b. Without at= the position is -1, and link=2 counts as true.
    ASSERT_TRUE(f.import("slideimport insert file=" + unique("d.odp") + " source=a%22b link=2 keepdesign=1 " +
                         "section=" + Guid + " sectionname=Part%20A slides=1 slides=2"));
    const auto imported = f.callsOf("importSlides");
    ASSERT_EQ(1u, imported.size());
    EXPECT_EQ("{\"slides\":[2],\"sourcePositions\":[],\"at\":-1,\"keepDesign\":true,\"link\":true,"
              "\"source\":\"a\\\"b\",\"lastModifiedTime\":\"\",\"sourceSection\":\"" +
                  Guid + "\",\"sourceSectionName\":\"Part A\"}",
              imported[0][1]);
    EXPECT_EQ("slideimport: {\"status\":\"inserted\",\"count\":1}", f.only());
}

// One refused line: the options after "slideimport insert" and the error kind expected. The word
// STAGED marks where the test puts the real file name, which is known only while it runs.
struct RefusedImport
{
    const char* options;
    const char* kind;
};

// A repeated file= is refused, unlike a repeated slides=. The escapes %09 and %0A decode to a tab
// and a line break, which are not accepted in texts. A section name needs a section, a section
// excludes sourcepositions, and link=1 without a source has its own kind, nosource.
const RefusedImport Refused[] = {
    { "", "syntax" }, // no file=: nothing is staged under an empty name
    { " file=STAGED file=STAGED", "syntax" },
    { " file=STAGED color=red", "syntax" },
    { " file=STAGED at=", "syntax" },
    { " file=STAGED slides=1,x", "syntax" },
    { " file=STAGED slides=,", "syntax" },
    { " file=STAGED sourcepositions=a", "syntax" },
    { " file=STAGED source=a%zz", "syntax" },
    { " file=STAGED source=", "syntax" },
    { " file=STAGED source=a%09b", "syntax" },
    { " file=STAGED time=t%0A", "syntax" },
    { " file=STAGED section=abc", "syntax" },
    { " file=STAGED sectionname=x", "syntax" },
    { " file=STAGED section={0A1B2C3D-0000-1111-2222-333344445555} sourcepositions=1", "syntax" },
    { " file=STAGED link=1", "nosource" },
};

TEST(ChildSessionSlideImportTest, MalformedLinesAreRefusedAndConsumeTheStagedFile)
{
    for (const RefusedImport& c : Refused)
    {
        SCOPED_TRACE(c.options);
        SlideFixture f;
        const Staged staged(unique("r.odp"));
        std::string options = c.options;
        // Each search starts again from the front, so the loop ends only because the new name does
        // not contain STAGED. That name includes the test's own name, where the word is spelled
        // "Staged"; a test name with the word in capitals would keep the loop running forever.
        for (std::size_t at = options.find("STAGED"); at != std::string::npos; at = options.find("STAGED"))
            options.replace(at, 6, unique("r.odp"));
        EXPECT_FALSE(f.import("slideimport insert" + options));
        EXPECT_EQ(std::string("error: cmd=slideimport kind=") + c.kind, f.only());
        EXPECT_TRUE(f.callsOf("importSlides").empty());
        // a line that names the file consumes it
        EXPECT_EQ(!std::string(c.options).empty(), !staged.exists());
    }
}

TEST(ChildSessionSlideImportTest, LongTextsAreRefused)
{
    // Each text is one character past what is accepted for source (1024) and time (128). The
    // import at the end uses exactly those two lengths and must succeed. For the section name only
    // the refusal at 385 is checked.
    const std::string options[] = { " source=" + std::string(1025, 's'), " time=" + std::string(129, 't'),
                                    " section=" + Guid + " sectionname=" + std::string(385, 'n') };
    for (const std::string& option : options)
    {
        SlideFixture f;
        const Staged staged(unique("l.odp"));
        EXPECT_FALSE(f.import("slideimport insert file=" + unique("l.odp") + option));
        EXPECT_EQ("error: cmd=slideimport kind=syntax", f.only());
    }
    SlideFixture f;
    const Staged staged(unique("l.odp"));
    EXPECT_TRUE(f.import("slideimport insert file=" + unique("l.odp") + " source=" + std::string(1024, 's') +
                         " time=" + std::string(128, 't')));
}

TEST(ChildSessionSlideImportTest, NamesWithAPathTouchNoFile)
{
    // The names are judged after decoding: ..%2Fx is ../x and a%5Cb holds a backslash. The dot
    // names, a broken escape and an empty name are refused too. No core call is recorded, not even
    // the view switch.
    for (const char* name : { "..%2Fx", "a%2Fb", "a%5Cb", ".", "..", "a%zz", "" })
    {
        SCOPED_TRACE(name);
        SlideFixture f;
        EXPECT_FALSE(f.import(std::string("slideimport insert file=") + name));
        EXPECT_EQ("error: cmd=slideimport kind=syntax", f.only());
        EXPECT_TRUE(f.calls().empty());
    }
}

TEST(ChildSessionSlideImportTest, FirstWordMustBeInsert)
{
    // The word is compared with its case, so Insert is refused like an unknown word.
    for (const char* line : { "slideimport", "slideimport remove file=a.odp", "slideimport Insert" })
    {
        SlideFixture f;
        EXPECT_FALSE(f.import(line));
        EXPECT_EQ("error: cmd=slideimport kind=syntax", f.only());
    }
}

TEST(ChildSessionSlideImportTest, ReadOnlyMissingAndRefusedImports)
{
    {
        SlideFixture f;
        const Staged staged(unique("o.odp"));
        // Even a session that may not edit consumes the staged file, as nothing else would pick it
        // up later.
        f.session->setReadOnly(true);
        LogCapture capture("error");
        EXPECT_FALSE(f.import("slideimport insert file=" + unique("o.odp")));
        EXPECT_EQ("error: cmd=slideimport kind=failure", f.only());
        EXPECT_TRUE(capture.contains("slideimport insert: a read-only view does not insert slides"));
        EXPECT_FALSE(staged.exists());
    }
    {
        SlideFixture f;
        LogCapture capture("error");
        EXPECT_FALSE(f.import("slideimport insert file=" + unique("never.odp")));
        // A missing file has its own kind, cantload, while a read-only view and a core that
        // refuses the import both answer failure.
        EXPECT_EQ("error: cmd=slideimport kind=cantload", f.only());
        EXPECT_TRUE(capture.contains("slideimport insert: no file staged as [" + unique("never.odp") + "]"));
        EXPECT_TRUE(f.callsOf("importSlides").empty());
    }
    {
        SlideFixture f;
        const Staged staged(unique("f.odp"));
        f.core->failNext("importSlides", "no");
        EXPECT_FALSE(f.import("slideimport insert file=" + unique("f.odp")));
        EXPECT_EQ("error: cmd=slideimport kind=failure", f.only());
        EXPECT_FALSE(staged.exists());
    }
}

// The second word picks list, update or break, compared with its case. Anything else is a syntax
// error, answered before the core is touched.
TEST(ChildSessionSlideLinkTest, EntryChoosesByTheSecondWord)
{
    SlideFixture f;
    EXPECT_TRUE(f.link("slidelink list"));
    EXPECT_EQ("slidelinks: {\"sections\":[],\"links\":[]}", f.only());
    EXPECT_EQ(std::vector<std::string>({ "switchToView 0", "slideLinks" }), f.calls());
    for (const char* line : { "slidelink", "slidelink remove", "slidelink List" })
    {
        // Drops the calls recorded by the list request above, which would otherwise make the check
        // for no calls fail.
        f.clear();
        EXPECT_FALSE(f.link(line));
        EXPECT_EQ("error: cmd=slidelink kind=syntax", f.only());
        EXPECT_TRUE(f.calls().empty());
    }
}

TEST(ChildSessionSlideLinkTest, EmptyLinksTextIsReplacedByAnEmptyList)
{
    SlideFixture f;
    SlideLinkAnswers answers;
    // The core may report no links as an empty text. Sent as it is, that would leave the client
    // with a message whose JSON part is missing, so the session puts in an empty list.
    answers.links = "";
    f.core->setSlideLinkAnswers(answers);
    EXPECT_TRUE(f.session->sendSlideLinks());
    EXPECT_EQ("slidelinks: {\"sections\":[],\"links\":[]}", f.only());
}

// Link data for the refresh tests. Parts appear both as a text ("12") and as a number (7), and
// both forms have to match a part= option. Deck.odp has two entries: part 99 is only in the
// second, and the refused refresh below expects notlinked for it, so a lookup does not go on to a
// source's later entries.
const std::string Links = "{\"sections\":[{\"section\":\"" + Guid +
                          "\",\"source\":\"Deck.odp\"}],\"links\":[{\"source\":\"Deck.odp\",\"slides\":[{\"part\":"
                          "\"12\"},{\"part\":7}]},{\"source\":\"Deck.odp\",\"slides\":[{\"part\":\"99\"}]}]}";

TEST(ChildSessionSlideLinkTest, UpdateRefreshesTheSourceAndBroadcastsTheLinks)
{
    SlideFixture f;
    const Staged staged(unique("new.odp"));
    SlideLinkAnswers answers;
    answers.links = Links;
    answers.refreshCount = 3;
    // Already JSON, so the reply carries it unquoted as an array.
    answers.notUpdated = "[\"5\"]";
    f.core->setSlideLinkAnswers(answers);
    // The source is decoded before use: Deck%2Eodp reaches the core, and the reply, as Deck.odp.
    ASSERT_TRUE(f.link("slidelink update source=Deck%2Eodp file=" + unique("new.odp") + " time=T1 part=12"));
    EXPECT_EQ("slidelink: {\"status\":\"updated\",\"source\":\"Deck.odp\",\"count\":3,\"notUpdated\":[\"5\"]}",
              f.only());
    // The reply goes to the asking client, and the new link list goes to everyone, since other
    // views show the same document.
    EXPECT_EQ(std::vector<std::string>{ "slidelinks: " + Links }, f.docs.allClients);
    const auto refreshed = f.callsOf("refreshSlideSource");
    ASSERT_EQ(1u, refreshed.size());
    EXPECT_EQ(std::vector<std::string>({ "Deck.odp", "file://" + staged.path, "T1", "12" }), refreshed[0]);
    EXPECT_FALSE(staged.exists());
}

TEST(ChildSessionSlideLinkTest, UpdateWithoutPartPassesNoneAndEmptyNotUpdatedIsAnEmptyArray)
{
    SlideFixture f;
    const Staged staged(unique("new.odp"));
    SlideLinkAnswers answers;
    // Zero is a successful refresh that changed nothing. It has to be set here, because the
    // refused-refresh test leaves the count at its default and gets an error.
    answers.refreshCount = 0;
    f.core->setSlideLinkAnswers(answers);
    ASSERT_TRUE(f.link("slidelink update source=Deck.odp file=" + unique("new.odp")));
    EXPECT_EQ("slidelink: {\"status\":\"updated\",\"source\":\"Deck.odp\",\"count\":0,\"notUpdated\":[]}", f.only());
    // A missing part is passed as a null, not as an empty text, so the core can tell that the
    // whole source is meant.
    EXPECT_EQ("(null)", f.callsOf("refreshSlideSource").at(0).at(3));
}

// A refused request and the reply it must get. One table stores only the options in the first
// field, the other the complete command line.
struct RefusedRefresh
{
    std::string options;
    std::string reply;
};

// When the core refuses a refresh, the session looks the source, and the part or section if given,
// up in the link list. A match means the link exists and the refresh failed; no match means
// notlinked. Either way nothing is broadcast.
TEST(ChildSessionSlideLinkTest, RefusedRefreshSaysWhetherTheSourceIsLinked)
{
    const RefusedRefresh cases[] = {
        { "source=Deck.odp", "error: cmd=slidelink kind=failed source=Deck.odp" },
        { "source=Deck.odp part=7", "error: cmd=slidelink kind=failed source=Deck.odp" },
        { "source=Deck.odp part=99", "error: cmd=slidelink kind=notlinked source=Deck.odp" },
        { "source=Other.odp", "error: cmd=slidelink kind=notlinked source=Other.odp" },
        { "source=Deck.odp section=" + Guid, "error: cmd=slidelink kind=failed source=Deck.odp section=" + Guid },
        { "source=Other.odp section=" + Guid,
          "error: cmd=slidelink kind=notlinked source=Other.odp section=" + Guid },
    };
    for (const RefusedRefresh& c : cases)
    {
        SCOPED_TRACE(c.options);
        SlideFixture f;
        const Staged staged(unique("x.odp"));
        SlideLinkAnswers answers;
        answers.links = Links;
        f.core->setSlideLinkAnswers(answers);
        // The file has to come right after the source, so the options are split at the first
        // blank: "source=Deck.odp part=7" becomes "source=Deck.odp file=... part=7". With no
        // blank, the first substr takes the whole text, and the second must be skipped because
        // substr(npos) throws.
        const std::size_t blank = c.options.find(' ');
        const std::string line = "slidelink update " + c.options.substr(0, blank) + " file=" + unique("x.odp") +
                                 (blank == std::string::npos ? "" : c.options.substr(blank));
        EXPECT_FALSE(f.link(line));
        EXPECT_EQ(c.reply, f.only());
        EXPECT_TRUE(f.docs.allClients.empty());
        EXPECT_FALSE(staged.exists());
    }
}

TEST(ChildSessionSlideLinkTest, SectionRefreshReportsTheSectionInUpperCase)
{
    SlideFixture f;
    const Staged staged(unique("s.odp"));
    SlideLinkAnswers answers;
    answers.refreshCount = 4;
    f.core->setSlideLinkAnswers(answers);
    // The same identifier as Guid in small letters. Core call and reply both carry it in capitals,
    // so clients can compare section identifiers as plain text.
    const std::string lower = "{0a1b2c3d-0000-1111-2222-333344445555}";
    ASSERT_TRUE(f.link("slidelink update source=Deck.odp file=" + unique("s.odp") + " section=" + lower +
                       " sectionname=Part%20A time=T"));
    // A section refresh reports the section and a count but has no notUpdated list, unlike the
    // refresh of a source.
    EXPECT_EQ("slidelink: {\"status\":\"updated\",\"source\":\"Deck.odp\",\"section\":\"" + Guid + "\",\"count\":4}",
              f.only());
    EXPECT_EQ(std::vector<std::string>({ "Deck.odp", Guid, "file://" + staged.path, "T", "Part A" }),
              f.callsOf("refreshSlideSection").at(0));
    EXPECT_EQ(1u, f.docs.allClients.size());
}

TEST(ChildSessionSlideLinkTest, MalformedUpdatesCarryTheirSuffix)
{
    // The first three lines lack the basic shape of source, then file, then at most three options,
    // and get a bare error. Once the shape is right, the reply repeats the source and any section
    // as they were typed: D%09 comes back undecoded, and a section given twice is named once.
    const RefusedRefresh cases[] = {
        { "slidelink update source=D", "error: cmd=slidelink kind=syntax" },
        { "slidelink update file=F source=D", "error: cmd=slidelink kind=syntax" },
        { "slidelink update source=D file=F time=a time=b time=c time=d", "error: cmd=slidelink kind=syntax" },
        { "slidelink update source=D file=F part=", "error: cmd=slidelink kind=syntax source=D" },
        { "slidelink update source=D file=F part=12a", "error: cmd=slidelink kind=syntax source=D" },
        { "slidelink update source=D file=F color=red", "error: cmd=slidelink kind=syntax source=D" },
        { "slidelink update source=D file=F sectionname=n", "error: cmd=slidelink kind=syntax source=D" },
        { "slidelink update source=D file=F section=", "error: cmd=slidelink kind=syntax source=D section=" },
        { "slidelink update source=D file=F section=" + Guid + " section=" + Guid,
          "error: cmd=slidelink kind=syntax source=D section=" + Guid },
        { "slidelink update source=D file=F section=" + Guid + " part=1",
          "error: cmd=slidelink kind=syntax source=D section=" + Guid },
        { "slidelink update source=D file=F section=abc", "error: cmd=slidelink kind=syntax source=D section=abc" },
        { "slidelink update source= file=F", "error: cmd=slidelink kind=syntax source=" },
        { "slidelink update source=" + std::string(1025, 'd') + " file=F",
          "error: cmd=slidelink kind=syntax source=" + std::string(1025, 'd') },
        { "slidelink update source=D file=F time=" + std::string(129, 't'),
          "error: cmd=slidelink kind=syntax source=D" },
        { "slidelink update source=D%09 file=F", "error: cmd=slidelink kind=syntax source=D%09" },
        { "slidelink update source=D%zz file=F", "error: cmd=slidelink kind=syntax source=D%zz" },
        { "slidelink update source=D file=F section=" + Guid + " sectionname=" + std::string(385, 'n'),
          "error: cmd=slidelink kind=syntax source=D section=" + Guid },
    };
    for (const RefusedRefresh& c : cases)
    {
        SCOPED_TRACE(c.options);
        SlideFixture f;
        // The lines spell the file as F, so it is staged under that fixed name and not through
        // unique(). A missing file is then not the reason why no refresh call is made.
        const Staged staged("F");
        EXPECT_FALSE(f.link(c.options));
        EXPECT_EQ(c.reply, f.only());
        EXPECT_TRUE(f.callsOf("refreshSlideSource").empty());
        EXPECT_TRUE(f.callsOf("refreshSlideSection").empty());
    }
}

TEST(ChildSessionSlideLinkTest, FileNamesWithAPathAreRefusedBeforeAnyPath)
{
    // The same names the import refuses. Here the line has its proper shape, so the error also
    // names the source.
    for (const char* name : { "a%2Fb", "..%5Cb", ".", "..", "", "a%zz" })
    {
        SCOPED_TRACE(name);
        SlideFixture f;
        EXPECT_FALSE(f.link(std::string("slidelink update source=D file=") + name));
        EXPECT_EQ("error: cmd=slidelink kind=syntax source=D", f.only());
        EXPECT_TRUE(f.calls().empty());
    }
}

TEST(ChildSessionSlideLinkTest, ReadOnlyAndMissingFilesFail)
{
    {
        SlideFixture f;
        const Staged staged(unique("ro.odp"));
        f.session->setReadOnly(true);
        LogCapture capture("error");
        EXPECT_FALSE(f.link("slidelink update source=D file=" + unique("ro.odp")));
        EXPECT_EQ("error: cmd=slidelink kind=failed source=D", f.only());
        EXPECT_TRUE(capture.contains("slidelink update: a read-only view does not refresh links"));
        EXPECT_FALSE(staged.exists());
        EXPECT_TRUE(f.calls().empty());

        // The same read-only session also refuses to break links, and the reply names the part or
        // section that was asked for.
        EXPECT_FALSE(f.link("slidelink break part=12"));
        EXPECT_EQ("error: cmd=slidelink kind=failed part=12", f.only());
        EXPECT_FALSE(f.link("slidelink break section=" + Guid));
        EXPECT_EQ("error: cmd=slidelink kind=failed section=" + Guid, f.only());
        EXPECT_TRUE(capture.contains("slidelink break: a read-only view does not change links"));
    }
    SlideFixture f;
    LogCapture capture("error");
    EXPECT_FALSE(f.link("slidelink update source=D file=" + unique("never.odp")));
    EXPECT_EQ("error: cmd=slidelink kind=failed source=D", f.only());
    EXPECT_TRUE(capture.contains("slidelink update: no file staged as [" + unique("never.odp") + "]"));
}

TEST(ChildSessionSlideLinkTest, BreakOfAPart)
{
    SlideFixture f;
    // By default the core reports that nothing was broken, which the session turns into notlinked.
    // The second attempt sets broken and succeeds.
    EXPECT_FALSE(f.link("slidelink break part=12"));
    EXPECT_EQ("error: cmd=slidelink kind=notlinked part=12", f.only());
    SlideLinkAnswers answers;
    answers.broken = true;
    f.core->setSlideLinkAnswers(answers);
    f.clear();
    EXPECT_TRUE(f.link("slidelink break part=" + Guid));
    EXPECT_EQ("slidelink: {\"status\":\"broken\",\"part\":\"" + Guid + "\"}", f.only());
    EXPECT_EQ(std::vector<std::string>({ "switchToView 0", "breakSlideLink " + Guid }), f.calls());
    // A malformed part break gets a bare error, with no part= repeated, whereas a malformed
    // section break names its section.
    for (const char* line : { "slidelink break", "slidelink break part=12 x", "slidelink break part=1a",
                              "slidelink break color=1" })
    {
        f.clear();
        EXPECT_FALSE(f.link(line));
        EXPECT_EQ("error: cmd=slidelink kind=syntax", f.only());
        EXPECT_TRUE(f.calls().empty());
    }
}

TEST(ChildSessionSlideLinkTest, BreakOfASection)
{
    SlideFixture f;
    SlideLinkAnswers answers;
    answers.broken = true;
    f.core->setSlideLinkAnswers(answers);
    const std::string lower = "{0a1b2c3d-0000-1111-2222-333344445555}";
    // The options may come in either order. The value 1a is read as 1, so the core call ends in
    // true; leaving slides= out gives false, as the next request shows.
    EXPECT_TRUE(f.link("slidelink break slides=1a section=" + lower));
    EXPECT_EQ("slidelink: {\"status\":\"broken\",\"section\":\"" + Guid + "\"}", f.only());
    EXPECT_EQ(std::vector<std::string>({ "switchToView 0", "breakSectionLinks " + Guid + " true" }), f.calls());
    f.clear();
    EXPECT_TRUE(f.link("slidelink break section=" + Guid));
    EXPECT_EQ(std::vector<std::string>({ "switchToView 0", "breakSectionLinks " + Guid + " false" }), f.calls());

    const std::string suffix = " section=" + Guid;
    // Values other than 0 and 1, an empty value, a repeated option, a part beside the section and
    // a stray word are all refused. The error names the section once, even when the line gave it
    // twice.
    for (const std::string& options : { suffix + " slides=2", suffix + " slides=-1", suffix + " slides=",
                                        suffix + " slides=0 slides=1", suffix + " part=1", suffix + suffix,
                                        suffix + " slides=0 x" })
    {
        SCOPED_TRACE(options);
        f.clear();
        EXPECT_FALSE(f.link("slidelink break" + options));
        EXPECT_EQ("error: cmd=slidelink kind=syntax" + suffix, f.only());
        EXPECT_TRUE(f.calls().empty());
    }
    f.clear();
    EXPECT_FALSE(f.link("slidelink break section=abc"));
    EXPECT_EQ("error: cmd=slidelink kind=syntax section=abc", f.only());
    // A well-formed break that matches no link is reported as notlinked and not as a syntax error.
    answers.broken = false;
    f.core->setSlideLinkAnswers(answers);
    f.clear();
    EXPECT_FALSE(f.link("slidelink break section=" + Guid + " slides=0"));
    EXPECT_EQ("error: cmd=slidelink kind=notlinked" + suffix, f.only());
}
} // namespace
