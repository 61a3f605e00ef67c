// Seeded schedules of three views against one broker, as database engines
// test recovery: joins, edits, saves, closes, views removed by others or by
// themselves (whose pages may still save before they hear of it) and leaves in
// random order, with a kit that keeps the real kit's rules (KitModel): it
// takes commands in order, drops a command for a view it already let go,
// loads in one or more passes, may be busy for seconds in any command and
// then answers late but in order; and a kit that may hang in a command or be
// lost, a core that may fail a save, and a file that someone else may change.
// The broker's loop is stepped by the test, and wakes when the kit answers, so
// a seed replays exactly. After each schedule:
//  - the broker has ended, and it never ended, nor dropped a view's input,
//    while a view was open and live or loading, unless the kit hung or was lost;
//  - every edit the kit took is in the file, unless the kit hung or was lost,
//    or the core failed a save and the view was told, or the broker ended on
//    the store-failure limit after failed or timed-out saves, or a conflict
//    was reported;
//  - no view was told a save failed unless the core failed one, the kit hung
//    or was lost, a save's answer came a saving time-out or more after the
//    broker sent it, the broker gave up on a kit silent for a saving time-out,
//    or a conflict was reported; and the broker gives up on no kit that sent
//    anything within a saving time-out;
//  - no view was told of a conflict before the file was changed behind the
//    broker's back;
//  - a change behind the broker's back that a newcomer's load saw, and that
//    no save of the kit overwrote, was reported, however slow the kit, unless
//    the store-failure limit ended the document before the late save answers
//    the check waited for.
// A third of the schedules end with pages open instead, at any step: the
// server shuts down, or a page has the document closed. Then, and at every end:
//  - every page open at the end hears the end once, with the broker's close
//    reason, and its connection is shut down with it (a page still loading
//    hears instead that the document unloads);
//  - a page told its load is refused, or removed while loading, hears nothing
//    after it but its connection's end, which comes at once (or with the end
//    that follows when the broker took its kit for gone);
//  - nothing a page needs (an error, the end, a conflict) is written only
//    after its connection was let go.
// The kit writes the document's file in its folder as the real one does (a
// file renamed over it, its stamp in the save's result), a quarter of the
// seeds save on the broker's timers, and another program may write its own
// version at any step (in place, or by a file renamed over it; in a new
// second, within the same second, or with the time put back), even while a
// save's result is owed; a page that heard of the conflict may answer it
// (keep mine, or reload). Then:
//  - no version of the other program is overwritten unless a page answered
//    "keep mine" after it was written, or a copy of it lies beside the file,
//    or the save that overwrote it was sent before it was written (the one
//    window that no check of the broker's can close: the kit's save writes
//    in place);
//  - at every end, the other program's last version is on disk (the file, or
//    a "(changed elsewhere ...)" copy beside it, byte for byte), the user's
//    edits are in the file unless the user chose to reload, every page open
//    when the copy was made was told its name, and nothing else is left in
//    the folder (a copy may hold the kit's own write only when its result
//    never came, the kit hung or lost);
//  - a page that asks to save while another program's version stands, and no
//    save is under way, is told the save failed, and nothing is sent to the kit;
//  - a page hears of a conflict no more often than it had causes (another
//    program's write, its own load or a newcomer's as it begins and as it
//    ends, an answer), not at each save the broker holds back.
// The file system may refuse hard links (each errno a file system answers),
// and a rename that replaces nothing too; the other program may still be
// writing when the broker copies its version (each copy sees the file change
// as it reads it, for a while or for good); and the folder may come to refuse
// new names (the kit's saves fail there, and so does every copy). Then:
//  - at every end where the user had edits, they are on disk: in the file, or
//    in a "(not saved over a newer version ...)" copy beside it or in the
//    program's data folder, and so is every version of the other program's;
//  - at an end where the core reported no edit, the other program's version
//    keeps the file and no copy of it, nor of the user's, is left.
// A quarter of the seeds name the document from a table of names that URLs
// made of paths have broken ('%' alone or before hex digits, '%2F', '#', '?',
// blanks, UTF-8, a leading dash, near 255 bytes); an eighth have a name without
// an extension, and the core fails their first save-as, which the kit retries
// with the type's extension. At every end, each file in the document's folder
// and in the data folder is the document, a copy of the other program's
// version, or a user's version the kit wrote when asked, under a name the
// broker reserved or told; nothing else, and nothing told that the kit did not
// write. A page may save the document as a file of its own in another folder
// (with or without an extension; the core may fail it), and the kit may still
// be busy with that as an end sends its own save-as through the same view:
// every name the broker tells holds, as it tells it, what the kit wrote there
// for the end, and a page's own file is never told.
// Still not seen, by the broker or by these schedules: a write of the other
// program that leaves the time to the nanosecond, the size and the inode as
// they were.
// The seeds run in ranges, one test each, so that ctest spreads them; a range
// goes on past a failing seed and reports every one. TARNWICK_SCHEDULE_SEED=<n>
// replays one seed with the broker's log (in the first range);
// TARNWICK_SCHEDULE_SEEDS=<n> spreads n seeds over the ranges, from
// TARNWICK_SCHEDULE_FIRST (1 by default).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <cerrno>

#include <unistd.h>

#include "common/DataFolder.hpp"
#include "common/FileNames.hpp"
#include "common/FileStamp.hpp"
#include "common/Log.hpp"
#include "common/NewNameCopy.hpp"
#include "common/ShutdownFlags.hpp"
#include "common/Uri.hpp"
#include "common/test/FileTime.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"
#include "platform/fileurl/FileUrl.hpp"
#include "platform/fileurl/test/HostileNames.hpp"
#include "wsd/test/DocumentFolder.hpp"
#include "wsd/test/SeedRange.hpp"
#include "wsd/test/KitModel.hpp"
#include "wsd/test/NamesWithoutExtension.hpp"
#include "wsd/test/SaveTestFixture.hpp"
#include "wsd/test/SeededScheduleRun.hpp"
#include "wsd/test/SteppedBroker.hpp"
#include "wsd/test/UntimedSaveTest.hpp"

namespace
{
using Lines = std::vector<std::string>;
using std::chrono::milliseconds;

/// Seeds per test: each range takes a few seconds.
constexpr uint64_t SeedsPerRange = 12'500;
#ifdef TARNWICK_SLOW_TESTS
constexpr uint64_t DefaultSeeds = 4'000'000;
#else
constexpr uint64_t DefaultSeeds = 100'000;
#endif
constexpr int Ranges = static_cast<int>(DefaultSeeds / SeedsPerRange);

/// The schedule's steps; the end closes every view and runs the loop out.
constexpr int Steps = 40;
/// Passes, a second apart, that the broker has to end in once every view closed; and
/// more for each second of its saving time-out, for the saves a silent kit lets time out
/// before the broker gives up (per_document.limit_store_failures, 5, and one more).
constexpr int EndPasses = 200;
/// per_document.limit_store_failures as the broker reads it by default.
constexpr std::size_t StoreFailureLimit = 5;
constexpr int EndPassesPerTimeoutSecond = 6;

bool isSaveFailure(const std::string& line)
{
    return line.starts_with("error: cmd=storage kind=savefailed") ||
           line.find("\"command\": \"save\", \"success\": false") != std::string::npos;
}

bool isConflict(const std::string& line) { return line.find("documentconflict") != std::string::npos; }

/// The broker tells the pages of a conflict for them to answer.
bool isConflictToAnswer(const std::string& line)
{
    return line.starts_with("error: cmd=storage kind=documentconflict");
}

const std::string DocUnloading = "error: cmd=load kind=docunloading";
/// The document's name in most seeds.
const std::string PlainName = "a.odt";
/// Where the other program's version was kept, told to the pages open.
const std::string CopyTold = "error: cmd=storage kind=conflictcopy errordetail=";

/// How many seeds reached each checked path; a range prints them.
struct Reached
{
    uint64_t seeds = 0;
    /// Every edit the kit took was held to be in the file: nothing excused a loss.
    uint64_t editsStrict = 0;
    /// Save results came in and no failure was excused.
    uint64_t saveFailuresStrict = 0;
    /// A newcomer saw a change made elsewhere and its report was required.
    uint64_t conflictRequired = 0;
    /// With a kit that neither hung nor was lost, the broker ended with a view open, live or loading,
    /// or a live view's input met a broker marked to destroy.
    uint64_t endedEarly = 0;
    /// A view was still loading when another view's disconnect went to the kit.
    uint64_t loadingAcrossDeparture = 0;
    /// The kit was busy for a saving time-out or more in one command.
    uint64_t busyPastTimeout = 0;
    /// A save's answer came a saving time-out or more after the broker sent it.
    uint64_t lateSaveAnswer = 0;
    /// The kit dropped a command for a view it had let go.
    uint64_t commandForGoneView = 0;
    /// The schedule ended with pages open: the server shut down, or the document was closed.
    uint64_t endShutdown = 0;
    uint64_t endClose = 0;
    /// Pages open at the end were held to hearing the end once, with the close reason.
    uint64_t toldEndOnce = 0;
    /// With pages open at the end and nothing excusing a failure, no page was told a save failed.
    uint64_t noFalseSaveFailureAtEnd = 0;
    /// A page was told its load was refused, or was removed while loading, and heard nothing after it.
    uint64_t turnedAwaySilent = 0;
    /// Such a page was told before the broker's end began: its connection had to be shut down then.
    uint64_t turnedAwayShutDown = 0;
    /// Something was written to a page that could no longer hear it, and none of it was needed.
    uint64_t unheardNotNeeded = 0;
    /// Saves ran on a timer.
    uint64_t timedSaves = 0;
    /// Another program wrote the file in place, by renaming a file over it, within the second of
    /// the version before, with the time of the version before, while a save's result was owed.
    uint64_t foreignInPlace = 0;
    uint64_t foreignRenamed = 0;
    uint64_t foreignSameSecond = 0;
    uint64_t foreignTimeRestored = 0;
    uint64_t foreignWhileResultOwed = 0;
    /// Another program's version stood while the kit held edits the broker might save, and no
    /// save overwrote it untold.
    uint64_t foreignHeld = 0;
    /// A save the broker sent before another program's write overwrote it: the window no gate closes.
    uint64_t foreignRaced = 0;
    /// A page answered "keep mine", and the kit's save then overwrote the other program's version.
    uint64_t keepMineWrote = 0;
    /// A page answered "reload", and the document ended.
    uint64_t reloaded = 0;
    /// At the end the other program's version lay in a copy beside the file, and the file held the user's edits.
    uint64_t bothKept = 0;
    /// A page asked to save while another program's version stood, and was told the save failed.
    uint64_t refusedSaveTold = 0;
    /// A page heard of a conflict and the broker had more occasions to save: it was told once.
    uint64_t conflictToldOnce = 0;
    /// The file system refused hard links, and the other program's version was kept beside the file.
    uint64_t keptWithoutLinks = 0;
    /// A copy saw the file change as it read it, and the broker then kept a copy of the version finished.
    uint64_t copyWaited = 0;
    /// The folder came to refuse new names.
    uint64_t folderRefused = 0;
    /// The user's version was kept apart: beside the file, or in the data folder.
    uint64_t mineApartBeside = 0;
    uint64_t mineApartInDataFolder = 0;
    /// The end met the other program's version with no edit in the core: it was left alone, no copy made.
    uint64_t noEditLeftAlone = 0;
    /// Every edit was held to be on disk, in the file or a named copy, after an end that kept both.
    uint64_t editsKeptAtConflictEnd = 0;
    /// The document had a name from the table of names that URLs made of paths have broken; of those,
    /// the user's version was kept apart, and the other program's version beside the file.
    uint64_t hostileName = 0;
    uint64_t hostileNameMineApart = 0;
    uint64_t hostileNameBothKept = 0;
    /// The document's name had no extension and the core failed the first save-as; of those, the kit
    /// saved the user's version under the name with the type's extension, and the broker told that.
    uint64_t bareName = 0;
    uint64_t bareNameRetryKept = 0;
    /// A page saved the document as a file of its own; its kit answered that while the end's save-as
    /// was owed; and that answer was a failure.
    uint64_t pageSaveAs = 0;
    uint64_t pageAnswerWhileEndWaits = 0;
    uint64_t pageFailureWhileEndWaits = 0;

