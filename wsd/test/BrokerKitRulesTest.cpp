// The broker against a kit that keeps the real kit's rules (KitModel): it
// works its commands in order, drops a command for a view it has already let
// go without an answer, answers a "disconnect" with "disconnected:" in turn,
// and a busy kit answers late but answers. The broker's loop runs pass by pass
// on the test's thread and the test chooses when the kit works, so every
// interleaving is chosen.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <cerrno>

#include "common/NewNameCopy.hpp"
#include "common/Protocol.hpp"
#include "common/ShutdownFlags.hpp"
#include "common/test/FileSizeLimit.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"
#include "wsd/ForeignVersion.hpp"
#include "wsd/test/ConflictCopyName.hpp"
#include "wsd/test/KitModel.hpp"
#include "wsd/test/SaveTestFixture.hpp"
#include "wsd/test/SteppedBroker.hpp"
#include "wsd/test/UntimedSaveTest.hpp"

namespace
{
/// What an end with nobody to answer kept of a conflict's versions.
enum class Keeps
{
    /// The user's under the file's name, the other program's beside it.
    Both,
    /// The other program's under the file's name, the user's beside it.
    MineApart,
    /// The other program's under the file's name, and nothing else.
    Nothing
};
} // namespace

namespace
{
using Lines = std::vector<std::string>;
using std::chrono::milliseconds;

const std::string SaveFailedLine = "\"command\": \"save\", \"success\": false";
const std::string DocUnloading = "error: cmd=load kind=docunloading";

bool anyWith(const Lines& lines, const std::string& part, std::size_t from = 0)
{
    return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

/// The real kit's answers to view id's load, in its order: the status, every view's view
/// information (others are views already loaded), the editor, and last "loaded:".
Lines loadAnswers(const std::string& id, int viewId, const Lines& others)
{
    const std::string view = std::to_string(viewId);
    Lines lines{"client-" + id + " status: {\"viewid\":" + view + ",\"type\":\"text\"}"};
    for (const std::string& other : others)
        lines.push_back("client-" + other + " viewinfo: [{\"id\":0},{\"id\":" + view + "}]");
    lines.push_back("client-" + id + " viewinfo: [{\"id\":0},{\"id\":" + view + "}]");
    lines.push_back("client-" + id + " editor: 0");
    lines.push_back("client-" + id + " loaded: viewid=" + view + " views=2 isfirst=false");
    return lines;
}

/// Whether the page heard any of the kit's answers to a load after the status.
bool heardLoadAnswers(const Lines& lines)
{
    return anyWith(lines, "viewinfo:") || anyWith(lines, "editor:") || anyWith(lines, "loaded:");
}

/// The page heard told once, and after it only its connection's shutdown.
void expectHearsNothingAfter(const Lines& lines, const std::string& told)
{
    const auto at = std::find(lines.begin(), lines.end(), told);
    ASSERT_NE(lines.end(), at);
    EXPECT_EQ(Lines{"<shutdown>"}, Lines(at + 1, lines.end()));
}

std::string resultLine(const std::string& id, bool success, const std::string& value)
{
    return "client-" + id + " unocommandresult: {\"commandName\":\".uno:Save\",\"success\":" +
           (success ? "true" : "false") + ",\"result\":{\"type\":\"string\",\"value\":\"" + value + "\"}}";
}
} // namespace

/// A stepped broker of a file that only the kit model and the test write;
/// nothing is saved by a timer.
class BrokerKitRulesTest : public UntimedSaveTest
{
protected:
    void TearDown() override
    {
        _kit.reset();
        _stepped.reset();
        UntimedSaveTest::TearDown();
    }

    /// A fresh document and broker, with the store-failure limit given.
    void start(int limitStoreFailures = 5)
    {
        _stepped.reset();
        setting("per_document.limit_store_failures", std::to_string(limitStoreFailures));
        _files = std::make_unique<TempDirectory>();
        _path = _files->write("a.odt", "text");
        setFileTime(_path, May1st2024);
        _fileTime = 0;
        _document.clear();
        _dropped.clear();
        _kitLines.clear();
        _byHand.clear();
        _stepped = std::make_unique<SteppedBroker>(_path);
        KitModel::Choices choices;
        choices.saveFails = [this](const std::string&) { return _kitSaveFails; };
        choices.wrote = [this](const std::string&) { writeFile(documentText()); };
        choices.savedAs = [this](const std::string&, const std::string& path)
        { return DocumentFolder::writeAsTheCore(path, documentText()); };
        choices.edited = [this](const std::string&, const std::string& text) { _document.push_back(text); };
        choices.dropped = [this](const std::string& id, const std::string& command)
        { _dropped.push_back("child-" + id + ' ' + command); };
        choices.exited = [this] { _stepped->kitLost(); };
        _kitSaveFails = false;
        _kitAnswers.clear();
        _kit = std::make_unique<KitModel>(
            [this](const std::string& message)
            {
                _kitAnswers.push_back(message);
                _stepped->kitSend(message);
            },
            std::move(choices));
    }

