// Seeded sessions of users against one document through the whole server, its
// kits on the stand-in core and a real file: two to four pages with rights drawn
// from the seed (editing, view mode, a file that cannot be written, a password
// to open not given, a password to modify not given) send commands of the page
// protocol in an order drawn from the seed, while the kit is held or free;
// pages leave and others join, another program writes the file now and then.
// The plan is drawn in UserSessionsPlan.hpp, a page's tiles are read in
// UserSessionsTiles.hpp. Every seed runs twice, on two files: as drawn ("busy":
// lines that meet a held kit wait in its queue together), and with every line
// answered before the next is sent ("idle"). Then:
//  - a view that may only read, or has not loaded, never changes the document
//    or its file (checked after each of its lines in the idle run), and reads
//    nothing of the document (no command values, no tiles);
//  - the busy run's document equals the idle run's, line for line the same;
//  - every tile message a page receives reads whole (a PNG decoded, or key
//    frames and deltas that apply to the picture the page holds for that tile),
//    and at the end each loaded page's picture of the tiles it asks for is what
//    the core paints there for its view;
//  - every save-as, and every save-as in another format (an export), is
//    answered once, to the page that asked, naming its own file, which holds
//    that page's document in that format;
//  - a rename is answered to the page that asked: refused to a view that may
//    not edit, and failed for an editor (a local file keeps its name);
//  - another program's version of the file is never written over untold: it
//    stays in the file, or is kept beside it, until an editor told of the
//    conflict keeps its own version; and the users' version is kept as well;
//  - each tab's registry entry leads to its own document;
//  - after the last page has gone, the file holds the document, its mode and
//    its other names are as before, and the folder holds nothing but the file,
//    the save-as targets and the versions kept for a conflict;
//  - nothing crashes, and every step ends within its bound.
// The seeds run in ranges, one test each, so that ctest spreads them; a range
// goes on past a failing seed and reports every one with a one-line replay.
// Every seed that ever failed runs too (keptSeeds).
// TARNWICK_USER_SESSIONS_SEED=<n> replays one seed (in the first range), with
// its steps; TARNWICK_USER_SESSIONS_SEEDS=<n> spreads n seeds over the ranges,
// from TARNWICK_USER_SESSIONS_FIRST (1 by default); TARNWICK_USER_SESSIONS_LOG=<text>
// prints the log lines (debug level) that hold that text, of the run that failed
// (of the idle run when both ran).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <Poco/JSON/Parser.h>

#include "common/AppDocRegistry.hpp"
#include "common/test/LogCapture.hpp"
#include "common/Util.hpp"
#include "kit/test/DeltaDecoder.hpp"
#include "platform/officecore/DocumentFiles.hpp"
#include "wsd/test/DocumentFolder.hpp"
#include "wsd/test/EndToEndFixture.hpp"
#include "wsd/test/SeedRange.hpp"
#include "wsd/test/UserSessionsPlan.hpp"
#include "wsd/test/UserSessionsTiles.hpp"

namespace
{
using namespace usersessions;

constexpr int Ranges = 4;
// 600 seeds take about 80 s of processor time (0.13 s a seed, both runs), under a minute on two cores.
#ifdef TARNWICK_SLOW_TESTS
constexpr uint64_t DefaultSeeds = 3000;
#else
constexpr uint64_t DefaultSeeds = 600;
#endif


/// Counts of what the seeds reached, printed after a range.
struct Reached
{
    std::map<std::string, uint64_t> counts;
    void hit(const std::string& what) { ++counts[what]; }
    std::string text() const
    {
        std::string out;
        for (const auto& [what, count] : counts)
            out += what + '=' + std::to_string(count) + ' ';
        return out;
    }
};

/// The whole file and its mode.
struct FileState
{
    std::string content;
    mode_t mode = 0;
    nlink_t links = 0;
    bool operator==(const FileState&) const = default;
};

FileState fileState(const std::string& path)
{
    FileState state;
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0)
    {
        state.mode = st.st_mode;
        state.links = st.st_nlink;
    }
    state.content = readAll(path);
    return state;
}

/// Sets or clears the file's immutable flag: even root cannot write the file then.
bool setImmutable(const std::string& path, bool on)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done)
    {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}


/// One page of a run, with its right and what it was told.
struct RunPage
{
    std::unique_ptr<Page> page;
    Right right = Right::Editor;
    uint32_t appDocId = 0;
    bool loaded = false;
    bool unlocked = false; ///< gave the password to modify
    /// Gave the password to modify in its load, but joined a document loaded already: it joins locked.
    bool joinedLocked = false;
    std::size_t seen = 0;  ///< messages already checked
    PageTiles tiles;
    std::vector<std::string> saveAsTargets;
    /// The files asked for by a save-as in another format.
    std::vector<std::string> exportTargets;
    /// The core's view, from its "loaded:" line, and the canonical view its tiles carry.
    int viewId = -1;
    std::string canonicalView;
    /// The part the page last asked to show (presentations and spreadsheets).
    int part = 0;
    /// The tiles it asked for at the end, keyed as PageTiles keys them.
    std::set<std::string> endTiles;
    std::size_t renamesAsked = 0;

    bool mayEdit() const
    {
        // The password to modify, given later, makes a view editable: one in view mode too.
        return loaded && ((right == Right::Editor && (!joinedLocked || unlocked)) ||
                          ((right == Right::LockedToModify || right == Right::ViewMode) && unlocked));
    }
};

uint32_t nextAppDocId()
{
    static uint32_t next = 7000;
    return next++;
}

/// One run of a plan on a file of its own: busy as drawn, or idle (each line answered first).
class SessionRun
{
public:
    SessionRun(const Plan& plan, const std::string& folder, bool idle, Reached& reached)
        : _plan(plan)
        , _folder(folder)
        , _idle(idle)
        , _reached(reached)
    {
    }

