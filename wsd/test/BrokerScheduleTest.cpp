// Seeded schedules of three views against one broker, as database engines
// test recovery: joins, edits, saves, closes, views removed by others and
// leaves in random order, with a kit that answers saves at once, late, with a
// failure or never (it hangs), that answers disconnects at once or in turn,
// that may hang in any command or be lost, and a file that someone else may
// change. The broker's
// loop is stepped by the test, so a seed replays exactly. After each schedule:
//  - the broker has ended;
//  - it did not end while a view was open and live, unless the kit was lost;
//  - every edit the kit took is in the file, or every view that made it and
//    was still open was told that saving failed (a closed view cannot be told:
//    its edits may only be lost when a fault was injected);
//  - no view was told of a conflict before the file was changed behind the
//    broker's back;
//  - a change behind the broker's back that a newcomer's load saw, and that
//    no save of the kit overwrote, was reported once every save result the
//    kit owed was in.
// The seeds run in ranges, one test each, so that ctest spreads them.
// TARNWICK_SCHEDULE_SEED=<n> replays one seed with the broker's log (in the
// first range); TARNWICK_SCHEDULE_SEEDS=<n> spreads seeds 1 to n over the
// ranges.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"
#include "wsd/test/SaveTestFixture.hpp"
#include "wsd/test/SteppedBroker.hpp"
#include "wsd/test/UntimedSaveTest.hpp"

namespace
{
using Lines = std::vector<std::string>;
using std::chrono::milliseconds;

/// Seeds per test: each range takes a few seconds.
constexpr uint64_t SeedsPerRange = 12'500;
#ifdef TARNWICK_SLOW_TESTS
constexpr uint64_t DefaultSeeds = 1'000'000;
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
constexpr int EndPassesPerTimeoutSecond = 6;

bool isSaveFailure(const std::string& line)
{
    return line.starts_with("error: cmd=storage kind=savefailed") ||
           line.find("\"command\": \"save\", \"success\": false") != std::string::npos;
}

bool isConflict(const std::string& line) { return line.find("documentconflict") != std::string::npos; }

/// One view of the schedule.
struct View
{
    std::string id;
    std::shared_ptr<ClientSession> session;
    bool readOnly = false;
    /// The page has gone, or was removed by another view: it can no longer be told anything.
    bool closed = false;
    /// Its connection has ended.
    bool disconnected = false;
    /// The kit's view id, once the kit loaded it.
    int kitViewId = -1;
};

/// An edit the kit took.
struct Edit
{
    std::string text;
    std::string viewId;
    /// How many lines the view had received when it made the edit.
    std::size_t linesBefore = 0;
    /// The kit was lost, or the broker ended, while the view was open.
    bool exposed = false;
};

/// An answer the kit owes: a save's after delay passes, or never; or a disconnect's.
struct KitAnswer
{
    std::string viewId;
    bool disconnect = false;
    int delay = 0;
    bool fails = false;
    bool never = false;
    /// When the kit took the command, in the schedule's time.
    milliseconds takenAt{0};
};

class Schedule
{
public:
    Schedule(uint64_t seed, const std::string& path)
        : _rng(seed)
        , _path(path)
        , _stepped(path)
    {
        // Half the kits are never lost, half never hang: what they owe always comes in.
        _kitMayBeLost = chance(50);
        _kitMayHang = chance(50);
    }