    DocumentBroker& broker() { return *_stepped->broker; }

    /// The kit reads what the broker sent and works it by the kit's rules; the commands it took.
    Lines kitWorks()
    {
        Lines taken;
        for (const std::string& line : _stepped->kitTake())
        {
            _kitLines.push_back(line);
            if (line.starts_with("child-"))
                taken.push_back(line);
            const auto byHand = std::find_if(_byHand.begin(), _byHand.end(),
                                             [&](const std::string& prefix) { return line.starts_with(prefix); });
            if (byHand != _byHand.end())
                // The test answers this one itself, when it chooses.
                _byHand.erase(byHand);
            else
                _kit->receive(line, milliseconds(0));
        }
        const std::size_t droppedBefore = _dropped.size();
        _kit->run(milliseconds(0));
        for (std::size_t i = droppedBefore; i < _dropped.size(); ++i)
            if (const auto it = std::find(taken.begin(), taken.end(), _dropped[i]); it != taken.end())
                taken.erase(it);
        return taken;
    }

    std::string documentText() const
    {
        std::string text = "text";
        for (const std::string& edit : _document)
            text += '\n' + edit;
        return text;
    }

    /// The file gets content and a time of its own, whole seconds later than the last.
    void writeFile(const std::string& content)
    {
        _files->write("a.odt", content);
        _fileTime += 10;
        setFileTime(_path, May1st2024 + _fileTime);
    }

    /// Passes until the kit took a command that starts with prefix; false after 10 passes.
    bool kitTakes(const std::string& prefix)
    {
        for (int i = 0; i < 10; ++i)
        {
            for (const std::string& line : kitWorks())
                if (line.starts_with(prefix))
                    return true;
            _stepped->pass();
        }
        return false;
    }

    /// A view the kit loaded.
    std::shared_ptr<ClientSession> loadedView(const std::string& id, bool readOnly = false)
    {
        auto session = _stepped->join(id, readOnly);
        EXPECT_TRUE(kitTakes("child-" + id + " load"));
        _stepped->pass();
        EXPECT_EQ(SessionState::LIVE, session->getState());
        return session;
    }

    void edit(const std::shared_ptr<ClientSession>& session, const std::string& text)
    {
        SteppedBroker::input(session, "textinput id=0 text=" + text);
        EXPECT_TRUE(kitTakes("child-" + session->getId() + " textinput"));
        _stepped->pass();
    }

    static void save(const std::shared_ptr<ClientSession>& session)
    {
        SteppedBroker::input(session, "save dontTerminateEdit=1 dontSaveIfUnmodified=0");
    }

    /// Passes, a second apart, with the kit at work; false when the loop did not end within limit passes.
    bool runsToItsEnd(int limit = 60)
    {
        for (int i = 0; i < limit; ++i)
        {
            kitWorks();
            if (!_stepped->pass(milliseconds(1000)))
                return true;
        }
        return false;
    }

    /// Passes without time with the kit at work, so that what is due is answered.
    void settles(int passes = 5)
    {
        for (int i = 0; i < passes; ++i)
        {
            kitWorks();
            _stepped->pass();
        }
    }

    /// The content of every file in the document's folder but the document.
    Lines besideTheDocument() const
    {
        Lines contents;
        for (const auto& entry : std::filesystem::directory_iterator(_files->path()))
            if (entry.path() != _path)
                contents.push_back(readFile(entry.path().string()));
        return contents;
    }

    /// The name of the one file beside the document; empty when there is none or more.
    std::string nameBesideTheDocument() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(_files->path()))
            if (entry.path() != _path)
                names.push_back(entry.path().filename().string());
        return names.size() == 1 ? names.front() : std::string();
    }

    bool kitDroppedASave() const
    {
        return std::any_of(_dropped.begin(), _dropped.end(),
                           [](const std::string& line) { return line.find(" save ") != std::string::npos; });
    }

    std::unique_ptr<TempDirectory> _files;
    std::string _path;
    int64_t _fileTime = 0;
    std::unique_ptr<SteppedBroker> _stepped;
    /// The edits the kit took, in order.
    Lines _document;
    /// What the kit dropped: commands for a view it had let go.
    Lines _dropped;
    Lines _kitLines;
    /// What the kit sent the broker.
    Lines _kitAnswers;
    /// The core fails the saves it makes.
    bool _kitSaveFails = false;
    /// Lines the kit model does not see, once each: the test answers them itself.
    Lines _byHand;
    std::unique_ptr<KitModel> _kit;
};