    /// Runs the plan; the first fault found, empty when none.
    std::string run()
    {
        std::filesystem::create_directories(_folder);
        _path = _folder + "/doc." + _plan.extension;
        std::string& header = _header;
        if (_plan.protection == Protection::ToOpen)
            header = std::string(StandInPasswordLine) + _plan.password + '\n';
        else if (_plan.protection == Protection::ToModify)
            header = std::string(StandInPasswordToModifyLine) + _plan.password + '\n';
        {
            std::ofstream(_path, std::ios::binary) << header << _plan.content;
        }
        ::chmod(_path.c_str(), 0640);
        _pagePaths = pagePaths(_plan, _folder, _path);
        _url = Platform::fileUrlOfPath(_path);
        if (_plan.fileReadOnly && !setImmutable(_path, true))
            return "the file system refused the immutable flag the seed needs";
        _fileAtStart = fileState(_path);

        // A timed save that the gate let go before another program's write would still write over it
        // (see FileStamp): seeds with such writes save on their pages' word and at the end only.
        const bool otherWrites = std::any_of(_plan.steps.begin(), _plan.steps.end(),
                                             [](const Step& step) { return step.act == Act::OtherProgram; });
        ScopedEnv noTimedSaves("MIRL_NO_AUTOSAVE", otherWrites ? "1" : nullptr);

        std::optional<LogCapture> log;
        if (_idle && readsLog(_plan))
            log.emplace("trace");

        std::string fault = openPages();
        for (std::size_t i = 0; fault.empty() && i < _plan.steps.size(); ++i)
            fault = runSteps(i);
        // A kit caught opening the FIFO is let go first, so that the run can end.
        if (const std::string opened = fifoHeldOpen(_folder); fault.empty())
            fault = opened;
        if (fault.empty())
            fault = checkRegistry();
        if (fault.empty() && log)
            fault = passwordInLog(log->lines(), _plan.password);
        if (fault.empty())
            fault = checkTilePictures();
        if (fault.empty())
        {
            _finalText = documentText();
            if (_finalText == NoDocument && _textWhenUnloaded)
                _finalText = *_textWhenUnloaded;
            if (_finalText == NoDocument &&
                std::any_of(_pages.begin(), _pages.end(), [](const RunPage& p) { return p.loaded; }))
                fault = "the first loaded page's registry entry leads to no document";
        }
        for (RunPage& page : _pages)
        {
            page.page->close();
            AppDocRegistry::deallocate(page.appDocId);
        }

        // Even after a fault: the document's end may still write in its folder.
        if (!waitForTheEnd() && fault.empty())
            fault = "the document's broker did not end within 60 s after its pages left";
        if (_plan.fileReadOnly)
            setImmutable(_path, false);
        if (fault.empty())
            fault = checkTheFile();
        return fault;
    }

    const std::string& finalText() const { return _finalText; }
    const std::string& savedText() const { return _savedText; }

private:
    std::string openPages()
    {
        for (std::size_t i = 0; i < _plan.rights.size(); ++i)
        {
            _pages.emplace_back();
            const std::string fault = openPage(i, _plan.rights[i]);
            if (!fault.empty())
                return fault;
        }
        _pagesOpened = true;
        return std::string();
    }

    /// Opens page index with that right, as a new tab does, and waits until it has loaded or been refused.
    std::string openPage(std::size_t index, Right right)
    {
        RunPage& run = _pages[index];
        run = RunPage();
        run.right = right;
        run.appDocId = nextAppDocId();
        // As the host does for a new tab: its entry first, which the kit fills.
        AppDocRegistry::allocate(run.appDocId);
        // A first page may come through another name of the file; one that joins later comes by the
        // file's own name: another program's file renamed over it has left a hard link's name to the old one.
        const std::string url =
            !_pagesOpened && index < _pagePaths.size() ? Platform::fileUrlOfPath(_pagePaths[index]) : _url;
        run.page = std::make_unique<Page>(url, run.appDocId);
        if (run.page->await("commandresult: { \"command\": \"load\"").empty())
            return "page " + std::to_string(index) + " was not admitted:\n" + run.page->describe();
        std::string load = "load url=" + url;
        const bool givesPassword = _plan.protection == Protection::ToOpen && run.right != Right::NoPassword;
        if (givesPassword || (_plan.protection == Protection::ToModify && run.right == Right::Editor))
            load += " password=" + _plan.password;
        // Only the view that loads the document edits with the password in its load line.
        run.joinedLocked = _plan.protection == Protection::ToModify &&
                           std::any_of(_pages.begin(), _pages.end(), [](const RunPage& p) { return p.loaded; });
        run.page->send(load);
        if (run.right == Right::NoPassword)
        {
            if (run.page->await("error: cmd=load kind=passwordrequired").empty())
                return "page " + std::to_string(index) + " loaded without the password:\n" + run.page->describe();
        }
        else
        {
            const std::string loaded = run.page->await("loaded: ");
            if (loaded.empty())
                return "page " + std::to_string(index) + " did not load:\n" + run.page->describe();
            run.loaded = true;
            run.viewId = std::atoi(fieldsOf(loaded)["viewid"].c_str());
            const std::shared_ptr<AppDocEntry> entry = AppDocRegistry::get(run.appDocId);
            if (entry && entry->getDocument())
                _document = entry->getDocument();
            // A core draws each view's cursor and selection over its tiles, not into them: the views of a
            // canonical view share their tiles, which then show the document alone.
            testingOf(getSharedOffice().get())->setViewMarksInTiles(false);
        }
        if (run.right == Right::ViewMode)
            run.page->send("setviewreadonly value=true");
        return settle(index);
    }

