// The timing rules of saves and uploads, with the clock given by the test.

#include <gtest/gtest.h>

#include "wsd/DocumentBroker.hpp"

namespace
{
using std::chrono::milliseconds;
using std::chrono::seconds;
using SaveManager = DocumentBroker::SaveManager;
using StorageManager = DocumentBroker::StorageManager;
} // namespace

// The check interval runs from markAutosaveCheck. Postponing can only matter when the next
// autosave would come sooner than the given delay, as in the row with autosave every 10 s.
TEST(SaveManager, AutosaveCheckFallsDueAfterTheCheckIntervalAndIsPostponed)
{
    struct Case
    {
        seconds idle;
        seconds autoSave;
        seconds postpone; // 0: none
        seconds notDueAt;
        seconds dueAt;
    };
    const Case cases[] = {
        {seconds(30), seconds(300), seconds(0), seconds(29), seconds(30)},
        // The next autosave lies 300 s ahead: postponing by 30 s changes nothing.
        {seconds(30), seconds(300), seconds(30), seconds(29), seconds(30)},
        // Idle save off, autosave every 10 s: the next check falls due 30 s from now.
        {seconds(0), seconds(10), seconds(30), seconds(29), seconds(30)},
        // Elapsed time counts in whole seconds.
        {seconds(1), seconds(0), seconds(0), seconds(0), seconds(1)},
    };
    for (const Case& c : cases)
    {
        SaveManager manager(c.idle, c.autoSave, milliseconds(500));
        // One reading of the clock serves as the base for all times in the row, so the test
        // neither sleeps nor depends on how fast it runs.
        const DocumentBroker::TimePoint now = DocumentBroker::Clock::now();
        manager.markAutosaveCheck(now);
        if (c.postpone.count() > 0)
            manager.postponeAutosave(c.postpone, now);
        // The added 999 ms probe the last moment before the next whole second: 29.999 s must not
        // yet count as 30.
        EXPECT_FALSE(manager.needAutosaveCheck(now + c.notDueAt + milliseconds(999))) << c.idle.count();
        EXPECT_TRUE(manager.needAutosaveCheck(now + c.dueAt)) << c.idle.count();
    }

    // With both durations zero the interval is zero too. That must mean never due, even a day
    // later, and not due at once.
    SaveManager off(seconds(0), seconds(0), milliseconds(500));
    EXPECT_EQ(milliseconds(0), off.checkInterval());
    EXPECT_FALSE(off.needAutosaveCheck(DocumentBroker::Clock::now() + std::chrono::hours(24)));
}

TEST(SaveManager, IdleAndAutoRulesDecideATimedSave)
{
    struct Case
    {
        seconds idle;
        seconds autoSave;
        seconds sinceModify;
        seconds sinceSave;
        bool due;
    };
    // The idle rule needs both ages to reach 30 s: 40 s since the edit and 60 s since the save
    // pass, but a save 20 s ago blocks it. The auto rule looks at the save alone and is already
    // met at exactly 300 s. Zero turns a rule off, so the last row is never due.
    const Case cases[] = {
        {seconds(30), seconds(300), seconds(40), seconds(60), true}, // idle for 40 s
        {seconds(30), seconds(300), seconds(10), seconds(60), false}, // edited 10 s ago
        {seconds(30), seconds(300), seconds(10), seconds(300), true}, // never idle: the auto rule
        {seconds(30), seconds(300), seconds(40), seconds(20), false}, // saved 20 s ago
        {seconds(0), seconds(0), seconds(4000), seconds(4000), false},
    };
    for (const Case& c : cases)
    {
        const SaveManager manager(c.idle, c.autoSave, milliseconds(500));
        EXPECT_EQ(c.due, manager.isTimedSaveDue(c.sinceModify, c.sinceSave))
            << c.sinceModify.count() << ' ' << c.sinceSave.count();
    }
}