// A save goes only through a live view: one the kit let go or is letting go
// would never be answered, and every later save would wait behind it. For each
// way a save could reach a departed view, the next save's own answer ends that
// save, and the document unloads saved, whatever the store-failure limit.
TEST_F(BrokerKitRulesTest, NoSaveGoesThroughAViewTheKitLetGo)
{
    struct Trigger
    {
        const char* name;
        /// Runs with editors 1 (kit view 0) and 2 (kit view 1), view 1 having edited.
        std::function<void(const std::shared_ptr<ClientSession>&, const std::shared_ptr<ClientSession>&)> run;
        /// View 1's page still hears: its save is refused.
        bool firstToldSaveFailed;
    };
    const Trigger triggers[] = {
        {"a page removed by another saves before it hears of it",
         [](const auto& first, const auto& second)
         {
             SteppedBroker::input(second, "removesession 0");
             save(first);
         },
         true},
        {"an editor removes its own view, then saves",
         [](const auto& first, const auto&)
         {
             SteppedBroker::input(first, "removesession 0");
             save(first);
         },
         true},
        {"a manual save queued behind a running save, whose view then closes",
         [this](const auto& first, const auto& second)
         {
             // The kit answers the running save at once; the broker reads the answer only
             // after the view closed.
             save(second);
             ASSERT_TRUE(kitTakes("child-2 save"));
             save(first);
             SteppedBroker::close(first);
             _stepped->pass();
         },
         false},
    };

    for (const int limit : {5, 0})
    {
        for (const Trigger& trigger : triggers)
        {
            SCOPED_TRACE(std::string(trigger.name) + ", limit_store_failures=" + std::to_string(limit));
            start(limit);
            auto first = loadedView("1");
            auto second = loadedView("2");
            edit(first, "a");
            const std::size_t secondBefore = _stepped->client("2").size();
            const std::size_t firstBefore = _stepped->client("1").size();
            trigger.run(first, second);
            settles();
            EXPECT_EQ(trigger.firstToldSaveFailed, anyWith(_stepped->client("1"), SaveFailedLine, firstBefore));

            // The next save is answered, and its answer ends it.
            edit(second, "b");
            save(second);
            settles();
            EXPECT_FALSE(broker().getSaveManager().isSaving());
            EXPECT_EQ(DocumentBroker::DocumentState::Activity::None, broker().getCurrentActivity());
            EXPECT_EQ("text\na\nb", readFile(_path));
            EXPECT_FALSE(kitDroppedASave());
            EXPECT_FALSE(anyWith(_stepped->client("2"), SaveFailedLine, secondBefore));

            SteppedBroker::close(second);
            SteppedBroker::close(first);
            ASSERT_TRUE(runsToItsEnd());
            // Every view gone, nothing left to save: not "storefailed".
            EXPECT_EQ("dead", broker().getCloseReason());
            EXPECT_FALSE(kitDroppedASave());
            TearDown();
        }
    }
}

// The last editor leaves with an edit while the kit is busy for 8 s, so its
// final save times out; with a read-only viewer that closed just before, every
// other view waits for a disconnect the busy kit has not answered yet. The
// broker does not give up on the kit: the retried save writes the edit.
TEST_F(BrokerKitRulesTest, BusyKitBehindAKeptEditorIsNotGivenUp)
{
    for (const bool viewer : {true, false})
    {
        SCOPED_TRACE(viewer ? "a read-only viewer closed first" : "the editor alone");
        start();
        auto editor = loadedView("1");
        std::shared_ptr<ClientSession> reader;
        if (viewer)
            reader = loadedView("2", true);
        edit(editor, "a");
        if (viewer)
            SteppedBroker::close(reader);
        SteppedBroker::close(editor);
        // Busy: it reads nothing for 8 s.
        for (int second = 0; second < 8; ++second)
            ASSERT_TRUE(_stepped->pass(milliseconds(1000)));
        EXPECT_EQ(KitDisconnected::No, broker().getDocState().disconnected());
        ASSERT_TRUE(runsToItsEnd());
        EXPECT_EQ("unloading", broker().getCloseReason());
        EXPECT_EQ("text\na", readFile(_path));
        TearDown();
    }
}

// The broker ends while a view still loads: the kit is lost, or the broker is
// stopped. The page is told "docunloading" once, and only then does its
// connection let go of the session (the two hold each other, so a session not
// let go is never freed).
TEST_F(BrokerKitRulesTest, AViewStillLoadingWhenTheBrokerEndsIsToldAndLetGo)
{
    for (const bool kitLost : {true, false})
    {
        SCOPED_TRACE(kitLost ? "the kit is lost" : "the broker is stopped");
        start();
        auto editor = loadedView("1");
        // The kit never answers this load.
        _byHand = {"child-2 load"};
        auto newcomer = _stepped->join("2");
        ASSERT_TRUE(kitTakes("child-2 load"));
        if (kitLost)
            _stepped->kitLost();
        else
            broker().stop("test");
        ASSERT_TRUE(runsToItsEnd());
        _stepped->finish();
        const Lines lines = _stepped->client("2");
        EXPECT_EQ(1, std::count(lines.begin(), lines.end(), DocUnloading));
        EXPECT_FALSE(newcomer->getProtocol());
        EXPECT_FALSE(editor->getProtocol());
        TearDown();
    }
}