    /// Runs the steps from first: a run of busy steps all at once behind a held kit.
    std::string runSteps(std::size_t& at)
    {
        const Step& first = _plan.steps[at];
        if (_idle || !first.busy)
            return runOne(first, true);
        std::size_t last = at;
        while (last + 1 < _plan.steps.size() && _plan.steps[last + 1].busy)
            ++last;
        {
            KitLoopHold hold;
            if (!hold.held)
                return "the kit's loop could not be held";
            for (std::size_t i = at; i <= last; ++i)
            {
                const std::string fault = runOne(_plan.steps[i], false);
                if (!fault.empty())
                    return fault;
            }
            _reached.hit("busy-run");
        }
        at = last;
        for (std::size_t i = 0; i < _pages.size(); ++i)
        {
            const std::string fault = settle(i);
            if (!fault.empty())
                return fault;
        }
        return std::string();
    }

    /// Sends one step's line; answered, when it must be, before the checks that follow it.
    std::string runOne(const Step& step, bool answered)
    {
        if (step.act == Act::OtherProgram)
            return otherProgramWrites(step);
        if (step.act == Act::Reopen)
            return reopen(step, answered);
        RunPage& page = _pages[step.page];
        if (step.act == Act::CloseDocument && page.mayEdit())
            return std::string();
        std::string line = step.line;
        if (const std::size_t mark = line.find(NamesUrlMark); mark != std::string::npos)
            line.replace(mark, NamesUrlMark.size(), Platform::fileUrlOfPath(_folder + "-names"));
        std::string target;
        if (step.act == Act::PasteFiles)
            // The document's own file and one that is not there, as a page's drop lists them.
            line = "paste mimetype=text/uri-list\n" +
                   Util::base64Encode(_url + "\r\n" + Platform::fileUrlOfPath(_folder + "/not there.odt") + "\r\n");
        if (step.act == Act::Export)
        {
            // A format of its own: a PDF, or another kind of document than the file's.
            const std::string format = step.line.substr(step.line.rfind(' ') + 1);
            target = _folder + "/exported-" + std::to_string(++_exportCount) + '.' + format;
            line = "saveas url=" + Platform::fileUrlOfPath(target) + " format=" + format;
            page.exportTargets.push_back(target);
            _exportFiles.push_back(target);
        }
        if (step.act == Act::Rename)
            ++page.renamesAsked;
        if (step.act == Act::SlideCommand && step.line.starts_with("setclientpart part="))
            page.part = std::atoi(step.line.c_str() + std::strlen("setclientpart part="));
        if (step.act == Act::KeepMine && page.mayEdit() && _foreign)
            _keptMineAfterForeign = true;
        if (step.act == Act::SaveAs)
        {
            // A view that may only read also tries the document's own file.
            target = !page.mayEdit() && step.line == "saveas own" ? _path
                                                                 : _folder + "/saved-" + std::to_string(++_saveAsCount) +
                                                                       '.' + _plan.extension;
            line = "saveas url=" + Platform::fileUrlOfPath(target) + " format=" + _plan.extension;
            page.saveAsTargets.push_back(target);
        }
        _reached.hit(std::string(actName(step.act)) + '/' + rightName(page.right));
        const bool mayChange = page.mayEdit() && !step.changesNothing;
        const std::string textBefore = answered && !mayChange ? documentText() : std::string();
        if (textBefore == NoDocument &&
            std::any_of(_pages.begin(), _pages.end(), [](const RunPage& p) { return p.loaded; }))
            return "the first loaded page's registry entry leads to no document";
        const FileState fileBefore = answered && !mayChange ? fileState(_path) : FileState();
        const std::size_t savesHeard = page.page->count("unocommandresult: {\"commandName\":\".uno:Save\"");
        page.page->send(line);
        for (const std::string& more : step.more)
            page.page->send(more);
        if (step.act == Act::EditWithPassword && page.loaded &&
            (page.right == Right::LockedToModify || page.right == Right::ViewMode || page.joinedLocked))
            page.unlocked = true;
        if (!answered)
        {
            // Each line reaches the broker before the next page's: two passes of its loop.
            if (!passBroker() || !passBroker())
                return "the broker did not take the step's line";
            return std::string();
        }
        std::string fault = settle(static_cast<std::size_t>(step.page));
        if (!fault.empty())
            return fault;
        // Keep mine saves at once; the kit's write ends with its result, which may come after the status.
        // The busy run knows the conflict's state only at its idle steps: it waits for nothing here.
        if (_idle && step.act == Act::KeepMine && mayChange && _foreign && _conflictTold)
        {
            fault = awaitCount(step.page, "unocommandresult: {\"commandName\":\".uno:Save\"", savesHeard + 1);
            if (!fault.empty())
                return fault;
        }
        if (step.act == Act::Rename)
        {
            fault = checkRenameAnswered(step.page);
            if (!fault.empty())
                return fault;
        }
        if (_foreign)
        {
            fault = checkForeignVersionKept(step, mayChange);
            if (!fault.empty())
                return fault;
        }
        if (!mayChange)
        {
            _reached.hit("checked-read-only-step");
            if (documentText() != textBefore)
                return "page " + std::to_string(step.page) + " (" + rightName(page.right) + ") changed the document with \"" +
                       line.substr(0, 80) + "\": \"" + textBefore + "\" became \"" + documentText() + '"';
            // A save on the broker's timer may write the document as it is meanwhile; nothing else.
            const FileState fileAfter = fileState(_path);
            if (fileAfter.mode != fileBefore.mode || fileAfter.links != fileBefore.links ||
                (fileAfter.content != fileBefore.content && fileAfter.content != asSaved(textBefore)))
                return "page " + std::to_string(step.page) + " (" + rightName(page.right) + ") changed the file with \"" +
                       line.substr(0, 80) + "\": it held \"" + fileBefore.content.substr(0, 200) + "\", holds \"" +
                       fileAfter.content.substr(0, 200) + "\", the document \"" + textBefore + '"';
        }
        return std::string();
    }

