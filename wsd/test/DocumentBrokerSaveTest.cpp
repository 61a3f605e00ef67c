// Saving and uploading over a broker's own thread: with a scripted kit for the
// save command, its results and the faults of a kit, and with a real kit on
// the stand-in office core for edits that reach the file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/ShutdownFlags.hpp"
#include "common/test/FileSizeLimit.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"
#include "kit/test/TestOffice.hpp"
#include "net/test/PollTestUtil.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/ForeignVersion.hpp"
#include "wsd/RequestDetails.hpp"
#include "wsd/test/ClientRecorder.hpp"
#include "wsd/test/KitFixture.hpp"
#include "wsd/test/SaveTestFixture.hpp"
#include "wsd/test/ScriptedKit.hpp"

namespace
{
using Activity = DocumentBroker::DocumentState::Activity;

// A failure with a reason of its own, unlike "unmodified", which also has success false but is not
// counted as a failure.
const std::string Failed = saveResult(",\"success\":false,\"result\":{\"type\":\"string\",\"value\":\"boom\"}");
// What the clients hear for a failed save. The kit's own reason, "boom", is not passed on.
const std::string CouldNotSave = "commandresult: { \"command\": \"save\", \"success\": false, \"result\": \"Could not "
                                 "save the document\", \"errorMsg\": \"\"}";
const std::string SaveFailedAlert = "error: cmd=storage kind=savefailed";
} // namespace