    std::string text() const
    {
        std::ostringstream out;
        out << "seeds=" << seeds << " edits-strict=" << editsStrict << " save-failures-strict=" << saveFailuresStrict
            << " conflict-required=" << conflictRequired << " ended-early=" << endedEarly
            << " loading-across-departure=" << loadingAcrossDeparture << " busy-past-timeout=" << busyPastTimeout
            << " late-save-answer=" << lateSaveAnswer << " command-for-gone-view=" << commandForGoneView
            << " end-shutdown=" << endShutdown << " end-close=" << endClose << " told-end-once=" << toldEndOnce
            << " no-false-save-failure-at-end=" << noFalseSaveFailureAtEnd
            << " turned-away-silent=" << turnedAwaySilent << " turned-away-shut-down=" << turnedAwayShutDown
            << " unheard-not-needed=" << unheardNotNeeded << " timed-saves=" << timedSaves
            << " foreign-in-place=" << foreignInPlace << " foreign-renamed=" << foreignRenamed
            << " foreign-same-second=" << foreignSameSecond << " foreign-time-restored=" << foreignTimeRestored
            << " foreign-while-result-owed=" << foreignWhileResultOwed << " foreign-held=" << foreignHeld
            << " foreign-raced=" << foreignRaced << " keep-mine-wrote=" << keepMineWrote << " reloaded=" << reloaded
            << " both-kept=" << bothKept << " refused-save-told=" << refusedSaveTold
            << " conflict-told-once=" << conflictToldOnce << " kept-without-links=" << keptWithoutLinks
            << " copy-waited=" << copyWaited << " folder-refused=" << folderRefused
            << " mine-apart-beside=" << mineApartBeside << " mine-apart-in-data-folder=" << mineApartInDataFolder
            << " no-edit-left-alone=" << noEditLeftAlone << " edits-kept-at-conflict-end=" << editsKeptAtConflictEnd
            << " hostile-name=" << hostileName << " hostile-name-mine-apart=" << hostileNameMineApart
            << " hostile-name-both-kept=" << hostileNameBothKept << " bare-name=" << bareName
            << " bare-name-retry-kept=" << bareNameRetryKept << " page-save-as=" << pageSaveAs
            << " page-answer-while-end-waits=" << pageAnswerWhileEndWaits
            << " page-failure-while-end-waits=" << pageFailureWhileEndWaits;
        return out.str();
    }
};

/// One view of the schedule.
struct View
{
    std::string id;
    std::shared_ptr<ClientSession> session;
    bool readOnly = false;
    /// The page has gone, or was removed: it can no longer be told anything.
    bool closed = false;
    /// Its page was removed but has not heard of it: it may still ask to save.
    bool removed = false;
    /// It was removed while its session still loaded: the removal is the last it hears.
    bool removedWhileLoading = false;
    /// Its connection has ended.
    bool disconnected = false;
    /// The kit's view id, once the kit loaded it.
    int kitViewId = -1;
    /// How many lines it had received when it closed.
    std::size_t linesWhenClosed = 0;
    /// The lines it had heard when it last answered a conflict: it answers only one told after.
    std::size_t answeredUpTo = 0;
};

/// An edit the kit took.
struct Edit
{
    std::string text;
    std::string viewId;
    /// How many lines the view had received when it made the edit.
    std::size_t linesBefore = 0;
};

class Schedule
{
public:
    /// timedSaves: the broker saves on its timers (the test set them before); hostile: the name is from
    /// the table of names that URLs have broken; bare: the name has no extension, and the core fails the
    /// first save-as.
    Schedule(uint64_t seed, const std::string& path, const std::string& dataFolder, bool timedSaves, bool hostile,
             bool bare)
        : _rng(seed)
        , _more(seed ^ 0x5bd1e9955bd1e995ULL)
        , _fs(seed ^ 0x9e3779b97f4a7c15ULL)
        , _pages(seed ^ 0xa54ff53a5f1d36f1ULL)
        , _path(path)
        , _pageFolder(path.substr(0, path.rfind('/')) + " page/")
        , _dataFolder(dataFolder)
        , _stepped(path)
        , _kit([this](const std::string& message) { kitAnswers(message); }, kitChoices())
        , _timedSaves(timedSaves)
        , _hostile(hostile)
        , _bare(bare)
        , _saveAsFailsOnce(bare)
    {
        std::filesystem::create_directories(_pageFolder);
        // Half the kits are never lost, half never hang, half are never busy for long.
        _kitMayBeLost = chance(50);
        _kitMayHang = chance(50);
        _kitMayBeBusy = chance(50);
        // A third of the schedules end with pages open, at any step: the server shuts down, or
        // the document is closed.
        if (pick(3) == 0)
        {
            _end = chance(50) ? End::Shutdown : End::Close;
            _endStep = pick(Steps + 1);
        }
        // A quarter of the file systems refuse hard links, half of those a rename that replaces
        // nothing as well; in a quarter of the seeds the other program may still be writing as its
        // version is copied, and in a tenth the folder may come to refuse new names.
        if (pickFs(4) == 0)
        {
            static constexpr int Refused[] = {EPERM, EOPNOTSUPP, ENOSYS, EXDEV, EMLINK};
            _linkFailure = Refused[pickFs(5)];
            FileUtil::Testing::setLinkFailure(_linkFailure);
            if (pickFs(2) == 0)
                FileUtil::Testing::setRenameNoReplaceFailure(EINVAL);
        }
        _otherMayStillWrite = pickFs(4) == 0;
        _folderMayRefuse = pickFs(10) == 0;
        FileUtil::Testing::setCopyReadHook([this](const std::string& from) { otherProgramWritesOn(from); });
        FileUtil::Testing::setCreateFailure(
            [this](const std::string& created)
            {
                const bool refused =
                    _folderRefuses && DocumentFolder::folderOf(created) == DocumentFolder::folderOf(_path);
                if (!refused)
                    _created.insert(created);
                return refused ? EACCES : 0;
            });
    }

    ~Schedule()
    {
        if (_end == End::Shutdown)
            ShutdownFlags::resetShutdownState();
        FileUtil::Testing::setLinkFailure(0);
        FileUtil::Testing::setRenameNoReplaceFailure(0);
        FileUtil::Testing::setCopyReadHook(nullptr);
        FileUtil::Testing::setCreateFailure(nullptr);
    }

    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;

    /// Runs the schedule; an empty text, or what went wrong.
    std::string run()
    {
        for (int step = 0; step < Steps && !_stepped.ended() && _fault.empty(); ++step)
        {
            // From its step on, the end comes once a page is open.
            if (_end != End::Closing && step >= _endStep &&
                std::any_of(_views.begin(), _views.end(), [](const View& view) { return !view.closed; }))
                break;
            const std::size_t traced = _trace.tellp();
            if (_folderMayRefuse && !_folderRefuses && pickFs(30) == 0)
            {
                _trace << "folder refuses new names; ";
                _folderRefuses = true;
            }
            act();
            // A replay's log shows the steps among the broker's lines.
            if (Log::isLevelEnabled(Log::Level::Debug))
                Log::debug("Schedule: ", _trace.str().substr(traced));
            lookBeside();
            if (_endNow)
                break;
            passAndPlayKit(pickElapsed());
        }
        if (!_fault.empty())
            return _fault;
        // A page's reload has already ended the document for every page.
        if (_end == End::Reload)
            _endBegun = std::any_of(_views.begin(), _views.end(), [](const View& view) { return !view.closed; });
        else if (_end != End::Closing && !_stepped.ended())
            endWithPagesOpen();
        else
            for (View& view : _views)
                if (!view.disconnected && !_stepped.ended())
                    closeView(view);
        const int budget = EndPasses + EndPassesPerTimeoutSecond * static_cast<int>(
                                           _stepped.broker->getSaveManager().savingTimeout().count());
        // No view came: the server's cleanup stops a broker that nobody loaded.
        if (_views.empty())
            _stepped.broker->stop("neverloaded");
        int passes = 0;
        while (!_stepped.ended() && passes++ < budget && _fault.empty())
            passAndPlayKit(milliseconds(1000));
        if (!_fault.empty())
            return _fault;
        if (!_stepped.ended())
            return "the broker did not end within " + std::to_string(budget) + " passes after every view closed";
        const std::string closeReason = _stepped.broker->getCloseReason();
        // The store-failure limit ends the document, and so does a conflict that no page is left to
        // resolve (though no page may hear of it); a requested end's reason may have come first.
        const bool endRequested = _end != End::Closing;
        _storeLimitReached =
            closeReason == "storefailed" ||
            (endRequested && _stepped.broker->getSaveManager().saveFailureCount() >= StoreFailureLimit);
        _stepped.finish();
        return check(closeReason);
    }

    std::string trace() const { return _trace.str(); }

    /// Adds the paths this seed reached.
    void count(Reached& reached) const
    {
        ++reached.seeds;
        reached.editsStrict += _reachedEditsStrict;
        reached.saveFailuresStrict += _reachedSaveFailuresStrict;
        reached.conflictRequired += _reachedConflict;
        reached.endedEarly += _reachedEndedEarly;
        reached.loadingAcrossDeparture += _reachedLoadingAcrossDeparture;
        reached.busyPastTimeout += _reachedBusyPastTimeout;
        reached.lateSaveAnswer += _lateSaveAnswer;
        reached.commandForGoneView += _reachedGoneView;
        reached.endShutdown += _endBegun && _end == End::Shutdown;
        reached.endClose += _endBegun && _end == End::Close;
        reached.toldEndOnce += _reachedToldEndOnce;
        reached.noFalseSaveFailureAtEnd += _reachedNoFalseSaveFailureAtEnd;
        reached.turnedAwaySilent += _reachedTurnedAwaySilent;
        reached.turnedAwayShutDown += _reachedTurnedAwayShutDown;
        reached.unheardNotNeeded += _reachedUnheard;
        reached.timedSaves += _timedSaves;
        reached.foreignInPlace += _reachedForeignInPlace;
        reached.foreignRenamed += _reachedForeignRenamed;
        reached.foreignSameSecond += _reachedForeignSameSecond;
        reached.foreignTimeRestored += _reachedForeignTimeRestored;
        reached.foreignWhileResultOwed += _reachedForeignWhileResultOwed;
        reached.foreignHeld += _reachedForeignHeld;
        reached.foreignRaced += _reachedForeignRaced;
        reached.keepMineWrote += _reachedKeepMineWrote;
        reached.reloaded += _end == End::Reload;
        reached.bothKept += _reachedBothKept;
        reached.refusedSaveTold += _reachedRefusedSaveTold;
        reached.conflictToldOnce += _reachedConflictToldOnce;
        reached.keptWithoutLinks += _reachedKeptWithoutLinks;
        reached.copyWaited += _reachedCopyWaited;
        reached.folderRefused += _folderRefuses;
        reached.mineApartBeside += _reachedMineApartBeside;
        reached.mineApartInDataFolder += _reachedMineApartInDataFolder;
        reached.noEditLeftAlone += _reachedNoEditLeftAlone;
        reached.editsKeptAtConflictEnd += _reachedEditsKeptAtConflictEnd;
        reached.hostileName += _hostile;
        reached.hostileNameMineApart += _hostile && (_reachedMineApartBeside || _reachedMineApartInDataFolder);
        reached.hostileNameBothKept += _hostile && _reachedBothKept;
        reached.bareName += _bare;
        reached.bareNameRetryKept += _bare && _reachedRetryKept;
        reached.pageSaveAs += _pageSaves > 0;
        reached.pageAnswerWhileEndWaits += _reachedPageAnswerWhileEndWaits;
        reached.pageFailureWhileEndWaits += _reachedPageFailureWhileEndWaits;
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(_rng); }
    /// The choices of the other program's writes and of the answers to conflicts draw from a
    /// stream of their own, so that the other steps keep their draws.
    int pickMore(int n) { return std::uniform_int_distribution<int>(0, n - 1)(_more); }
    bool chance(int percent) { return pick(100) < percent; }
    /// The file system's traits and events draw from a stream of their own too.
    int pickFs(int n) { return std::uniform_int_distribution<int>(0, n - 1)(_fs); }
    int pickPage(int n) { return std::uniform_int_distribution<int>(0, n - 1)(_pages); }