// Another program changes the file: nobody saves; or the editor saves after the change, and the save
// is held back; or the change comes while a save's result is owed and the kit writes nothing (it fails,
// or finds the document unmodified). A newcomer's load then compares. The change is someone else's in
// every case: a conflict is reported, and it stays the file's content.
TEST_F(BrokerKitRulesTest, SaveThatWroteNothingLeavesAChangeElsewhereAConflict)
{
    enum class Save
    {
        None,
        AfterTheChange,
        OwedAtTheChange
    };
    struct Case
    {
        const char* name;
        Save save;
        /// The result the kit owes: success false with this value.
        const char* value;
    };
    const Case cases[] = {
        {"no save", Save::None, ""},
        {"a save after the change is held back", Save::AfterTheChange, ""},
        {"the save the change met failed", Save::OwedAtTheChange, "boom"},
        {"the save the change met found nothing to write", Save::OwedAtTheChange, "unmodified"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        start();
        auto editor = loadedView("1");
        const std::size_t before = _stepped->client("1").size();
        if (c.save == Save::OwedAtTheChange)
        {
            _byHand = {"child-1 save"};
            SteppedBroker::input(editor, "save dontTerminateEdit=1 dontSaveIfUnmodified=1");
            ASSERT_TRUE(kitTakes("child-1 save"));
            writeFile("theirs");
            _stepped->kitSend(resultLine("1", false, c.value));
            settles();
        }
        else
        {
            writeFile("theirs");
            if (c.save == Save::AfterTheChange)
            {
                SteppedBroker::input(editor, "save dontTerminateEdit=1 dontSaveIfUnmodified=1");
                settles();
                EXPECT_FALSE(anyWith(_kitLines, "child-1 save"));
                EXPECT_TRUE(anyWith(_stepped->client("1"), ForeignVersion::SaveRefusedResult, before));
            }
        }
        auto newcomer = loadedView("2");
        settles();
        EXPECT_TRUE(broker().isDocumentChangedInStorage());
        EXPECT_TRUE(anyWith(_stepped->client("1"), "documentconflict"));
        EXPECT_EQ("theirs", readFile(_path));
        TearDown();
    }
}

// Only a live view that may edit can remove another: a page still loading, a
// page whose own view was removed, or a read-only one is refused, logged as
// the read-only case is, and the editor stays.
TEST_F(BrokerKitRulesTest, OnlyALiveEditorRemovesAView)
{
    enum class Asker
    {
        Loading,
        Removed,
        ReadOnly
    };
    for (const Asker asker : {Asker::Loading, Asker::Removed, Asker::ReadOnly})
    {
        SCOPED_TRACE(asker == Asker::Loading ? "loading" : asker == Asker::Removed ? "removed" : "read-only");
        start();
        auto editor = loadedView("1");
        std::shared_ptr<ClientSession> page;
        if (asker == Asker::Loading)
        {
            // The kit has not answered the load yet.
            _byHand = {"child-2 load"};
            page = _stepped->join("2");
            ASSERT_TRUE(kitTakes("child-2 load"));
        }
        else if (asker == Asker::Removed)
        {
            page = loadedView("2");
            auto third = loadedView("3");
            SteppedBroker::input(third, "removesession 1");
            ASSERT_EQ(SessionState::WAIT_DISCONNECT, page->getState());
        }
        else
            page = loadedView("2", true);
        const std::size_t before = _stepped->client("1").size();

        LogCapture capture("warning");
        SteppedBroker::input(page, "removesession 0");
        EXPECT_TRUE(capture.contains("Readonly session '2' trying to kill another view"));
        _stepped->pass();
        EXPECT_EQ(SessionState::LIVE, editor->getState());
        EXPECT_FALSE(anyWith(_stepped->client("1"), "removesession", before));
        EXPECT_FALSE(anyWith(_stepped->kitTake(), "child-1 disconnect"));
        TearDown();
    }
}

// The kit writes the file in a save and then answers nothing; a newcomer's
// load sees the new time, and its check waits for that answer. Every view
// closes and the store-failure limit ends the document. The time may be the
// kit's own (here it is): nobody is told of a conflict that may not be one,
// and the file keeps the edit.
TEST_F(BrokerKitRulesTest, TimeTheKitMayHaveWrittenIsNoConflictAtTheEnd)
{
    start(2);
    auto editor = loadedView("1");
    edit(editor, "a");
    // The kit is busy in every save from here: the test never answers them.
    _byHand = Lines(20, "child-1 save");
    save(editor);
    ASSERT_TRUE(kitTakes("child-1 save"));
    writeFile(documentText());
    auto newcomer = loadedView("2");
    settles();
    SteppedBroker::close(newcomer);
    SteppedBroker::close(editor);
    ASSERT_TRUE(runsToItsEnd());
    EXPECT_EQ("storefailed", broker().getCloseReason());
    EXPECT_FALSE(anyWith(_stepped->client("1"), "documentconflict"));
    EXPECT_FALSE(anyWith(_stepped->client("2"), "documentconflict"));
    EXPECT_EQ("text\na", readFile(_path));
}

// The editor saves, types and closes on one tick of the clock, with the kit
// busy in the save. Its answer comes before the kit reports the edit: the edit
// came after the save was asked for, so the broker saves again before it
// unloads rather than ending with it unsaved.
TEST_F(BrokerKitRulesTest, AnEditOnTheTickOfASaveRequestIsSavedBeforeTheUnload)
{
    start();
    auto editor = loadedView("1");
    const std::string typed = "child-1 textinput id=0 text=a";
    _byHand = {"child-1 save", typed};
    save(editor);
    SteppedBroker::input(editor, "textinput id=0 text=a");
    SteppedBroker::close(editor);
    ASSERT_TRUE(kitTakes(typed));
    // The busy kit's save wrote the document as it was; the edit waits behind it.
    writeFile(documentText());
    _stepped->kitSend(resultLine("1", true, ""));
    _stepped->pass();
    _kit->receive(typed, milliseconds(0));
    ASSERT_TRUE(runsToItsEnd());
    EXPECT_EQ("unloading", broker().getCloseReason());
    EXPECT_EQ("text\na", readFile(_path));
}

// A view is loading when the document goes: the last editor's final save
// marks it to destroy, or the broker is stopped. The kit works its lines in
// order, so it answers the load before the "disconnect" the refusal sent:
// - marked to destroy, the answers ("status:" first, "loaded:" last) in the
//   same read as the save's answer, or a pass after the mark;
// - marked to destroy, only "loaded:" with its status after it, as an older
//   kit ordered them, in the same read or a pass later;
// - the broker stopped, the answers in the next read.
// The page never becomes live, is told "docunloading" once and hears nothing
// after it, neither the kit's answers nor the broker's own lines, and its
// connection is shut down. Marked to destroy, the broker still takes the kit's
// "disconnected:" and the document unloads with the edit saved.
TEST_F(BrokerKitRulesTest, PageRefusedAsTheDocumentGoesHearsNothingMore)
{
    struct Case
    {
        const char* name;
        /// The broker is stopped instead of the last editor leaving.
        bool stopped;
        /// The answers to the load come a pass after the save's answer, not in its read.
        bool passLater;
        /// The kit answers the load with "loaded:" and its status only, in that order.
        bool loadedOnly;
    };
    const Case cases[] = {
        {"marked to destroy, the answers in the same read", false, false, false},
        {"marked to destroy, the answers a pass later", false, true, false},
        {"marked to destroy, only loaded: in the same read, as an older kit order", false, false, true},
        {"marked to destroy, only loaded: a pass later, as an older kit order", false, true, true},
        {"the broker stopped, the answers in the next read", true, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        start();
        auto editor = loadedView("1");
        edit(editor, "a");
        // The test plays the kit's answers to the load and the save, the save's first.
        _byHand = {"child-2 load", "child-1 save"};
        auto newcomer = _stepped->join("2");
        ASSERT_TRUE(kitTakes("child-2 load"));
        LogCapture capture("information");
        const auto answerLoad = [&]
        {
            if (c.loadedOnly)
                _stepped->loaded("2", 1);
            else
                for (const std::string& line : loadAnswers("2", 1, {"1"}))
                    _stepped->kitSend(line);
        };
        if (c.stopped)
        {
            broker().stop("test");
            answerLoad();
            ASSERT_FALSE(_stepped->pass());
            ASSERT_NE(SessionState::LIVE, newcomer->getState());
        }
        else
        {
            SteppedBroker::close(editor);
            ASSERT_TRUE(kitTakes("child-1 save"));
            ASSERT_TRUE(broker().isUnloadRequested());
            // The modified flag clears later: the save's answer alone does not stop the broker.
            writeFile(documentText());
            _stepped->kitSend(resultLine("1", true, ""));
            if (c.passLater)
            {
                _stepped->pass();
                ASSERT_TRUE(broker().isMarkedToDestroy());
            }
            answerLoad();
            // Passes a second apart to the loop's end; the page is live at none of them.
            for (int i = 0; i < 60 && !_stepped->ended(); ++i)
            {
                kitWorks();
                _stepped->pass(milliseconds(1000));
                ASSERT_NE(SessionState::LIVE, newcomer->getState());
            }
            ASSERT_TRUE(_stepped->ended());
        }
        _stepped->finish();

        const Lines lines = _stepped->client("2");
        EXPECT_EQ(1, std::count(lines.begin(), lines.end(), DocUnloading));
        expectHearsNothingAfter(lines, DocUnloading);
        EXPECT_FALSE(anyWith(lines, "status:"));
        EXPECT_FALSE(heardLoadAnswers(lines));
        if (!c.stopped)
        {
            EXPECT_TRUE(capture.contains("End of disconnection handshake for 2"));
            EXPECT_EQ("unloading", broker().getCloseReason());
            EXPECT_EQ("text\na", readFile(_path));
        }
        TearDown();
    }
}

// An editor removes a view whose load the kit has begun to answer (its status
// named its kit view id); the kit's other answers to the load come in the same
// read as the removal or a pass later, and a newcomer's admission tells the
// pages "documentsettingslive:" meanwhile. The removed page hears
// "removesession" and after it nothing, and its connection is shut down; the
// editor stays live and the broker still takes the kit's "disconnected:".
TEST_F(BrokerKitRulesTest, LoadingViewRemovedByAnotherHearsNothingMore)
{
    for (const bool sameRead : {true, false})
    {
        SCOPED_TRACE(sameRead ? "the answers in the same read as the removal" : "the answers a pass later");
        start();
        auto editor = loadedView("1");
        _byHand = {"child-2 load"};
        auto newcomer = _stepped->join("2");
        ASSERT_TRUE(kitTakes("child-2 load"));
        const Lines answers = loadAnswers("2", 1, {"1"});
        _stepped->kitSend(answers.front());
        _stepped->pass();
        ASSERT_EQ(1, newcomer->getKitViewId());
        ASSERT_EQ(SessionState::LOADING, newcomer->getState());

        LogCapture capture("information");
        if (sameRead)
            for (std::size_t i = 1; i < answers.size(); ++i)
                _stepped->kitSend(answers[i]);
        SteppedBroker::input(editor, "removesession 1");
        _stepped->pass();
        // Before the kit works the view's disconnect, a newcomer's admission tells every page
        // that has not closed "documentsettingslive: true".
        _byHand.push_back("child-3 load");
        _stepped->join("3");
        if (!sameRead)
            for (std::size_t i = 1; i < answers.size(); ++i)
                _stepped->kitSend(answers[i]);
        settles();

        const Lines lines = _stepped->client("2");
        expectHearsNothingAfter(lines, "removesession 1");
        EXPECT_FALSE(heardLoadAnswers(lines));
        EXPECT_TRUE(capture.contains("End of disconnection handshake for 2"));
        EXPECT_EQ(SessionState::LIVE, editor->getState());
        EXPECT_EQ(2u, broker().getSessionsCount());
        TearDown();
    }
}

// The broker ends with a page open: the server shuts down or the document is
// closed; or, with a conflict reported and the page's edit unsaved, the page
// asks to reload the document. A file that another program changed holds none
// of this document's work: no page is told a save failed. Where the page's
// unsaved edit meets that change as the end begins, nobody is left to answer:
// both versions are kept, the document's under the file's name and the other
// program's beside it, and the page is told of the copy. Typing that comes
// once the end began is dropped and is no edit: nothing is written then. A
// reload asked for drops the edit by the user's word, after the conflict was
// reported.
TEST_F(BrokerKitRulesTest, ChangeElsewhereIsNoFailedSaveAtTheEnd)
{
    enum class End
    {
        Shutdown,
        Close,
        Reload
    };
    enum class Change
    {
        None,
        Elsewhere,
        ElsewhereWithEdits,
        ElsewhereThenTypingAtTheEnd
    };
    struct Case
    {
        End end;
        Change change;
    };
    const Case cases[] = {
        {End::Shutdown, Change::None},     {End::Shutdown, Change::Elsewhere}, {End::Shutdown, Change::ElsewhereWithEdits},
        {End::Close, Change::None},        {End::Close, Change::Elsewhere},    {End::Close, Change::ElsewhereWithEdits},
        {End::Shutdown, Change::ElsewhereThenTypingAtTheEnd}, {End::Close, Change::ElsewhereThenTypingAtTheEnd},
        {End::Reload, Change::ElsewhereWithEdits},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.end == End::Shutdown ? "shutdown" : c.end == End::Close ? "close" : "reload") +
                     (c.change == Change::None                 ? ", no change elsewhere"
                      : c.change == Change::Elsewhere          ? ", changed elsewhere"
                      : c.change == Change::ElsewhereWithEdits ? ", changed elsewhere, with unsaved edits"
                                                               : ", changed elsewhere, typing as the end begins"));
        start();
        auto editor = loadedView("1");
        if (c.change == Change::None)
            edit(editor, "a");
        else
            writeFile("theirs");
        if (c.change == Change::ElsewhereWithEdits && c.end != End::Reload)
            edit(editor, "z");
        if (c.end == End::Reload)
        {
            // A newcomer's load reports the change; the editor then types, and asks to reload.
            auto newcomer = loadedView("2");
            settles();
            SteppedBroker::close(newcomer);
            settles();
            ASSERT_TRUE(broker().isDocumentChangedInStorage());
            edit(editor, "b");
            SteppedBroker::input(editor, "closedocument");
        }
        else
        {
            settles();
            if (c.end == End::Shutdown)
                ShutdownFlags::requestShutdown();
            else
                broker().closeDocument("closed");
            if (c.change == Change::ElsewhereThenTypingAtTheEnd)
                SteppedBroker::input(editor, "textinput id=0 text=y");
        }
        const bool ended = runsToItsEnd();
        _stepped->finish();
        ShutdownFlags::resetShutdownState();
        ASSERT_TRUE(ended);

        const Lines lines = _stepped->client("1");
        const bool keepsBoth = c.change == Change::ElsewhereWithEdits && c.end != End::Reload;
        EXPECT_FALSE(anyWith(lines, "error: cmd=storage kind=savefailed"));
        EXPECT_FALSE(anyWith(lines, SaveFailedLine));
        EXPECT_EQ(c.end == End::Reload, anyWith(lines, "documentconflict"));
        EXPECT_EQ(keepsBoth, anyWith(lines, "error: cmd=storage kind=conflictcopy"));
        EXPECT_EQ(c.change == Change::None ? "text\na" : keepsBoth ? "text\nz" : "theirs", readFile(_path));
        EXPECT_EQ(keepsBoth ? Lines{"theirs"} : Lines{}, besideTheDocument());
        TearDown();
    }
}