    /// Waits until everything the page sent so far has been answered, then checks what it was told.
    std::string settle(std::size_t index)
    {
        RunPage& page = _pages[index];
        // The page's lines reach the kit in order: an answer of the kit to a harmless question
        // comes after every earlier line's. What the core said meanwhile, to this view or any other
        // (another view's cursor moved by this one's typing), the kit sends on at the start of its
        // next turn: a second question, asked once the first is answered, is answered after it, and
        // so after the broker has taken what it knows of every view (where a leaving view was).
        for (int round = 0; round < 2; ++round)
        {
            page.page->send("status");
            const std::string status = page.page->await(page.loaded ? "status: " : "error: cmd=status");
            if (status.empty() && page.loaded)
                return "page " + std::to_string(index) + " got no answer to its status:\n" + page.page->describe();
        }
        return checkMessages(index);
    }

    std::string checkMessages(std::size_t index)
    {
        RunPage& page = _pages[index];
        const std::vector<std::string>& received = page.page->received();
        for (; page.seen < received.size(); ++page.seen)
        {
            const std::string& message = received[page.seen];
            if (message.starts_with("tile:") || message.starts_with("tilecombine:") || message.starts_with("delta:"))
            {
                _reached.hit("tile-message");
                if (!page.loaded)
                    return "page " + std::to_string(index) + ", not loaded, got a tile";
                const std::string fault = page.tiles.take(message);
                if (!fault.empty())
                    return "page " + std::to_string(index) + ": " + fault;
                page.canonicalView = fieldsOf(message.substr(0, message.find('\n')))["nviewid"];
            }
            else if (message.starts_with("error: cmd=editwithpassword kind=wrongpassword"))
                // Every page gives the document's own password.
                return "page " + std::to_string(index) + " was refused the right password to modify: " + message;
            else if (message.starts_with("commandvalues:") && !page.loaded)
                return "page " + std::to_string(index) + ", not loaded, read the document: " + message.substr(0, 200);
            else if (message.starts_with("saveas:"))
            {
                _reached.hit("saveas-answer");
                const std::string fault = checkSaveAsAnswer(index, message);
                if (!fault.empty())
                    return fault;
            }
            else if (message.starts_with("renamefile:") || message.starts_with("close: reloadafterrename"))
                // The local file keeps its name (its storage renames nothing): no page may be told otherwise.
                return "page " + std::to_string(index) + " was told of a rename: " + message.substr(0, 200);
            else if ((message.starts_with("error: cmd=storage") && message.find("documentconflict") != std::string::npos) ||
                     message.starts_with("close: documentconflict"))
            {
                _reached.hit("conflict-told");
                if (!_foreign && !_foreignEver)
                    return "page " + std::to_string(index) + " was told of a conflict without another program's write: " +
                           message.substr(0, 200);
                _conflictTold = true;
            }
        }
        return std::string();
    }

    std::string checkSaveAsAnswer(std::size_t index, const std::string& message)
    {
        RunPage& page = _pages[index];
        for (auto it = page.exportTargets.begin(); it != page.exportTargets.end(); ++it)
        {
            if (message.find("url=" + Platform::fileUrlOfPath(*it)) == std::string::npos)
                continue;
            const std::string target = *it;
            page.exportTargets.erase(it);
            return checkExported(index, target, message);
        }
        for (auto it = page.saveAsTargets.begin(); it != page.saveAsTargets.end(); ++it)
        {
            if (message.find("url=" + Platform::fileUrlOfPath(*it)) == std::string::npos)
                continue;
            const std::string target = *it;
            page.saveAsTargets.erase(it);
            if (!std::filesystem::is_regular_file(target))
                return "page " + std::to_string(index) + " was told of a save-as that wrote no file: " + message;
            // Answered before anything after it ran (the idle run): the file holds the document as it is.
            const std::string saved = readAll(target);
            if (_idle && saved != asSaved(documentText()))
                return "page " + std::to_string(index) + "'s save-as wrote \"" + saved.substr(0, 200) +
                       "\", the document is \"" + documentText() + "\": " + message.substr(0, 200);
            return std::string();
        }
        return "page " + std::to_string(index) + " was told of a save-as it did not ask for: " + message.substr(0, 200);
    }

    /// After the last edit, each loaded page asks for tiles; the picture it then holds of each is
    /// what the core paints for its view there (or for a view whose tiles it shares).
    std::string checkTilePictures()
    {
        for (std::size_t i = 0; i < _pages.size(); ++i)
        {
            if (!_pages[i].loaded)
                continue;
            const std::string fault = askEndTiles(i);
            if (!fault.empty())
                return fault;
        }
        // Each loaded page has been sent tiles by now, which tell whose tiles they are.
        for (std::size_t i = 0; i < _pages.size(); ++i)
        {
            if (!_pages[i].loaded)
                continue;
            const std::string fault = compareEndTiles(i);
            if (!fault.empty())
                return fault;
        }
        return std::string();
    }

    /// The number of parts the page was last told of in a status; 1 when it knows of none.
    int partsOf(std::size_t index)
    {
        const std::vector<std::string>& received = _pages[index].page->received();
        for (auto it = received.rbegin(); it != received.rend(); ++it)
        {
            if (!it->starts_with("status: "))
                continue;
            try
            {
                const Poco::JSON::Object::Ptr status =
                    Poco::JSON::Parser().parse(it->substr(std::strlen("status: "))).extract<Poco::JSON::Object::Ptr>();
                const Poco::JSON::Array::Ptr parts = status ? status->getArray("parts") : nullptr;
                return parts ? static_cast<int>(parts->size()) : 1;
            }
            catch (const std::exception&)
            {
                return 1;
            }
        }
        return 1;
    }

    static constexpr int EndTwips = 3840;
    static constexpr int EndPixels = 256;