    milliseconds pickElapsed()
    {
        static constexpr int Choices[] = {0, 0, 100, 1000, 6000};
        return milliseconds(Choices[pick(5)]);
    }

    /// Only a kit that hung or was lost excuses what its absence made unavoidable.
    bool kitFaulted() const { return _kitLost || _kit.hung(); }

    /// One of views, or none.
    template <typename Filter> View* pickView(Filter filter)
    {
        std::vector<View*> found;
        for (View& view : _views)
            if (filter(view))
                found.push_back(&view);
        return found.empty() ? nullptr : found[pick(static_cast<int>(found.size()))];
    }

    View* viewOf(const std::string& id)
    {
        for (View& view : _views)
            if (view.id == id)
                return &view;
        return nullptr;
    }

    /// One random action of the views, the kit or someone else; a wait when it cannot be taken.
    void act()
    {
        const int roll = pick(100);
        const auto open = [](const View& view) { return !view.closed; };
        const std::size_t openCount = std::count_if(_views.begin(), _views.end(), open);
        View* const some = pickView(open);
        if (roll < 15 && _views.size() < 6 && openCount < 3)
            return joinView();
        if (roll >= 15 && roll < 47 && some)
            return editIn(*some);
        if (roll >= 47 && roll < 60 && some)
            return saveIn(*some);
        // A schedule that ends with pages open ends instead of closing its last page.
        const bool lastPage = openCount == 1 && _end != End::Closing;
        if (roll >= 60 && roll < 70 && some)
        {
            // The page may have just asked to save the document as a file of its own.
            if (pickPage(3) == 0)
                saveAsIn(*some);
            return lastPage ? endNow() : closeView(*some);
        }
        if (roll >= 70 && roll < 74 && some)
            return lastPage ? endNow() : removeView(*some);
        if (roll >= 74 && roll < 77)
            if (View* removed = pickView([](const View& view) { return view.closed && !view.disconnected; }))
                return removed->removed && chance(50) ? saveInRemoved(*removed) : closeView(*removed);
        if (roll >= 77 && roll < 80 && _kitMayBeLost && _stepped.kitConnected())
        {
            _trace << "kit lost; ";
            _kitLost = true;
            // The broker learns of it at a later pass; the views open then must hear.
            return _stepped.kitLost();
        }
        if (roll >= 77 && roll < 80 && _kitMayHang && !_kit.hung())
        {
            // Stuck in what it does: it answers nothing from now on, whatever it is sent.
            _trace << "kit hangs; ";
            return _kit.hang();
        }
        if (roll >= 80 && roll < 84)
            return changeFileElsewhere();
        if (roll >= 84 && roll < 90)
            if (View* asked = pickView([this](const View& view) { return mayAnswerConflict(view); }))
                return answerConflict(*asked);
        // Some waits are a page's own save-as instead.
        if (some && pickPage(3) == 0)
            return saveAsIn(*some);
        _trace << "wait; ";
    }

    /// The page saves the document as a file of its own in another folder; the core may fail it.
    void saveAsIn(View& view)
    {
        if (view.session->getState() != SessionState::LIVE)
            return;
        const std::string target = _pageFolder + "mine" + std::to_string(++_pageSaves) + (pickPage(2) == 0 ? ".odt" : "");
        const bool fails = pickPage(3) == 0;
        if (fails)
            _pageSaveFails.insert(target);
        _trace << "page " << view.id << " saves as " << target.substr(_pageFolder.size()) << (fails ? " (fails)" : "")
               << "; ";
        input(view, "saveas url=" + Platform::fileUrlOfPath(target));
    }

    /// Whether a save-as, or its answer, is a page's own: it names the pages' folder.
    bool isPageSaveAs(const std::string& text) const
    {
        return text.find("url=" + Platform::fileUrlOfPath(_pageFolder)) != std::string::npos ||
               text.find(" filename=mine") != std::string::npos;
    }

    void joinView()
    {
        // A document on its way out takes no newcomer.
        if (_stepped.broker->isUnloadingUnrecoverably())
            return;
        View view;
        view.id = std::to_string(_views.size() + 1);
        view.readOnly = chance(20);
        _trace << "join " << view.id << (view.readOnly ? " read-only; " : "; ");
        // Its load compares the file's time with the one the broker knows, and tells the others.
        std::map<std::string, std::size_t> linesBefore;
        for (const View& other : _views)
            linesBefore[other.id] = _stepped.client(other.id).size();
        // A newcomer's load may tell everyone of a conflict anew.
        noteConflictCause();
        try
        {
            view.session = _stepped.join(view.id, view.readOnly);
        }
        catch (const std::exception& exc)
        {
            _trace << "(refused: " << exc.what() << ") ";
            return;
        }
        if (!view.session)
            return;
        // Its own load may tell it of a conflict.
        _conflictCauses[view.id].push_back(0);
        _views.push_back(std::move(view));
        // The first load made the file's time the known one.
        if (_storageMade && _standingChange && !_conflictDue)
        {
            _conflictDue = std::move(linesBefore);
            _dueForeign = _foreign ? _foreign->content : std::string();
        }
        _standingChange = _standingChange && _storageMade;
        // What the file held when the first load made the storage is the document's own version.
        if (!_storageMade)
            _foreign.reset();
        _storageMade = true;
    }

    void endNow() { _endNow = true; }

    /// The broker is asked to end while pages are open, whatever is under way.
    void endWithPagesOpen()
    {
        _endBegun = std::any_of(_views.begin(), _views.end(), [](const View& view) { return !view.closed; });
        if (_end == End::Shutdown)
        {
            _trace << "server shuts down; ";
            ShutdownFlags::requestShutdown();
            return;
        }
        // A page asks to restore a version: the document closes for every page. Only a page that may
        // change the document may ask it.
        View* const asking = pickView(
            [](const View& view)
            { return !view.closed && !view.readOnly && view.session->getState() == SessionState::LIVE; });
        _trace << "document closed" << (asking ? " by " + asking->id : std::string()) << "; ";
        if (asking)
            SteppedBroker::input(asking->session, "versionrestore prerestore");
        else
            _stepped.broker->closeDocument("versionrestore: prerestore_ack");
    }

    /// The page sends input: a live view's must reach the broker's handling.
    void input(View& view, const std::string& text)
    {
        const SessionState state = view.session->getState();
        if (!view.closed && (state == SessionState::LIVE || state == SessionState::LOADING) &&
            _stepped.broker->isMarkedToDestroy())
        {
            _reachedEndedEarly = _reachedEndedEarly || !kitFaulted();
            if (!kitFaulted() && _fault.empty())
                _fault = "input of view " + view.id + " was dropped while it was " +
                         (state == SessionState::LIVE ? "live" : "loading") + ": the broker is marked to destroy";
        }
        SteppedBroker::input(view.session, text);
    }

    void editIn(View& view)
    {
        if (view.readOnly || view.session->getState() != SessionState::LIVE)
            return;
        const std::string text = "e" + std::to_string(++_editCount);
        _trace << "edit " << view.id << ' ' << text << "; ";
        _editLines[text] = _stepped.client(view.id).size();
        _typed.emplace_back(view.id, text);
        input(view, "textinput id=0 text=" + text);
    }

    void saveIn(View& view)
    {
        if (view.session->getState() != SessionState::LIVE)
            return;
        _trace << "save " << view.id << "; ";
        _saveAsked = true;
        // Another program's version stands and nothing is under way: the broker decides at once.
        lookBeside();
        const bool refusedAtOnce = foreignUnanswered() && !view.readOnly && !saveUnderWay() &&
                                   !_stepped.broker->isMarkedToDestroy() && !_stepped.broker->isUnloading() &&
                                   !_stepped.broker->isCloseRequested();
        const std::size_t before = _stepped.client(view.id).size();
        const uint64_t sentBefore = _savesSent;
        input(view, "save dontTerminateEdit=1 dontSaveIfUnmodified=0");
        if (!refusedAtOnce || !_fault.empty())
            return;
        collect();
        const Lines heard = _stepped.client(view.id);
        _reachedRefusedSaveTold = true;
        if (_savesSent > sentBefore)
            _fault = "view " + view.id + " asked to save while another program's version stood, nothing was under "
                     "way, and the broker sent the kit a save";
        else if (std::none_of(heard.begin() + static_cast<std::ptrdiff_t>(before), heard.end(), isSaveFailure))
            _fault = "view " + view.id + " asked to save while another program's version stood and was not told the "
                     "save failed";
    }

    /// A save the broker sent is unanswered, or its answer unread.
    bool saveUnderWay() const
    {
        return _answersUnread || _stepped.broker->getSaveManager().isSaving() ||
               std::any_of(_saveSentAt.begin(), _saveSentAt.end(), [](const auto& entry) { return !entry.second.empty(); });
    }

    /// A removed page that has not heard of it yet asks to save.
    void saveInRemoved(View& view)
    {
        _trace << "removed " << view.id << " saves; ";
        SteppedBroker::input(view.session, "save dontTerminateEdit=1 dontSaveIfUnmodified=0");
    }

    /// The view's connection ends; a page still open closes with it.
    void closeView(View& view)
    {
        _trace << (view.closed ? "connection of removed " : "close ") << view.id << "; ";
        markClosed(view);
        view.disconnected = true;
        SteppedBroker::close(view.session);
    }

    void markClosed(View& view)
    {
        if (!view.closed)
            view.linesWhenClosed = _stepped.client(view.id).size();
        view.closed = true;
    }

    /// The view asks to remove a view, another or its own, open or kept closed; that page is
    /// gone (it may still save before it hears), its connection stays.
    void removeView(View& view)
    {
        if (view.readOnly || view.session->getState() != SessionState::LIVE)
            return;
        View* target = pickView([&](const View& other) { return other.kitViewId >= 0 && (other.id != view.id || chance(25)); });
        if (!target)
            return;
        _trace << "view " << view.id << " removes " << target->id << "; ";
        const SessionState state = target->session->getState();
        // The broker finds the view by the id the kit's status named, once it read it.
        target->removedWhileLoading =
            target->removedWhileLoading ||
            (!target->closed && target->session->getKitViewId() == target->kitViewId &&
             (state == SessionState::LOADING || state == SessionState::DETACHED));
        input(view, "removesession " + std::to_string(target->kitViewId));
        markClosed(*target);
        target->removed = true;
    }