    /// Runs the schedule; an empty text, or what went wrong.
    std::string run()
    {
        for (int step = 0; step < Steps && !_stepped.ended(); ++step)
        {
            act();
            passAndPlayKit(pickElapsed());
            // A kit that is lost, or that the broker gave up on, ends the document.
            if (_stepped.ended() && !_kitLost && !_lossNoticed)
                for (const View& view : _views)
                    if (!view.closed && view.session->getState() == SessionState::LIVE)
                        return "the broker ended while view " + view.id + " was live";
        }
        for (View& view : _views)
            if (!view.disconnected && !_stepped.ended())
                closeView(view);
        const int budget = EndPasses + EndPassesPerTimeoutSecond * static_cast<int>(
                                           _stepped.broker->getSaveManager().savingTimeout().count());
        // No view came: the server's cleanup stops a broker that nobody loaded.
        if (_views.empty())
            _stepped.broker->stop("neverloaded");
        int passes = 0;
        while (!_stepped.ended() && passes++ < budget)
            passAndPlayKit(milliseconds(1000));
        if (!_stepped.ended())
            return "the broker did not end within " + std::to_string(budget) + " passes after every view closed";
        const bool answersIn = _answers.empty() && !_answersUnread;
        const std::string closeReason = _stepped.broker->getCloseReason();
        _stepped.finish();
        return check(answersIn, closeReason);
    }

    std::string trace() const { return _trace.str(); }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(_rng); }
    bool chance(int percent) { return pick(100) < percent; }

    milliseconds pickElapsed()
    {
        static constexpr int Choices[] = {0, 0, 100, 1000, 6000};
        return milliseconds(Choices[pick(5)]);
    }

    /// One of views, or none.
    template <typename Filter> View* pickView(Filter filter)
    {
        std::vector<View*> found;
        for (View& view : _views)
            if (filter(view))
                found.push_back(&view);
        return found.empty() ? nullptr : found[pick(static_cast<int>(found.size()))];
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
        if (roll >= 60 && roll < 70 && some)
            return closeView(*some);
        if (roll >= 70 && roll < 74 && some)
            return removeAnother(*some);
        if (roll >= 74 && roll < 77)
            if (View* removed = pickView([](const View& view) { return view.closed && !view.disconnected; }))
                return closeView(*removed);
        if (roll >= 77 && roll < 80 && _kitMayBeLost && _stepped.kitConnected())
        {
            _trace << "kit lost; ";
            _faults = true;
            _kitLost = true;
            // The broker learns of it at a later pass; the views open then must hear.
            return _stepped.kitLost();
        }
        if (roll >= 77 && roll < 80 && _kitMayHang && !_kitHung)
        {
            // Stuck in a command: it answers nothing from now on, whatever it is sent.
            _trace << "kit hangs; ";
            _faults = true;
            _kitHung = true;
            return;
        }
        if (roll >= 80 && roll < 84)
            return changeFileElsewhere();
        _trace << "wait; ";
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
        _views.push_back(std::move(view));
        // The first load made the file's time the known one.
        if (_storageMade && _standingChange && !_conflictDue)
            _conflictDue = std::move(linesBefore);
        _standingChange = _standingChange && _storageMade;
        _storageMade = true;
    }

    void editIn(View& view)
    {
        if (view.readOnly || view.session->getState() != SessionState::LIVE)
            return;
        const std::string text = "e" + std::to_string(++_editCount);
        _trace << "edit " << view.id << ' ' << text << "; ";
        _editLines[text] = _stepped.client(view.id).size();
        SteppedBroker::input(view.session, "textinput id=0 text=" + text);
    }

    void saveIn(View& view)
    {
        if (view.session->getState() != SessionState::LIVE)
            return;
        _trace << "save " << view.id << "; ";
        SteppedBroker::input(view.session, "save dontTerminateEdit=1 dontSaveIfUnmodified=0");
    }

    /// The view's connection ends; a page still open closes with it.
    void closeView(View& view)
    {
        _trace << (view.closed ? "connection of removed " : "close ") << view.id << "; ";
        _stepped.client(view.id);
        view.closed = true;
        view.disconnected = true;
        SteppedBroker::close(view.session);
    }

    /// The view asks to remove another one, open or kept closed; that page is gone, its connection stays.
    void removeAnother(View& view)
    {
        if (view.readOnly || view.session->getState() != SessionState::LIVE)
            return;
        View* target = pickView([&](const View& other) { return other.id != view.id && other.kitViewId >= 0; });
        if (!target)
            return;
        _trace << "view " << view.id << " removes " << target->id << "; ";
        SteppedBroker::input(view.session, "removesession " + std::to_string(target->kitViewId));
        _stepped.client(target->id);
        target->closed = true;
    }