    /// The page asks for the tiles at the document's start, in part 0 and the part it shows; they come.
    std::string askEndTiles(std::size_t index)
    {
        RunPage& page = _pages[index];
        // The part it shows, when the document still has it, and the first.
        std::vector<int> parts{ 0 };
        if (page.part > 0 && page.part < partsOf(index))
            parts.push_back(page.part);
        constexpr int Twips = EndTwips;
        std::set<std::string> pending;
        std::size_t from = page.page->received().size();
        for (const int part : parts)
        {
            page.page->send("tilecombine nviewid=0 part=" + std::to_string(part) + " width=256 height=256 tileposx=0," +
                            std::to_string(Twips) + ",0," + std::to_string(Twips) + " tileposy=0,0," +
                            std::to_string(Twips) + ',' + std::to_string(Twips) + " tilewidth=3840 tileheight=3840");
            for (const int y : { 0, Twips })
                for (const int x : { 0, Twips })
                    pending.insert(std::to_string(part) + ':' + std::to_string(x) + ',' + std::to_string(y) +
                                   ":3840x3840:256x256");
        }
        page.endTiles = pending;
        // Every tile asked for comes, or the part is gone; bounded.
        const auto deadline = std::chrono::steady_clock::now() + Page::DefaultWait;
        while (!pending.empty())
        {
            const std::vector<std::string>& received = page.page->received();
            for (; from < received.size(); ++from)
            {
                const std::string& message = received[from];
                const std::string head = message.substr(0, message.find('\n'));
                std::map<std::string, std::string> fields = fieldsOf(head);
                if (head.starts_with("tilegone:") || head.starts_with("error: cmd=tile"))
                {
                    for (auto it = pending.begin(); it != pending.end();)
                        it = it->starts_with(fields["part"] + ':') || !fields.count("part") ? pending.erase(it) : ++it;
                    continue;
                }
                if (!head.starts_with("tile:") && !head.starts_with("tilecombine:") && !head.starts_with("delta:"))
                    continue;
                const std::vector<std::string> xs = listOf(fields["tileposx"]);
                const std::vector<std::string> ys = listOf(fields["tileposy"]);
                for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i)
                    pending.erase(fields["part"] + ':' + xs[i] + ',' + ys[i] + ':' + fields["tilewidth"] + 'x' +
                                  fields["tileheight"] + ':' + fields["width"] + 'x' + fields["height"]);
            }
            if (pending.empty())
                break;
            if (std::chrono::steady_clock::now() > deadline)
                return "page " + std::to_string(index) + " was not sent the tiles it asked for: " +
                       *pending.begin() + '\n' + page.page->describe();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return settle(index);
    }

    /// The picture the page holds of each tile it asked for at the end is what the core paints for its view.
    std::string compareEndTiles(std::size_t index)
    {
        RunPage& page = _pages[index];
        constexpr int Twips = EndTwips;
        constexpr int Pixels = EndPixels;
        for (const std::string& key : page.endTiles)
        {
            const auto held = page.tiles.pictures().find(key);
            if (held == page.tiles.pictures().end())
                continue;
            _reached.hit("checked-tile-picture");
            const int part = std::atoi(key.c_str());
            const int x = std::atoi(key.c_str() + key.find(':') + 1);
            const int y = std::atoi(key.c_str() + key.find(',') + 1);
            const std::optional<DeltaDecoder::Image> painted = paintFor(page.viewId, part, x, y, Twips, Pixels);
            if (!painted)
                return "the core could not paint for view " + std::to_string(page.viewId);
            const DeltaDecoder::Image expected = held->second.png ? asPng(*painted) : *painted;
            const DeltaDecoder::Image& pixels = held->second.pixels;
            if (pixels == expected)
                continue;
            std::size_t differ = 0, first = 0;
            for (std::size_t i = 0; i < pixels.size() && i < expected.size(); ++i)
                if (pixels[i] != expected[i] && differ++ == 0)
                    first = i;
            char values[64] = "";
            std::snprintf(values, sizeof(values), " holds %08x, painted %08x", static_cast<unsigned>(pixels[first]),
                          static_cast<unsigned>(expected[first]));
            return "page " + std::to_string(index) + " (view " + std::to_string(page.viewId) + ", tiles of " +
                   page.canonicalView + ") holds a picture at " + key + (held->second.png ? " (a PNG)" : "") +
                   " that the core does not paint: " + std::to_string(differ) + " pixels differ, the first at " +
                   std::to_string(first % Pixels) + ',' + std::to_string(first / Pixels) + values;
        }
        return std::string();
    }

    /// What the core paints now for view, of a tile at part, x, y (twips) of pixels square, in R, G, B, A
    /// order; painted on the kit's loop, where the core is used, with the view that was current kept.
    std::optional<DeltaDecoder::Image> paintFor(int view, int part, int x, int y, int twips, int pixels) const
    {
        const std::shared_ptr<TOKitDocument> document = loadedDocument();
        if (!document)
            return std::nullopt;
        // Shared: a loop that answers after the wait has given up still has its promise.
        auto done = std::make_shared<std::promise<DeltaDecoder::Image>>();
        std::future<DeltaDecoder::Image> painted = done->get_future();
        const bool posted = postToRunLoop(
            [=]
            {
                const int current = document->currentView();
                document->switchToView(view);
                std::vector<unsigned char> canvas(static_cast<std::size_t>(pixels) * pixels * 4);
                document->paintPartTile(canvas.data(), canvas.size(), std::to_string(part).c_str(), 0, pixels,
                                        pixels, x, y, twips, twips, false);
                const int mode = document->tileMode();
                document->switchToView(current);
                done->set_value(DeltaDecoder::expected(canvas.data(), 0, 0, pixels, pixels, pixels, mode));
            });
        if (!posted || painted.wait_for(Page::DefaultWait) != std::future_status::ready)
            return std::nullopt;
        return painted.get();
    }