    /// Another program writes its own version of the file: in place or by renaming a file over it;
    /// in a new second, within the second of the version before, or with that version's very time
    /// put back (then the size, or with a rename the inode, tells; a write that changes none of
    /// the three is not seen, and not played).
    void changeFileElsewhere()
    {
        // What the broker sent so far is in the kit's hands: a save among it was sent before this write.
        collect();
        const bool renamed = pickMore(2) == 0;
        enum When { NewSecond, SameSecond, TimeRestored } const when = When(std::min(pickMore(4), 2));
        const FileStamp before = FileStamp::of(_path).value_or(FileStamp());
        const int64_t seconds = before.mtimeNs / Billion;
        const int64_t nanoseconds = before.mtimeNs % Billion;
        std::string content = readAll(_path);
        // Of the same size only over the document's own version, whose inode a rename changes.
        const bool sameSize = renamed && when == TimeRestored && !foreignStanding() && !content.empty() &&
                              pickMore(2) == 0;
        if (sameSize)
            content[0] = content[0] == 'T' ? 't' : 'T';
        else
            // Someone else adds to the file: what it held stays.
            content += "\nforeign" + std::to_string(_foreignVersions.size() + 1);
        _trace << "file changed elsewhere (" << (renamed ? "renamed" : "in place")
               << (when == SameSecond ? ", same second" : when == TimeRestored ? ", time put back" : "")
               << (sameSize ? ", same size" : "") << "); ";
        if (!_changedElsewhere)
            for (const View& view : _views)
                _conflictAllowedFrom[view.id] = _stepped.client(view.id).size();
        _changedElsewhere = true;
        // A newcomer's load compares the file's stamp with the document's own: every such write is seen.
        _standingChange = true;
        _reachedForeignInPlace = _reachedForeignInPlace || !renamed;
        _reachedForeignRenamed = _reachedForeignRenamed || renamed;
        _reachedForeignSameSecond = _reachedForeignSameSecond || when == SameSecond;
        _reachedForeignTimeRestored = _reachedForeignTimeRestored || when == TimeRestored;
        _reachedForeignWhileResultOwed = _reachedForeignWhileResultOwed || saveUnderWay();
        const bool written = renamed ? DocumentFolder::replaceByRename(_path, content, "other")
                                     : DocumentFolder::writeInPlace(_path, content);
        const bool timed = when == NewSecond ? changeFileTime(_path, May1st2024 + ++_fileTime, pickMore(Nanos))
                           : when == SameSecond
                               ? changeFileTime(_path, seconds, nanoseconds + 1 + pickMore(1000))
                               : changeFileTime(_path, seconds, nanoseconds);
        if ((!written || !timed) && _fault.empty())
            _fault = "the other program's write failed";
        _foreignVersions.push_back(content);
        _foreign = Foreign{content, _kit.received()};
        noteConflictCause();
        // It may still be writing when the broker copies its version: each of the next copies sees it change.
        static constexpr int StillWriting[] = {1, 3, 6, 1000};
        _stillWriting = _otherMayStillWrite && pickFs(2) == 0 ? StillWriting[pickFs(4)] : 0;
        if (_stillWriting > 0)
            _trace << "(still writing for " << _stillWriting << " copies) ";
    }

    /// The other program, still writing, changes the file as the broker's copy reads it.
    void otherProgramWritesOn(const std::string& from)
    {
        if (_stillWriting <= 0 || from != _path || !foreignStanding())
            return;
        --_stillWriting;
        _copyRaced = true;
        // It adds a line: what the file held stays.
        const std::string content = _foreign->content + "\n+";
        if ((!DocumentFolder::writeInPlace(_path, content) ||
             !changeFileTime(_path, May1st2024 + ++_fileTime, pickFs(Nanos))) &&
            _fault.empty())
            _fault = "the other program's write during a copy failed";
        _foreignVersions.push_back(content);
        _foreign->content = content;
    }

    /// The file holds another program's version.
    bool foreignStanding() const { return _foreign && _foreign->standing; }
    /// ... that no page chose to overwrite, and that the broker has not kept beside the file (as far
    /// as the last look showed).
    bool foreignUnanswered() const { return foreignStanding() && !_foreign->overruled && !_foreign->keptBeside; }
    /// Looks whether the broker kept the other program's version beside the file, and notes the live
    /// pages open then: those still open at the end must have been told where. A copy made for a
    /// save that wrote nothing goes again, and the version stands as before.
    void lookBeside()
    {
        if (!foreignStanding() || _foreign->overruled)
            return;
        const std::string copy = copiedBeside(_foreign->content);
        if (copy.empty())
        {
            if (_foreign->keptBeside)
            {
                _foreign->keptBeside = false;
                _standingChange = true;
            }
            return;
        }
        if (_foreign->keptBeside)
            return;
        _foreign->keptBeside = true;
        _reachedKeptWithoutLinks = _reachedKeptWithoutLinks || _linkFailure != 0;
        _reachedCopyWaited = _reachedCopyWaited || _copyRaced;
        // The broker may take the version it kept for one it can write over: a newcomer's load need not hear of it.
        _standingChange = false;
        std::set<std::string>& witnesses = _copyWitnesses[copy];
        for (const View& view : _views)
            if (!view.closed && view.session->getState() == SessionState::LIVE &&
                !_stepped.connection(view.id)->shutdownReason())
                witnesses.insert(view.id);
    }

    /// Every copy of the other program's version on disk at the end was told to the live pages open
    /// both when it was made and at the end, unless the kit, hung, lost or late, never answered the
    /// save it was made for.
    std::string checkCopiesTold(const std::map<std::string, Lines>& lines)
    {
        if (kitFaulted() || _lateSaveAnswer)
            return std::string();
        const std::string folder = DocumentFolder::folderOf(_path);
        for (const auto& [copy, witnesses] : _copyWitnesses)
        {
            if (::access((folder + copy).c_str(), F_OK) != 0)
                continue;
            for (const std::string& id : witnesses)
            {
                const View* view = viewOf(id);
                const Lines& heard = lines.at(id);
                const auto at = _linesAtEnd.find(id);
                const std::size_t atEnd = std::min(at == _linesAtEnd.end() ? heard.size() : at->second, heard.size());
                if (view->closed || std::find(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(atEnd),
                                              "<shutdown>") != heard.begin() + static_cast<std::ptrdiff_t>(atEnd))
                    continue;
                if (std::none_of(heard.begin(), heard.end(), [&](const std::string& line)
                                 { return line.starts_with(CopyTold) && decoded(line.substr(CopyTold.size())) == copy; }))
                    return "view " + id + " was open when the copy \"" + copy + "\" was made and at the end, and was "
                           "not told of it";
            }
        }
        return std::string();
    }

    /// Each view's line count now: a conflict it hears from here on has a new cause.
    void noteConflictCause()
    {
        for (const View& view : _views)
            _conflictCauses[view.id].push_back(_stepped.client(view.id).size());
    }

    /// A live page that may write heard of a conflict since it last answered one.
    bool mayAnswerConflict(const View& view)
    {
        if (view.closed || view.readOnly || view.session->getState() != SessionState::LIVE)
            return false;
        const Lines heard = _stepped.client(view.id);
        return std::any_of(heard.begin() + static_cast<std::ptrdiff_t>(std::min(view.answeredUpTo, heard.size())),
                           heard.end(), isConflictToAnswer);
    }

    /// The page answers the conflict: keep mine, or reload (which ends the document for every page).
    void answerConflict(View& view)
    {
        view.answeredUpTo = _stepped.client(view.id).size();
        const bool keep = pickMore(100) < 70;
        _trace << "view " << view.id << (keep ? " keeps its version; " : " reloads; ");
        noteConflictCause();
        if (keep)
        {
            // The user has chosen: what the other program wrote so far may be overwritten, and a
            // newcomer's load need not hear of it.
            if (_foreign)
                _foreign->overruled = true;
            _standingChange = false;
            return input(view, "savetostorage");
        }
        input(view, "closedocument");
        if (!_stepped.broker->getCloseReason().empty())
        {
            _end = End::Reload;
            _endNow = true;
        }
    }

    // ---- The kit ----

    /// What the core does, as the seed decides.
    KitModel::Choices kitChoices()
    {
        KitModel::Choices choices;
        choices.duration = [this](const std::string& id, const std::string& command) { return commandTime(id, command); };
        choices.saveFails = [this](const std::string& id)
        {
            // A folder that refuses new names takes no file renamed over the document either.
            const bool fails = chance(12) || _folderRefuses;
            _trace << "(kit save for " << id << (fails ? " fails) " : ") ");
            _saveFailures = _saveFailures || fails;
            return fails;
        };
        choices.wrote = [this](const std::string&) { wrote(_kit.writing()); };
        choices.writesBeforeHang = [this](const std::string&) { return _hangWrites; };
        choices.path = _path;
        choices.savedAs = [this](const std::string& id, const std::string& path)
        {
            if (path.starts_with(_pageFolder))
            {
                // The page's own: failed with its retry, and never a user's version kept.
                const std::size_t dot = path.rfind('.');
                const bool fails = _pageSaveFails.contains(path) ||
                                   (dot != std::string::npos && _pageSaveFails.contains(path.substr(0, dot)));
                _trace << "(kit saves " << id << "'s own save-as" << (fails ? ", fails) " : ") ");
                return !fails && DocumentFolder::writeAsTheCore(path, _kit.content());
            }
            // The disk full for a moment: the kit tries once more under a name without an extension.
            if (std::exchange(_saveAsFailsOnce, false))
            {
                _trace << "(kit fails to save " << id << "'s version apart once) ";
                return false;
            }
            const bool refused = _folderRefuses && DocumentFolder::folderOf(path) == DocumentFolder::folderOf(_path);
            const bool written = !refused && DocumentFolder::writeAsTheCore(path, _kit.content());
            _trace << "(kit saves " << id << "'s version apart" << (written ? ") " : ", refused) ");
            if (written)
                _savedApart.push_back({path, _kit.content()});
            return written;
        };
        choices.edited = [this](const std::string& id, const std::string& text)
        { _edits.push_back({text, id, _editLines[text]}); };
        choices.dropped = [this](const std::string& id, const std::string& command)
        {
            _reachedGoneView = true;
            // A save the kit dropped is no lateness of the kit's.
            const auto sent = _saveSentAt.find(id);
            if (command.starts_with("save ") && sent != _saveSentAt.end() && !sent->second.empty())
                sent->second.erase(sent->second.begin());
        };
        // The kit ends on "exit" and closes its end.
        choices.exited = [this] { _stepped.kitLost(); };
        choices.wasModified = true;
        return choices;
    }

    /// How long the core takes: a load one or more passes, anything seconds in a busy kit, and
    /// a save may never end in a kit that may hang.
    milliseconds commandTime(const std::string& id, const std::string& command)
    {
        static constexpr int LoadTimes[] = {1, 100, 1000, 4000};
        static constexpr int BusyTimes[] = {1000, 3000, 8000};
        if (command.starts_with("save ") && _kitMayHang && chance(8))
        {
            // The core may have written the file before it hung.
            _hangWrites = chance(50);
            _trace << "(kit save for " << id << " never answered" << (_hangWrites ? ", written) " : ") ");
            return KitModel::Never;
        }
        milliseconds took(command.starts_with("load ") ? LoadTimes[pick(4)] : 0);
        if (_kitMayBeBusy && chance(15))
        {
            took += milliseconds(BusyTimes[pick(3)]);
            _trace << "(kit busy " << took.count() << "ms in " << command.substr(0, command.find(' ')) << " of " << id
                   << ") ";
        }
        // Until the load sets the saving time-out, its least value.
        const auto timeout = std::max<milliseconds>(_stepped.broker->getSaveManager().savingTimeout(),
                                                    DocumentBroker::savingTimeoutFor(milliseconds(0)));
        _reachedBusyPastTimeout = _reachedBusyPastTimeout || took >= timeout;
        return took;
    }

