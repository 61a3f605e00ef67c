// The broker's saves where they meet joins, leaves, other activities and the
// loss of the kit, each interleaving chosen by the test: the broker's loop
// runs pass by pass on the test's thread and the test plays the kit.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/FileStamp.hpp"
#include "common/test/TempDirectory.hpp"
#include "wsd/test/DocumentFolder.hpp"
#include "net/test/PollTestUtil.hpp"
#include "wsd/test/SaveTestFixture.hpp"
#include "wsd/test/ScriptedKitBrokerTest.hpp"
#include "wsd/test/SteppedBroker.hpp"
#include "wsd/test/UntimedSaveTest.hpp"

namespace
{
using Lines = std::vector<std::string>;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string SaveFailedLine = "\"command\": \"save\", \"success\": false";
const std::string Conflict = "documentconflict";
const std::string ConflictTold = "error: cmd=storage kind=" + Conflict;
/// What a page sends when its user saves.
const std::string UserSave = "save dontTerminateEdit=1 dontSaveIfUnmodified=0";

std::string savedResult(const std::string& id)
{
    return "client-" + id +
           " unocommandresult: {\"commandName\":\".uno:Save\",\"success\":true,\"result\":{\"type\":\"string\","
           "\"value\":\"\"}}";
}

std::string failedResult(const std::string& id)
{
    return "client-" + id +
           " unocommandresult: {\"commandName\":\".uno:Save\",\"success\":false,\"result\":{\"type\":\"string\","
           "\"value\":\"boom\"}}";
}

/// The kit's result line with the saved file's stamp added, as the kit sends it; as it is without one.
std::string withStamp(const std::string& result, const std::optional<FileStamp>& stamp)
{
    const std::size_t brace = result.find('{');
    return stamp ? result.substr(0, brace) + stamp->addedTo(result.substr(brace)) : result;
}

bool toldSaveFailed(const Lines& lines, std::size_t from = 0)
{
    return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(),
                       [](const std::string& line) { return line.find(SaveFailedLine) != std::string::npos; });
}

bool anyStartsWith(const Lines& lines, const std::string& prefix)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); });
}
} // namespace

/// A stepped broker of a file whose times the test sets; saves and uploads
/// are never held back by the time since the last one, and nothing is saved
/// by a timer.
class BrokerSaveRaceTest : public UntimedSaveTest
{
protected:
    void SetUp() override
    {
        UntimedSaveTest::SetUp();
        _kitLines.clear();
        _path = _files.write("a.odt", "text");
        setFileTime(_path, May1st2024);
        _stepped = std::make_unique<SteppedBroker>(_path);
    }

    void TearDown() override
    {
        _stepped.reset();
        UntimedSaveTest::TearDown();
    }

    DocumentBroker& broker() { return *_stepped->broker; }

    /// Passes until the kit was sent a line that starts with prefix; false after 10 passes.
    bool kitGets(const std::string& prefix)
    {
        for (int i = 0; i < 10; ++i)
        {
            for (const std::string& line : _stepped->kitTake())
            {
                _kitLines.push_back(line);
                if (line.starts_with(prefix))
                    return true;
            }
            _stepped->pass();
        }
        return false;
    }

    /// A loaded view with kit view viewId.
    std::shared_ptr<ClientSession> loadedView(const std::string& id, int viewId, bool readOnly = false)
    {
        auto session = _stepped->join(id, readOnly);
        EXPECT_TRUE(kitGets("child-" + id + " load"));
        _stepped->loaded(id, viewId);
        _stepped->pass();
        EXPECT_EQ(SessionState::LIVE, session->getState());
        return session;
    }

    /// An edit from the view that the kit takes and reports.
    void edit(const std::shared_ptr<ClientSession>& session, const std::string& text)
    {
        SteppedBroker::input(session, "textinput id=0 text=" + text);
        EXPECT_TRUE(kitGets("child-" + session->getId() + " textinput"));
        _stepped->kitSend("client-" + session->getId() + " statechanged: .uno:ModifiedStatus=true");
        _stepped->pass();
    }