TEST_F(ScriptedSaveTest, SaveLineResultKindsAndTheirReports)
{
    auto session = openModified({});
    // Lines up to here come from joining and loading; the count of time reports at the end leaves
    // them out.
    const std::size_t admitted = lines(session).size();
    // No answer is scripted for the kit, so this save stays open and the next request meets a
    // broker that is still saving.
    EXPECT_TRUE(onBroker([&] { return _broker->manualSave(session, false, false, std::string()); }));
    LogCapture capture("trace");
    EXPECT_FALSE(onBroker([&] { return _broker->manualSave(session, false, false, std::string()); }));
    EXPECT_TRUE(capture.contains("Document [/doc] is currently saving and cannot issue another save"));
    EXPECT_TRUE(onBroker([&] { return _broker->autoSave(true, true, false); }));
    ASSERT_TRUE(_kit->waitFor("child-1 save"));
    // Still one save, although three were asked for: the broker keeps just one under way at a
    // time.
    EXPECT_EQ(1u, count(_kit->received(), "child-1 save"));
    EXPECT_EQ(1u, count(_kit->received(), "child-1 save background= {\"DontTerminateEdit\" : { \"type\":\"boolean\", "
                                          "\"value\":false }}"));
    // The refused save is sent once the first one is answered; the table answers it.
    _kit->send(saveResult(",\"success\":false,\"result\":{\"type\":\"string\",\"value\":\"unmodified\"}"));
    ASSERT_TRUE(waitFor([&] { return count(_kit->received(), "child-1 save") == 2; }));

    // What the kit answers to one save, and what the broker must then show: its failure count, its
    // saved version and the messages to the clients.
    struct Case
    {
        std::string result;
        int64_t fileTime; // 0: the kit wrote nothing
        std::size_t failures;
        int versions;
        bool reported;
    };
    // The rows build on each other. Version 1 comes from the first and stays until the last row
    // writes a new file. The failure of the third is cleared by the fourth, whose answer names no
    // outcome. For such answers the file's time decides: unchanged means nothing was written, and
    // a new time means a new version.
    const Case cases[] = {
        {Saved, May1st2024 + 10, 0, 1, false},
        {saveResult(",\"success\":false,\"result\":{\"type\":\"string\",\"value\":\"unmodified\"}"), 0, 0, 1, false},
        {Failed, 0, 1, 1, true},
        {saveResult(""), 0, 0, 1, false}, // no outcome, the file unchanged
        {saveResult(""), May1st2024 + 20, 0, 2, false}, // no outcome, a new file
    };
    bool first = true;
    std::size_t saves = count(_kit->received(), "child-1 save");
    for (const Case& c : cases)
    {
        // The first row answers the save that is already open, so a new save is asked for from the
        // second row on.
        if (!first)
        {
            EXPECT_TRUE(onBroker([&] { return _broker->manualSave(session, true, true, std::string()); }));
            // The kit answers the save it has read, not one still on its way to it.
            ++saves;
            ASSERT_TRUE(waitFor([&] { return count(_kit->received(), "child-1 save") == saves; })) << c.result;
        }
        first = false;
        // Set before the answer is sent, because the broker looks at the file when it handles the
        // answer.
        if (c.fileTime)
            setFileTime(_path, c.fileTime);
        // Marks where this row's lines start, so that reports of earlier rows are not counted
        // again.
        const std::size_t before = lines(session).size();
        _kit->send(c.result);
        ASSERT_TRUE(waitUntilSaved()) << c.result;
        // All three values are read in one call on the broker's thread, so they belong to the same
        // moment.
        const auto [failures, versions, activity] = onBroker(
            [&]
            {
                const auto& saves = _broker->getSaveManager();
                return std::tuple(saves.saveFailureCount(), saves.version(), _broker->getCurrentActivity());
            });
        EXPECT_EQ(c.failures, failures) << c.result;
        EXPECT_EQ(c.versions, versions) << c.result;
        EXPECT_EQ(Activity::None, activity) << c.result;
        const auto all = lines(session);
        const std::vector<std::string> added(all.begin() + before, all.end());
        EXPECT_EQ(c.reported ? 1u : 0u, count(added, CouldNotSave)) << c.result;
        // A new file is recorded as uploaded, and the clients learn its time.
        EXPECT_EQ(c.fileTime ? 1u : 0u, count(added, "lastmodtime: ")) << c.result;
    }
    // One for each row after the first: four saves with both options set.
    EXPECT_EQ(4u, count(_kit->received(), "child-1 save background= {\"DontTerminateEdit\" : { \"type\":\"boolean\", "
                                          "\"value\":true },\"DontSaveIfUnmodified\" : { \"type\":\"boolean\", "
                                          "\"value\":true }}"));
    // The very first save and the one sent after the first answer. With the second argument false,
    // its option is left out of the command altogether.
    EXPECT_EQ(2u, count(_kit->received(), "child-1 save background= {\"DontTerminateEdit\" : { \"type\":\"boolean\", "
                                          "\"value\":false }}"));
    const auto all = lines(session);
    // Only the last row's time, 20 s after the base time, ends in 10:20:40.
    EXPECT_EQ(1u, count(std::vector<std::string>(all.begin() + admitted, all.end()),
                        "lastmodtime: 2024-05-01T10:20:40.000000Z"));

    // Another save right after a response is too soon at stop.
    onBroker([&] { _broker->updateLastModifyActivityTime(); });
    capture.clear();
    // The activity marked above is newer than the last save, so stopping needs another save, which
    // must keep its distance from the one just answered. Until then the broker goes on running, so
    // there is no close reason yet.
    onBroker([&] { _broker->autoSaveAndStop("test"); });
    EXPECT_TRUE(capture.contains("Too soon to issue another save on [/doc], need at least "));
    EXPECT_TRUE(_broker->getCloseReason().empty());
}

TEST_F(ScriptedSaveTest, SaveResultTextsAreEscaped)
{
    auto session = openModified({});
    // The two texts are treated differently: in the result a double quote is escaped, while in the
    // error message it becomes a single quote. Backslash and line break are escaped in the
    // message, so the answer stays on one line.
    onBroker([&] { _broker->broadcastSaveResult(false, "Save \"failed\"", "no \"disk\" \\ here\nnow"); });
    EXPECT_TRUE(waitForLine(session, "commandresult: { \"command\": \"save\", \"success\": false, \"result\": \"Save "
                                     "\\\"failed\\\"\", \"errorMsg\": \"no 'disk' \\\\ here\\nnow\"}"));
}

