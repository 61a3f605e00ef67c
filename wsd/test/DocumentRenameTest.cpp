// Renaming a document: the request's checks, its wait for the running
// activity, the save before it and every way it ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "common/test/LogCapture.hpp"
#include "wsd/test/BrokerSessionFixture.hpp"
#include "common/test/TempDirectory.hpp"
#include "wsd/test/SaveTestFixture.hpp"
#include "wsd/test/SteppedBroker.hpp"
#include "wsd/test/TileBrokerFixture.hpp"
#include "wsd/test/UntimedSaveTest.hpp"

namespace
{
using Activity = DocumentBroker::DocumentState::Activity;
using Lines = std::vector<std::string>;

const std::string RenameSave = "save background= {\"DontTerminateEdit\" : { \"type\":\"boolean\", \"value\":false },"
                               "\"DontSaveIfUnmodified\" : { \"type\":\"boolean\", \"value\":true }}";
const std::string Failed = "error: cmd=renamefile kind=failed";
const std::string Unblock = "unblockui: ";
const std::string Block = "blockui: rename";

std::string dump(DocumentBroker& broker)
{
    std::ostringstream text;
    broker.dumpState(text);
    return text.str();
}

/// Whether the dump shows the rename of sessionId to name running.
bool renaming(DocumentBroker& broker, const std::string& sessionId, const std::string& name)
{
    const std::string text = dump(broker);
    return text.find("renameSessionId: " + sessionId + '\n') != std::string::npos &&
           text.find("(new name: " + name + ')') != std::string::npos;
}
} // namespace

class RenameRequestTest : public BrokerSessionTest
{
};

TEST_F(RenameRequestTest, InvalidNamesAreRefusedAndStartNothing)
{
    auto view = join("1");
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b.odt", "a\\b.odt", "a\tb.odt", "a\x7f" "b.odt"})
    {
        LogCapture capture("error");
        EXPECT_EQ("error: cmd=renamefile kind=invalid", _broker->handleRenameFileCommand("1", name)) << name;
        EXPECT_TRUE(capture.contains("Invalid filename for rename: [" + name + ']')) << name;
        EXPECT_EQ(Activity::None, _broker->getCurrentActivity()) << name;
        EXPECT_EQ(Lines{}, fresh(view)) << name;
    }
    EXPECT_NE(std::string::npos, dump(*_broker).find("renameSessionId: <none>"));
}

TEST_F(RenameRequestTest, SaveThatCannotBeSentEndsTheRenameAtOnce)
{
    // No kit: the save before the rename goes nowhere.
    auto view = join("1");
    auto other = join("2");
    EXPECT_EQ("", _broker->handleRenameFileCommand("1", "b.odt"));
    EXPECT_EQ((Lines{Block, Unblock, Failed}), fresh(view));
    EXPECT_EQ((Lines{Block, Unblock}), fresh(other));
    EXPECT_EQ(Activity::None, _broker->getCurrentActivity());
    EXPECT_NE(std::string::npos, dump(*_broker).find("renameSessionId: <none>"));
}

TEST_F(RenameRequestTest, VanishedRenamingSessionIsReportedInOrder)
{
    auto view = join("1");
    auto leaving = join("2");
    ASSERT_TRUE(_broker->startActivity(Activity::Save));
    EXPECT_EQ("", _broker->handleRenameFileCommand("2", "b.odt"));
    EXPECT_EQ(Lines{}, fresh(view));
    _broker->finalRemoveSession(leaving);
    fresh(view);

    // As the poll does once the save has ended.
    _broker->endActivity();
    LogCapture capture("error");
    _broker->startRenameFileCommand();
    EXPECT_EQ((Lines{Block,
                     "commandresult: { \"command\": \"save\", \"success\": false, \"result\": \"Renaming session not "
                     "found\", \"errorMsg\": \"\"}",
                     Unblock}),
              fresh(view));
    EXPECT_TRUE(capture.contains("Session [2] not found to save docKey [/doc] before renaming. The document will not "
                                 "be renamed."));
    EXPECT_EQ(Activity::None, _broker->getCurrentActivity());
}

/// With a kit that takes the save and no storage behind the broker.
class RunningRenameTest : public TileBrokerFixture
{
};

TEST_F(RunningRenameTest, PendingIsReplacedRunningConflictsAndTheSameNameIsTaken)
{
    auto first = session("1");
    auto second = session("2");
    // Pages whose views the kit has loaded: saves go only through such a view.
    first->setState(SessionState::LIVE);
    second->setState(SessionState::LIVE);
    ASSERT_TRUE(_broker->startActivity(Activity::Save));
    EXPECT_EQ("", _broker->handleRenameFileCommand("1", "b.odt"));
    EXPECT_EQ("", _broker->handleRenameFileCommand("2", "c.odt"));
    EXPECT_EQ(Activity::Save, _broker->getCurrentActivity());
    EXPECT_EQ(Lines{}, received(first));
    toKit();

    _broker->endActivity();
    _broker->startRenameFileCommand();
    EXPECT_EQ(Activity::Rename, _broker->getCurrentActivity());
    EXPECT_TRUE(renaming(*_broker, "2", "c.odt"));
    EXPECT_EQ(Lines{Block}, received(first));
    EXPECT_EQ(Lines{Block}, received(second));
    EXPECT_EQ(Lines{"child-2 " + RenameSave}, toKit());

    EXPECT_EQ("error: cmd=renamefile kind=conflict", _broker->handleRenameFileCommand("1", "d.odt"));
    EXPECT_TRUE(renaming(*_broker, "2", "c.odt"));
    EXPECT_EQ("", _broker->handleRenameFileCommand("1", "c.odt"));
    EXPECT_TRUE(renaming(*_broker, "1", "c.odt"));
    EXPECT_EQ(Lines{}, toKit());

    // The save ends; without a storage that renames, the new requester learns the rename failed.
    EXPECT_TRUE(_broker->forwardToClient(
        kitMessage("client-2 unocommandresult: {\"commandName\":\".uno:Save\",\"success\":true}")));
    EXPECT_EQ((Lines{Unblock, Failed}), received(first));
    // The save's own result goes on to its view.
    EXPECT_EQ((Lines{Unblock, "unocommandresult: {\"commandName\":\".uno:Save\",\"isAutosave\":false,\"success\":true}"}),
              received(second));
    EXPECT_EQ(Activity::None, _broker->getCurrentActivity());
}