    void changeFileElsewhere()
    {
        _trace << "file changed elsewhere; ";
        _faults = true;
        if (!_changedElsewhere)
            for (const View& view : _views)
                _conflictAllowedFrom[view.id] = _stepped.client(view.id).size();
        _changedElsewhere = true;
        // A save the kit wrote and whose result is still to come takes the file's time as its own.
        _standingChange = _answers.empty() && !_answersUnread;
        // Someone else adds to the file: what it held stays.
        writeFile(readFile(_path) + "\nforeign" + std::to_string(++_fileTime));
    }

    void writeFile(const std::string& content)
    {
        {
            std::ofstream out(_path, std::ios::binary | std::ios::trunc);
            out << content;
        }
        // Whole seconds are what the broker compares: every write gets a new one.
        setFileTime(_path, May1st2024 + ++_fileTime);
    }

    void passAndPlayKit(milliseconds elapsed)
    {
        _elapsed += elapsed;
        const bool ended = !_stepped.pass(elapsed);
        // A pass that ran read what the kit had answered.
        if (!ended)
            _answersUnread = false;
        const bool lossNoticed = _stepped.broker->getDocState().disconnected() != KitDisconnected::No;
        if (ended || (lossNoticed && !_lossNoticed))
            exposeOpenViews();
        _lossNoticed = _lossNoticed || lossNoticed;
        // As their connections would: what is queued for the clients goes out.
        for (const View& view : _views)
            _stepped.client(view.id);
        playKit();
    }

    /// The edits of the views still open: if lost now, those views must hear of it.
    void exposeOpenViews()
    {
        for (Edit& edit : _edits)
            for (const View& view : _views)
                if (view.id == edit.viewId && !view.closed)
                    edit.exposed = true;
    }

    /// The kit reads what the broker sent and gives the answers that are due.
    void playKit()
    {
        if (!_stepped.kitConnected())
            return;
        if (!_kitHung)
            for (const std::string& message : _stepped.kitTake())
                if (!_kitHung)
                    take(message);
        // An answer not given within the saving time-out is the kit's fault: the broker may give up on it.
        const auto timeout = _stepped.broker->getSaveManager().savingTimeout();
        for (const KitAnswer& owed : _answers)
            if (_elapsed - owed.takenAt >= timeout)
                _faults = true;
        // In order, as the kit runs them; a save that never ends holds up the rest.
        while (!_answers.empty() && _stepped.kitConnected() && !_answers.front().never &&
               _answers.front().delay-- <= 0)
        {
            answer(_answers.front());
            _answers.erase(_answers.begin());
        }
    }

    void take(const std::string& message)
    {
        if (message == "exit")
            return _stepped.kitLost();
        if (!message.starts_with("child-"))
            return;
        const std::size_t blank = message.find(' ');
        const std::string id = message.substr(6, blank - 6);
        const std::string command = message.substr(blank + 1);
        const std::string client = "client-" + id + ' ';
        if (command.starts_with("load "))
        {
            // As a kit does: the first view it loads is the document's first.
            _stepped.loaded(id, _nextViewId);
            for (View& view : _views)
                if (view.id == id)
                    view.kitViewId = _nextViewId;
            ++_nextViewId;
        }
        else if (command.starts_with("textinput "))
        {
            const std::string text = command.substr(command.rfind('=') + 1);
            _document.push_back(text);
            _edits.push_back({text, id, _editLines[text]});
            _stepped.kitSend(client + "statechanged: .uno:ModifiedStatus=true");
        }
        else if (command.starts_with("save "))
            takeSave(id);
        else if (command == "disconnect")
        {
            // After the saves before it, or at once, as a kit that saves in the background would.
            if (_answers.empty() || chance(50))
                _stepped.kitSend(client + "disconnected:");
            else
                _answers.push_back({id, true, 0, false, false, _elapsed});
        }
    }