    /// The kit writes the file as a save does; its time moves on by seconds.
    void kitWrites(const std::string& content, int64_t seconds)
    {
        _files.write("a.odt", content);
        setFileTime(_path, May1st2024 + seconds);
    }

    /// The file gets content at a time given to the nanosecond: written in place, or, as some programs
    /// save, written to a new file that is then renamed over it (a new identity).
    void writeAt(const std::string& content, int64_t seconds, long nanos, bool byRename)
    {
        ASSERT_TRUE(byRename ? DocumentFolder::replaceByRename(_path, content, "other")
                             : DocumentFolder::writeInPlace(_path, content));
        setFileTime(_path, seconds, nanos);
    }

    /// The editor of view "1" makes the edit "a" and saves it; null unless the kit was sent the save.
    std::shared_ptr<ClientSession> editorSavedAnEdit()
    {
        auto editor = loadedView("1", 0);
        edit(editor, "a");
        SteppedBroker::input(editor, UserSave);
        return kitGets("child-1 save") ? editor : nullptr;
    }

    /// Passes, seconds apart, until the loop ends; false when it did not within limit passes.
    bool runsToItsEnd(int limit = 60)
    {
        for (int i = 0; i < limit; ++i)
        {
            for (const std::string& line : _stepped->kitTake())
            {
                _kitLines.push_back(line);
                // The kit answers what the disconnect handshake asks.
                if (const std::size_t at = line.find(" disconnect"); line.starts_with("child-") && at != std::string::npos)
                    _stepped->kitSend("client-" + line.substr(6, at - 6) + " disconnected:");
            }
            if (!_stepped->pass(milliseconds(1000)))
                return true;
        }
        return false;
    }

    std::size_t kitCount(const std::string& prefix)
    {
        for (const std::string& line : _stepped->kitTake())
            _kitLines.push_back(line);
        return std::count_if(_kitLines.begin(), _kitLines.end(),
                             [&](const std::string& line) { return line.starts_with(prefix); });
    }

    TempDirectory _files;
    std::string _path;
    std::unique_ptr<SteppedBroker> _stepped;
    Lines _kitLines;
};

// The kit wrote the file for a save whose answer is not handled yet; a view
// joins. The new time is the kit's own: no conflict, no stop.
TEST_F(BrokerSaveRaceTest, JoinAfterTheKitWroteAndBeforeItsAnswerIsNoConflict)
{
    for (const bool lastEditorClosed : {true, false})
    {
        SCOPED_TRACE(lastEditorClosed ? "the last editor closed" : "an editor saves");
        SetUp();
        auto editor = loadedView("1", 0);
        edit(editor, "a");
        if (lastEditorClosed)
            SteppedBroker::close(editor);
        else
            SteppedBroker::input(editor, UserSave);
        ASSERT_TRUE(kitGets("child-1 save"));
        kitWrites("text a", 10);

        auto newcomer = _stepped->join("2");
        ASSERT_TRUE(newcomer);
        _stepped->pass();
        EXPECT_TRUE(broker().getCloseReason().empty());
        _stepped->kitSend("client-1 statechanged: .uno:ModifiedStatus=false");
        _stepped->kitSend(savedResult("1"));
        _stepped->pass();
        EXPECT_FALSE(broker().getSaveManager().isSaving());
        ASSERT_TRUE(kitGets("child-2 load"));
        _stepped->loaded("2", 1);
        _stepped->pass();
        EXPECT_EQ(SessionState::LIVE, newcomer->getState());
        for (const std::string id : {"1", "2"})
        {
            const Lines lines = _stepped->client(id);
            EXPECT_EQ(0, std::count_if(lines.begin(), lines.end(), [](const std::string& line)
                                       { return line.find(Conflict) != std::string::npos; }))
                << id;
        }
        EXPECT_TRUE(broker().getCloseReason().empty());
        EXPECT_FALSE(broker().isDocumentChangedInStorage());
        EXPECT_EQ("text a", readFile(_path));
        TearDown();
    }
}

