/*
 * Follows save and export lines from the client to the answer. A save is finished within the call:
 * the handler works out the target URL, calls the core, tries once more with an extension if a
 * name without one failed, and answers. An export only posts a command and puts the wanted name
 * into pendingExports; its answer comes when the core reports the end, and must be matched with
 * the right name. Each case uses a fresh fixture, so files, calls and waiting names do not mix.
 */
#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "common/test/LogCapture.hpp"
#include "kit/SessionUtil.hpp"
#include "kit/test/SessionFixture.hpp"
#include "platform/fileurl/FileUrl.hpp"
#include "platform/fileurl/test/HostileNames.hpp"

namespace
{
/// A loaded document in view 0, saved into the fixture's directory.
struct SaveFixture : SessionFixture
{
    // The name also decides the document's type, on which the retry tests rely: a.odt leads to the
    // added extension .odt, b.ods to .ods.
    explicit SaveFixture(const std::string& name = "a.odt")
        : SessionFixture(name, "hello\n")
    {
    }

    // Joins the parts without encoding, so it suits plain names only; names with special
    // characters go through fileUrlOfPath.
    std::string url(const std::string& name) const { return "file://" + (dir / name); }

    bool saveAs(const std::string& line) { return session->saveAs(tokens(line)); }
    bool exportAs(const std::string& line) { return session->exportAs(tokens(line)); }

    /// The (url, format, options) of each save-as call.
    std::vector<std::vector<std::string>> saves() const { return callsOf("saveAs"); }
};

/// Removes a directory made under the document root by a "wopi:" save.
struct RemoveDir
{
    // An empty path removes nothing.
    std::string path;
    ~RemoveDir()
    {
        // With an error code, remove_all reports a failure without throwing, which a destructor
        // must not do.
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
};
} // namespace

TEST(ChildSessionSaveAsTest, SaveToAFileUrlAnswersWithTheUrl)
{
    SaveFixture f;
    const std::string target = f.url("out.docx");
    EXPECT_TRUE(f.saveAs("saveas url=" + target + " format=docx"));
    // The call log writes "(null)" where the core was given no text.
    const std::vector<std::vector<std::string>> saves = { { target, "docx", "(null)" } };
    EXPECT_EQ(saves, f.saves());
    EXPECT_EQ("switchToView 0", f.calls().front());
    // For a file URL the filename field stays empty; it carries a value for "wopi:" targets.
    EXPECT_EQ(std::vector<std::string>{ "saveas: url=" + target + " filename=" }, f.texts());
    EXPECT_TRUE(std::filesystem::exists(f.dir / "out.docx"));
}

// A path made a URL by the one helper is written by the kit's save-as under exactly that path,
// whatever the name: nothing decoded twice, nothing cut at a '#' or '?', nothing written elsewhere;
// the answer's URL reads back as the path too.
TEST(ChildSessionSaveAsTest, AHelpersUrlIsSavedUnderExactlyItsPath)
{
    for (const std::string& name : Testing::hostileNames())
    {
        SCOPED_TRACE(name);
        SaveFixture f;
        // The plain path, with the name as it stands on disk; only the URL made from it is
        // encoded.
        const std::string path = f.dir / name;
        const std::string target = Platform::fileUrlOfPath(path);
        EXPECT_TRUE(f.saveAs("saveas url=" + target));
        EXPECT_EQ(std::vector<std::string>{ "saveas: url=" + target + " filename=" }, f.texts());
        std::vector<std::string> files;
        // Lists the whole directory rather than asking for the one file, so a file under a
        // shortened or twice decoded name shows up too.
        for (const auto& entry : std::filesystem::directory_iterator(f.dir.path()))
            files.push_back(entry.path().filename().string());
        std::sort(files.begin(), files.end());
        // The loaded document lies in the same directory. Both lists are sorted because directory
        // iteration has no fixed order.
        std::vector<std::string> expected{ "a.odt", name };
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, files);
        // The two readers of file URLs must agree with the helper, or a saved file could not be
        // found again from its answer.
        EXPECT_EQ(path, fileUrlToLocalPath(target));
        EXPECT_EQ(path, pathFromFileURL(target));
    }
}