    /// The core wrote the document, for the ordinal-th message the kit received.
    void wrote(uint64_t ordinal)
    {
        // Every write of the kit's is in a second of its own.
        if (!changeFileTime(_path, May1st2024 + ++_fileTime, pickMore(Nanos)) && _fault.empty())
            _fault = "the file's time could not be set";
        // What someone else had written is gone, and with it the conflict.
        _standingChange = false;
        _conflictDue.reset();
        _kitVersions.push_back(_kit.content());
        if (!foreignStanding())
            return;
        _foreign->standing = false;
        // The broker sent that save before the other program wrote: no check of its could stop it.
        if (ordinal <= _foreign->kitReceived)
            _reachedForeignRaced = true;
        else if (_foreign->overruled)
            _reachedKeepMineWrote = true;
        // The core had read that version: it lives on in the document.
        else if (readAll(_path).starts_with(_foreign->content))
            return;
        else if (!copiedBeside(_foreign->content).empty())
        {
            _reachedBothKept = true;
            _mustSurvive.push_back(_foreign->content);
        }
        else if (_fault.empty())
            _fault = "the kit's save overwrote another program's version that no page chose to overwrite, and no "
                     "copy of it was kept";
    }

    static std::string decoded(const std::string& text)
    {
        try
        {
            return Uri::decode(text);
        }
        catch (const std::exception&)
        {
            return text;
        }
    }

    /// The name of a copy of the file kept beside it for a conflict that holds content; empty if none.
    std::string copiedBeside(const std::string& content) const
    {
        const std::string folder = DocumentFolder::folderOf(_path);
        const std::string name = _path.substr(folder.size());
        for (const std::string& entry : DocumentFolder::namesIn(folder))
            if (DocumentFolder::isConflictCopyOf(entry, name) && readAll(folder + entry) == content)
                return entry;
        return std::string();
    }

    /// Whether a copy beside the file holds content, or a version the other program went on to write
    /// over it (adding lines, so that what the file held stays): what the other program replaced
    /// itself, no broker can keep.
    bool keptAsWrittenOn(const std::string& content) const
    {
        return !copiedBeside(content).empty() ||
               std::any_of(_foreignVersions.begin(), _foreignVersions.end(),
                           [&](const std::string& version)
                           { return version.starts_with(content + '\n') && !copiedBeside(version).empty(); });
    }

    /// What the kit sends the broker, as the broker will read it.
    void kitAnswers(const std::string& message)
    {
        _answersUnread = true;
        _lastKitSend = _elapsed;
        const std::size_t blank = message.find(' ');
        const std::string id = message.starts_with("client-") ? message.substr(7, blank - 7) : std::string();
        const std::string body = message.substr(blank + 1);
        if (body.starts_with("loaded: viewid="))
            if (View* view = viewOf(id))
                view->kitViewId = std::stoi(body.substr(15));
        if (body.starts_with("unocommandresult:") && body.find(".uno:Save") != std::string::npos)
        {
            ++_saveResults;
            // Timed from when the broker sent the save, not from when the kit read it.
            const auto sent = _saveSentAt.find(id);
            if (sent != _saveSentAt.end() && !sent->second.empty())
            {
                const auto timeout = _stepped.broker->getSaveManager().savingTimeout();
                _lateSaveAnswer = _lateSaveAnswer || _elapsed - sent->second.front() >= timeout;
                sent->second.erase(sent->second.begin());
            }
        }
        if (body.starts_with("disconnected:"))
            _saveSentAt.erase(id);
        const bool saveAsAnswer = body.starts_with("saveas:") || body.starts_with("error: cmd=saveas");
        if (saveAsAnswer && isPageSaveAs(body))
        {
            _reachedPageAnswerWhileEndWaits = _reachedPageAnswerWhileEndWaits || _saveAsSentAt.has_value();
            _reachedPageFailureWhileEndWaits =
                _reachedPageFailureWhileEndWaits || (_saveAsSentAt.has_value() && body.starts_with("error:"));
        }
        else if (saveAsAnswer && _saveAsSentAt)
        {
            const auto timeout = _stepped.broker->getSaveManager().savingTimeout();
            _lateSaveAsAnswer = _lateSaveAsAnswer || _elapsed - *_saveAsSentAt >= timeout;
            _saveAsSentAt.reset();
        }
        _stepped.kitSend(message);
    }

    /// What the broker sent the kit since the last look, in its socket now.
    void collect()
    {
        for (const std::string& message : _stepped.kitTake())
        {
            const std::size_t blank = message.find(' ');
            const std::string id = message.starts_with("child-") ? message.substr(6, blank - 6) : std::string();
            const std::string command = message.substr(blank + 1);
            if (command.starts_with("save "))
            {
                _saveSentAt[id].push_back(_elapsed);
                ++_savesSent;
            }
            if (command.starts_with("saveas ") && !isPageSaveAs(command))
                _saveAsSentAt = _elapsed;
            if (command.starts_with("textinput "))
                _forwarded.insert(command.substr(command.rfind('=') + 1));
            if (command == "disconnect")
                for (const View& view : _views)
                    if (view.id != id && view.session->getState() == SessionState::LOADING && !view.closed)
                        _reachedLoadingAcrossDeparture = true;
            _kit.receive(message, _elapsed);
        }
    }

    /// The kit takes what was sent and works up to the schedule's time.
    void playKit()
    {
        collect();
        _kit.run(_elapsed);
    }

    /// Lets elapsed pass: the broker's poll wakes whenever the kit answers, and once at the end.
    void passAndPlayKit(milliseconds elapsed)
    {
        // What the views just sent, the kit takes at once.
        playKit();
        const milliseconds target = _elapsed + elapsed;
        for (auto wake = _kit.nextWake(); wake && *wake < target && !_stepped.ended(); wake = _kit.nextWake())
        {
            _kit.run(*wake);
            brokerPass(std::max(*wake, _elapsed) - _elapsed);
            playKit();
        }
        brokerPass(target - _elapsed);
        playKit();
    }

    /// A save the kit has taken, or holds unread, and not answered for a saving time-out since the
    /// broker sent it: the broker may rightly give it up.
    void noteLateSaves()
    {
        const auto timeout = std::max<milliseconds>(_stepped.broker->getSaveManager().savingTimeout(),
                                                    DocumentBroker::savingTimeoutFor(milliseconds(0)));
        for (const auto& [id, sent] : _saveSentAt)
            if (!sent.empty() && _elapsed - sent.front() >= timeout)
                _lateSaveAnswer = true;
        if (_saveAsSentAt && _elapsed - *_saveAsSentAt >= timeout)
            _lateSaveAsAnswer = true;
    }

    /// A broker that takes a kit it still has for lost may do so only after a saving time-out of silence.
    void noteGiveUp()
    {
        if (_kitLost || _gaveUp || _stepped.broker->getDocState().disconnected() == KitDisconnected::No)
            return;
        _gaveUp = true;
        const auto timeout = std::max<milliseconds>(_stepped.broker->getSaveManager().savingTimeout(),
                                                    DocumentBroker::savingTimeoutFor(milliseconds(0)));
        if (_elapsed - _lastKitSend < timeout && _fault.empty())
            _fault = "the broker gave up on a kit that had answered " +
                     std::to_string((_elapsed - _lastKitSend).count()) + "ms before";
    }

    /// A user's version told kept holds, as it is told, what the kit wrote there for the end.
    void lookAtTold()
    {
        const std::vector<std::string>& told = _stepped.broker->usersCopiesKept();
        for (; _toldLooked < told.size(); ++_toldLooked)
        {
            const std::string& path = told[_toldLooked];
            const bool written = std::any_of(_savedApart.begin(), _savedApart.end(), [&](const SavedApart& saved)
                                             { return saved.path == path && readAll(path) == saved.content; });
            if (!written && _fault.empty())
                _fault = "told the user's version kept as \"" + path + "\" before the kit wrote it there";
        }
    }

    void brokerPass(milliseconds elapsed)
    {
        _elapsed += elapsed;
        if (_stepped.ended())
            return;
        _reachedForeignHeld = _reachedForeignHeld || (foreignUnanswered() && _kit.modified());
        // Views still loading, and what each view had heard before the pass.
        std::vector<std::size_t> loading;
        for (std::size_t i = 0; i < _views.size(); ++i)
            if (const SessionState state = _views[i].session->getState();
                !_views[i].disconnected && (state == SessionState::DETACHED || state == SessionState::LOADING))
                loading.push_back(i);
        std::map<std::string, std::size_t> heard;
        if (!loading.empty())
            for (const View& view : _views)
                heard[view.id] = _stepped.client(view.id).size();
        const bool ended = !_stepped.pass(elapsed);
        lookAtTold();
        if (!ended)
            lookBeside();
        noteLateSaves();
        noteGiveUp();
        // A pass that ran read what the kit had answered.
        if (!ended)
            _answersUnread = false;
        // Each view whose load ended may tell every page of a conflict anew.
        for (const std::size_t i : loading)
            if (_views[i].session->getState() == SessionState::LIVE)
                for (const View& view : _views)
                    _conflictCauses[view.id].push_back(heard[view.id]);
        // As their connections would: what is queued for the clients goes out.
        for (const View& view : _views)
            _stepped.client(view.id);
        if (!ended)
            return;
        for (const View& view : _views)
            _linesAtEnd[view.id] = _stepped.client(view.id).size();
        _kitGoneAtEnd = _stepped.broker->getDocState().disconnected() != KitDisconnected::No;
        for (const View& view : _views)
        {
            const SessionState state = view.session->getState();
            // A session the broker refused and let go of is no longer its.
            if (view.closed || (state != SessionState::LIVE && state != SessionState::LOADING) ||
                !view.session->getProtocol())
                continue;
            if (kitFaulted() || (_endBegun && state == SessionState::LIVE))
                continue;
            _reachedEndedEarly = _reachedEndedEarly || !_endBegun;
            _openAtEnd.emplace_back(view.id, state);
        }
        // The end's own sequence tells the pages still loading that the document unloads.
        _stepped.finish();
        for (const auto& [id, state] : _openAtEnd)
        {
            const Lines seen = _stepped.client(id);
            const auto told = std::count(seen.begin(), seen.end(), DocUnloading);
            if (_fault.empty() && (state == SessionState::LIVE || told != 1))
                _fault = "the broker ended while view " + id + " was " +
                         (state == SessionState::LIVE ? "live"
                          : told == 0               ? "loading, and the page was not told"
                                                    : "loading, and the page was told " + std::to_string(told) + " times");
        }
    }

    /// What a view was told, before it closed and after line from, of a failed save; empty if nothing.
    static std::string toldSaveFailed(const View& view, const Lines& seen, std::size_t from)
    {
        const std::size_t end = view.closed ? std::min(view.linesWhenClosed, seen.size()) : seen.size();
        for (std::size_t i = std::min(from, end); i < end; ++i)
            if (isSaveFailure(seen[i]))
                return seen[i];
        return std::string();
    }

    /// The end told to a page: "close: " and a reason, which is a conflict's only when a page's reload ended it.
    static bool isEnd(const std::string& line, const std::string& closeReason)
    {
        return line.starts_with("close: ") && (!isConflict(line) || line == "close: " + closeReason);
    }

    /// What a page may not miss: an error, the end's reason, a conflict.
    static bool isNeeded(const std::string& line)
    {
        return line.starts_with("error:") || line.starts_with("close:") || isConflict(line);
    }