TEST_F(ScriptedSaveTest, StopWaitsUpTo2sForTheModifiedFlagToClear)
{
    // The scripted kit confirms the save but never reports the document as unmodified, so the
    // broker's modified flag stays set.
    auto session = openModified({{"child-1 save", {Saved}}});
    EXPECT_TRUE(onBroker([&] { return _broker->autoSave(true, true, false); }));
    ASSERT_TRUE(waitUntilSaved());
    LogCapture capture("trace");
    onBroker([&] { _broker->autoSaveAndStop("test"); });
    EXPECT_TRUE(capture.contains("Can stop test DocumentBroker for docKey [/doc] but will wait for isModified to clear."));
    EXPECT_TRUE(_broker->getCloseReason().empty());
    // The wait is counted from the moment the stop was first possible. After these 2 s the next
    // attempt no longer waits for the flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    onBroker([&] { _broker->autoSaveAndStop("test"); });
    EXPECT_TRUE(capture.contains("Will stop test DocumentBroker for docKey [/doc] even with isModified, which is not "
                                 "clearing."));
    // The close reason is the text given to autoSaveAndStop.
    EXPECT_EQ("test", waitForStop());
}

/// Saves that always fail while the document unloads, by the store-failure limit.
class StoreFailuresTest : public ScriptedSaveTest, public ::testing::WithParamInterface<int>
{
protected:
    // Starts from the settings of SaveTest and changes only the limit, which the test parameter
    // gives; 0 means no limit.
    std::map<std::string, std::string> serverSettings() const override
    {
        auto settings = SaveTest::serverSettings();
        settings["per_document.limit_store_failures"] = std::to_string(GetParam());
        return settings;
    }
};

TEST_P(StoreFailuresTest, UnloadGivesUpAtTheLimitOnly)
{
    // The disk takes nothing: the save-as that would keep the edits apart fails as well.
    auto session = openModified({{"child-1 saveas ", {"client-1 error: cmd=saveas kind=savefailed filename={filename}"}},
                                 {"child-1 save", {Failed}}});
    // Begins before the unload, because the counts further down cover the messages of the whole
    // way out.
    LogCapture capture("debug");
    onBroker([&] { _broker->requestUnload(); });
    const std::size_t limit = GetParam();
    if (limit == 0)
    {
        // Keeps trying, every edit kept in the kit.
        EXPECT_TRUE(waitFor([&] { return onBroker([&] { return _broker->getSaveManager().saveFailureCount(); }) >= 7; },
                            _poll.get()));
        // Seven failures are more than the limit of 5 used by the other run, and still the broker
        // has not given up.
        EXPECT_TRUE(_broker->getCloseReason().empty());
        return;
    }
    EXPECT_EQ("storefailed", waitForStop());
    // Neither one try more nor one less: the broker stops at the failure that reaches the limit.
    EXPECT_EQ(limit, _broker->getSaveManager().saveFailureCount());
    // Beside the file, then in the data folder; and the pages hear plainly that the edits are lost.
    EXPECT_EQ(2u, count(capture.lines(), "Saving the version of docKey ["));
    EXPECT_EQ(1u, count(capture.lines(), "Broadcasting message [error: cmd=storage kind=editslost"));
    EXPECT_EQ(1u, count(capture.lines(), "Broadcasting message [" + SaveFailedAlert + ']'));
    EXPECT_EQ(1u, count(capture.lines(), "] stopped although "));
}

INSTANTIATE_TEST_SUITE_P(Limits, StoreFailuresTest, ::testing::Values(5, 0));

/// The kit is lost after it was told to save, before or after it wrote the file.
class KitLostMidSaveTest : public ScriptedSaveTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(KitLostMidSaveTest, LosesNothingSilently)
{
    // Tells whether the file was already written when the kit went away. The broker cannot learn
    // this from the kit, as no answer ever comes.
    const bool written = GetParam();
    auto session = openModified({});
    LogCapture capture("debug");
    EXPECT_TRUE(onBroker([&] { return _broker->manualSave(session, true, false, std::string()); }));
    ASSERT_TRUE(_kit->waitFor("child-1 save"));
    // Stands for the kit's own write, made after the save command and before the connection
    // breaks.
    if (written)
        _files.write("a.odt", "new text");
    _kit->closeAbruptly();
    EXPECT_EQ("docdisconnected", waitForStop());
    // The broker leaves the file as the kit left it, with the new text or the old one.
    EXPECT_EQ(written ? "new text" : "text", readFile(_path));
    // Even with the new text in the file no success may be reported, since the kit never confirmed
    // the save.
    EXPECT_EQ(0u, count(capture.lines(), "\"success\": true"));
    EXPECT_EQ(1u, count(_handlers["1"]->sent(), "close: docdisconnected"));
    // In both runs the clients are told that the save failed, and the log says once that the
    // broker stopped with something still open.
    EXPECT_EQ(1u, count(capture.lines(), "Broadcasting message [" + SaveFailedAlert + ']'));
    EXPECT_EQ(1u, count(capture.lines(), "] stopped although "));
}