TEST(ChildSessionSaveAsTest, FormatAndOptionsComeOnlyFromTheirPlaces)
{
    struct Case
    {
        std::string rest;
        std::string format;
        std::string options;
    };
    // The format counts only right after the url, and options only right after the format: "
    // options=A" alone is dropped, and so are the options behind the stray Z. Options run to the
    // end of the line, spaces included, and empty ones count as none. EmbedImages is filled in
    // only for html in lower case without options.
    const Case cases[] = {
        { " format=odt options=A B C", "odt", "A B C" },
        { " options=A", "(null)", "(null)" },
        { " format=pdf Z options=A", "pdf", "(null)" },
        { " format=odt options=", "odt", "(null)" },
        { " format=html", "html", "EmbedImages" },
        { " format=html options=Keep", "html", "Keep" },
        { " format=HTML", "HTML", "(null)" },
    };
    for (const Case& c : cases)
    {
        SaveFixture f;
        const std::string target = f.url("x.odt");
        EXPECT_TRUE(f.saveAs("saveas url=" + target + c.rest)) << c.rest;
        const std::vector<std::vector<std::string>> saves = { { target, c.format, c.options } };
        EXPECT_EQ(saves, f.saves()) << c.rest;
    }
}

TEST(ChildSessionSaveAsTest, FailedSaveWithoutExtensionIsRetriedOnceWithTheTypeExtension)
{
    SaveFixture f;
    // Fails only the next save, so the second attempt goes through.
    f.core->failNext("saveAs", "disk full");
    const std::string target = f.url("a");
    EXPECT_TRUE(f.saveAs("saveas url=" + target + " format=html"));
    // The retry changes the URL alone. The added extension follows the document's type, text, and
    // not the html asked for.
    const std::vector<std::vector<std::string>> saves = { { target, "html", "EmbedImages" },
                                                          { target + ".odt", "html", "EmbedImages" } };
    EXPECT_EQ(saves, f.saves());
    // The client is told the URL that was really written, with the extension.
    EXPECT_EQ(std::vector<std::string>{ "saveas: url=" + target + ".odt filename=" }, f.texts());
}

TEST(ChildSessionSaveAsTest, FailedRetryReportsTheNameWithoutTheAddedExtension)
{
    SaveFixture f("b.ods");
    // The folder does not exist, so both attempts fail without failNext, which covers one call
    // only.
    EXPECT_TRUE(f.saveAs("saveas url=file:///no/such/folder/b%20c"));
    const std::vector<std::vector<std::string>> saves = { { "file:///no/such/folder/b%20c", "(null)", "(null)" },
                                                          { "file:///no/such/folder/b%20c.ods", "(null)", "(null)" } };
    EXPECT_EQ(saves, f.saves());
    // The error names what the user asked for: the last segment, still encoded, without the .ods
    // of the retry.
    EXPECT_EQ(std::vector<std::string>{ "error: cmd=saveas kind=savefailed filename=b%20c" }, f.texts());
}

TEST(ChildSessionSaveAsTest, FailedSaveWithExtensionIsNotRetried)
{
    SaveFixture f;
    f.core->failNext("saveAs", "disk full");
    EXPECT_TRUE(f.saveAs("saveas url=file:///C:/docs/a.odt"));
    EXPECT_EQ(1u, f.saves().size());
    // The type is asked for only to find an extension to add, so a target that has one does not
    // lead to the question.
    EXPECT_TRUE(f.callsOf("documentType").empty());
    EXPECT_EQ(std::vector<std::string>{ "error: cmd=saveas kind=savefailed filename=a.odt" }, f.texts());
}

// The password is set in the options between a key and an end mark; the log shows the same text
// with *** in its place.
TEST(ChildSessionSaveAsTest, PasswordIsAppendedForTheCoreButNotLogged)
{
    struct Case
    {
        uint8_t type;
        std::string options;
        std::string logged;
    };
    // The type picks the key and the end mark: 1 gives PasswordToModify, 0 gives Password. Either
    // is added after a comma to the options from the line, here X.
    const Case cases[] = {
        { 1, "X,PasswordToModify=s3cr3tPASSWORDTOMODIFYEND", "X,PasswordToModify=***PASSWORDTOMODIFYEND" },
        { 0, "X,Password=s3cr3tPASSWORDEND", "X,Password=***PASSWORDEND" },
    };
    for (const Case& c : cases)
    {
        SaveFixture f;
        f.docs.password = "s3cr3t";
        f.docs.passwordProvided = true;
        // Without this flag the password would be left out, as the next test shows.
        f.docs.passwordProtected = true;
        f.docs.passwordType = c.type;
        LogCapture capture("trace");
        const std::string target = f.url("p.odt");
        EXPECT_TRUE(f.saveAs("saveas url=" + target + " format=odt options=X"));
        const std::vector<std::vector<std::string>> saves = { { target, "odt", c.options } };
        EXPECT_EQ(saves, f.saves());
        EXPECT_EQ("s3cr3t", f.session->docPwd());
        EXPECT_TRUE(f.session->haveDocPwd());
        // The log leaves out the target as well: its brackets are empty.
        EXPECT_TRUE(capture.contains("Calling TOKit's saveAs with URL: [], Format: [odt], Filter Options: [" +
                                     c.logged + "]"));
        // The capture runs at trace level and covers the whole save, so a password in another
        // message would be found too.
        EXPECT_FALSE(capture.contains("s3cr3t"));
    }
}