    void takeSave(const std::string& id)
    {
        KitAnswer save;
        save.viewId = id;
        save.takenAt = _elapsed;
        const int fate = pick(100);
        save.never = fate < 8 && _kitMayHang;
        save.fails = fate >= 8 && fate < 20;
        // A kit that does not hang is slow instead: its answer is likely to come after the time-out.
        save.delay = fate < 8 && !_kitMayHang ? 4 + pick(8) : pick(4);
        // The core writes the file as it saves; the answer follows.
        const bool writes = !save.fails && (!save.never || chance(50));
        _trace << "(kit save for " << id << (save.never ? " never answered" : save.fails ? " fails" : "")
               << (writes ? ", written" : "") << ") ";
        if (save.fails || save.never)
            _faults = true;
        // A kit runs one command at a time: a save that never ends holds up everything after it.
        _kitHung = _kitHung || save.never;
        if (writes)
        {
            writeFile(documentText());
            _savedDocumentSize = _document.size();
            // What someone else had written is gone, and with it the conflict.
            _standingChange = false;
            _conflictDue.reset();
        }
        _answers.push_back(std::move(save));
    }

    void answer(const KitAnswer& answer)
    {
        const std::string client = "client-" + answer.viewId + ' ';
        _answersUnread = true;
        if (answer.disconnect)
        {
            _stepped.kitSend(client + "disconnected:");
            return;
        }
        if (answer.fails)
        {
            _stepped.kitSend(client + "unocommandresult: {\"commandName\":\".uno:Save\",\"success\":false,"
                                      "\"result\":{\"type\":\"string\",\"value\":\"boom\"}}");
            return;
        }
        if (_savedDocumentSize == _document.size())
            _stepped.kitSend(client + "statechanged: .uno:ModifiedStatus=false");
        _stepped.kitSend(client + "unocommandresult: {\"commandName\":\".uno:Save\",\"success\":true,"
                                  "\"result\":{\"type\":\"string\",\"value\":\"\"}}");
    }

    std::string documentText() const
    {
        std::string text = "text";
        for (const std::string& edit : _document)
            text += '\n' + edit;
        return text;
    }

    /// answersIn: the broker read every answer the kit owed before it ended.
    std::string check(bool answersIn, const std::string& closeReason)
    {
        const std::string file = readFile(_path) + '\n';
        std::map<std::string, Lines> lines;
        for (const View& view : _views)
            lines[view.id] = _stepped.client(view.id);
        for (const Edit& edit : _edits)
        {
            if (file.find('\n' + edit.text + '\n') != std::string::npos)
                continue;
            const Lines& seen = lines[edit.viewId];
            const bool told = std::any_of(seen.begin() + static_cast<std::ptrdiff_t>(std::min(edit.linesBefore, seen.size())),
                                          seen.end(), isSaveFailure);
            if (told)
                continue;
            if (!_faults)
                return "edit " + edit.text + " of view " + edit.viewId +
                       " is not in the file although no fault was injected";
            if (edit.exposed)
                return "edit " + edit.text + " of view " + edit.viewId + " is lost and its open view was not told";
        }
        for (const auto& [id, seen] : lines)
        {
            const auto allowed = _conflictAllowedFrom.find(id);
            const std::size_t from = allowed == _conflictAllowedFrom.end() ? (_changedElsewhere ? 0 : seen.size())
                                                                            : allowed->second;
            for (std::size_t i = 0; i < std::min(from, seen.size()); ++i)
                if (isConflict(seen[i]))
                    return "view " + id + " was told of a conflict that did not happen: " + seen[i];
        }
        // A kit that was lost or hangs may owe a result for ever: the check may wait for it.
        if (_conflictDue && answersIn && !_kitLost && !_kitHung && !_lossNoticed && closeReason != "conflict")
        {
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
                return "the file was changed behind the broker's back, a newcomer loaded it, every save result "
                       "came in, and nobody was told of the conflict";
        }
        return std::string();
    }

