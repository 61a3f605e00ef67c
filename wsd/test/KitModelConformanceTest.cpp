// The schedule tests' kit held to the real one: short scripts of what a broker
// sends, in rounds, go through the kit's own queue and drain (a Document on
// the stand-in office, on the test's thread) and through KitModel; both must
// answer the same, in the same order. A round is what the kit reads at once;
// a round marked long holds the kit in its save until the next round has
// come, as a busy core does. Both write the document's file as the core does,
// and a script that watches it shows how each round left the file (replaced,
// written in place, untouched; anything left beside it) and whose version a
// save result's stamp names; another program may write the file before a
// round, once the save under way has returned.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <cerrno>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/URI.h>

#include "common/FileStamp.hpp"
#include "common/FileNames.hpp"
#include "common/test/FileTime.hpp"
#include "common/test/TempDirectory.hpp"
#include "kit/Document.hpp"
#include "kit/test/DocumentFixture.hpp"
#include "wsd/test/DocumentFolder.hpp"
#include "platform/fileurl/FileUrl.hpp"
#include "wsd/test/KitModel.hpp"

namespace
{
using Lines = std::vector<std::string>;
using std::chrono::milliseconds;

struct Round
{
    Lines lines;
    /// Its saves keep the core busy until the next round is in the kit's socket.
    bool longSaves = false;
    /// Its saves fail in the core.
    bool failingSaves = false;
    /// Before it, another program writes the file in place.
    bool foreignWrite = false;
    /// Its first save-as fails in the core.
    bool failingSaveAs = false;
    /// The core cannot write a name without an extension: its rename there fails.
    bool refusingBareNames = false;
};

/// A file name without an extension, which a core that refuses such names cannot write.
bool isBare(const std::string& path) { return FileUtil::extractFileExtension(path.substr(path.rfind('/') + 1)).empty(); }

struct Script
{
    const char* name;
    std::vector<Round> rounds;
    /// The answers both kits give, as Observer shows them.
    Lines expected;
    /// Each round ends with how it left the file, and save results say whose version their stamp names.
    bool watchFile = false;
};

const std::string Load = "load";
const std::string Save = "save background= {\"DontTerminateEdit\" : { \"type\":\"boolean\", \"value\":true }}";
const std::string SaveIfModified = "save background= {\"DontTerminateEdit\" : { \"type\":\"boolean\", \"value\":true },"
                                   "\"DontSaveIfUnmodified\" : { \"type\":\"boolean\", \"value\":true }}";

std::string child(const std::string& id, const std::string& command) { return "child-" + id + ' ' + command; }

/// A save-as to a URL whose path, as written, follows the document's folder's in the URL.
std::string saveAsBeside(const std::string& urlPath) { return "saveas url=@" + urlPath; }

/// The line with the "@" of a save-as's URL made the URL of the document's folder.
std::string withFolderUrl(std::string line, const std::string& documentPath)
{
    const std::size_t at = line.find("url=@");
    if (at != std::string::npos)
        line.replace(at + 4, 1, Platform::fileUrlOfPath(DocumentFolder::folderOf(documentPath)));
    return line;
}
std::string session(const std::string& id) { return "session " + id + " doc-key 1"; }

/// What the broker and the page act on, in short, as a kit answers a script: "s1 status viewid=0",
/// "s1 viewinfo 0,1", "s1 editor 0", "s1 loaded viewid=0 views=1 isfirst=true",
/// "s1 save ok|unmodified|failed wasModified=true|false", "s1 disconnected", "s1 modified|unmodified",
/// "s1 error: ..."; nothing for everything else a kit sends. Watching the file, a round that lets
/// the kit's answers out ends with what became of the file since the last such round, "file:
/// replaced|in place|untouched" (and "; another program writes; " and the same after its write),
/// and what lies beside it; and a save result says whose version its stamp names: "stamp=file"
/// (the file as the round left it), "stamp=before the other write" (the version another
/// program's write replaced), "stamp=none".
class Observer
{
public:
    Observer(const Script& script, std::string path)
        : _watch(script.watchFile)
        , _path(std::move(path))
        , _before(stampOf(_path))
    {
    }

    void keep(const std::string& message)
    {
        const std::string answer = answerOf(message);
        if (!answer.empty())
            _answers.push_back(answer);
    }