TEST(SaveManager, ResultsCountFailuresAndVersions)
{
    SaveManager manager(seconds(30), seconds(300), milliseconds(500));
    const DocumentBroker::TimePoint now = DocumentBroker::Clock::now();
    manager.markLastSaveRequestTime(now);
    EXPECT_TRUE(manager.isSaving());
    // The first answer ends the save in flight; the second, without a new request, still counts as
    // a failure. The duration runs from the request to the answer, here 700 ms.
    manager.setLastSaveResult(false, false, now + milliseconds(700));
    manager.setLastSaveResult(false, false, now + milliseconds(700));
    EXPECT_FALSE(manager.isSaving());
    EXPECT_EQ(2u, manager.saveFailureCount());
    EXPECT_EQ(milliseconds(700), manager.lastRequestDuration());
    // A success clears the failure count. The version stands at 1 after this one result with both
    // flags true and two with both false.
    manager.setLastSaveResult(true, true, now + milliseconds(800));
    EXPECT_EQ(0u, manager.saveFailureCount());
    EXPECT_EQ(1, manager.version());
}

// A clock may read the same in a save's answer and the next request: the next
// save is in flight all the same, and so is an upload.
TEST(SaveManager, ARequestOnTheTickOfTheLastAnswerIsInFlight)
{
    SaveManager saves(seconds(30), seconds(300), milliseconds(500));
    StorageManager uploads(milliseconds(5000));
    const DocumentBroker::TimePoint now = DocumentBroker::Clock::now();
    // Request, answer and next request carry the same time, so asking whether the request is later
    // than the answer would wrongly find nothing in flight.
    saves.markLastSaveRequestTime(now);
    saves.setLastSaveResult(false, false, now);
    saves.markLastSaveRequestTime(now);
    EXPECT_TRUE(saves.isSaving());
    uploads.markLastUploadRequestTime(now);
    uploads.setLastUploadResult(true, now);
    uploads.markLastUploadRequestTime(now);
    EXPECT_TRUE(uploads.isUploading());
}

TEST(SaveManager, AnotherSaveWaitsTheLongerOfTheMinimumAndTheLastDuration)
{
    SaveManager manager(seconds(30), seconds(300), milliseconds(500));
    const DocumentBroker::TimePoint now = DocumentBroker::Clock::now();
    manager.markLastSaveRequestTime(now);
    manager.setLastSaveResult(true, true, now + milliseconds(100));
    const DocumentBroker::TimePoint later = now + milliseconds(200);
    // The last save took 100 ms, so the minimum of 500 ms applies. It is counted from the answer,
    // 100 ms before later, which leaves 400. While unloading, a tenth of it, 50 ms, has already
    // passed.
    EXPECT_EQ(milliseconds(400), manager.waitTimeForNextSave(false, later));
    EXPECT_EQ(milliseconds(0), manager.waitTimeForNextSave(true, later)); // a tenth while unloading

    manager.markLastSaveRequestTime(now);
    manager.setLastSaveResult(true, false, now + milliseconds(2000));
    // This save took 2000 ms, longer than the minimum, so 2000 ms must pass after its answer and
    // 1000 of them have. While unloading the wait is 200 ms, of which 100 remain in the next
    // check.
    EXPECT_EQ(milliseconds(1000), manager.waitTimeForNextSave(false, now + milliseconds(3000)));
    EXPECT_EQ(milliseconds(100), manager.waitTimeForNextSave(true, now + milliseconds(2100)));
}

TEST(StorageManager, FailedUploadsBackOff)
{
    StorageManager manager(milliseconds(5000));
    const DocumentBroker::TimePoint start = DocumentBroker::Clock::now();
    for (int i = 0; i < 2; ++i)
    {
        manager.markLastUploadRequestTime(start);
        manager.setLastUploadResult(false, start + milliseconds(200));
    }
    EXPECT_EQ(2u, manager.uploadFailureCount());
    // The wait is measured from the failed answer, not from the request.
    const DocumentBroker::TimePoint failed = start + milliseconds(200);
    EXPECT_FALSE(manager.canRetryUpload(false, failed + seconds(3)));
    EXPECT_TRUE(manager.canRetryUpload(false, failed + seconds(6)));
    // While unloading, a tenth of the 5000 ms is enough, and exactly 500 ms already allows the
    // retry. At 400 ms after the answer 600 have passed since the request, so counting from the
    // request would allow it too early.
    EXPECT_FALSE(manager.canRetryUpload(true, failed + milliseconds(400)));
    EXPECT_TRUE(manager.canRetryUpload(true, failed + milliseconds(500)));

    // One in flight: never, whatever the times.
    manager.markLastUploadRequestTime(failed + seconds(1));
    EXPECT_FALSE(manager.canRetryUpload(true, failed + seconds(60)));
}