/// A rename over the broker's own thread, its kit scripted and its file in the local storage.
class RenameOverThreadTest : public ScriptedSaveTest
{
protected:
    std::string rename(const std::string& id, const std::string& name)
    {
        return onBroker([&] { return _broker->handleRenameFileCommand(id, name); });
    }

    Activity activity() { return onBroker([&] { return _broker->getCurrentActivity(); }); }

    std::size_t kitSaves() const { return count(_kit->received(), "child-1 save"); }
};

TEST_F(RenameOverThreadTest, RenameDuringASaveStartsAfterItAndFailsInTheLocalStorage)
{
    auto view = openModified({});
    auto other = join("2", false);
    EXPECT_TRUE(onBroker([&] { return _broker->manualSave(view, true, false, std::string()); }));
    ASSERT_TRUE(_kit->waitFor("child-1 save"));
    EXPECT_EQ("", rename("1", "b.odt"));
    EXPECT_EQ(Activity::Save, activity());
    EXPECT_EQ(0u, count(lines(view), Block));

    _kit->send(Saved);
    ASSERT_TRUE(waitForLine(view, Block));
    ASSERT_TRUE(waitFor([&] { return kitSaves() == 2; }));
    EXPECT_EQ(1u, count(_kit->received(), "child-1 " + RenameSave));

    // The rename's save is a save like any other: the new file is uploaded.
    setFileTime(_path, May1st2024 + 60);
    _kit->send(Saved);
    ASSERT_TRUE(waitForLine(view, Failed));
    EXPECT_TRUE(waitForLine(other, Unblock));
    EXPECT_EQ(Activity::None, activity());
    EXPECT_EQ(1u, count(lines(view), "lastmodtime: 2024-05-01T10:21:30"));
    EXPECT_EQ(0u, onBroker([&] { return _broker->getStorageManager().uploadFailureCount(); }));
    for (const auto& session : {view, other})
    {
        EXPECT_EQ(0u, count(lines(session), "renamefile:"));
        EXPECT_EQ(0u, count(lines(session), "close: reloadafterrename"));
    }
    EXPECT_EQ(0u, count(lines(other), Failed));
}

TEST_F(RenameOverThreadTest, KitLostDuringTheSaveEndsTheRename)
{
    auto view = openModified({});
    EXPECT_EQ("", rename("1", "b.odt"));
    ASSERT_TRUE(_kit->waitFor("child-1 save"));
    LogCapture capture("trace");
    _kit->closeAbruptly();
    EXPECT_EQ("docdisconnected", waitForStop());
    EXPECT_TRUE(capture.contains("Doc disconnected while saving. Ending rename activity."));
    // The broker stops right after: what it queued for the client is read from its log.
    EXPECT_TRUE(capture.contains("Broadcasting message [" + Unblock + ']'));
    const Lines logged = capture.lines();
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& line)
                            { return line.find("Enqueueing client message") != std::string::npos &&
                                     line.find(Failed) != std::string::npos; }));
}

/// A rename on a broker whose loop the test runs pass by pass: its clock moves only by the time
/// a pass's wait would take.
class SteppedRenameTest : public UntimedSaveTest
{
};

TEST_F(SteppedRenameTest, UnansweredSaveEndsTheRenameWithinTheSavingTimeout)
{
    TempDirectory files;
    const std::string path = files.write("a.odt", "text");
    setFileTime(path, May1st2024);
    SteppedBroker stepped(path);
    DocumentBroker& broker = *stepped.broker;
    auto view = stepped.join("1");
    stepped.loaded("1", 0);
    stepped.kitSend("client-1 statechanged: .uno:ModifiedStatus=true");
    for (int i = 0; i < 5 && !(broker.isLoaded() && broker.isModified()); ++i)
        stepped.pass();
    ASSERT_TRUE(broker.isLoaded() && broker.isModified());
    stepped.kitTake();
    EXPECT_EQ("", broker.handleRenameFileCommand("1", "b.odt"));
    stepped.pass();
    EXPECT_EQ(1u, count(stepped.kitTake(), "child-1 " + RenameSave));
    ASSERT_EQ(Activity::Rename, broker.getCurrentActivity());

    const auto requested = broker.getSaveManager().lastSaveRequestTime();
    const std::chrono::milliseconds timeout = broker.getSaveManager().savingTimeout();
    LogCapture capture("debug");
    // One pass that waits as long as the loop would: nothing but the save's time-out ends its wait.
    EXPECT_TRUE(broker.runPass(broker.pollTimeoutMicroS(DocumentBroker::Clock::now())));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(DocumentBroker::Clock::now() - requested);
    EXPECT_EQ(timeout.count(), waited.count());
    EXPECT_TRUE(capture.contains("Saving timedout. Ending rename activity."));
    const Lines heard = stepped.client("1");
    EXPECT_EQ(1u, count(heard, Failed));
    EXPECT_EQ(1u, count(heard, Unblock));
    EXPECT_EQ(Activity::None, broker.getCurrentActivity());
    EXPECT_EQ(1u, broker.getSaveManager().saveFailureCount());
}