// Someone else wrote the file while the save was in flight and the kit's
// save failed: once the result is in, the change is a conflict after all.
TEST_F(BrokerSaveRaceTest, ChangeDuringASaveThatFailedIsAConflictOnceTheResultIsIn)
{
    auto editor = editorSavedAnEdit();
    ASSERT_TRUE(editor);
    kitWrites("theirs", 10);
    auto newcomer = _stepped->join("2");
    _stepped->pass();
    EXPECT_FALSE(anyStartsWith(_stepped->client("1"), ConflictTold));
    _stepped->kitSend(failedResult("1"));
    _stepped->pass();
    EXPECT_TRUE(anyStartsWith(_stepped->client("1"), ConflictTold));
}

// A save sent while the file's time is synchronised after a failed upload;
// then the kit is lost, or never answers. The save fails, every editor hears
// of it, and the broker stops.
TEST_F(BrokerSaveRaceTest, SaveDuringSyncFileTimestampEndsWhenTheKitIsLostOrSilent)
{
    for (const bool lost : {true, false})
    {
        SCOPED_TRACE(lost ? "kit lost" : "kit silent");
        SetUp();
        auto first = loadedView("1", 0);
        auto second = loadedView("2", 1);
        edit(first, "a");
        StorageBase::UploadResult result(StorageBase::UploadResult::Result::FAILED, "busy");
        result.setRetryAfter(seconds(30));
        broker().handleUploadToStorageResponse(result);
        ASSERT_EQ(DocumentBroker::DocumentState::Activity::SyncFileTimestamp, broker().getCurrentActivity());
        SteppedBroker::input(first, UserSave);
        ASSERT_TRUE(kitGets("child-1 save"));
        ASSERT_TRUE(broker().getSaveManager().isSaving());
        if (lost)
            _stepped->kitLost();
        else
        {
            SteppedBroker::close(first);
            SteppedBroker::close(second);
        }
        // Within the saving time-out (at least 5 s) and the retries the store-failure limit allows.
        ASSERT_TRUE(runsToItsEnd(60));
        EXPECT_FALSE(broker().getSaveManager().isSaving());
        EXPECT_GE(broker().getSaveManager().saveFailureCount(), 1u);
        if (lost)
        {
            for (const std::string id : {"1", "2"})
                EXPECT_TRUE(toldSaveFailed(_stepped->client(id))) << id;
        }
        TearDown();
    }
}

// The last editor's connection drops with unsaved edits and its final save
// fails: its session stays, closed. A viewer leaves later. The document
// unloads, saved through the kept editor.
TEST_F(BrokerSaveRaceTest, ViewerLeavingAfterTheClosedLastEditorRequestsTheUnload)
{
    auto editor = loadedView("1", 0);
    auto viewer = loadedView("2", 1, true);
    edit(editor, "a");
    editor->onDisconnect();
    ASSERT_TRUE(kitGets("child-1 save"));
    _stepped->kitSend(failedResult("1"));
    _stepped->pass();
    ASSERT_EQ(SessionState::LIVE, editor->getState());
    EXPECT_FALSE(broker().isUnloadRequested());

    SteppedBroker::close(viewer);
    EXPECT_TRUE(broker().isUnloadRequested());
    ASSERT_TRUE(kitGets("child-1 save"));
    kitWrites("text a", 10);
    _stepped->kitSend("client-1 statechanged: .uno:ModifiedStatus=false");
    _stepped->kitSend(savedResult("1"));
    ASSERT_TRUE(runsToItsEnd());
    EXPECT_EQ("unloading", broker().getCloseReason());
    EXPECT_EQ("text a", readFile(_path));
}