    std::mt19937_64 _rng;
    const std::string _path;
    SteppedBroker _stepped;
    std::vector<View> _views;
    std::vector<std::string> _document;
    std::size_t _savedDocumentSize = 0;
    std::vector<Edit> _edits;
    std::map<std::string, std::size_t> _editLines;
    std::vector<KitAnswer> _answers;
    std::map<std::string, std::size_t> _conflictAllowedFrom;
    /// Once a newcomer's load saw a standing change: each view's line count then.
    std::optional<std::map<std::string, std::size_t>> _conflictDue;
    int _editCount = 0;
    int _nextViewId = 0;
    int64_t _fileTime = 0;
    /// The time the schedule let pass.
    milliseconds _elapsed{0};
    bool _changedElsewhere = false;
    /// The file holds a change by someone else that nothing of the broker's can take for its own.
    bool _standingChange = false;
    /// A view's load made the broker's storage: later loads compare times.
    bool _storageMade = false;
    /// The kit answered since the last pass that read its connection.
    bool _answersUnread = false;
    bool _faults = false;
    bool _lossNoticed = false;
    bool _kitLost = false;
    bool _kitHung = false;
    bool _kitMayBeLost = false;
    bool _kitMayHang = false;
    std::ostringstream _trace;
};

std::optional<uint64_t> envNumber(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::strtoull(value, nullptr, 10);
}
} // namespace

/// A stepped broker of a file under a directory that every seed of the test reuses.
class BrokerScheduleTest : public UntimedSaveTest
{
protected:
    /// Runs the seeds; the first that goes wrong fails the test with its schedule.
    void runSeeds(const std::vector<uint64_t>& seeds, const std::string& filter)
    {
        // A replayed seed shows the broker's log as well.
        std::unique_ptr<LogCapture> log;
        if (seeds.size() == 1)
            log = std::make_unique<LogCapture>("debug");
        const std::string path = _files / "a.odt";
        for (const uint64_t seed : seeds)
        {
            {
                std::ofstream out(path, std::ios::binary | std::ios::trunc);
                out << "text";
            }
            setFileTime(path, May1st2024);
            Schedule schedule(seed, path);
            const std::string fault = schedule.run();
            if (fault.empty())
                continue;
            if (log)
                for (const std::string& line : log->lines())
                    std::cerr << line << '\n';
            FAIL() << "seed " << seed << ": " << fault << "\nschedule: " << schedule.trace()
                   << "\nreplay with TARNWICK_SCHEDULE_SEED=" << seed << " wsd_tests --gtest_filter='" << filter
                   << '\'';
        }
    }

private:
    TempDirectory _files;
};

/// One range of the seeds.
class BrokerScheduleRange : public BrokerScheduleTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(BrokerScheduleRange, EverySeedEndsKeepsLiveViewsLosesNoEditSilentlyAndSeesConflictsRight)
{
    const int range = GetParam();
    std::vector<uint64_t> seeds;
    if (const auto one = envNumber("TARNWICK_SCHEDULE_SEED"))
    {
        if (range == 0)
            seeds.push_back(*one);
    }
    else
    {
        const uint64_t count = envNumber("TARNWICK_SCHEDULE_SEEDS").value_or(DefaultSeeds);
        const uint64_t first = count * static_cast<uint64_t>(range) / Ranges + 1;
        const uint64_t last = count * static_cast<uint64_t>(range + 1) / Ranges;
        for (uint64_t seed = first; seed <= last; ++seed)
            seeds.push_back(seed);
    }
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
// fault injected. (Seeds as the schedule plays them now.)
INSTANTIATE_TEST_SUITE_P(FailedOnce, BrokerScheduleReplay,
                         ::testing::Values<uint64_t>(15, 760, 2991, 3114, 8401, 12504, 25012, 37519, 38581, 50016,
                                                     62516, 63049, 71789, 75060, 79580, 87408, 87503, 90988),
                         [](const ::testing::TestParamInfo<uint64_t>& info)
                         { return "Seed" + std::to_string(info.param); });