// The editor's edit is unsaved when another program writes the file, and the
// document ends with nobody to answer: its window closes (alone, or with a
// read-only viewer left open, which cannot keep the edit), the server shuts
// down with the page open, or the document is closed. Both versions survive:
// the other program's is copied beside the file under a new name, logged and
// told to the pages still open, and the edit is saved under the file's name;
// so too where the file system refuses hard links, whatever it answers. When
// the copy cannot be made (the disk fails it), the other program's version
// keeps the file and the edit is kept beside it under a name of its own, told
// to the pages. When nothing can be written (a full disk), nothing is written
// over the other program's version and nothing is left; the pages hear that
// the save failed and the edits are lost, and the broker still ends.
TEST_F(BrokerKitRulesTest, AnEndWithNobodyToAnswerKeepsBothVersions)
{
    enum class End
    {
        WindowClosed,
        WindowClosedViewerOpen,
        Shutdown,
        Closed
    };
    struct Case
    {
        const char* name;
        End end;
        /// The close reason; none to check when the viewer ends the document.
        const char* reason;
    };
    const Case cases[] = {
        {"its window closed", End::WindowClosed, "unloading"},
        {"its window closed, a read-only viewer open", End::WindowClosedViewerOpen, nullptr},
        {"the server shut down with the page open", End::Shutdown, "recycling"},
        {"the document closed", End::Closed, "closed"},
    };
    struct Refusal
    {
        const char* name;
        /// What link(2) answers; 0 as the file system does.
        int linkFailure;
        /// Files cannot grow, as on a full disk.
        bool diskFull;
        Keeps keeps;
    };
    const Refusal refusals[] = {
        {"", 0, false, Keeps::Both},
        {", link: EPERM", EPERM, false, Keeps::Both},
        {", link: EOPNOTSUPP", EOPNOTSUPP, false, Keeps::Both},
        {", link: ENOSYS", ENOSYS, false, Keeps::Both},
        {", link: EXDEV", EXDEV, false, Keeps::Both},
        {", link: EMLINK", EMLINK, false, Keeps::Both},
        {", the copy fails (link: EIO)", EIO, false, Keeps::MineApart},
        {", a full disk", 0, true, Keeps::Nothing},
    };
    for (const Case& c : cases)
    {
        for (const Refusal& refusal : refusals)
        {
            SCOPED_TRACE(std::string(c.name) + refusal.name);
            start();
            auto editor = loadedView("1");
            std::shared_ptr<ClientSession> viewer;
            if (c.end == End::WindowClosedViewerOpen)
                viewer = loadedView("2", true);
            edit(editor, "a");
            writeFile("theirs");
            const std::size_t kitLinesBefore = _kitLines.size();
            LogCapture capture("warning");
            {
                FileUtil::Testing::setLinkFailure(refusal.linkFailure);
                std::unique_ptr<FileSizeLimitScope> fullDisk;
                if (refusal.diskFull)
                {
                    fullDisk = std::make_unique<FileSizeLimitScope>(2);
                    ASSERT_TRUE(fullDisk->held());
                }
                switch (c.end)
                {
                    case End::WindowClosed:
                    case End::WindowClosedViewerOpen:
                        SteppedBroker::close(editor);
                        break;
                    case End::Shutdown:
                        ShutdownFlags::requestShutdown();
                        break;
                    case End::Closed:
                        broker().closeDocument("closed");
                        break;
                }
                if (viewer)
                {
                    settles();
                    SteppedBroker::close(viewer);
                }
                const bool ended = runsToItsEnd();
                _stepped->finish();
                ShutdownFlags::resetShutdownState();
                FileUtil::Testing::setLinkFailure(0);
                ASSERT_TRUE(ended);
            }
            if (c.reason)
            {
                EXPECT_EQ(c.reason, broker().getCloseReason());
            }
            const Lines told = _stepped->client(viewer ? "2" : "1");
            const bool pageOpen = c.end != End::WindowClosed;
            EXPECT_FALSE(anyWith(told, "documentconflict"));
            const std::string name = nameBesideTheDocument();
            if (refusal.keeps == Keeps::Nothing)
            {
                EXPECT_EQ("theirs", readFile(_path));
                EXPECT_EQ(Lines{}, besideTheDocument());
                EXPECT_FALSE(anyWith(_kitLines, " save ", kitLinesBefore));
                EXPECT_TRUE(capture.contains("could not be kept beside the file (write: EFBIG"));
                EXPECT_TRUE(capture.contains("] are lost: they could be saved nowhere"));
                EXPECT_EQ(pageOpen, anyWith(told, SaveFailedLine));
                EXPECT_EQ(pageOpen, anyWith(told, "error: cmd=storage kind=savefailed"));
                EXPECT_EQ(pageOpen, anyWith(told, "error: cmd=storage kind=editslost"));
                EXPECT_FALSE(anyWith(told, "conflictcopy"));
            }
            else if (refusal.keeps == Keeps::MineApart)
            {
                EXPECT_EQ("theirs", readFile(_path));
                EXPECT_EQ(Lines{"text\na"}, besideTheDocument());
                EXPECT_TRUE(isUsersCopyName(name, "a", ".odt")) << name;
                EXPECT_FALSE(anyWith(_kitLines, " save ", kitLinesBefore));
                EXPECT_TRUE(capture.contains("could not be kept beside the file (link: EIO"));
                EXPECT_TRUE(capture.contains("with its edits as [" + _files->path() + '/' + name + ']'));
                const std::string keptLine =
                    Protocol::makeErrorMessage("storage", ForeignVersion::UsersCopyKind, _files->path() + '/' + name);
                EXPECT_EQ(pageOpen, std::find(told.begin(), told.end(), keptLine) != told.end()) << keptLine;
                EXPECT_FALSE(anyWith(told, SaveFailedLine));
                EXPECT_FALSE(anyWith(told, "conflictcopy"));
            }
            else
            {
                EXPECT_EQ("text\na", readFile(_path));
                EXPECT_EQ(Lines{"theirs"}, besideTheDocument());
                EXPECT_TRUE(isConflictCopyName(name, "a", ".odt")) << name;
                EXPECT_TRUE(capture.contains("that another program wrote as [" + _files->path() + '/' + name + ']'));
                const std::string copyLine = Protocol::makeErrorMessage("storage", ForeignVersion::CopyKind, name);
                EXPECT_EQ(pageOpen, std::find(told.begin(), told.end(), copyLine) != told.end()) << copyLine;
                EXPECT_FALSE(anyWith(told, SaveFailedLine));
            }
            TearDown();
        }
    }
}