INSTANTIATE_TEST_SUITE_P(BeforeAndAfterWriting, KitLostMidSaveTest, ::testing::Values(false, true));

TEST_F(ScriptedSaveTest, KitThatNeverAnswersTimesOutAndIsGivenUpAtTheLimit)
{
    // With nothing scripted the kit reads the save and stays silent, so only the broker's own
    // time-out can end the saving.
    auto session = openModified({});
    onBroker([&] { _broker->requestUnload(); });
    LogCapture capture("debug");
    // The saving time-out is at least 5 s; the limit here is 5 failures.
    ASSERT_TRUE(waitFor([&] { return capture.contains("Saving timedout. Ending save activity."); }, _poll.get()));
    // The time-out counts as a failure like an answered one, so it brings the broker closer to the
    // limit.
    EXPECT_EQ(1u, onBroker([&] { return _broker->getSaveManager().saveFailureCount(); }));
    // One silent save is not the end: the unload still needs the edits in the file and asks the
    // kit again.
    EXPECT_TRUE(waitFor([&] { return count(_kit->received(), "child-1 save") >= 2; }, _poll.get()));
}

/// A real kit on the stand-in office core, editing a real file.
class RealKitSaveTest : public SaveTest
{
protected:
    /// Opens content and loads view "1".
    std::shared_ptr<ClientSession> openLoaded(const std::string& content)
    {
        open(content);
        auto session = join("1", true);
        EXPECT_TRUE(waitFor([&] { return _broker->isLoaded(); }));
        return session;
    }

    /// Types the character in the view and waits for the kit to repaint and report the document modified.
    void type(const std::shared_ptr<ClientSession>& session, char character)
    {
        // Counted before the key is sent, so the wait below ends at a new repaint and not at one
        // from an earlier key or from loading.
        const std::size_t before = count(lines(session), "invalidatetiles:");
        // The kit takes the character as its number, so 'x' is sent as char=120.
        onBroker([&]
                 { _broker->forwardToChild(session, "key type=input char=" + std::to_string(int(character)) + " key=0"); });
        EXPECT_TRUE(waitForLine(session, "invalidatetiles:", before + 1));
        // Tests call this before they save, because a save asked for too early would find nothing
        // modified.
        EXPECT_TRUE(waitFor([&] { return _broker->isModified(); }));
    }

    // Gives the test hooks of the office core that the kit shares, such as making its next command
    // fail.
    static OfficeCoreTesting& core() { return *testingOf(getSharedOffice().get()); }
};

TEST_F(RealKitSaveTest, IdleSaveWritesTheEditAndReportsTheNewTime)
{
    auto session = openLoaded("Hello");
    type(session, 'x');
    // Saved by the idle rule a second later; the clients learn the file's new time.
    ASSERT_TRUE(waitForLine(session, "lastmodtime: ", 2));
    EXPECT_NE(std::string::npos, readFile(_path).find('x'));
    // The line from loading carries the time that the fixture gave the file, in 2024. The line
    // from the save carries the time of the real write, so just one of the two matches.
    EXPECT_EQ(1u, count(lines(session), "lastmodtime: 2024"));

    type(session, 'y');
    // Both saves are asked for within one call on the broker's thread. The kit's answer cannot be
    // handled between them, so the second is always refused.
    const auto [first, second] = onBroker(
        [&]
        {
            const bool sent = _broker->manualSave(session, true, false, std::string());
            return std::pair(sent, _broker->manualSave(session, true, false, std::string()));
        });
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    ASSERT_TRUE(waitUntilSaved());
    EXPECT_NE(std::string::npos, readFile(_path).find('y'));
}

TEST_F(RealKitSaveTest, ShutdownSavesAsRecyclingAndStops)
{
    ::setenv("MIRL_NO_AUTOSAVE", "1", 1);
    auto session = openLoaded("Hello");
    type(session, 'z');
    LogCapture capture("debug");
    // Asked for only after the edit has been reported as modified, so the stop finds something to
    // save.
    ShutdownFlags::requestShutdown();
    EXPECT_EQ("recycling", waitForStop());
    EXPECT_TRUE(capture.contains("Autosaving recycling DocumentBroker for docKey [/doc] before terminating."));
    EXPECT_NE(std::string::npos, readFile(_path).find('z'));
    // This line is logged when a broker stops with something still open, so its absence shows that
    // the save was complete.
    EXPECT_EQ(0u, count(capture.lines(), "] stopped although "));
}