// The kit saves the editor's edit and another program then writes the file:
// before the broker read the kit's save result, or after it; in place or by
// renaming a new file over it; a second or more later, or within the same
// second (the time's text the same, only its nanoseconds, or the file's
// identity, telling the versions apart). The stamp the kit took right after
// its write is the document's own, so the other program's version is seen
// whatever its time: the editor's next save is held back, the file keeps the
// other program's bytes, and the page hears of the conflict once (when the
// result is read, or when the save is held) and that the save failed, neither
// a success nor a new time.
TEST_F(BrokerSaveRaceTest, AnotherProgramsWriteHoldsTheNextSaveBackWhateverItsTime)
{
    struct Row
    {
        const char* name;
        /// The other program writes while the kit's save result is still to be read.
        bool resultOwed;
        bool byRename;
        /// Within the second of the kit's write; else 5 s later.
        bool sameSecond;
        /// Its bytes, of the size of the kit's ("text a") or not.
        const char* content;
    };
    const Row rows[] = {
        {"written in place while the save result is owed", true, false, false, "theirs, longer"},
        {"written in place within the second while the result is owed", true, false, true, "text b"},
        {"replaced by rename", false, true, false, "theirs, longer"},
        {"replaced by rename within the same second", false, true, true, "text b"},
        {"written in place within the same second, of the same size", false, false, true, "text b"},
    };
    const int64_t kitSecond = May1st2024 + 10;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        SetUp();
        auto editor = editorSavedAnEdit();
        ASSERT_TRUE(editor);
        // As the real kit does: the core writes, the kit takes the stamp, then answers.
        writeAt("text a", kitSecond, 100, false);
        const std::optional<FileStamp> kitStamp = FileStamp::of(_path);
        ASSERT_TRUE(kitStamp);
        const auto otherProgramWrites = [&]
        { writeAt(row.content, row.sameSecond ? kitSecond : kitSecond + 5, 200, row.byRename); };
        if (row.resultOwed)
            otherProgramWrites();
        _stepped->kitSend("client-1 statechanged: .uno:ModifiedStatus=false");
        _stepped->kitSend(withStamp(savedResult("1"), kitStamp));
        _stepped->pass();
        ASSERT_FALSE(broker().getSaveManager().isSaving());
        if (!row.resultOwed)
            otherProgramWrites();

        edit(editor, "b");
        const std::size_t before = _stepped->client("1").size();
        SteppedBroker::input(editor, UserSave);
        _stepped->pass();
        EXPECT_EQ(1u, kitCount("child-1 save"));
        EXPECT_EQ(row.content, readFile(_path));
        const Lines lines = _stepped->client("1");
        const Lines after(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
        // Told once: when the result was read, or else when the save was held back.
        EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::string& line)
                                   { return line.starts_with(ConflictTold); }));
        EXPECT_TRUE(toldSaveFailed(after));
        EXPECT_FALSE(std::any_of(after.begin(), after.end(), [](const std::string& line)
                                 { return line.find("\"success\":true") != std::string::npos; }));
        EXPECT_FALSE(anyStartsWith(after, "lastmodtime:"));
        TearDown();
    }
}