    /// Another program writes its version into the file: nothing of the document's may be in flight.
    std::string otherProgramWrites(const Step& step)
    {
        for (std::size_t i = 0; i < _pages.size(); ++i)
        {
            const std::string fault = settle(i);
            if (!fault.empty())
                return fault;
        }
        const std::string before = readAll(_path);
        const std::string theirs = "Theirs " + std::to_string(++_otherWrites) + '\n';
        const bool written = step.inPlace ? DocumentFolder::writeInPlace(_path, theirs)
                                          : DocumentFolder::replaceByRename(_path, theirs, "other");
        if (!written)
            return "the other program could not write the file";
        // At a time of its own, long past: a write in place of the same size in the same tick is one no
        // stamp can tell from the document's own (see FileStamp).
        const timespec times[2] = { { 1000000000 + 2 * _otherWrites, 0 }, { 1000000000 + 2 * _otherWrites, 0 } };
        ::utimensat(AT_FDCWD, _path.c_str(), times, 0);
        _reached.hit(step.inPlace ? "otherprogram/in-place" : "otherprogram/renamed-over");
        // The file holds the document's version unless it still holds the last write's: that one was
        // kept beside it, or an editor kept its own over it, meanwhile.
        if (!_foreign || before != *_foreign)
            _beforeForeign = before;
        _foreign = theirs;
        _foreignEver = true;
        _keptMineAfterForeign = false;
        _fileAtStart = fileState(_path);
        return std::string();
    }

    /// Page step.page's tab closes, and a new one joins in its place with the step's right.
    std::string reopen(const Step& step, bool answered)
    {
        RunPage& page = _pages[step.page];
        _reached.hit(std::string("reopen/") + rightName(page.right) + "->" + rightName(step.right));
        const bool lastLoaded =
            page.loaded && std::none_of(_pages.begin(), _pages.end(),
                                        [&](const RunPage& other) { return &other != &page && other.loaded; });
        if (lastLoaded)
            _textWhenUnloaded = documentText();
        if (page.mayEdit())
            _everEditor = true;
        page.page->close();
        AppDocRegistry::deallocate(page.appDocId);
        // The broker lets the page go on its thread: a new page then finds the document as the others left it.
        if (!passBroker() || !passBroker())
            return "the broker did not let page " + std::to_string(step.page) + " go";
        std::string fault = openPage(static_cast<std::size_t>(step.page), step.right);
        if (!fault.empty())
            return fault;
        (void)answered;
        return std::string();
    }

    /// Waits until page index has heard count messages that start with prefix; bounded.
    std::string awaitCount(int index, const std::string& prefix, std::size_t count)
    {
        RunPage& page = _pages[index];
        const auto deadline = std::chrono::steady_clock::now() + Page::DefaultWait;
        while (page.page->count(prefix) < count)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return "page " + std::to_string(index) + " did not hear " + std::to_string(count) + " times \"" + prefix +
                       "\":\n" + page.page->describe();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return checkMessages(static_cast<std::size_t>(index));
    }

    /// A rename asked by a page is answered to it: refused, or failed (the local file keeps its name).
    std::string checkRenameAnswered(int index)
    {
        RunPage& page = _pages[index];
        const std::size_t asked = page.renamesAsked;
        // Its save comes first: the answer may follow the status.
        if (const std::string fault = awaitCount(index, "error: cmd=renamefile ", asked); !fault.empty())
            return fault;
        const std::size_t answered = page.page->count("error: cmd=renamefile ");
        _reached.hit("checked-rename-answer");
        if (answered != asked)
            return "page " + std::to_string(index) + " asked " + std::to_string(asked) + " renames and got " +
                   std::to_string(answered) + " answers:\n" + page.page->describe();
        if (page.loaded && !page.mayEdit() && page.page->count("error: cmd=renamefile kind=notallowed") != answered)
            return "page " + std::to_string(index) + " (" + rightName(page.right) + ") was not refused its rename";
        return std::string();
    }

    /// Another program's version is in the file, or kept beside it; or a page chose to keep its own over it.
    std::string checkForeignVersionKept(const Step& step, bool mayChange)
    {
        _reached.hit("checked-foreign-version-kept");
        const std::string file = readAll(_path);
        if (file == *_foreign)
            return std::string();
        if (const std::string copy = foreignCopy(); !copy.empty())
        {
            if (file != asSaved(documentText()))
                return "another program's version was kept as " + copy + " but the file holds \"" + file +
                       "\", not the document \"" + documentText() + '"';
            return resolveForeign();
        }
        // The idle run sees the very step write the document; the busy run, that an editor's "keep mine"
        // went out since (the document may have changed after it wrote).
        const bool keptMine = _idle ? step.act == Act::KeepMine && mayChange && _conflictTold &&
                                          file == asSaved(documentText())
                                    : _keptMineAfterForeign;
        if (keptMine)
        {
            _reached.hit("keepmine-wrote");
            return resolveForeign();
        }
        return "another program's version \"" + *_foreign + "\" was written over untold by \"" +
               step.line.substr(0, 80) + "\": the file holds \"" + file + "\", the document \"" + documentText() + '"';
    }

    /// Another program's version is settled: kept beside the file, or written over by a page's word.
    /// Every page hears the conflict that is over before it is forgotten: a page that had not heard it
    /// yet would otherwise tell it as a conflict about the next write, which no save has met.
    std::string resolveForeign()
    {
        for (std::size_t i = 0; i < _pages.size(); ++i)
        {
            const std::string fault = settle(i);
            if (!fault.empty())
                return fault;
        }
        _foreign.reset();
        _conflictTold = false;
        return std::string();
    }

    /// The name of the copy beside the file that holds the other program's version; empty when none.
    std::string foreignCopy() const
    {
        const std::string name = std::filesystem::path(_path).filename().string();
        for (const auto& entry : std::filesystem::directory_iterator(_folder))
        {
            const std::string other = entry.path().filename().string();
            if (DocumentFolder::isConflictCopyOf(other, name) && readAll(entry.path().string()) == *_foreign)
                return other;
        }
        return std::string();
    }

    /// The document's text without the protection's line, as an export writes it.
    std::string bodyOf(const std::string& text) const
    {
        return text.starts_with(_header) ? text.substr(_header.size()) : text;
    }