TEST_F(RealKitSaveTest, FailingSaveIsReportedAndTheNextSaveWritesEveryEdit)
{
    ::setenv("MIRL_NO_AUTOSAVE", "1", 1);
    // The core refuses the save, or its write fails as on a full disk (for root as well).
    for (const bool diskFull : {false, true})
    {
        std::unique_ptr<FileSizeLimitScope> fullDisk;
        // Used twice in each round. The disk is made full by a limit on file size, held until
        // fullDisk is reset. The assertion inside leaves only this lambda and not the test.
        const auto failNextSave = [&]
        {
            if (!diskFull)
                core().failNext(".uno:Save", "disk on fire");
            else
            {
                fullDisk = std::make_unique<FileSizeLimitScope>(2);
                ASSERT_TRUE(fullDisk->held());
            }
        };
        auto session = openLoaded("Hello");
        type(session, 'a');
        failNextSave();
        EXPECT_TRUE(onBroker([&] { return _broker->manualSave(session, true, false, std::string()); }));
        EXPECT_TRUE(waitForLine(session, CouldNotSave)) << diskFull;
        ASSERT_TRUE(waitUntilSaved());
        // The limit has to go before anything else is written; in the second half of the round the
        // unload must be able to save.
        fullDisk.reset();
        // After a failed save the file still has its old content, not a cut or empty one.
        EXPECT_EQ("Hello", readFile(_path)) << diskFull;

        // Its client closes the view after another failed save: the session
        // stays, and the unload saves every edit through it.
        type(session, 'b');
        failNextSave();
        // The close comes before the save, so the failed save is answered for a session whose
        // client has already gone.
        onBroker([&] { session->setCloseFrame(); });
        EXPECT_TRUE(onBroker([&] { return _broker->manualSave(session, true, false, std::string()); }));
        ASSERT_TRUE(waitUntilSaved());
        fullDisk.reset();
        // The session is kept because its view in the kit still holds the unsaved edits, and the
        // unload needs it to save them.
        EXPECT_EQ(SessionState::LIVE, onBroker([&] { return session->getState(); }));
        // Two failures in a row: nothing has been saved in between that could have set the count
        // back.
        EXPECT_EQ(2u, onBroker([&] { return _broker->getSaveManager().saveFailureCount(); }));
        onBroker([&] { _broker->requestUnload(); });
        EXPECT_EQ("unloading", waitForStop());
        const std::string saved = readFile(_path);
        // The first edit went through two failed saves and the second through one; the save at
        // unload must write both.
        EXPECT_NE(std::string::npos, saved.find('a')) << saved;
        EXPECT_NE(std::string::npos, saved.find('b')) << saved;
        // A failed write leaves nothing of its own beside the document.
        EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(_files.path()),
                                   std::filesystem::directory_iterator()));
        // Ends this round, so that the next one opens its document with a broker of its own.
        _broker.reset();
    }
}

namespace
{
/// The lines of one section of a broker's state dump.
std::string dumpSection(DocumentBroker& broker, const std::string& from, const std::string& to)
{
    std::ostringstream dump;
    broker.dumpState(dump);
    const std::string text = dump.str();
    const std::size_t start = text.find(from);
    // If the closing title is missing, find gives npos and the length becomes very large; substr
    // cuts it to what is left, so the rest of the dump is returned.
    return start == std::string::npos ? std::string() : text.substr(start, text.find(to, start) - start);
}
} // namespace

TEST(DocumentBrokerUpload, WithoutStorageNothingIsUploaded)
{
    const std::string uri = "file:///nowhere/a.odt";
    // The broker is only created and never loads a document, so it has no storage. The questions
    // below must still have an answer, and it is no each time.
    auto broker = DocumentBroker::create(DocumentBroker::ChildType::Interactive, uri, Poco::URI(uri), "/doc", "", 1);
    EXPECT_EQ(DocumentBroker::NeedToUpload::No, broker->needToUploadToStorage());
    EXPECT_FALSE(broker->isStorageOutdated());
    EXPECT_FALSE(broker->isLocalFileChanged());
}