TEST(ChildSessionSaveAsTest, PasswordOfAnUnprotectedDocumentIsLeftOut)
{
    SaveFixture f;
    // A password was given, but passwordProtected is not set: the core must not get options that
    // would protect the copy.
    f.docs.password = "s3cr3t";
    f.docs.passwordProvided = true;
    const std::string target = f.url("p.odt");
    EXPECT_TRUE(f.saveAs("saveas url=" + target));
    const std::vector<std::vector<std::string>> saves = { { target, "(null)", "(null)" } };
    EXPECT_EQ(saves, f.saves());
    EXPECT_FALSE(f.session->haveDocPwd());
}

TEST(ChildSessionSaveAsTest, WopiTargetIsSavedInAFreshFolderUnderTheDocumentRoot)
{
    SaveFixture f;
    EXPECT_TRUE(f.saveAs("saveas url=wopi:/shared/r%C3%A9sum%C3%A9.odt format=odt"));
    ASSERT_EQ(1u, f.saves().size());
    const std::string saved = f.saves()[0][0];
    std::smatch match;
    // The folder name is new for each save, so only its form can be checked: 64 letters or digits,
    // captured to find the folder again.
    const std::regex pattern("file://" + ChildSession::getJailDocRoot() + "([A-Za-z0-9]{64})/r%C3%A9sum%C3%A9\\.odt");
    // This must end the test on a mismatch: the captured part would then be empty, and the cleanup
    // below would remove the document root itself.
    ASSERT_TRUE(std::regex_match(saved, match, pattern)) << saved;
    // Made before the remaining checks, so the folder goes away whatever they find.
    const RemoveDir cleanup{ ChildSession::getJailDocRoot() + match[1].str() };
    // On disk the name is decoded: %C3%A9 in the URL is the two bytes of one accented letter.
    EXPECT_TRUE(std::filesystem::exists(cleanup.path + "/r\xC3\xA9sum\xC3\xA9.odt"));
    // The url tells where the file lies in the jail, the filename repeats the path the client
    // asked for.
    EXPECT_EQ(std::vector<std::string>{ "saveas: url=" + saved + " filename=/shared/r%C3%A9sum%C3%A9.odt" },
              f.texts());
}

TEST(ChildSessionSaveAsTest, MalformedSaveLinesGetTheSyntaxError)
{
    // The url must come first, and a "wopi:" target must end in a real file name. Nothing, a
    // slash, . and .. are refused, also when encoded, as %2E%2E is .. again; a backslash is
    // refused both plain and as %5C.
    for (const char* line : { "saveas", "saveas format=odt url=file:///x.odt", "saveas url=wopi:", "saveas url=wopi:/",
                              "saveas url=wopi:/a/..", "saveas url=wopi:/a/.", "saveas url=wopi:/a/%2E%2E",
                              "saveas url=wopi:/a/b%5C..%5Cc.odt", "saveas url=wopi:/a/b\\c.odt" })
    {
        SaveFixture f;
        EXPECT_FALSE(f.saveAs(line)) << line;
        // A refused line does not reach the core, not even to select the view.
        EXPECT_TRUE(f.calls().empty()) << line;
        EXPECT_EQ(std::vector<std::string>{ "error: cmd=saveas kind=syntax" }, f.texts()) << line;
    }
}