    /// What the pages heard: a page turned away hears nothing after it but its connection's end,
    /// which comes at once; a page open at the end hears the end once, with the broker's reason;
    /// and nothing a page needs was written only once its connection was let go.
    std::string checkPages(const std::string& closeReason, const std::map<std::string, Lines>& lines)
    {
        for (const View& view : _views)
        {
            const Lines& heard = lines.at(view.id);
            const auto at = _linesAtEnd.find(view.id);
            const std::size_t atEnd = std::min(at == _linesAtEnd.end() ? heard.size() : at->second, heard.size());
            const std::string removal = "removesession " + std::to_string(view.kitViewId);
            const auto turned = std::find_if(heard.begin(), heard.end(), [&](const std::string& line)
                                             { return line == DocUnloading || (view.removedWhileLoading && line == removal); });
            const auto endOfConnection = [&](const std::string& line)
            { return line == "<shutdown>" || isEnd(line, closeReason); };
            if (turned != heard.end())
            {
                _reachedTurnedAwaySilent = true;
                const auto after = std::find_if_not(turned + 1, heard.end(), endOfConnection);
                if (after != heard.end())
                    return "view " + view.id + " was told \"" + *turned + "\" and heard after it: " + *after;
                // Turned away before the broker's end: its connection is shut down then, not at the end;
                // but a kit the broker took for gone turns the loading pages away, and the end that
                // follows shuts them down.
                const bool beforeEnd =
                    turned - heard.begin() < static_cast<std::ptrdiff_t>(atEnd) && !_kitGoneAtEnd;
                const auto until = beforeEnd ? heard.begin() + static_cast<std::ptrdiff_t>(atEnd) : heard.end();
                _reachedTurnedAwayShutDown = _reachedTurnedAwayShutDown || beforeEnd;
                if (std::find(turned, until, "<shutdown>") == until)
                    return "view " + view.id + " was told \"" + *turned + "\" and its connection was not shut down " +
                           (beforeEnd ? "before the broker's end" : "at all");
            }
            const bool goneBeforeEnd =
                std::find(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(atEnd), "<shutdown>") !=
                heard.begin() + static_cast<std::ptrdiff_t>(atEnd);
            // Open at the end: told the end once, with the close reason; a page still loading is told
            // instead that the document unloads (checked as the broker ends), and its connection goes.
            const bool turnedAtEnd = turned != heard.end() && !goneBeforeEnd;
            if (!view.closed && !goneBeforeEnd)
            {
                _reachedToldEndOnce = true;
                Lines told;
                std::copy_if(heard.begin(), heard.end(), std::back_inserter(told),
                             [&](const std::string& line) { return isEnd(line, closeReason); });
                const std::optional<std::string> reason = _stepped.connection(view.id)->shutdownReason();
                const bool toldOnce = turnedAtEnd ? told.size() <= 1 && reason
                                                  : told == Lines{"close: " + closeReason} && reason == closeReason;
                if (!toldOnce)
                {
                    std::string text;
                    for (const std::string& line : told)
                        text += " \"" + line + '"';
                    return "view " + view.id + " was open at the end (" + closeReason + ")" +
                           (turnedAtEnd ? ", still loading," : "") + " and was told the end " +
                           std::to_string(told.size()) + " times" + text + ", its connection shut down " +
                           (reason ? "with \"" + *reason + '"' : std::string("never"));
                }
            }
            if (view.disconnected)
                continue;
            for (const std::string& line : _stepped.connection(view.id)->unheard())
            {
                _reachedUnheard = true;
                if (isNeeded(line) && std::find(heard.begin(), heard.end(), line) == heard.end())
                    return "view " + view.id + " needed \"" + line + "\", written only after its connection was let go";
            }
        }
        return std::string();
    }

    /// The user's versions kept apart that are on disk: beside the file or in the data folder.
    std::vector<std::string> keptApart() const
    {
        std::vector<std::string> contents;
        const std::string folder = DocumentFolder::folderOf(_path);
        const std::string name = _path.substr(folder.size());
        for (const std::string& entry : DocumentFolder::namesIn(folder))
            if (DocumentFolder::isUsersCopyOrRetryOf(entry, name))
                contents.push_back(readAll(folder + entry));
        const std::string kept = _dataFolder + "/Kept versions/";
        for (const std::string& entry : DocumentFolder::namesIn(kept))
            contents.push_back(readAll(kept + entry));
        return contents;
    }

    std::string check(const std::string& closeReason)
    {
        const std::string file = readFile(_path) + '\n';
        std::vector<std::string> apart = keptApart();
        for (std::string& content : apart)
            content += '\n';
        const auto onDisk = [&](const std::string& text)
        {
            return file.find(text) != std::string::npos ||
                   std::any_of(apart.begin(), apart.end(),
                               [&](const std::string& kept) { return kept.find(text) != std::string::npos; });
        };
        std::map<std::string, Lines> lines;
        for (const View& view : _views)
            lines[view.id] = _stepped.client(view.id);
        const bool conflictReported =
            closeReason == "conflict" || std::any_of(lines.begin(), lines.end(), [](const auto& entry)
                                                     { return std::any_of(entry.second.begin(), entry.second.end(), isConflict); });
        // What a live view typed reaches the kit while there is one.
        if (!_kitLost)
            for (const auto& [id, text] : _typed)
                if (!_forwarded.contains(text))
                    return "edit " + text + " of live view " + id + " never reached the kit";
        // Edits: only a kit that hung or was lost, a failing core that the user heard of, or the
        // user's reload may lose one; at an end that met another program's version the user's
        // version keeps the file's name.
        _reachedEditsStrict = !_edits.empty() && !kitFaulted() && !_saveFailures && _end != End::Reload;
        _reachedEditsKeptAtConflictEnd = _reachedEditsStrict && !_copyWitnesses.empty();
        for (const Edit& edit : _edits)
        {
            if (onDisk('\n' + edit.text + '\n') || kitFaulted() || _end == End::Reload)
                continue;
            const View* view = viewOf(edit.viewId);
            if (_saveFailures &&
                (_storeLimitReached || !toldSaveFailed(*view, lines[edit.viewId], edit.linesBefore).empty()))
                continue;
            // Saves a busy kit answered past the time-out count as failed, up to the store-failure limit;
            // so does its save of the user's version apart, which the broker gives up on at the time-out.
            if ((_lateSaveAnswer && _storeLimitReached) || _lateSaveAsAnswer)
                continue;
            return "edit " + edit.text + " of view " + edit.viewId + " is neither in the file nor in a copy apart "
                   "although the kit neither hung nor was lost" +
                   (_saveFailures ? " and the view was not told of the failed save" : "");
        }
        // A failed save is told only when the core failed one, the kit hung or was lost, or an
        // answer came too late for the broker.
        // A kit silent for a saving time-out may be given up: what was not stored then is said so.
        // So may a save of the user's version apart that a busy kit did not answer within the time-out.
        const bool saveFailureExcused =
            _saveFailures || kitFaulted() || _lateSaveAnswer || _lateSaveAsAnswer || conflictReported || _gaveUp;
        _reachedSaveFailuresStrict = _saveResults > 0 && !saveFailureExcused;
        _reachedNoFalseSaveFailureAtEnd = _endBegun && !saveFailureExcused;
        if (!saveFailureExcused)
            for (const View& view : _views)
                if (const std::string told = toldSaveFailed(view, lines[view.id], 0); !told.empty())
                    return "view " + view.id + " was told a save failed although the core failed none, the kit "
                           "neither hung nor was lost and answered every save in time, and no conflict arose: " + told;
        for (const auto& [id, seen] : lines)
        {
            const auto allowed = _conflictAllowedFrom.find(id);
            const std::size_t from = allowed == _conflictAllowedFrom.end() ? (_changedElsewhere ? 0 : seen.size())
                                                                            : allowed->second;
            for (std::size_t i = 0; i < std::min(from, seen.size()); ++i)
                if (isConflict(seen[i]))
                    return "view " + id + " was told of a conflict that did not happen: " + seen[i];
        }
        // Slow kits included: only a kit that hung or was lost may keep the check from its result,
        // or the store-failure limit reached with saves the kit answered past the time-out: the
        // check waits for the answers the kit owes (the new time may be the kit's own), and the
        // broker that gives up on them cannot tell whose time it is.
        // So may a save of the user's version apart that a busy kit did not answer in time.
        const bool checkCutShort = (_lateSaveAnswer && _storeLimitReached) || _lateSaveAsAnswer;
        if (std::string fault = checkPages(closeReason, lines); !fault.empty())
            return fault;
        // Told of the conflict, or, where nobody could be told, both versions kept: the other program's
        // beside the file, or the user's apart from it.
        if (_conflictDue && !kitFaulted() && closeReason != "conflict" && !checkCutShort &&
            (_dueForeign.empty() || !keptAsWrittenOn(_dueForeign)) && keptApart().empty())
        {
            _reachedConflict = true;
            const bool told = std::any_of(lines.begin(), lines.end(),
                                          [&](const auto& entry)
                                          {
                                              const auto at = _conflictDue->find(entry.first);
                                              const std::size_t from = at == _conflictDue->end() ? 0 : at->second;
                                              return std::any_of(entry.second.begin() +
                                                                     static_cast<std::ptrdiff_t>(
                                                                         std::min(from, entry.second.size())),
                                                                 entry.second.end(), isConflict);
                                          });
            if (!told)
                return "the file was changed behind the broker's back, a newcomer loaded it, and nobody was told of "
                       "the conflict";
        }
        if (std::string fault = checkToldOnce(lines); !fault.empty())
            return fault;
        if (std::string fault = checkCopiesTold(lines); !fault.empty())
            return fault;
        if (std::string fault = checkNoEditLeftAlone(); !fault.empty())
            return fault;
        return checkFolder();
    }

    /// An end that met the other program's version while the core held no edit leaves that version in
    /// the file, and no copy of it; unless the kit, hung, lost or late, or a failed save, left the
    /// broker unable to tell. (Where that version could not be copied, the user's is kept apart while
    /// input came after the last save: an edit the kit has not reported yet is never dropped.)
    std::string checkNoEditLeftAlone()
    {
        if (!foreignStanding() || _foreign->overruled || _kit.modified() || kitFaulted() || _saveFailures ||
            _lateSaveAnswer || readAll(_path) != _foreign->content)
            return std::string();
        _reachedNoEditLeftAlone = true;
        if (const std::string copy = copiedBeside(_foreign->content); !copy.empty())
            return "the core held no edit, yet the other program's version was copied to \"" + copy + '"';
        return std::string();
    }

    /// A page hears of a conflict only for a cause: another program's write, its own load or a
    /// newcomer's (as it begins and as it ends), an answer; each telling takes up one cause noted
    /// before it. So a broker that told it again at each pass, or each save it held back, is caught.
    std::string checkToldOnce(const std::map<std::string, Lines>& lines)
    {
        bool heard = false;
        for (const auto& [id, seen] : lines)
        {
            std::vector<std::size_t> causes = _conflictCauses[id];
            std::sort(causes.begin(), causes.end());
            std::size_t noted = 0;
            std::size_t taken = 0;
            for (std::size_t i = 0; i < seen.size(); ++i)
            {
                if (!isConflictToAnswer(seen[i]))
                    continue;
                heard = true;
                while (noted < causes.size() && causes[noted] <= i)
                    ++noted;
                if (taken == noted)
                    return "view " + id + " heard of the conflict again with nothing new: " + seen[i];
                ++taken;
            }
        }
        _reachedConflictToldOnce = heard && (_timedSaves || _saveAsked);
        return std::string();
    }