TEST_F(ScriptedSaveTest, UploadRulesAndAFailedUpload)
{
    auto session = openModified({});
    using NeedToUpload = DocumentBroker::NeedToUpload;
    // Asks on the broker's thread, as the answer depends on state that this thread changes.
    const auto need = [&] { return onBroker([&] { return _broker->needToUploadToStorage(); }); };
    EXPECT_EQ(NeedToUpload::No, need()); // the file as loaded
    setFileTime(_path, May1st2024 + 5);
    // Written since, but by no save of the kit: someone else's change is not taken for ours.
    EXPECT_EQ(NeedToUpload::No, need());

    // The file cannot be examined: the upload fails while the document unloads.
    const std::string away = _path + ".away";
    // With the file renamed the broker cannot read its time, which makes the upload fail without
    // help from the kit.
    ASSERT_EQ(0, std::rename(_path.c_str(), away.c_str()));
    // Unload, upload and reading the state are one step on the broker's thread, so its own polling
    // cannot retry in between and change the count.
    const auto [activity, failures, forced] = onBroker(
        [&]
        {
            _broker->requestUnload();
            _broker->uploadToStorage(session, true);
            return std::tuple(_broker->getCurrentActivity(), _broker->getStorageManager().uploadFailureCount(),
                              dumpSection(*_broker, "Current StorageAttributes:", "Next StorageAttributes:"));
        });
    EXPECT_EQ(Activity::SyncFileTimestamp, activity);
    EXPECT_EQ(1u, failures);
    // The next upload carries what the failed one was for.
    EXPECT_NE(std::string::npos, forced.find("forced: true")) << forced;
    EXPECT_NE(std::string::npos, forced.find("exit-save: true")) << forced;
    // The same reason is sent in two forms: with %20 for the space in the error line, and as plain
    // text in the command result.
    EXPECT_TRUE(waitForLine(session, "error: cmd=storage kind=savefailed errordetail=Internal%20error"));
    EXPECT_TRUE(waitForLine(session, "commandresult: { \"command\": \"save\", \"success\": false, \"result\": \"Save "
                                     "failed\", \"errorMsg\": \"Internal error\"}"));
    // Put back before the retry below, so that what holds the retry up is the time since the
    // failure and not the missing file.
    ASSERT_EQ(0, std::rename(away.c_str(), _path.c_str()));

    const auto [retried, grace] = onBroker(
        [&]
        {
            LogCapture capture("debug");
            // Not forced this time, so it comes too soon after the failed upload and is put off.
            _broker->uploadToStorage(session, false);
            const bool backedOff = capture.contains("Last upload had failed and it's only been ");
            StorageBase::UploadResult result(StorageBase::UploadResult::Result::FAILED, "busy");
            result.setRetryAfter(std::chrono::seconds(7));
            _broker->handleUploadToStorageResponse(result);
            // Read in the same call that set the retry time, to keep the time lost between the two
            // small.
            return std::pair(backedOff, _broker->pollTimeoutMicroS(DocumentBroker::Clock::now()));
        });
    EXPECT_TRUE(retried);
    // A quarter of the storage's 7 s while closing.
    EXPECT_LE(grace, 1'750'000);
    // A quarter of 7 s is 1,750,000 microseconds. The lower bound leaves 100 ms for the time that
    // passes between setting the deadline and asking for the timeout.
    EXPECT_GT(grace, 1'650'000);
    EXPECT_EQ(NeedToUpload::Yes, need()); // the last attempt failed

    // A refused upload with the conflict unresolved is not repeated.
    onBroker([&] { _broker->handleDocumentConflict("changed"); });
    // The answer was yes a moment before, so it is the conflict alone that turns it to no.
    EXPECT_EQ(NeedToUpload::No, need());
}