TEST(ChildSessionSaveAsTest, ExportPostsTheCommandOfItsKind)
{
    struct Case
    {
        std::string privateInfo;
        std::string line;
        std::vector<std::string> posted;
        std::string pending;
    };
    // With SynchronMode false the command does not wait for the export to finish, which is why its
    // answer has to come later.
    const std::string unsync = R"({"SynchronMode":{"type":"boolean","value":false}})";
    const std::string signing = R"({"SignatureCert":"C","SignatureKey":"K"})";
    // The two signing values from the private info are wrapped as typed strings and stand before
    // SynchronMode.
    const std::string signedPdf = R"({"SignatureCert":{"type":"string","value":"C"},)"
                                  R"("SignatureKey":{"type":"string","value":"K"},)"
                                  R"("SynchronMode":{"type":"boolean","value":false}})";
    // The extension picks the command and is compared in lower case only, so .PDF goes to
    // SaveGraphic just as .png does. Signing values are added for PDF alone, and SaveGraphic gets
    // no arguments. A word after the url is ignored.
    const Case cases[] = {
        { "", "exportas url=wopi:/a/b.pdf", { ".uno:ExportToPDF", unsync, "false" }, "/a/b.pdf" },
        { signing, "exportas url=wopi:/a/b.pdf extra", { ".uno:ExportToPDF", signedPdf, "false" }, "/a/b.pdf" },
        { signing, "exportas url=wopi:/a/b.epub", { ".uno:ExportToEPUB", unsync, "false" }, "/a/b.epub" },
        { signing, "exportas url=wopi:/a/b.png", { ".uno:SaveGraphic", "(null)", "false" }, "/a/b.png" },
        { "", "exportas url=wopi:/a/b%20c.PDF", { ".uno:SaveGraphic", "(null)", "false" }, "/a/b%20c.PDF" },
    };
    for (const Case& c : cases)
    {
        SaveFixture f;
        f.session->setAuthorprivateinfo(c.privateInfo);
        EXPECT_TRUE(f.exportAs(c.line)) << c.line;
        EXPECT_EQ(std::vector<std::vector<std::string>>{ c.posted }, f.callsOf("postUnoCommand")) << c.line;
        EXPECT_EQ("switchToView 0", f.calls().front()) << c.line;
        // The name waits as the client wrote it, still encoded, without the "wopi:" in front.
        EXPECT_EQ(std::deque<std::string>{ c.pending }, f.session->pendingExports) << c.line;
        // Nothing is answered yet; the reply belongs to the end of the export.
        EXPECT_TRUE(f.texts().empty()) << c.line;
    }
}

namespace
{
/// Sends lines to the session, each a whole message, while the core's export ends wait: the core
/// calls back on its own thread and the kit hands each call to the session's thread, here the test's,
/// once the core is done. Returns the answers to the exports, in order.
std::vector<std::string> exportAnswersWhileBusy(SaveFixture& f, const std::vector<std::string>& lines)
{
    // Filled on the core's thread and read on the test's, hence the mutex.
    struct Calls
    {
        std::mutex mutex; // held alone, for a push or the copy
        std::vector<std::pair<TOKitCallbackType, std::string>> made;
    } calls;
    // The callback's data points to a local variable, so the callback must be taken away before
    // this function returns.
    f.docs.document->setViewCallback(
        [](TOKitCallbackType type, const char* payload, void* data)
        {
            auto* held = static_cast<Calls*>(data);
            std::lock_guard<std::mutex> lock(held->mutex);
            // The payload is copied into a string, as the pointer may not hold after the callback
            // returns; null becomes empty text.
            held->made.emplace_back(type, payload ? payload : "");
        },
        &calls);
    for (const std::string& line : lines)
        f.session->handleMessage(std::vector<char>(line.begin(), line.end()));
    // Waits until the exports are done, and only then removes the callback. The other way round,
    // their ends would be lost.
    f.core->waitForCoreThread();
    f.docs.document->setViewCallback(nullptr, nullptr);
    std::vector<std::pair<TOKitCallbackType, std::string>> made;
    {
        // Only the copy is made under the lock; the session then works through it without holding
        // the mutex.
        std::lock_guard<std::mutex> lock(calls.mutex);
        made = calls.made;
    }
    // Only here does the session learn of an end, so by then every line has been handled and all
    // the exports are waiting together.
    for (const auto& [type, payload] : made)
        f.session->qvKitCallback(type, payload);

    std::vector<std::string> answers;
    // Other messages are passed over. Errors are kept, so a failed export shows up among the
    // answers instead of just being absent.
    for (const std::string& text : f.texts())
        if (text.starts_with("exportas:") || text.starts_with("exportfile:") || text.starts_with("error:"))
            answers.push_back(text);
    return answers;
}

// Compares only the two ends, because the folder in the middle of the URL is not known beforehand.
bool startsAndEnds(const std::string& text, const std::string& head, const std::string& tail)
{
    return text.starts_with(head) && text.ends_with(tail);
}
} // namespace