// A save times out; while its result is still owed, another program writes
// the file. Only that result tells whether the change on disk is the kit's:
// the user's next save waits for it and then meets the conflict, and a kit
// that never answers has the waiting save fail at the saving time-out. The
// other program's bytes survive every case, and the user's save is heard to
// have failed.
TEST_F(BrokerSaveRaceTest, ASaveWaitsForTheResultTheKitOwesWhenTheFileChanged)
{
    enum class Late
    {
        WroteAndAnswers,
        FailsItsSave,
        NeverAnswers
    };
    const std::pair<const char*, Late> rows[] = {
        {"the kit wrote before the other program and answers late", Late::WroteAndAnswers},
        {"the kit's save fails late", Late::FailsItsSave},
        {"the kit never answers", Late::NeverAnswers},
    };
    const int64_t kitSecond = May1st2024 + 10;
    for (const auto& [name, late] : rows)
    {
        SCOPED_TRACE(name);
        SetUp();
        auto editor = editorSavedAnEdit();
        ASSERT_TRUE(editor);
        std::optional<FileStamp> kitStamp;
        if (late == Late::WroteAndAnswers)
        {
            writeAt("text a", kitSecond, 100, false);
            kitStamp = FileStamp::of(_path);
        }
        _stepped->pass(milliseconds(6000));
        ASSERT_FALSE(broker().getSaveManager().isSaving());
        writeAt("theirs, longer", kitSecond + 5, 200, false);

        edit(editor, "b");
        const std::size_t before = _stepped->client("1").size();
        SteppedBroker::input(editor, UserSave);
        _stepped->pass();
        EXPECT_EQ(1u, kitCount("child-1 save"));
        if (late == Late::NeverAnswers)
            _stepped->pass(milliseconds(6000));
        else
        {
            _stepped->kitSend(withStamp(late == Late::WroteAndAnswers ? savedResult("1") : failedResult("1"), kitStamp));
            _stepped->pass();
            _stepped->pass();
            EXPECT_TRUE(anyStartsWith(_stepped->client("1"), ConflictTold));
        }
        EXPECT_EQ(1u, kitCount("child-1 save"));
        EXPECT_EQ("theirs, longer", readFile(_path));
        const Lines lines = _stepped->client("1");
        const Lines after(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
        // The late result of the save that wrote is the kit's own; the user's save is heard last, failed.
        const auto last = std::find_if(after.rbegin(), after.rend(), [](const std::string& line)
                                       { return line.find("\"success\"") != std::string::npos; });
        ASSERT_NE(after.rend(), last);
        EXPECT_NE(std::string::npos, last->find(SaveFailedLine)) << *last;
        TearDown();
    }
}

// The page hears the kit's save result, but not the saved file's stamp
// (its device and inode among it) that the kit adds for the broker.
TEST_F(BrokerSaveRaceTest, APageHearsTheSaveResultWithoutTheFileStamp)
{
    auto editor = editorSavedAnEdit();
    ASSERT_TRUE(editor);
    kitWrites("text a", 10);
    const std::optional<FileStamp> stamp = FileStamp::of(_path);
    ASSERT_TRUE(stamp);
    _stepped->kitSend(withStamp(savedResult("1"), stamp));
    _stepped->pass();
    const Lines lines = _stepped->client("1");
    const auto heard = std::find_if(lines.begin(), lines.end(), [](const std::string& line)
                                    { return line.starts_with("unocommandresult:"); });
    ASSERT_NE(lines.end(), heard);
    EXPECT_NE(std::string::npos, heard->find("\"success\":true")) << *heard;
    EXPECT_EQ(std::string::npos, heard->find(FileStamp::JsonMember)) << *heard;
}

// A manual save asked for while another runs is sent once that one ends.
TEST_F(BrokerSaveRaceTest, ManualSaveRefusedDuringAnotherRunsWhenItEnds)
{
    auto editor = editorSavedAnEdit();
    ASSERT_TRUE(editor);
    edit(editor, "b");
    SteppedBroker::input(editor, UserSave);
    _stepped->pass();
    EXPECT_EQ(1u, kitCount("child-1 save"));
    _stepped->kitSend(savedResult("1"));
    _stepped->pass();
    EXPECT_TRUE(kitGets("child-1 save"));
    EXPECT_EQ(2u, kitCount("child-1 save"));
}

// Without a kit, a manual save cannot be sent: the view hears so.
TEST_F(BrokerSaveRaceTest, ManualSaveWithoutAKitIsReported)
{
    auto editor = loadedView("1", 0);
    edit(editor, "a");
    _stepped->kitLost();
    _stepped->pass();
    EXPECT_NE(KitDisconnected::No, broker().getDocState().disconnected());
    const std::size_t before = _stepped->client("1").size();
    EXPECT_FALSE(broker().manualSave(editor, true, false, std::string()));
    EXPECT_TRUE(toldSaveFailed(_stepped->client("1"), before));
}

// View 1 saves and is removed by view 2; the kit stays silent past the
// save's time-out; view 1's connection ends before or after the kit's late
// answer. The file is then changed by another program and two newcomers join:
// the late answer ended no save of its own, so the change is a conflict.
TEST_F(BrokerSaveRaceTest, LateAnswerForARemovedViewLeavesALaterChangeAConflict)
{
    for (const bool answerFirst : {true, false})
    {
        SCOPED_TRACE(answerFirst ? "answer before the connection ends" : "connection ends before the answer");
        SetUp();
        auto first = loadedView("1", 0);
        auto second = loadedView("2", 1);
        edit(first, "a");
        SteppedBroker::input(first, UserSave);
        ASSERT_TRUE(kitGets("child-1 save"));
        kitWrites("text a", 10);
        SteppedBroker::input(second, "removesession 0");
        ASSERT_TRUE(kitGets("child-1 disconnect"));
        _stepped->pass(milliseconds(6000));
        ASSERT_FALSE(broker().getSaveManager().isSaving());
        const auto late = [&]
        {
            _stepped->kitSend("client-1 statechanged: .uno:ModifiedStatus=false");
            _stepped->kitSend(savedResult("1"));
            _stepped->kitSend("client-1 disconnected:");
            _stepped->pass();
        };
        if (answerFirst)
            late();
        SteppedBroker::close(first);
        if (!answerFirst)
            late();

        kitWrites("theirs", 20);
        auto third = _stepped->join("3");
        auto fourth = _stepped->join("4");
        _stepped->pass();
        const Lines lines = _stepped->client("2");
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [](const std::string& line) { return line.find(Conflict) != std::string::npos; }));
        TearDown();
    }
}