TEST_F(ScriptedSaveTest, SyncFileTimestampEndsAtItsGraceDeadline)
{
    auto session = openModified({});
    onBroker(
        [&]
        {
            StorageBase::UploadResult result(StorageBase::UploadResult::Result::FAILED, "busy");
            // The storage asks for a pause of 1 s, during which the broker stays in the activity
            // checked below.
            result.setRetryAfter(std::chrono::seconds(1));
            _broker->handleUploadToStorageResponse(result);
        });
    EXPECT_EQ(Activity::SyncFileTimestamp, onBroker([&] { return _broker->getCurrentActivity(); }));
    // Nothing else is sent to the broker here: its own polling has to notice the deadline and end
    // the activity.
    EXPECT_TRUE(waitFor([&] { return onBroker([&] { return _broker->getCurrentActivity(); }) == Activity::None; }));
}

/// With "per_document.always_save_on_exit".
class AlwaysSaveOnExitTest : public ScriptedSaveTest
{
protected:
    std::map<std::string, std::string> serverSettings() const override
    {
        // Keeps the other settings of SaveTest, so just this one rule differs from the tests
        // above.
        auto settings = SaveTest::serverSettings();
        settings["per_document.always_save_on_exit"] = "true";
        return settings;
    }
};

TEST_F(AlwaysSaveOnExitTest, ClosingUploadsASavedVersionEvenInConflict)
{
    // The saved version is what matters here: the kit's confirmed save gives the broker something
    // to upload.
    auto session = openModified({{"child-1 save", {Saved}}});
    EXPECT_TRUE(onBroker([&] { return _broker->manualSave(session, true, false, std::string()); }));
    ASSERT_TRUE(waitUntilSaved());
    // The shutdown flag is set and cleared within one call, so the broker's own polling never sees
    // it and does not stop. The same question is asked before and after, with the conflict in
    // place both times, so only the shutdown can explain the different answers.
    const auto [open, closing] = onBroker(
        [&]
        {
            _broker->handleDocumentConflict("changed");
            const auto before = _broker->needToUploadToStorage();
            ShutdownFlags::requestShutdown();
            const auto after = _broker->needToUploadToStorage();
            ShutdownFlags::resetShutdownState();
            return std::pair(before, after);
        });
    EXPECT_EQ(DocumentBroker::NeedToUpload::No, open);
    EXPECT_EQ(DocumentBroker::NeedToUpload::Yes, closing);
}

// Another program writes the file under an unsaved edit and a newcomer's load reports the conflict.
// A save is then held back: the page hears it was not saved and the file keeps the other program's
// version, until the user keeps theirs, which saves every edit at once.
TEST_F(RealKitSaveTest, FileChangedByAnotherProgramIsAConflictAndOnlyKeepingMineSavesOverIt)
{
    ::setenv("MIRL_NO_AUTOSAVE", "1", 1);
    auto first = openLoaded("Hello");
    type(first, 'q');
    {
        // The stream lives in a block of its own so that it is closed before the time is set; a
        // later flush would change the file's time again.
        std::ofstream other(_path, std::ios::trunc);
        other << "Theirs";
    }
    // An hour after the base time, so the file clearly differs from the one the broker loaded.
    setFileTime(_path, May1st2024 + 3600);
    // It is this second view's load that makes the broker look at the file again and find the
    // change.
    auto second = join("2", true);
    const std::string conflict = "error: cmd=storage kind=documentconflict";
    EXPECT_TRUE(waitForLine(first, conflict + " errordetail="));
    EXPECT_TRUE(waitForLine(second, conflict));
    // The first view is told of the conflict but stays open, because the unsaved edit is still
    // there.
    EXPECT_EQ(0u, count(lines(first), "close: documentconflict"));

    // False means that no save went out. The page still gets a failed result with a text of its
    // own, so that it does not go on waiting.
    EXPECT_FALSE(onBroker([&] { return _broker->manualSave(first, true, false, std::string()); }));
    EXPECT_TRUE(waitForLine(first, std::string("\"success\": false, \"result\": \"") +
                                       ForeignVersion::SaveRefusedResult));
    EXPECT_EQ("Theirs", readFile(_path));

    // The forced save is the user's choice to keep their version; it goes over the other program's
    // text and settles the conflict.
    onBroker([&] { _broker->saveToStorage(first, true); });
    ASSERT_TRUE(waitUntilSaved());
    const std::string saved = readFile(_path);
    EXPECT_NE(std::string::npos, saved.find('q')) << saved;
    EXPECT_FALSE(onBroker([&] { return _broker->isDocumentChangedInStorage(); }));
}

