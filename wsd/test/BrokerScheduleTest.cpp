// Seeded schedules of three views against one broker, as database engines
// test recovery: joins, edits, saves, closes and leaves in random order, with
// a kit that answers saves at once, late, with a failure or never (it hangs),
// that may be lost, and a file that someone else may change. The broker's loop is stepped
// by the test, so a seed replays exactly. After each schedule:
//  - the broker has ended;
//  - every edit the kit took is in the file, or every view that made it and
//    was still open was told that saving failed (a closed view cannot be told:
//    its edits may only be lost when a fault was injected);
//  - no view was told of a conflict before the file was changed behind the
//    broker's back.
// TARNWICK_SCHEDULE_SEED=<n> replays one seed with the broker's log;
// TARNWICK_SCHEDULE_SEEDS=<n> runs seeds 1 to n.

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
#include <set>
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

#ifdef TARNWICK_SLOW_TESTS
constexpr uint64_t DefaultSeeds = 100'000;
#else
constexpr uint64_t DefaultSeeds = 1'000;
#endif

/// The schedule's steps; the end closes every view and runs the loop out.
constexpr int Steps = 40;
/// Passes, a second apart, that the broker has to end in once every view closed.
constexpr int EndPasses = 200;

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
    bool closed = false;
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

/// A save the kit was asked for: answered after delay passes, or never.
struct PendingSave
{
    std::string viewId;
    std::string content;
    int delay = 0;
    bool fails = false;
    bool never = false;
};

class Schedule
{
public:
    Schedule(uint64_t seed, const std::string& path)
        : _rng(seed)
        , _path(path)
        , _stepped(path)
    {
    }

    /// Runs the schedule; an empty text, or what went wrong.
    std::string run()
    {
        for (int step = 0; step < Steps && !_stepped.ended(); ++step)
        {
            act();
            passAndPlayKit(pickElapsed());
        }
        for (View& view : _views)
            if (!view.closed && !_stepped.ended())
                closeView(view);
        int passes = 0;
        while (!_stepped.ended() && passes++ < EndPasses)
            passAndPlayKit(milliseconds(1000));
        if (!_stepped.ended())
            return "the broker did not end within " + std::to_string(EndPasses) + " passes after every view closed";
        _stepped.finish();
        return check();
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

    /// One random action of the views, the kit or someone else.
    void act()
    {
        const int roll = pick(100);
        std::vector<View*> open;
        for (View& view : _views)
            if (!view.closed)
                open.push_back(&view);
        if (roll < 15 && _views.size() < 6 && open.size() < 3)
            return joinView();
        if (roll < 50 && !open.empty())
            return editIn(*open[pick(static_cast<int>(open.size()))]);
        if (roll < 65 && !open.empty())
            return saveIn(*open[pick(static_cast<int>(open.size()))]);
        if (roll < 78 && !open.empty())
            return closeView(*open[pick(static_cast<int>(open.size()))]);
        if (roll < 81 && _stepped.kitConnected())
        {
            _trace << "kit lost; ";
            _faults = true;
            // The broker learns of it at a later pass; the views open then must hear.
            return _stepped.kitLost();
        }
        if (roll < 85)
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
        try
        {
            view.session = _stepped.join(view.id, view.readOnly);
        }
        catch (const std::exception& exc)
        {
            _trace << "(refused: " << exc.what() << ") ";
            return;
        }
        if (view.session)
            _views.push_back(std::move(view));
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

    void closeView(View& view)
    {
        _trace << "close " << view.id << "; ";
        _stepped.client(view.id);
        view.closed = true;
        SteppedBroker::close(view.session);
    }

    void changeFileElsewhere()
    {
        _trace << "file changed elsewhere; ";
        _faults = true;
        if (!_changedElsewhere)
            for (const View& view : _views)
                _conflictAllowedFrom[view.id] = _stepped.client(view.id).size();
        _changedElsewhere = true;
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
        const bool ended = !_stepped.pass(elapsed);
        const bool lossNoticed = _stepped.broker->getDocState().disconnected() != KitDisconnected::No;
        if (ended || (lossNoticed && !_lossNoticed))
            exposeOpenViews();
        _lossNoticed = lossNoticed;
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

    /// The kit reads what the broker sent and answers the saves that are due.
    void playKit()
    {
        if (!_stepped.kitConnected())
            return;
        if (!_kitHung)
            for (const std::string& message : _stepped.kitTake())
                if (!_kitHung)
                    take(message);
        // In order, as the kit runs them; one that never ends holds up the rest.
        while (!_saves.empty() && _stepped.kitConnected() && !_saves.front().never && _saves.front().delay-- <= 0)
        {
            answer(_saves.front());
            _saves.erase(_saves.begin());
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
            _stepped.kitSend(client + "loaded: viewid=" + std::to_string(_nextViewId) +
                             (_nextViewId == 0 ? " isfirst=true" : " isfirst=false"));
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
            _stepped.kitSend(client + "disconnected:");
    }

    void takeSave(const std::string& id)
    {
        PendingSave save;
        save.viewId = id;
        save.content = documentText();
        const int fate = pick(100);
        save.never = fate < 8;
        save.fails = !save.never && fate < 20;
        save.delay = pick(4);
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
            writeFile(save.content);
            _savedDocumentSize = _document.size();
        }
        _saves.push_back(std::move(save));
    }

    void answer(const PendingSave& save)
    {
        const std::string client = "client-" + save.viewId + ' ';
        if (save.fails)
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

    std::string check()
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
    std::vector<PendingSave> _saves;
    std::map<std::string, std::size_t> _conflictAllowedFrom;
    int _editCount = 0;
    int _nextViewId = 0;
    int64_t _fileTime = 0;
    bool _changedElsewhere = false;
    bool _faults = false;
    bool _lossNoticed = false;
    bool _kitHung = false;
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

class BrokerScheduleTest : public UntimedSaveTest
{
protected:
    /// The schedule of seed; what went wrong, empty when nothing did.
    std::string runSeed(uint64_t seed, std::string& trace)
    {
        TempDirectory files;
        const std::string path = files.write("a.odt", "text");
        setFileTime(path, May1st2024);
        Schedule schedule(seed, path);
        const std::string fault = schedule.run();
        trace = schedule.trace();
        return fault;
    }
};

TEST_F(BrokerScheduleTest, EverySeedEndsLosesNoEditSilentlyAndSeesNoFalseConflict)
{
    std::vector<uint64_t> seeds;
    // A replayed seed shows the broker's log as well.
    std::unique_ptr<LogCapture> log;
    if (const auto one = envNumber("TARNWICK_SCHEDULE_SEED"))
    {
        seeds.push_back(*one);
        log = std::make_unique<LogCapture>("debug");
    }
    else
        for (uint64_t seed = 1, count = envNumber("TARNWICK_SCHEDULE_SEEDS").value_or(DefaultSeeds); seed <= count;
             ++seed)
            seeds.push_back(seed);
    for (const uint64_t seed : seeds)
    {
        std::string trace;
        const std::string fault = runSeed(seed, trace);
        if (log && !fault.empty())
            for (const std::string& line : log->lines())
                std::cerr << line << '\n';
        ASSERT_TRUE(fault.empty()) << "seed " << seed << ": " << fault << "\nschedule: " << trace
                                   << "\nreplay with TARNWICK_SCHEDULE_SEED=" << seed;
    }
}