    std::string checkExported(std::size_t index, const std::string& path, const std::string& message)
    {
        _reached.hit("checked-export");
        if (!std::filesystem::is_regular_file(path))
            return "page " + std::to_string(index) + " was told of an export that wrote no file: " + message;
        // Answered before anything after it ran (the idle run): the file holds the document as it is.
        // The stand-in writes a PDF of the text, and another kind of document as its own.
        const std::string exported = readAll(path);
        const std::string expected = path.ends_with(".pdf") ? DocumentFiles::makePdf(bodyOf(documentText()))
                                                            : asSaved(documentText());
        if (_idle && exported != expected)
            return "page " + std::to_string(index) + "'s export wrote \"" + exported.substr(0, 300) +
                   "\", not the document \"" + documentText() + "\" in its format: " + message.substr(0, 200);
        return std::string();
    }

    bool passBroker()
    {
        const std::shared_ptr<DocumentBroker> broker = brokerOf(_url);
        if (!broker)
            return false;
        const std::shared_ptr<TerminatingPoll> poll = broker->getPoll().lock();
        return poll && runOn(*poll, [] { return true; });
    }

    static std::shared_ptr<DocumentBroker> brokerOf(const std::string& url)
    {
        const std::string key = RequestDetails::getDocKey(RequestDetails::sanitizeURI(url));
        std::lock_guard<std::mutex> lock(DocBrokersMutex);
        const auto it = DocBrokers.find(key);
        return it != DocBrokers.end() ? it->second : nullptr;
    }

    static constexpr const char* NoDocument = "<no document>";

    /// The file that a save of the document's text writes: the protection's line first.
    std::string asSaved(const std::string& text) const { return text.starts_with(_header) ? text : _header + text; }

    /// The text the core holds for the document the first page's tab leads to.
    std::string documentText() const
    {
        const std::shared_ptr<TOKitDocument> document = loadedDocument();
        return document ? testingOf(getSharedOffice().get())->documentText(document.get()) : std::string(NoDocument);
    }

    /// The core's document, as the tab that loaded it first found it in its registry entry: a tab
    /// that joins a loaded document finds none in its own (see checkRegistry).
    std::shared_ptr<TOKitDocument> loadedDocument() const
    {
        if (std::none_of(_pages.begin(), _pages.end(), [](const RunPage& p) { return p.loaded; }))
            return nullptr;
        return _document.lock();
    }

    std::string checkRegistry()
    {
        for (std::size_t i = 0; i < _pages.size(); ++i)
        {
            const std::shared_ptr<AppDocEntry> entry = AppDocRegistry::get(_pages[i].appDocId);
            const std::shared_ptr<TOKitDocument> document = entry ? entry->getDocument() : nullptr;
            if (!document)
                continue;
            const std::shared_ptr<DocumentBroker> broker = entry->getBroker();
            if (broker && broker != brokerOf(_url))
                return "page " + std::to_string(i) + "'s registry entry leads to another document's broker";
        }
        return std::string();
    }

    bool waitForTheEnd() const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (brokerOf(_url))
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    std::string checkTheFile()
    {
        const FileState& before = _fileAtStart;
        const FileState after = fileState(_path);
        if ((after.mode & 07777) != (before.mode & 07777) || !S_ISREG(after.mode))
            return "the file's mode changed";
        if (after.links != before.links)
            return "the file's links changed";
        _savedText = after.content;
        const std::string name = std::filesystem::path(_path).filename().string();
        std::set<std::string> allowed{ name };
        for (int i = 1; i <= _saveAsCount; ++i)
            allowed.insert("saved-" + std::to_string(i) + '.' + _plan.extension);
        for (const std::string& target : _exportFiles)
            allowed.insert(std::filesystem::path(target).filename().string());
        std::vector<std::string> usersCopies;
        for (const auto& entry : std::filesystem::directory_iterator(_folder))
        {
            const std::string other = entry.path().filename().string();
            if (_foreignEver && DocumentFolder::isConflictCopyOf(other, name))
                continue;
            if (_foreignEver && DocumentFolder::isUsersCopyOf(other, name))
            {
                usersCopies.push_back(readAll(entry.path().string()));
                continue;
            }
            if (!allowed.count(other))
                return "the document's folder holds " + other;
        }
        const bool anyEditor =
            _everEditor || std::any_of(_pages.begin(), _pages.end(), [](const RunPage& p) { return p.mayEdit(); });
        if (_foreign)
        {
            _reached.hit("checked-foreign-version-at-the-end");
            // Never written over untold: in the file, or kept beside it; unless an editor kept its own.
            const bool kept = after.content == *_foreign || !foreignCopy().empty();
            if (!kept && !(_keptMineAfterForeign && after.content == asSaved(_finalText)))
                return "another program's version \"" + *_foreign + "\" is gone: the file holds \"" +
                       after.content + '"';
            // The user's version is kept too: in the file or beside it, unless the file held it already
            // when the other program wrote.
            const std::string mine = asSaved(_finalText);
            if (anyEditor && mine != _beforeForeign && after.content != mine &&
                std::find(usersCopies.begin(), usersCopies.end(), mine) == usersCopies.end())
                return "the users' version \"" + mine + "\" is lost: the file holds \"" + after.content +
                       "\", another program's \"" + *_foreign + '"';
            return std::string();
        }
        if (!anyEditor && after.content != before.content)
            return "a document no page could edit was written";
        // The last editor's leaving saves what the document holds.
        if (anyEditor && !_plan.fileReadOnly && after.content != asSaved(_finalText))
            return "the file holds \"" + after.content + "\", not the document \"" + asSaved(_finalText) + '"';
        return std::string();
    }