TEST_F(RealKitSaveTest, EditsDuringASaveAndAKitOnlyChangeAreSavedAtClose)
{
    ::setenv("MIRL_NO_AUTOSAVE", "1", 1);
    auto session = openLoaded("Hello");
    type(session, 'm');
    // The key follows the save within one call, so it reaches the kit after the save command. The
    // character 110 is 'n'.
    onBroker(
        [&]
        {
            _broker->manualSave(session, true, false, std::string());
            _broker->forwardToChild(session, "key type=input char=110 key=0");
        });
    // The first save is over, but an edit made behind it may still be missing from the file.
    ASSERT_TRUE(waitUntilSaved());
    // The kit reports the later edit on its own: no client command marked it.
    EXPECT_TRUE(waitFor([&] { return _broker->isModified(); }));
    onBroker([&] { _broker->closeDocument("closed"); });
    // The close must save once more before it stops, as both letters are expected in the file.
    EXPECT_EQ("closed", waitForStop());
    const std::string saved = readFile(_path);
    EXPECT_NE(std::string::npos, saved.find('m')) << saved;
    EXPECT_NE(std::string::npos, saved.find('n')) << saved;
}

TEST_F(RealKitSaveTest, LastEditorLeavingSavesThenDisconnectsAndTheKitExits)
{
    ::setenv("MIRL_NO_AUTOSAVE", "1", 1);
    // This is the only view, so its leaving is what starts the unload.
    auto session = openLoaded("Hello");
    type(session, 'L');
    LogCapture capture("trace");
    onBroker([&] { session->onDisconnect(); });
    EXPECT_EQ("unloading", waitForStop());
    EXPECT_NE(std::string::npos, readFile(_path).find('L'));
    // One copy of the log, taken after the stop. The positions compared below are iterators and
    // must all point into the same copy.
    const auto logged = capture.lines();
    const auto at = [&](const std::string& part)
    {
        return std::find_if(logged.begin(), logged.end(),
                            [&](const std::string& line) { return line.find(part) != std::string::npos; });
    };
    const auto finalSave = at("suspected final save: don't do background write");
    const auto disconnect = at("Forwarding payload to child [1]: disconnect");
    const auto exit = at("by sending 'exit' command");
    // A line that was not found is the end iterator, which comes after all others and could pass
    // the order checks below, so it is ruled out first.
    ASSERT_NE(logged.end(), finalSave);
    ASSERT_NE(logged.end(), disconnect);
    ASSERT_NE(logged.end(), exit);
    // The order matters: the save has to go first, while the view that holds the edits still
    // exists; then the view leaves, and at the very end the kit is told to exit.
    EXPECT_LT(finalSave, disconnect);
    EXPECT_LT(disconnect, exit);
    EXPECT_EQ(0u, count(logged, "] stopped although "));
}

TEST_F(RealKitSaveTest, NewcomerDuringTheLastEditorsSaveCancelsTheUnload)
{
    ::setenv("MIRL_NO_AUTOSAVE", "1", 1);
    auto session = openLoaded("Hello");
    type(session, 'N');
    // The last editor leaves and the newcomer arrives within one call, so the unload is already
    // asked for but cannot go further before the newcomer is there.
    const auto [unloading, newcomer] = onBroker(
        [&]
        {
            session->onDisconnect();
            const bool requested = _broker->isUnloadRequested();
            return std::pair(requested, admit("2", true));
        });
    EXPECT_TRUE(unloading);
    ASSERT_TRUE(newcomer);
    // The arrival takes back the request to unload, but not the save that is already under way;
    // the checks below wait for it.
    EXPECT_FALSE(onBroker([&] { return _broker->isUnloadRequested(); }));
    ASSERT_TRUE(waitUntilSaved());
    // The newcomer's view is loaded by the same broker, after the edit of the one who left has
    // been written.
    EXPECT_TRUE(waitForLine(newcomer, "loaded: "));
    EXPECT_NE(std::string::npos, readFile(_path).find('N'));
    EXPECT_TRUE(_broker->getCloseReason().empty());
    // Neither a close reason nor the mark to destroy may be left over from the cancelled unload,
    // or the broker would still stop under the newcomer.
    EXPECT_FALSE(onBroker([&] { return _broker->getDocState().isMarkedToDestroy(); }));
}