// A second export asked before the first ends: the core ends them in turn,
// and each is answered with the file written for it, under its own name.
TEST(ChildSessionSaveAsTest, TwoExportsInARowAreEachAnsweredWithTheirOwnFile)
{
    SaveFixture f;
    const std::vector<std::string> answers =
        exportAnswersWhileBusy(f, { "exportas url=wopi:/out/p.pdf", "exportas url=wopi:/out/p%20q.epub" });
    // The checks below index both answers, so any other number must end the test here.
    ASSERT_EQ(2u, answers.size());
    EXPECT_TRUE(startsAndEnds(answers[0], "exportas: url=file:///", ".pdf filename=/out/p.pdf")) << answers[0];
    EXPECT_TRUE(startsAndEnds(answers[1], "exportas: url=file:///", ".epub filename=/out/p%20q.epub")) << answers[1];
    EXPECT_TRUE(f.session->pendingExports.empty());
}

// A menu export is an export too: asked before an "exportas" ends, or after it, its end answers it
// with its own file, and the "exportas" keeps its own file and name.
TEST(ChildSessionSaveAsTest, AMenuExportAndAnExportAsAreEachAnsweredWithTheirOwnFile)
{
    // The cases put the menu export before, after and twice ahead of the "exportas". A menu export
    // is answered with "exportfile:" and no name. If it were not counted, its end would use up the
    // name that waits for the "exportas". In the last case the name returns with %23 as a plain #,
    // while %C3%BC stays encoded.
    const struct
    {
        std::vector<std::string> lines;
        std::vector<std::pair<std::string, std::string>> answers; // head, tail
    } cases[] = {
        { { "uno .uno:ExportToPDF", "exportas url=wopi:/out/p.epub" },
          { { "exportfile: url=file:///", ".pdf" }, { "exportas: url=file:///", ".epub filename=/out/p.epub" } } },
        { { "exportas url=wopi:/out/p.epub", "uno .uno:ExportToPDF" },
          { { "exportas: url=file:///", ".epub filename=/out/p.epub" }, { "exportfile: url=file:///", ".pdf" } } },
        { { "uno .uno:ExportToEPUB", "uno .uno:SaveGraphic", "exportas url=wopi:/out/%23%C3%BC.pdf" },
          { { "exportfile: url=file:///", ".epub" },
            { "exportfile: url=file:///", ".txt" },
            { "exportas: url=file:///", ".pdf filename=/out/#%C3%BC.pdf" } } },
    };
    for (const auto& c : cases)
    {
        SaveFixture f;
        const std::vector<std::string> answers = exportAnswersWhileBusy(f, c.lines);
        ASSERT_EQ(c.answers.size(), answers.size()) << c.lines[0];
        for (std::size_t i = 0; i < answers.size(); ++i)
            EXPECT_TRUE(startsAndEnds(answers[i], c.answers[i].first, c.answers[i].second))
                << c.lines[0] << ": " << answers[i];
        // A name left over would be given to the next export that ends.
        EXPECT_TRUE(f.session->pendingExports.empty()) << c.lines[0];
    }
}

TEST(ChildSessionSaveAsTest, MalformedExportLinesGetTheSyntaxError)
{
    // A file URL is good for "saveas" but not here: an export takes "wopi:" targets only, and
    // under the key url.
    for (const char* line : { "exportas", "exportas url=file:///x.pdf", "exportas url=wopi:", "exportas to=wopi:/a.pdf" })
    {
        SaveFixture f;
        EXPECT_FALSE(f.exportAs(line)) << line;
        EXPECT_TRUE(f.calls().empty()) << line;
        // A refused line must leave no name behind, or a later export would be answered under it.
        EXPECT_TRUE(f.session->pendingExports.empty()) << line;
        EXPECT_EQ(std::vector<std::string>{ "error: cmd=exportas kind=syntax" }, f.texts()) << line;
    }
}