// A save times out and another is sent; the first one's late answer leaves
// the second in flight.
TEST_F(BrokerSaveRaceTest, LateAnswerEndsNoNewerSave)
{
    auto editor = editorSavedAnEdit();
    ASSERT_TRUE(editor);
    _stepped->pass(milliseconds(6000));
    ASSERT_FALSE(broker().getSaveManager().isSaving());
    SteppedBroker::input(editor, UserSave);
    ASSERT_TRUE(kitGets("child-1 save"));
    kitWrites("text a", 10);
    _stepped->kitSend(savedResult("1"));
    _stepped->pass();
    EXPECT_TRUE(broker().getSaveManager().isSaving());
    EXPECT_EQ(DocumentBroker::DocumentState::Activity::Save, broker().getCurrentActivity());
    _stepped->kitSend(savedResult("1"));
    _stepped->pass();
    EXPECT_FALSE(broker().getSaveManager().isSaving());
}

// The saving view is removed and forgotten before the kit's answer comes in
// time: the answer ends the save and its upload goes through the view left.
TEST_F(BrokerSaveRaceTest, AnswerForAForgottenViewEndsItsSave)
{
    auto first = loadedView("1", 0);
    auto second = loadedView("2", 1);
    edit(first, "a");
    SteppedBroker::input(first, UserSave);
    ASSERT_TRUE(kitGets("child-1 save"));
    SteppedBroker::input(second, "removesession 0");
    ASSERT_TRUE(kitGets("child-1 disconnect"));
    _stepped->kitSend("client-1 disconnected:");
    _stepped->pass();
    ASSERT_EQ(1u, broker().getSessionsCount());
    kitWrites("text a", 10);
    const std::size_t before = _stepped->client("2").size();
    _stepped->kitSend(savedResult("1"));
    _stepped->pass();
    EXPECT_FALSE(broker().getSaveManager().isSaving());
    EXPECT_EQ(DocumentBroker::DocumentState::Activity::None, broker().getCurrentActivity());
    const Lines lines = _stepped->client("2");
    EXPECT_TRUE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                            [](const std::string& line) { return line.starts_with("lastmodtime: "); }));
    EXPECT_FALSE(toldSaveFailed(lines, before));
}