    /// The other program's versions that must live on are on disk, the file or a copy beside it,
    /// and nothing else is left in the folder.
    std::string checkFolder()
    {
        const std::string folder = DocumentFolder::folderOf(_path);
        const std::string name = _path.substr(folder.size());
        std::vector<std::string> onDisk{readAll(_path)};
        // A name the broker reserved, or one it told, which the kit wrote when asked: exactly there, and
        // nothing since. A kit that answers after the broker ended (which then told the edits lost)
        // may have written a reserved name, or that name as its retry extends it.
        const std::vector<std::string>& told = _stepped.broker->usersCopiesKept();
        const auto wroteThere = [&](const std::string& path)
        {
            return std::any_of(_savedApart.begin(), _savedApart.end(), [&](const SavedApart& saved)
                               { return saved.path == path && readAll(path) == saved.content; });
        };
        const auto reserved = [&](const std::string& path)
        {
            const std::vector<std::string>& extensions = FileUtil::defaultSaveAsExtensions();
            const std::size_t dot = path.rfind('.');
            const bool retried = dot != std::string::npos &&
                                 std::find(extensions.begin(), extensions.end(), path.substr(dot)) != extensions.end() &&
                                 _created.contains(path.substr(0, dot));
            return _created.contains(path) || retried;
        };
        const auto savedApart = [&](const std::string& path)
        {
            return (reserved(path) || std::find(told.begin(), told.end(), path) != told.end()) && wroteThere(path);
        };
        // What the broker told is what the kit wrote: never an empty name beside it.
        for (const std::string& path : told)
        {
            if (!wroteThere(path))
                return "told the user's version kept as \"" + path + "\", which holds no version the kit wrote there";
            _reachedRetryKept = _reachedRetryKept || !_created.contains(path);
        }
        const std::string kept = _dataFolder + "/Kept versions/";
        for (const std::string& entry : DocumentFolder::namesIn(kept))
        {
            _reachedMineApartInDataFolder = true;
            if (!DocumentFolder::isUsersCopyOrRetryOf(entry, name) || !savedApart(kept + entry))
                return "left in the data folder: \"" + entry + '"';
        }
        for (const std::string& entry : DocumentFolder::namesIn(folder))
        {
            if (entry == name)
                continue;
            if (DocumentFolder::isUsersCopyOrRetryOf(entry, name) && savedApart(folder + entry))
            {
                _reachedMineApartBeside = true;
                continue;
            }
            if (!DocumentFolder::isConflictCopyOf(entry, name))
                return "left beside the document: \"" + entry + '"';
            onDisk.push_back(readAll(folder + entry));
            // The kit's own write whose result never came looks like another program's.
            const auto has = [&](const std::vector<std::string>& versions)
            { return std::find(versions.begin(), versions.end(), onDisk.back()) != versions.end(); };
            if (!has(_foreignVersions) && !(kitFaulted() && has(_kitVersions)))
                return "the copy \"" + entry + "\" holds no version of the other program's";
        }
        if (foreignStanding())
            _mustSurvive.push_back(_foreign->content);
        for (const std::string& version : _mustSurvive)
            if (std::find(onDisk.begin(), onDisk.end(), version) == onDisk.end())
                return "another program's version is neither the file nor a copy beside it: " + version;
        return std::string();
    }

    std::mt19937_64 _rng;
    std::mt19937_64 _more;
    std::mt19937_64 _fs;
    /// The pages' own save-as draw from a stream of their own.
    std::mt19937_64 _pages;
    const std::string _path;
    /// Where pages save the document as files of their own, and those the core fails.
    const std::string _pageFolder;
    std::set<std::string> _pageSaveFails;
    int _pageSaves = 0;
    /// Users' versions told so far whose files were looked at as they were told.
    std::size_t _toldLooked = 0;
    /// A page's own save-as was answered while the end's was owed; and a failed one.
    bool _reachedPageAnswerWhileEndWaits = false;
    bool _reachedPageFailureWhileEndWaits = false;
    /// The program's data folder, where a user's version no folder beside the file took is kept.
    const std::string _dataFolder;
    SteppedBroker _stepped;
    KitModel _kit;
    const bool _timedSaves;
    const bool _hostile;
    const bool _bare;
    /// The core fails the next save-as, once.
    bool _saveAsFailsOnce;
    /// The broker told a user's version kept under a name it had not reserved: the kit's retry.
    bool _reachedRetryKept = false;
    /// Nanoseconds of a write's time in a new second: below half a second, so that a write within
    /// the same second may follow.
    static constexpr int Nanos = 500'000'000;
    static constexpr int64_t Billion = 1'000'000'000;
    /// A version of the file that another program wrote.
    struct Foreign
    {
        std::string content;
        /// How many messages the kit had received when it was written: a save among them was sent before.
        uint64_t kitReceived = 0;
        /// The file still holds it.
        bool standing = true;
        /// A page answered "keep mine" after it was written.
        bool overruled = false;
        /// The broker copied it beside the file.
        bool keptBeside = false;
    };
    /// The last version another program wrote, once a load made the storage.
    std::optional<Foreign> _foreign;
    /// Every version another program wrote, and the kit.
    std::vector<std::string> _foreignVersions;
    std::vector<std::string> _kitVersions;
    /// Versions of the other program's that must be on disk at the end.
    std::vector<std::string> _mustSurvive;
    /// Each view's line counts when a conflict had a new cause.
    std::map<std::string, std::vector<std::size_t>> _conflictCauses;
    /// The saves the broker sent the kit.
    uint64_t _savesSent = 0;
    /// A page asked to save.
    bool _saveAsked = false;
    /// The save the kit hangs in was written first.
    bool _hangWrites = false;
    bool _reachedForeignInPlace = false;
    bool _reachedForeignRenamed = false;
    bool _reachedForeignSameSecond = false;
    bool _reachedForeignTimeRestored = false;
    bool _reachedForeignWhileResultOwed = false;
    bool _reachedForeignHeld = false;
    bool _reachedForeignRaced = false;
    bool _reachedKeepMineWrote = false;
    bool _reachedBothKept = false;
    bool _reachedRefusedSaveTold = false;
    bool _reachedConflictToldOnce = false;
    bool _reachedKeptWithoutLinks = false;
    bool _reachedCopyWaited = false;
    bool _reachedMineApartBeside = false;
    bool _reachedMineApartInDataFolder = false;
    bool _reachedNoEditLeftAlone = false;
    bool _reachedEditsKeptAtConflictEnd = false;
    /// What link(2) answers on this seed's file system; 0 as the disk does.
    int _linkFailure = 0;
    /// The other program may still be writing as the broker copies its version; for how many copies more.
    bool _otherMayStillWrite = false;
    int _stillWriting = 0;
    /// A copy saw the file change as it read it.
    bool _copyRaced = false;
    /// When the broker sent the kit a save-as still unanswered; one came a saving time-out or more late.
    std::optional<milliseconds> _saveAsSentAt;
    bool _lateSaveAsAnswer = false;
    /// The folder may come to refuse new names, and does from some step on.
    bool _folderMayRefuse = false;
    bool _folderRefuses = false;
    /// The copies of the other program's version seen beside the file, and the live pages open then.
    std::map<std::string, std::set<std::string>> _copyWitnesses;
    /// The user's versions the core saved apart: where, and what.
    struct SavedApart
    {
        std::string path;
        std::string content;
    };
    std::vector<SavedApart> _savedApart;
    /// Every file the broker created exclusively (names it reserved, copies, temporaries).
    std::set<std::string> _created;
    std::vector<View> _views;
    std::vector<Edit> _edits;
    std::map<std::string, std::size_t> _editLines;
    /// Edits typed in live views, and those the broker forwarded to the kit.
    std::vector<std::pair<std::string, std::string>> _typed;
    std::set<std::string> _forwarded;
    /// When the broker sent each save of a session whose answer is still to come.
    std::map<std::string, std::vector<milliseconds>> _saveSentAt;
    std::map<std::string, std::size_t> _conflictAllowedFrom;
    /// Once a newcomer's load saw a standing change: each view's line count then.
    std::optional<std::map<std::string, std::size_t>> _conflictDue;
    /// The other program's version standing then.
    std::string _dueForeign;
    std::string _fault;
    /// The views open, live or loading, when the broker ended.
    std::vector<std::pair<std::string, SessionState>> _openAtEnd;
    int _editCount = 0;
    int64_t _fileTime = 0;
    int _saveResults = 0;
    /// The time the schedule let pass.
    milliseconds _elapsed{0};
    bool _changedElsewhere = false;
    /// The file holds a change by someone else that nothing of the broker's can take for its own.
    bool _standingChange = false;
    /// A view's load made the broker's storage: later loads compare times.
    bool _storageMade = false;
    /// The kit answered since the last pass that read its connection.
    bool _answersUnread = false;
    bool _saveFailures = false;
    /// The broker took the kit for lost while it was not.
    bool _gaveUp = false;
    /// When the kit last sent anything.
    milliseconds _lastKitSend{0};
    bool _lateSaveAnswer = false;
    bool _kitLost = false;
    bool _kitMayBeLost = false;
    bool _kitMayHang = false;
    bool _kitMayBeBusy = false;
    bool _reachedEditsStrict = false;
    bool _reachedSaveFailuresStrict = false;
    bool _reachedConflict = false;
    bool _reachedEndedEarly = false;
    bool _reachedLoadingAcrossDeparture = false;
    bool _reachedBusyPastTimeout = false;
    bool _reachedGoneView = false;
    enum class End
    {
        /// Every view closes first.
        Closing,
        Shutdown,
        Close,
        /// A page answered a conflict with a reload.
        Reload
    };
    End _end = End::Closing;
    int _endStep = 0;
    /// The schedule was about to close its last page: it ends there instead.
    bool _endNow = false;
    /// The end came with pages open.
    bool _endBegun = false;
    /// The broker reached the store-failure limit, which ends the document.
    bool _storeLimitReached = false;
    /// How many lines each view had heard when the broker's loop ended.
    std::map<std::string, std::size_t> _linesAtEnd;
    /// The broker took its kit for gone (lost, or silent too long) before it ended.
    bool _kitGoneAtEnd = false;
    bool _reachedToldEndOnce = false;
    bool _reachedNoFalseSaveFailureAtEnd = false;
    bool _reachedTurnedAwaySilent = false;
    bool _reachedTurnedAwayShutDown = false;
    bool _reachedUnheard = false;
    std::ostringstream _trace;
};

/// The document's name: a quarter of the seeds take one from the table of names that URLs made of
/// paths have broken, drawn from a stream of its own so that every seed keeps its schedule. An eighth
/// take a name without an extension instead, from a stream of its own again.
struct DocumentName
{
    std::string name;
    bool hostile = false;
    bool bare = false;
};

DocumentName documentName(uint64_t seed)
{
    DocumentName drawn{PlainName};
    std::mt19937_64 names(seed ^ 0x6a09e667f3bcc908ULL);
    if (names() % 4 == 0)
    {
        const std::vector<std::string>& table = Testing::hostileNames();
        drawn = {table[names() % table.size()], true};
    }
    std::mt19937_64 bare(seed ^ 0x3c6ef372fe94f82bULL);
    if (bare() % 8 == 0)
    {
        const std::vector<std::string>& table = Testing::namesWithoutExtension();
        drawn.name = table[bare() % table.size()];
        drawn.bare = true;
    }
    return drawn;
}

} // namespace

/// A stepped broker of a file under a directory that every seed of the test reuses.
class BrokerScheduleTest : public UntimedSaveTest
{
protected:
    BrokerScheduleTest()
    {
        // In memory where the system has a memory file system: on a disk's, the journal would
        // write each file renamed over another through to the disk.
        const bool memory = ::access("/dev/shm", W_OK | X_OK) == 0;
        const ScopedEnv folder("TMPDIR", memory ? "/dev/shm" : std::getenv("TMPDIR"));
        _files = std::make_unique<TempDirectory>();
    }