    const Plan& _plan;
    const std::string _folder;
    const bool _idle;
    Reached& _reached;
    std::string _path;
    std::string _header;
    std::string _url;
    std::vector<std::string> _pagePaths;
    bool _pagesOpened = false;
    std::vector<RunPage> _pages;
    std::weak_ptr<TOKitDocument> _document;
    int _saveAsCount = 0;
    int _exportCount = 0;
    std::vector<std::string> _exportFiles;
    int _otherWrites = 0;
    /// The version another program wrote last, while no page has kept its own over it.
    std::optional<std::string> _foreign;
    bool _foreignEver = false;
    /// What the file held before the first of those writes: the document's version then.
    std::string _beforeForeign;
    bool _conflictTold = false;
    /// An editor answered with "keep mine" after the last write (the busy run cannot tell when it came).
    bool _keptMineAfterForeign = false;
    /// The file as the session began, or as another program left it.
    FileState _fileAtStart;
    /// The document when its last loaded page left, for an end without any.
    std::optional<std::string> _textWhenUnloaded;
    bool _everEditor = false;


    std::string _finalText;
    std::string _savedText;
};

class UserSessionsTest : public EndToEndTest
{
protected:
    /// Runs the seeds; each that goes wrong fails the test with its plan, and the rest still run.
    void runSeeds(const std::vector<uint64_t>& seeds, const std::string& filter)
    {
        Reached reached;
        std::vector<uint64_t> failed;
        for (const uint64_t seed : seeds)
        {
            const Plan plan = drawPlan(seed);
            std::string fault;
            std::string busyText;
            std::string idleText;
            {
                const char* const logged = std::getenv("TARNWICK_USER_SESSIONS_LOG");
                std::optional<LogCapture> debugLog;
                // The log of the run that went wrong, or of the idle run when both ran.
                auto printLog = [&](const char* run)
                {
                    if (!debugLog)
                        return;
                    std::cout << "[user sessions] the " << run << " run's log:\n";
                    for (const std::string& line : debugLog->lines())
                        if (line.find(logged) != std::string::npos)
                            std::cout << line << '\n';
                    debugLog.reset();
                };
                if (logged)
                    debugLog.emplace("debug");
                SessionRun busy(plan, _files / ("seed" + std::to_string(seed) + "-busy"), false, reached);
                fault = busy.run();
                if (!fault.empty())
                    fault = "the busy run: " + fault;
                if (!fault.empty())
                    printLog("busy");
                busyText = busy.finalText();
                if (fault.empty())
                {
                    if (logged)
                        debugLog.emplace("debug");
                    SessionRun idle(plan, _files / ("seed" + std::to_string(seed) + "-idle"), true, reached);
                    fault = idle.run();
                    if (!fault.empty())
                        fault = "the idle run: " + fault;
                    printLog("idle");
                    idleText = idle.finalText();
                    if (fault.empty() && busyText != idleText)
                        fault = "the busy kit's document \"" + busyText + "\" differs from the idle kit's \"" +
                                idleText + '"';
                }
            }
            for (const char* run : { "-busy", "-idle" })
                std::filesystem::remove_all(_files / ("seed" + std::to_string(seed) + run));
            if (fault.empty())
                continue;
            failed.push_back(seed);
            ADD_FAILURE() << fault << '\n'
                          << plan.describe() << "replay: TARNWICK_USER_SESSIONS_SEED=" << seed
                          << " wsd_usersessions_tests --gtest_filter='" << filter << '\'';
        }
        std::cout << "[user sessions] " << reached.text() << "failed=" << failed.size();
        for (const uint64_t seed : failed)
            std::cout << ' ' << seed;
        std::cout << std::endl;
    }

private:
    TempDirectory _files;
};

class UserSessionsRange : public UserSessionsTest, public ::testing::WithParamInterface<int>
{
};

/// Every seed that ever failed, with what it found; they run in the suite beside the default count.
const std::vector<uint64_t>& keptSeeds()
{
    static const std::vector<uint64_t> seeds = {
        1,    // a view in view mode kept its version over another program's ("savetostorage")
        9,    // the busy run's "keep mine" is known only when its run ends (model)
        17,   // a view left before the broker heard where another's typing moved its cursor (model)
        33,   // tiles shared by the views of one canonical view showed a view's cursor (the stand-in's marks)
        133,  // typing merged while busy was undone letter by letter while idle (the stand-in's undo)
        186,  // a page heard a conflict that was over late, and it stood for the next write's (model)
        250,  // a view in view mode that gives the password to modify edits (model)
        264,  // a glyph's edge rounded a step apart in a combined tile (the stand-in's painting)
        328,  // an undo of another sheet's edit left that sheet's tiles stale (the stand-in's invalidation)
        365,  // a page refused for the password kept its version over another program's and closed the document
        465,  // a view left before the broker heard where another's typing moved its cursor (model)
        634,  // typing merged while busy was undone letter by letter while idle (the stand-in's undo)
        1156, // a save-as of an emptied document writes an empty file (model)
        1527, // typing merged while busy was undone letter by letter while idle (the stand-in's undo)
        3394, // the end's tiles came from the cache before the last edit's invalidation came (model)
        3735, // the end's tiles came from the cache before the last edit's invalidation came (model)
        3762, // a view left before the broker heard where its cursor or selection had gone: the view that
              // joined next was put back elsewhere, and its typing replaced a letter more (model)
        1975, // a page heard a conflict that was over late, and it stood for the next write's (model)
        507,  // a page that joined again through a hard link after another program's file was renamed
              // over the document's came to the old file, another document (model)
    };
    return seeds;
}

TEST_F(UserSessionsTest, EverySeedThatFailedOncePassesNow)
{
    runSeeds(keptSeeds(), "UserSessionsTest.EverySeedThatFailedOncePassesNow");
}

TEST_P(UserSessionsRange, EveryUserSeesTheirRightsAndTheFileHoldsTheDocument)
{
    const int range = GetParam();
    const std::vector<uint64_t> seeds = seedrange::seedsOf("TARNWICK_USER_SESSIONS", range, Ranges, DefaultSeeds);
    runSeeds(seeds, "Seeds/UserSessionsRange.*/" + std::to_string(range));
}

INSTANTIATE_TEST_SUITE_P(Seeds, UserSessionsRange, ::testing::Range(0, Ranges));
} // namespace