// Every view closes while the kit hangs in a command: nothing is to be saved,
// every view waits for a disconnect answer that never comes. The broker gives
// up on the kit after the saving time-out and ends.
TEST_F(BrokerSaveRaceTest, ViewsClosingBehindAHungKitEndTheBroker)
{
    auto editor = loadedView("1", 0);
    auto viewer = loadedView("2", 1, true);
    SteppedBroker::close(editor);
    SteppedBroker::close(viewer);
    EXPECT_EQ(SessionState::WAIT_DISCONNECT, editor->getState());
    bool ended = false;
    for (int i = 0; i < 20 && !ended; ++i)
    {
        // The kit reads nothing and answers nothing.
        ended = !_stepped->pass(milliseconds(1000));
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ("docdisconnected", broker().getCloseReason());
    EXPECT_NE(KitDisconnected::No, broker().getDocState().disconnected());
}

// A view that still loads when the last editor leaves, and then loads: the
// unload asked for meanwhile lapses, the broker goes on and saves its edits.
// Or the last editor's closed view, kept for its final save, is removed by a
// view that joined meanwhile: the same.
TEST_F(BrokerSaveRaceTest, LiveViewKeepsTheDocumentWhenTheKeptLastEditorGoes)
{
    for (const bool removed : {false, true})
    {
        SCOPED_TRACE(removed ? "the kept editor removed by the newcomer" : "the newcomer loads after the request");
        SetUp();
        auto editor = loadedView("1", 0);
        edit(editor, "a");
        std::shared_ptr<ClientSession> newcomer;
        if (!removed)
        {
            newcomer = _stepped->join("2");
            ASSERT_TRUE(kitGets("child-2 load"));
        }
        SteppedBroker::close(editor);
        ASSERT_TRUE(kitGets("child-1 save"));
        if (removed)
        {
            newcomer = loadedView("2", 1);
            SteppedBroker::input(newcomer, "removesession 0");
            ASSERT_TRUE(kitGets("child-1 disconnect"));
        }
        else
        {
            EXPECT_TRUE(broker().isUnloadRequested());
            _stepped->loaded("2", 1);
            _stepped->pass();
        }
        ASSERT_EQ(SessionState::LIVE, newcomer->getState());
        kitWrites("text a", 10);
        _stepped->kitSend("client-1 statechanged: .uno:ModifiedStatus=false");
        _stepped->kitSend(savedResult("1"));
        _stepped->kitSend("client-1 disconnected:");
        ASSERT_TRUE(_stepped->pass());
        ASSERT_TRUE(_stepped->pass(milliseconds(1000)));
        EXPECT_FALSE(broker().isUnloadRequested());
        EXPECT_FALSE(broker().isMarkedToDestroy());

        edit(newcomer, "b");
        SteppedBroker::close(newcomer);
        ASSERT_TRUE(kitGets("child-2 save"));
        kitWrites("text a\nb", 20);
        _stepped->kitSend("client-2 statechanged: .uno:ModifiedStatus=false");
        _stepped->kitSend(savedResult("2"));
        ASSERT_TRUE(runsToItsEnd());
        EXPECT_EQ("unloading", broker().getCloseReason());
        EXPECT_EQ("text a\nb", readFile(_path));
        TearDown();
    }
}

/// Another thread asks whether the broker is unloading, as "websrv_poll"
/// does for a new page, while the broker's own thread unloads it.
class UnloadWhilePagesOpenTest : public ScriptedKitBrokerTest
{
};

TEST_F(UnloadWhilePagesOpenTest, StatusIsReadSafelyFromAnotherThread)
{
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    std::thread pages(
        [&]
        {
            while (!done)
                refused += _broker->isUnloadingUnrecoverably() ? 1 : 0;
        });
    onBroker(
        [&]
        {
            // Down the status ladder as a broker that loads and unloads goes.
            using Status = DocumentBroker::DocumentState::Status;
            for (const Status status : {Status::Downloading, Status::Loading, Status::Live, Status::Destroying})
                _broker->setStatus(status);
        });
    EXPECT_TRUE(waitFor([&] { return refused > 0; }));
    done = true;
    pages.join();
}