    /// Runs the seeds; each that goes wrong fails the test with its schedule, and the rest still run.
    void runSeeds(const std::vector<uint64_t>& seeds, const std::string& filter)
    {
        // A replayed seed shows the broker's log as well.
        std::unique_ptr<LogCapture> log;
        if (seeds.size() == 1)
            log = std::make_unique<LogCapture>("debug");
        // Timed saves every second of idleness, and every four seconds.
        setting("per_document.idlesave_duration_secs", "1");
        setting("per_document.autosave_duration_secs", "4");
        Reached reached;
        std::vector<uint64_t> failed;
        const Poco::Path dataFolderBefore = getDataFolderPath();
        for (const uint64_t seed : seeds)
        {
            // A folder of the seed's own: what the broker leaves beside the file is its seed's.
            const std::string folder = *_files / ("seed" + std::to_string(seed));
            std::filesystem::create_directory(folder);
            const DocumentName name = documentName(seed);
            const std::string path = folder + '/' + name.name;
            // The program's data folder, of the seed's own too.
            const std::string data = folder + "-data";
            std::filesystem::create_directory(data);
            setDataFolderPath(Poco::Path::forDirectory(data));
            DocumentFolder::writeInPlace(path, "text");
            setFileTime(path, May1st2024);
            // A quarter of the seeds save on the broker's timers.
            const bool timed = seed % 4 == 0;
            std::optional<ScopedEnv> timers;
            if (timed)
                timers.emplace("MIRL_NO_AUTOSAVE", nullptr);
            std::string fault;
            {
                Schedule schedule(seed, path, data, timed, name.hostile, name.bare);
                fault = SeededScheduleRun::run(schedule, reached);
            }
            SeededScheduleRun::removeFolders(folder, data, dataFolderBefore);
            if (fault.empty())
                continue;
            failed.push_back(seed);
            SeededScheduleRun::reportFault(seed, fault, log.get(),
                                           "TARNWICK_SCHEDULE_SEED=" + std::to_string(seed) +
                                               " wsd_tests --gtest_filter='" + filter + '\'');
        }
        std::cout << "[schedules] " << reached.text() << " failed=" << failed.size();
        for (const uint64_t seed : failed)
            std::cout << ' ' << seed;
        std::cout << std::endl;
    }

private:
    std::unique_ptr<TempDirectory> _files;
};

/// One range of the seeds.
class BrokerScheduleRange : public BrokerScheduleTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(BrokerScheduleRange, EverySeedEndsKeepsLiveViewsLosesNoEditSilentlyAndSeesConflictsRight)
{
    const int range = GetParam();
    const std::vector<uint64_t> seeds = seedrange::seedsOf("TARNWICK_SCHEDULE", range, Ranges, DefaultSeeds);
    runSeeds(seeds, "Seeds/BrokerScheduleRange.*/From1");
}

INSTANTIATE_TEST_SUITE_P(Seeds, BrokerScheduleRange, ::testing::Range(0, Ranges),
                         [](const ::testing::TestParamInfo<int>& info)
                         { return "From" + std::to_string(static_cast<uint64_t>(info.param) * SeedsPerRange + 1); });

/// A seed that once went wrong, replayed by itself.
class BrokerScheduleReplay : public BrokerScheduleTest, public ::testing::WithParamInterface<uint64_t>
{
};

TEST_P(BrokerScheduleReplay, SeedThatOnceFailedPasses)
{
    runSeeds({GetParam()}, "FailedOnce/BrokerScheduleReplay.*/Seed" + std::to_string(GetParam()));
}

// 8401: behind a save the kit never answered, every view closed and the broker never ended.
// 15, 25012, 37519, 50016, 62516, 75060, 87503: the kit hung in a command and the broker, whose
// views all waited for their disconnect, never ended. 12504, 760, 38581, 63049: the broker ended
// while a view was live. 3114: a view closed while loading, then loaded, kept the document from its
// unload. 79580, 71789, 90988, 87408: a change made elsewhere was never reported (a save answer for
// a removed view dropped, a late answer taken for a newer save's). 2991: an edit was lost with no
// fault injected. 1003075, 1331130, 1817180, 2016955, 2336787, 2359920, 2506295: a save that wrote
// nothing (failed, or "unmodified") took another program's change for the document's own, which
// was then never reported. (Seeds as earlier schedules played them: they replay differently now.)
// With the kit that keeps the real kit's rules: 7895, 54370, 70271: a save sent through a view the
// kit had let go was dropped, and each later save's own answer was taken for its late one (views
// told saves failed that the kit wrote; "storefailed"). 2053, 14694, 5365: a kit busy behind a
// kept closed editor was given up as silent, and the editor's last edits (in 5365 a conflict's
// report) went with it. 88, 1051, 34544: a view still loading when the document was marked to
// destroy became live; its input was dropped and the broker ended under it. 35450: a save the core
// failed took another program's change for the document's own; no conflict was reported. 30680:
// the broker rightly gave up on a kit silent for a saving time-out while a view loaded, and the
// schedule took its alert of what was not stored for a false save failure. 1031717: a kit busy
// for some 40 s behind a kept closed editor let its final save and retries time out up to the
// store-failure limit; the broker ended "storefailed" as that limit asks. 110977, 1237705, 1517708,
// 2029478, 2065422, 2252536, 2332762: the kit let a view go with its own callbacks first and another
// view's "modified" after, so a failed final save looked like one of an unmodified document and the
// broker unloaded without the last edits. 244183, 450035, 1796906, 2283284: a change elsewhere that a
// newcomer saw waited for a busy kit's save answers, and the store-failure limit ended the document
// first; deciding the check then told views of conflicts that were the kit's own writes (11578,
// 30797, 74165, 82429, 87898, 95021, 96025), so the schedule takes that end as cutting it short.
// With ends while pages are open (seeds as this schedule plays them): 115: a view still loading as
// the server shut down was told the document unloads, then heard its load's "status:". 322: a page
// told its load was refused heard "documentsettingslive: true" after it. 52: a refused page heard
// a failed save's result after it. 39: a page refused as the kit went heard the end's "savefailed"
// alert. 3: a refused page was never shut down. 395: another program's change of the file, and
// the server's shutdown, told pages a save failed although nothing was unsaved. 407: a kit silent
// past the saving time-out was given up and its loading pages turned away; the end that followed
// shut them down (the schedule took that for a page left open). 735: a removal named a view the
// broker did not know yet, and the schedule took the page for removed. 346143, 2055347: a document
// closed while a busy kit let its saves time out reached the store-failure limit, whose end kept
// the close's reason; the schedule took only "storefailed" for that end. 2507617: a document closed
// behind a kept closed editor whose save the core failed met a conflict that no page was left to
// hear; the close's reason stayed, and the schedule missed the conflict. 3358130, 3822698: as
// 346143. 3946197: as 346143, the core failing the saves.
// With another program's writes and the kit writing the file itself (seeds as this schedule plays
// them): before the broker held saves back for another program's version, 16,961 of the first
// 100,000 seeds failed; these stand for them: 1: a save wrote over another program's version
// untold; 2: a page's save was sent while it stood; 11999: such a page was not told its save failed;
// 589: an end that met another program's version lost the user's edits; 15512: a save's time, read
// as its result was handled, took another program's later write for the document's own, never
// reported. 538, 56157: a newcomer's load tells of a conflict as it begins and as it ends, and the
// schedule took the second for a repeat. 194, 867, 991, 3445, 7757, 7909, 9580, 9784, 11266, 11552:
// the kit's own write whose result never came (the kit lost, or hung after writing) was kept beside
// the file as another program's, and the schedule took the copy for a stranger's. 1934, 2397, 8165:
// a version the broker had kept beside the file was written over, as it may be, and the schedule
// wanted it held. 3299, 4104, 4555: two views ended their loads in one pass, each telling of the
// conflict. 3359, 3654, 6340, 9225, 11172: a page that came after the copy was made had not heard of
// it. 67769: a newcomer's load after the copy was not told of the conflict the copy had settled.
// 11629, 28987, 33200, 42515, 43839, 49521, 51068, 52056, 71882, 79828, 80732, 82115, 95125: a
// save's result still owed after its time-out let the next save past the broker's check, and the
// kit wrote over another program's version untold (110977, listed above, now goes the same way;
// of the 4,000,000, 516 seeds did, 101465, 102972, 109330, 110240 and 112699 among them).
// 302811, 651870, 742704, 1110704, 1385747, 1969328, 2015340, 2036336, 2101476, 3074124, 3440783,
// 3828399, 3834168, 3883028, 3940166, 3994639: a newcomer's load was told of the conflict once it
// began and once the check a save's owed result had put off was done, and a view whose load ended
// in that pass told it once more; the schedule took one telling for a repeat. 2601168: a newcomer's
// load after a page answered "keep mine" was not told of a conflict; the answer had settled it.
// 496726: a change that a newcomer's load saw was checked only after every page had gone; nobody
// could be told, and the broker kept the other version beside the file.
// With a page's own save-as: 986, 2790: the kit answered the page's save-as while the end waited for
// its own, the broker took that answer for the end's and told a name the kit had not written.
// 65530, 857595: the other program went on writing (during the copy, or after the newcomer's load)
// and the copy held its later version, which the schedule did not count as the one the newcomer's
// load had seen; the pages had all gone, and nobody could be told.
INSTANTIATE_TEST_SUITE_P(FailedOnce, BrokerScheduleReplay,
                         ::testing::Values<uint64_t>(15, 88, 760, 1051, 2053, 2991, 3114, 5365, 7895, 8401, 12504,
                                                     14694, 25012, 30680, 34544, 35450, 37519, 38581, 50016, 54370,
                                                     62516, 63049, 70271, 71789, 75060, 79580, 87408, 87503, 90988,
                                                     11578, 30797, 74165, 82429, 87898, 95021, 96025, 110977, 244183,
                                                     450035, 1003075, 1031717, 1237705, 1331130, 1517708, 1796906,
                                                     1817180, 2016955, 2029478, 2065422, 2252536, 2283284, 2332762,
                                                     2336787, 2359920, 2506295, 3, 39, 52, 115, 322, 395, 407, 735,
                                                     346143, 2055347, 2507617, 3358130, 3822698, 3946197, 1, 2,
                                                     11999, 589, 15512, 538, 56157, 194, 867, 991, 3445, 7757,
                                                     7909, 9580, 9784, 11266, 11552, 1934, 2397, 8165, 3299, 4104,
                                                     4555, 3359, 3654, 6340, 9225, 11172, 67769, 11629, 28987,
                                                     33200, 42515, 43839, 49521, 51068, 52056, 71882, 79828, 80732,
                                                     82115, 95125, 101465, 102972, 109330, 110240, 112699, 302811,
                                                     651870, 742704, 1110704, 1385747, 1969328, 2015340, 2036336,
                                                     2101476, 3074124, 3440783, 3828399, 3834168, 3883028, 3940166,
                                                     3994639, 2601168, 496726, 1904, 6678, 7394, 7730, 7955,
                                                     10108, 10935, 19224, 20972, 34261, 55739, 61651, 71824, 75992,
                                                     96358, 98304, 91, 131, 18116, 50253, 518264, 596728,
                                                     1551174, 2162529, 986, 2790, 65530,
                                                     857595),
                         [](const ::testing::TestParamInfo<uint64_t>& info)
                         { return "Seed" + std::to_string(info.param); });