// The window closes while another program is still writing the file: the
// copy sees the file change as it reads it. The end waits, looking at the
// file on later passes, and copies it once it has been still for a moment,
// then saves the edit; a file that never comes to rest within the saving
// time-out is left to the other program, and the edit is kept apart.
TEST_F(BrokerKitRulesTest, ACopyOfAFileStillBeingWrittenWaitsUntilItIsStill)
{
    struct Case
    {
        const char* name;
        /// How many copies see the file written as they read it.
        int writes;
        Keeps keeps;
    };
    const Case cases[] = {
        {"written during the first try", 3, Keeps::Both},
        {"written during two tries", 6, Keeps::Both},
        {"written during every try", 1000, Keeps::MineApart},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        start();
        auto editor = loadedView("1");
        edit(editor, "a");
        writeFile("theirs");
        int written = 0;
        FileUtil::Testing::setCopyReadHook(
            [&](const std::string&)
            {
                if (written < c.writes)
                    writeFile("theirs " + std::to_string(++written));
            });
        LogCapture capture("information");
        SteppedBroker::close(editor);
        const bool ended = runsToItsEnd();
        _stepped->finish();
        FileUtil::Testing::setCopyReadHook(nullptr);
        ASSERT_TRUE(ended);
        EXPECT_TRUE(capture.contains("is being written by another program"));
        const std::string name = nameBesideTheDocument();
        if (c.keeps == Keeps::Both)
        {
            EXPECT_EQ(c.writes, written);
            EXPECT_EQ("text\na", readFile(_path));
            EXPECT_EQ(Lines{"theirs " + std::to_string(c.writes)}, besideTheDocument());
            EXPECT_TRUE(isConflictCopyName(name, "a", ".odt")) << name;
        }
        else
        {
            EXPECT_EQ("theirs " + std::to_string(written), readFile(_path));
            EXPECT_EQ(Lines{"text\na"}, besideTheDocument());
            EXPECT_TRUE(isUsersCopyName(name, "a", ".odt")) << name;
            EXPECT_TRUE(capture.contains("it was still being written after"));
        }
        TearDown();
    }
}