    /// Another program writes the file in place, in a second of its own.
    void otherProgramWrites()
    {
        _beforeOther = stampOf(_path);
        _changes += changeSince(_beforeOther) + "; another program writes; ";
        EXPECT_TRUE(DocumentFolder::writeInPlace(_path, "Another program's version"));
        EXPECT_TRUE(changeFileTime(_path, _beforeOther.mtimeNs / 1'000'000'000 + 100, 0));
        _before = stampOf(_path);
    }

    /// The round is over; held: the kit's answers are still held back, as by a long save.
    void roundEnds(bool held)
    {
        if (!_watch || held)
            return;
        const FileStamp now = stampOf(_path);
        for (const auto& [index, stamp] : _stamps)
            _answers[index] += !stamp                   ? " stamp=none"
                               : *stamp == now          ? " stamp=file"
                               : *stamp == _beforeOther ? " stamp=before the other write"
                                                        : " stamp=other";
        _stamps.clear();
        std::string change = "file: " + _changes + changeSince(now);
        const std::string folder = DocumentFolder::folderOf(_path);
        std::vector<std::string> names = DocumentFolder::namesIn(folder);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names)
            if (folder + name != _path)
                change += ", beside it " + name;
        _answers.push_back(change);
        _changes.clear();
        _before = now;
    }

    const Lines& answers() const { return _answers; }

private:
    static FileStamp stampOf(const std::string& path) { return FileStamp::of(path).value_or(FileStamp()); }

    std::string changeSince(const FileStamp& now) const
    {
        return now.ino != _before.ino ? "replaced" : now != _before ? "in place" : "untouched";
    }

    std::string answerOf(const std::string& message)
    {
        if (!message.starts_with("client-"))
            return std::string();
        const std::size_t blank = message.find(' ');
        const std::string id = message.substr(7, blank - 7);
        const std::string body = message.substr(blank + 1);
        if (body.starts_with("loaded: "))
            return id + " loaded " + body.substr(8);
        if (body.starts_with("status: "))
        {
            const auto status = Poco::JSON::Parser().parse(body.substr(8)).extract<Poco::JSON::Object::Ptr>();
            return id + " status viewid=" + status->getValue<std::string>("viewid");
        }
        if (body.starts_with("viewinfo: "))
        {
            const auto views = Poco::JSON::Parser().parse(body.substr(10)).extract<Poco::JSON::Array::Ptr>();
            std::string ids;
            for (std::size_t i = 0; i < views->size(); ++i)
                ids += (i ? "," : "") + views->getObject(static_cast<unsigned>(i))->getValue<std::string>("id");
            return id + " viewinfo " + ids;
        }
        if (body.starts_with("editor: "))
            return id + " editor " + body.substr(8);
        if (body.starts_with("disconnected:"))
            return id + " disconnected";
        if (body.starts_with("error:"))
            return id + ' ' + body;
        if (body.starts_with("saveas:"))
        {
            // The file the answer names, as its URL reads.
            const std::string url = body.substr(body.find("url=") + 4, body.find(' ', 11) - body.find("url=") - 4);
            const std::string path = Poco::URI(url).getPath();
            return id + " saved as " + path.substr(path.rfind('/') + 1);
        }
        if (body.starts_with("statechanged: .uno:ModifiedStatus="))
            return id + (body.ends_with("=true") ? " modified" : " unmodified");
        if (!body.starts_with("unocommandresult:") || body.find(".uno:Save") == std::string::npos)
            return std::string();
        const auto result =
            Poco::JSON::Parser().parse(body.substr(body.find('{'))).extract<Poco::JSON::Object::Ptr>();
        const std::string wasModified =
            std::string(" wasModified=") + (result->has("wasModified") ? result->get("wasModified").toString() : "absent");
        if (_watch)
            _stamps.emplace_back(_answers.size(), FileStamp::from(result));
        if (result->getValue<bool>("success"))
            return id + " save ok" + wasModified;
        const std::string value = result->getObject("result")->getValue<std::string>("value");
        return id + (value == "unmodified" ? " save unmodified" : " save failed") + wasModified;
    }

    const bool _watch;
    const std::string _path;
    Lines _answers;
    /// The answers that are save results, with their stamps, to be named as the round ends.
    std::vector<std::pair<std::size_t, std::optional<FileStamp>>> _stamps;
    /// The file as the last round that let answers out left it, what became of it since, and the
    /// file as it was before another program's write.
    FileStamp _before;
    std::string _changes;
    FileStamp _beforeOther;
};

/// The real kit's side: "session" lines as KitWebSocketHandler takes them, the rest queued.
Lines runRealKit(const Script& script)
{
    DocumentFixture kit;
    Observer observer(script, kit.path);
    const auto drain = [&]
    {
        kit.document->drainQueue();
        for (std::string message = kit.pair.read(0); message != "<timeout>"; message = kit.pair.read(0))
            observer.keep(message);
    };
    for (const Round& round : script.rounds)
    {
        if (round.foreignWrite)
            observer.otherProgramWrites();
        if (round.failingSaveAs)
            kit.office.testing->failNext("saveAs", "The disk is full for a moment");
        kit.office.testing->refuseRenames(round.refusingBareNames ? [](const std::string& path)
                                              { return isBare(path) ? EACCES : 0; }
                                                                  : std::function<int(const std::string&)>());
        for (std::string line : round.lines)
        {
            if (line.starts_with("session "))
            {
                kit.document->createSession(line.substr(8, line.find(' ', 8) - 8));
                continue;
            }
            if (line.ends_with(' ' + Load))
                line += " url=" + kit.url + " jail=" + kit.url + " xjail=" + kit.url;
            line = withFolderUrl(line, kit.path);
            if (round.failingSaves && line.find(" save ") != std::string::npos)
                kit.office.testing->failNext(".uno:Save", "boom");
            kit.document->queueMessage(std::vector<char>(line.begin(), line.end()));
        }
        // A long save holds the run loop: the next round is read before the quick pass that
        // would deliver what the save left queued.
        drain();
        while (!round.longSaves && (kit.document->getQueue().callbackSize() > 0 || kit.document->getQueue().size() > 0))
            drain();
        observer.roundEnds(round.longSaves);
    }
    while (kit.document->getQueue().callbackSize() > 0 || kit.document->getQueue().size() > 0)
        drain();
    observer.roundEnds(false);
    return observer.answers();
}

Lines runModel(const Script& script)
{
    TempDirectory folder;
    const std::string path = folder.write("doc.odt", "Hello");
    Observer observer(script, path);
    const Round* current = nullptr;
    KitModel::Choices choices;
    choices.duration = [&](const std::string&, const std::string& command)
    { return current && current->longSaves && command.starts_with("save ") ? milliseconds(10) : milliseconds(0); };
    choices.saveFails = [&](const std::string&) { return current && current->failingSaves; };
    choices.wasModified = true;
    choices.path = path;
    KitModel* saving = nullptr;
    bool saveAsFailed = false;
    choices.savedAs = [&](const std::string&, const std::string& at)
    {
        if (current && current->failingSaveAs && !std::exchange(saveAsFailed, true))
            return false;
        if (current && current->refusingBareNames && isBare(at))
            return false;
        return DocumentFolder::writeAsTheCore(at, saving->content());
    };
    KitModel model([&](const std::string& message) { observer.keep(message); }, choices);
    saving = &model;
    // Round i is sent at 10i and the kit runs at 10i + 9: a long save ends as the next round runs.
    milliseconds at(0);
    for (const Round& round : script.rounds)
    {
        current = &round;
        saveAsFailed = false;
        // The other program writes once the save under way has returned, as the kit's has by then.
        if (round.foreignWrite)
        {
            model.run(at + milliseconds(9));
            observer.otherProgramWrites();
        }
        for (const std::string& line : round.lines)
            model.receive(withFolderUrl(line, path), at);
        model.run(at + milliseconds(9));
        at += milliseconds(10);
        observer.roundEnds(round.longSaves);
    }
    current = nullptr;
    model.run(at + milliseconds(1000));
    observer.roundEnds(false);
    return observer.answers();
}

void PrintTo(const Script& script, std::ostream* out) { *out << script.name; }

const Round OneView{{session("s1"), child("s1", Load)}};
const Round TwoViews{{session("s1"), child("s1", Load), session("s2"), child("s2", Load)}};

const Script Scripts[] = {
    {"SaveThenDisconnectInOneRound",
     {OneView, {{child("s1", "textinput id=0 text=a"), child("s1", Save), child("s1", "disconnect")}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s1 editor -1", "s1 loaded viewid=0 views=1 isfirst=true",
      "s1 modified", "s1 unmodified", "s1 save ok wasModified=true", "s1 disconnected"}},
    {"SaveThenDisconnectBehindALongSave",
     {TwoViews, {{child("s1", "textinput id=0 text=a"), child("s1", Save)}, true},
      {{child("s2", Save), child("s2", "disconnect")}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s2 viewinfo 0", "s1 editor -1",
      "s1 loaded viewid=0 views=1 isfirst=true", "s2 status viewid=1", "s1 viewinfo 0,1", "s2 viewinfo 0,1",
      "s2 editor -1", "s2 loaded viewid=1 views=2 isfirst=false", "s1 modified", "s2 modified", "s1 unmodified",
      "s2 unmodified", "s1 save ok wasModified=true", "s2 save ok wasModified=false", "s2 disconnected",
      "s1 viewinfo 0"}},
    {"SaveAfterADisconnectIsDropped",
     {TwoViews, {{child("s2", "disconnect"), child("s2", Save)}}, {{child("s1", Save)}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s2 viewinfo 0", "s1 editor -1",
      "s1 loaded viewid=0 views=1 isfirst=true", "s2 status viewid=1", "s1 viewinfo 0,1", "s2 viewinfo 0,1",
      "s2 editor -1", "s2 loaded viewid=1 views=2 isfirst=false", "s2 disconnected", "s1 viewinfo 0",
      "s1 save ok wasModified=false"}},
    {"AnotherViewsSaveAnswersBeforeAViewLeaves",
     {TwoViews, {{child("s1", Save), child("s2", "disconnect")}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s2 viewinfo 0", "s1 editor -1",
      "s1 loaded viewid=0 views=1 isfirst=true", "s2 status viewid=1", "s1 viewinfo 0,1", "s2 viewinfo 0,1",
      "s2 editor -1", "s2 loaded viewid=1 views=2 isfirst=false", "s1 save ok wasModified=false", "s2 disconnected",
      "s1 viewinfo 0"}},
    {"LoadBehindALongSave",
     {OneView, {{child("s1", "textinput id=0 text=a"), child("s1", Save)}, true},
      {{session("s2"), child("s2", Load), child("s1", "disconnect")}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s1 editor -1", "s1 loaded viewid=0 views=1 isfirst=true",
      "s1 modified", "s1 unmodified", "s1 save ok wasModified=true", "s2 status viewid=1", "s1 viewinfo 0,1",
      "s2 viewinfo 0,1", "s2 editor -1", "s2 loaded viewid=1 views=2 isfirst=false", "s1 disconnected",
      "s2 viewinfo 1"}},
    {"UnmodifiedUnlessEdited",
     {OneView, {{child("s1", SaveIfModified)}}, {{child("s1", "textinput id=0 text=a"), child("s1", SaveIfModified)}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s1 editor -1", "s1 loaded viewid=0 views=1 isfirst=true",
      "s1 save unmodified wasModified=false", "s1 modified", "s1 unmodified", "s1 save ok wasModified=true"}},
    {"FailedSaveThenDisconnect",
     {OneView, {{child("s1", "textinput id=0 text=a"), child("s1", Save), child("s1", "disconnect")}, false, true}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s1 editor -1", "s1 loaded viewid=0 views=1 isfirst=true",
      "s1 modified", "s1 save failed wasModified=true", "s1 disconnected"}},
    {"SaveBeforeTheLoad",
     {{{session("s1"), child("s1", Save), child("s1", Load)}}},
     {"s1 error: cmd=save kind=nodocloaded", "s1 status viewid=0", "s1 viewinfo 0", "s1 editor -1",
      "s1 loaded viewid=0 views=1 isfirst=true"}},
    {"AnEditGoesOutBeforeAnotherViewsFailedSaveAndDisconnect",
     {TwoViews, {{child("s1", "textinput id=0 text=a"), child("s2", Save), child("s2", "disconnect")}, false, true}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s2 viewinfo 0", "s1 editor -1",
      "s1 loaded viewid=0 views=1 isfirst=true", "s2 status viewid=1", "s1 viewinfo 0,1", "s2 viewinfo 0,1",
      "s2 editor -1", "s2 loaded viewid=1 views=2 isfirst=false", "s1 modified", "s2 modified",
      "s2 save failed wasModified=true", "s2 disconnected", "s1 viewinfo 0"}},
    {"AnEditIsHeardByAViewNotYetLoaded",
     {OneView, {{session("s2"), child("s1", "textinput id=0 text=a")}}, {{child("s2", Load)}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s1 editor -1", "s1 loaded viewid=0 views=1 isfirst=true",
      "s1 modified", "s2 status viewid=1", "s1 viewinfo 0,1", "s2 viewinfo 0,1", "s2 editor -1",
      "s2 loaded viewid=1 views=2 isfirst=false"}},
    {"SaveForAnUnknownSessionIsDropped",
     {TwoViews, {{child("s3", Save), child("s1", "disconnect")}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s2 viewinfo 0", "s1 editor -1",
      "s1 loaded viewid=0 views=1 isfirst=true", "s2 status viewid=1", "s1 viewinfo 0,1", "s2 viewinfo 0,1",
      "s2 editor -1", "s2 loaded viewid=1 views=2 isfirst=false", "s1 disconnected", "s2 viewinfo 1"}},
    {"EveryCommandBeforeTheLoadIsRefusedButWhatItTakesBefore",
     {{{session("s1"), child("s1", "userpersistence true"), child("s1", "textinput id=0 text=a"), child("s1", Save),
        child("s1", "useractive"), child("s1", Load)}},
      {{child("s1", "textinput id=0 text=b")}}},
     {"s1 error: cmd=textinput kind=nodocloaded", "s1 error: cmd=save kind=nodocloaded",
      "s1 error: cmd=useractive kind=nodocloaded", "s1 status viewid=0", "s1 viewinfo 0", "s1 editor -1",
      "s1 loaded viewid=0 views=1 isfirst=true", "s1 modified"}},
    {"ALoadTellsEveryViewWhoIsThere",
     {TwoViews, {{session("s3"), child("s3", Load)}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s2 viewinfo 0", "s1 editor -1",
      "s1 loaded viewid=0 views=1 isfirst=true", "s2 status viewid=1", "s1 viewinfo 0,1", "s2 viewinfo 0,1",
      "s2 editor -1", "s2 loaded viewid=1 views=2 isfirst=false", "s3 status viewid=2", "s1 viewinfo 0,1,2",
      "s2 viewinfo 0,1,2", "s3 viewinfo 0,1,2", "s3 editor -1", "s3 loaded viewid=2 views=3 isfirst=false"}},
    {"AViewThatNeverLoadedLeaves",
     {OneView, {{session("s2"), child("s2", "disconnect")}}, {{child("s1", Save)}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s1 editor -1", "s1 loaded viewid=0 views=1 isfirst=true",
      "s2 disconnected", "s1 save ok wasModified=false"}},
    {"ASaveWritesTheFileInPlaceAndItsResultNamesThatVersion",
     {OneView, {{child("s1", "textinput id=0 text=zq"), child("s1", Save)}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s1 editor -1", "s1 loaded viewid=0 views=1 isfirst=true",
      "file: untouched", "s1 modified", "s1 unmodified", "s1 save ok wasModified=true stamp=file", "file: in place",
      "file: untouched"},
     true},
    {"TheStampIsTheSavesOwnThoughAnotherProgramWritesBeforeTheResultGoes",
     {OneView, {{child("s1", "textinput id=0 text=zq"), child("s1", Save)}, true}, {{}, false, false, true}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s1 editor -1", "s1 loaded viewid=0 views=1 isfirst=true",
      "file: untouched", "s1 modified", "s1 unmodified",
      "s1 save ok wasModified=true stamp=before the other write", "file: in place; another program writes; untouched",
      "file: untouched"},
     true},
    {"AFailedOrUnneededSaveLeavesTheFile",
     {OneView, {{child("s1", SaveIfModified)}}, {{child("s1", "textinput id=0 text=zq"), child("s1", Save)}, false, true}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s1 editor -1", "s1 loaded viewid=0 views=1 isfirst=true",
      "file: untouched", "s1 save unmodified wasModified=false stamp=file", "file: untouched", "s1 modified",
      "s1 save failed wasModified=true stamp=file", "file: untouched", "file: untouched"},
     true},
    {"SaveAsReadsItsUrlAsTheCoreDoes",
     {OneView,
      {{child("s1", saveAsBeside("a%2541b.odt")), child("s1", saveAsBeside("Budget%20100%.odt")),
        child("s1", saveAsBeside("up%20a%41.odt")), child("s1", saveAsBeside("x%23y%3Fz.odt")),
        child("s1", saveAsBeside("cut#here.odt")), child("s1", saveAsBeside("a%2Fb.odt"))}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s1 editor -1", "s1 loaded viewid=0 views=1 isfirst=true",
      "file: untouched", "s1 saved as a%41b.odt", "s1 error: cmd=saveas kind=syntax", "s1 saved as up aA.odt",
      "s1 saved as x#y?z.odt", "s1 saved as cut", "s1 error: cmd=saveas kind=savefailed filename=b.odt",
      "file: untouched, beside it a%41b.odt, beside it cut, beside it up aA.odt, beside it x#y?z.odt",
      "file: untouched, beside it a%41b.odt, beside it cut, beside it up aA.odt, beside it x#y?z.odt"},
     true},
    {"AFailedSaveAsUnderANameWithoutAnExtensionIsRetriedWithTheTypes",
     {OneView, {{child("s1", "textinput id=0 text=zq"), child("s1", saveAsBeside("notes"))}, false, false, false, true},
      {{child("s1", saveAsBeside("Budget%20100%25"))}, false, false, false, true},
      {{child("s1", saveAsBeside("trailing%20dot."))}, false, false, false, true},
      {{child("s1", saveAsBeside("kept.odt"))}, false, false, false, true},
      {{child("s1", saveAsBeside("once"))}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s1 editor -1", "s1 loaded viewid=0 views=1 isfirst=true",
      "file: untouched", "s1 saved as notes.odt", "s1 modified", "file: untouched, beside it notes.odt",
      "s1 saved as Budget 100%.odt", "file: untouched, beside it Budget 100%.odt, beside it notes.odt",
      "s1 saved as trailing dot..odt",
      "file: untouched, beside it Budget 100%.odt, beside it notes.odt, beside it trailing dot..odt",
      "s1 error: cmd=saveas kind=savefailed filename=kept.odt",
      "file: untouched, beside it Budget 100%.odt, beside it notes.odt, beside it trailing dot..odt",
      "s1 saved as once",
      "file: untouched, beside it Budget 100%.odt, beside it notes.odt, beside it once, beside it trailing dot..odt",
      "file: untouched, beside it Budget 100%.odt, beside it notes.odt, beside it once, beside it trailing dot..odt"},
     true},
    // A page's own save-as and the end's, through one view: each answer, in order, names its own file
    // (the page's failure its requested name; the end's retry its name with the type's extension).
    {"TwoSaveAsOfOneViewAreAnsweredInOrderEachNamingItsOwn",
     {OneView,
      {{child("s1", "textinput id=0 text=zq"), child("s1", saveAsBeside("mine.odt")), child("s1", saveAsBeside("notes")),
        child("s1", saveAsBeside("other.odt"))},
       false, false, false, true, true}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s1 editor -1", "s1 loaded viewid=0 views=1 isfirst=true",
      "file: untouched", "s1 error: cmd=saveas kind=savefailed filename=mine.odt", "s1 saved as notes.odt",
      "s1 saved as other.odt", "s1 modified", "file: untouched, beside it notes.odt, beside it other.odt",
      "file: untouched, beside it notes.odt, beside it other.odt"},
     true},
    {"TheLastViewIsKeptForTheNextLoad",
     {OneView, {{child("s1", "disconnect"), session("s2")}}, {{child("s2", Load)}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s1 editor -1", "s1 loaded viewid=0 views=1 isfirst=true",
      "s1 disconnected", "s2 viewinfo 0", "s2 status viewid=1", "s2 viewinfo 1", "s2 editor -1",
      "s2 loaded viewid=1 views=1 isfirst=false"}},
};

class KitModelConformance : public ::testing::TestWithParam<Script>
{
};
} // namespace

TEST_P(KitModelConformance, ModelAnswersAsTheKit)
{
    const Script& script = GetParam();
    const Lines real = runRealKit(script);
    EXPECT_EQ(script.expected, real) << "the kit";
    EXPECT_EQ(real, runModel(script)) << "the model against the kit";
}

INSTANTIATE_TEST_SUITE_P(Scripts, KitModelConformance, ::testing::ValuesIn(Scripts),
                         [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });
