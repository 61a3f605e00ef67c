// Seeded schedules of two documents whose names differ by the extension that
// the kit's retry adds ("notes" and "notes.odt"), each with an edit that
// another program's version stands against and cannot be copied beside, so
// that each end keeps its user's version under a name of its own, both in the
// same second: beside the files in one folder, or in the data folder from two
// folders that take no new name. Each broker is stepped by the test with a kit
// of its own (KitModel); the seed decides which ends first and how far apart,
// whether the window closes or the server shuts down, how long the kits work
// on a save-as, whether the core can write a name without an extension, and
// whether a page's own save-as (written or failed) is still in the kit's hands
// as the end sends its own. After each schedule:
//  - each user's version is told kept once, in a file of its own, and that
//    file holds what its kit wrote there;
//  - a page open at the end heard that file's name once;
//  - the documents keep the other program's versions, and nothing else is
//    left in their folders or the data folder (no empty name);
//  - a page's own save-as wrote its file, or failed, and was told to nobody else.
// TARNWICK_PAIR_SEED=<n> replays one seed with the brokers' log;
// TARNWICK_PAIR_SEEDS=<n> runs n seeds from 1.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <cerrno>

#include <Poco/URI.h>

#include "common/DataFolder.hpp"
#include "common/FileNames.hpp"
#include "common/NewNameCopy.hpp"
#include "common/ShutdownFlags.hpp"
#include "common/test/FileTime.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"
#include "platform/fileurl/FileUrl.hpp"
#include "wsd/ForeignVersion.hpp"
#include "wsd/test/DocumentFolder.hpp"
#include "wsd/test/KitModel.hpp"
#include "wsd/test/SaveTestFixture.hpp"
#include "wsd/test/SeededScheduleRun.hpp"
#include "wsd/test/SteppedBroker.hpp"
#include "wsd/test/UntimedSaveTest.hpp"

namespace
{
using std::chrono::milliseconds;

#ifdef TARNWICK_SLOW_TESTS
constexpr uint64_t DefaultSeeds = 200'000;
#else
constexpr uint64_t DefaultSeeds = 5'000;
#endif

/// The time let pass at each step: every duration of the kits' is a multiple of it.
constexpr milliseconds Step{100};
/// Steps the brokers have to end in once both ends began.
constexpr int EndSteps = 3000;
/// The second both ends name what they keep as of: long past, so no other file bears it.
constexpr std::time_t SameSecond = 946'684'800;

const std::string UsersCopyTold = std::string("error: cmd=storage kind=") + ForeignVersion::UsersCopyKind + " errordetail=";

/// The names without an extension of the pairs; the other document of each bears ".odt" besides.
const std::vector<std::string>& bareNames()
{
    static const std::vector<std::string> names = {"notes", "Budget 100%", "a#b c%41", "\xC3\x9C" "bersicht \xE2\x82\xAC",
                                                   std::string(251, 'n')};
    return names;
}

bool isBareUsersCopy(const std::string& path)
{
    const std::string name = path.substr(path.rfind('/') + 1);
    return name.find(" (not saved over a newer version ") != std::string::npos &&
           FileUtil::extractFileExtension(name).empty();
}

std::optional<uint64_t> envNumber(const char* name)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return std::nullopt;
    return std::strtoull(text, nullptr, 10);
}

/// How many seeds reached each new path.
struct Reached
{
    uint64_t seeds = 0;
    /// A page's own save-as was answered by its kit while the end waited for its own.
    uint64_t pageAnsweredWhileEndWaits = 0;
    /// ... and that answer was a failure.
    uint64_t pageFailedWhileEndWaits = 0;
    /// The document with the extension was kept under another name than its first: the bare
    /// document's retry would write that one.
    uint64_t extendedSteppedAside = 0;
    /// The bare document's version was kept under its name with the retry's extension.
    uint64_t retryKept = 0;
    uint64_t inDataFolder = 0;
    uint64_t shutdown = 0;
    /// Both ends reserved in the same step.
    uint64_t sameStep = 0;

    std::string text() const
    {
        std::ostringstream out;
        out << "seeds=" << seeds << " page-answered-while-end-waits=" << pageAnsweredWhileEndWaits
            << " page-failed-while-end-waits=" << pageFailedWhileEndWaits
            << " extended-stepped-aside=" << extendedSteppedAside << " retry-kept=" << retryKept
            << " in-data-folder=" << inDataFolder << " shutdown=" << shutdown << " same-step=" << sameStep;
        return out.str();
    }
};

/// One document of the pair: its stepped broker, its kit, its one view.
struct Document
{
    std::string path;
    std::string typed;
    std::unique_ptr<SteppedBroker> stepped;
    std::unique_ptr<KitModel> kit;
    std::shared_ptr<ClientSession> session;
    /// What the kit wrote where it was asked to save as, last write first.
    std::map<std::string, std::string> wrote;
    /// The page's own save-as target, when it asked for one, and whether the core fails it.
    std::string pageTarget;
    bool pageFails = false;
    /// Save-as the broker sent for the end and the kit has not answered yet.
    int endSaveAsOwed = 0;
    bool pageAnsweredWhileEndWaits = false;
};

class PairSchedule
{
public:
    PairSchedule(uint64_t seed, const std::string& folder, const std::string& dataFolder)
        : _rng(seed)
        , _dataFolder(dataFolder)
    {
        const std::string& bare = bareNames()[pick(static_cast<int>(bareNames().size()))];
        _inDataFolder = pick(2) == 0;
        _shutdown = pick(3) == 0;
        _coreRefusesBare = pick(2) == 0;
        _bareFirst = pick(4) != 0;
        static constexpr int Gaps[] = {0, 0, 1, 5, 20};
        _gap = Gaps[pick(5)];
        const std::string bareFolder = folder + (_inDataFolder ? "/a/" : "/");
        const std::string extendedFolder = folder + (_inDataFolder ? "/b/" : "/");
        _pageFolder = folder + " page/";
        std::filesystem::create_directories(bareFolder);
        std::filesystem::create_directories(extendedFolder);
        std::filesystem::create_directories(_pageFolder);
        _docs[0].path = bareFolder + bare;
        _docs[0].typed = "a";
        _docs[1].path = extendedFolder + bare + ".odt";
        _docs[1].typed = "b";
        for (Document& doc : _docs)
        {
            DocumentFolder::writeInPlace(doc.path, "Hello");
            setFileTime(doc.path, May1st2024);
            doc.stepped = std::make_unique<SteppedBroker>(doc.path, &_ahead);
            doc.kit = std::make_unique<KitModel>(
                [this, &doc](const std::string& message)
                {
                    heard(doc, message);
                    doc.stepped->kitSend(message);
                },
                kitChoices(doc));
        }
        _trace << (_inDataFolder ? "two folders" : "one folder") << ", \"" << bare << "\", "
               << (_coreRefusesBare ? "core refuses bare names, " : "") << (_bareFirst ? "bare" : "extended")
               << " ends first, " << _gap << " steps apart, " << (_shutdown ? "shutdown" : "windows close") << "; ";
    }

    ~PairSchedule()
    {
        if (_shutdown)
            ShutdownFlags::resetShutdownState();
        FileUtil::Testing::setLinkFailure(0);
        FileUtil::Testing::setCreateFailure(nullptr);
        ForeignVersion::Testing::setNow(0);
    }

    PairSchedule(const PairSchedule&) = delete;
    PairSchedule& operator=(const PairSchedule&) = delete;

    /// Runs the schedule; an empty text, or what went wrong.
    std::string run()
    {
        for (Document& doc : _docs)
        {
            doc.session = doc.stepped->join("1");
            if (!doc.session)
                return "the view of \"" + doc.path + "\" was not admitted";
        }
        if (!stepUntil([&] { return std::all_of(_docs.begin(), _docs.end(), [](const Document& doc)
                                                { return doc.session->getState() == SessionState::LIVE; }); }))
            return "the views did not load";
        for (Document& doc : _docs)
            SteppedBroker::input(doc.session, "textinput id=0 text=" + doc.typed);
        if (!stepUntil([&] { return std::all_of(_docs.begin(), _docs.end(), [](const Document& doc)
                                                { return doc.kit->modified() && doc.stepped->broker->isModified(); }); }))
            return "the edits were not taken";
        // Another program writes each file; its version cannot be copied beside it.
        for (int i = 0; i < 2; ++i)
        {
            DocumentFolder::writeInPlace(_docs[i].path, "Theirs " + _docs[i].typed);
            setFileTime(_docs[i].path, May1st2024 + 60);
        }
        FileUtil::Testing::setLinkFailure(EIO);
        if (_inDataFolder)
        {
            const std::vector<std::string> refusing = {DocumentFolder::folderOf(_docs[0].path),
                                                       DocumentFolder::folderOf(_docs[1].path)};
            FileUtil::Testing::setCreateFailure(
                [refusing](const std::string& path)
                { return std::find(refusing.begin(), refusing.end(), DocumentFolder::folderOf(path)) != refusing.end()
                             ? EACCES : 0; });
        }
        ForeignVersion::Testing::setNow(SameSecond);
        // A page's own save-as, which the kit may still work on as the end sends its own.
        for (Document& doc : _docs)
        {
            if (pick(2) != 0)
                continue;
            doc.pageTarget = _pageFolder + "mine " + doc.typed + (pick(2) == 0 ? ".odt" : "");
            doc.pageFails = pick(3) == 0;
            _trace << "page " << doc.typed << " saves as \"" << doc.pageTarget.substr(_pageFolder.size()) << '"'
                   << (doc.pageFails ? " (fails)" : "") << "; ";
            SteppedBroker::input(doc.session, "saveas url=" + Platform::fileUrlOfPath(doc.pageTarget));
        }
        if (pick(2) == 0)
            steps(1);
        if (_shutdown)
        {
            _trace << "server shuts down; ";
            ShutdownFlags::requestShutdown();
        }
        else
        {
            Document& first = _docs[_bareFirst ? 0 : 1];
            Document& second = _docs[_bareFirst ? 1 : 0];
            _trace << "close " << first.typed << "; ";
            SteppedBroker::close(first.session);
            steps(_gap);
            _trace << "close " << second.typed << "; ";
            SteppedBroker::close(second.session);
        }
        int taken = 0;
        while (!std::all_of(_docs.begin(), _docs.end(), [](const Document& doc) { return doc.stepped->ended(); }))
        {
            if (++taken > EndSteps)
                return "the brokers did not end within " + std::to_string(EndSteps) + " steps";
            steps(1);
        }
        for (Document& doc : _docs)
            doc.stepped->finish();
        return check();
    }

    std::string trace() const { return _trace.str(); }

    void count(Reached& reached) const
    {
        ++reached.seeds;
        const auto any = [&](auto test) { return std::any_of(_docs.begin(), _docs.end(), test); };
        reached.pageAnsweredWhileEndWaits += any([](const Document& doc) { return doc.pageAnsweredWhileEndWaits; });
        reached.pageFailedWhileEndWaits +=
            any([](const Document& doc) { return doc.pageAnsweredWhileEndWaits && doc.pageFails; });
        reached.extendedSteppedAside += _extendedSteppedAside;
        reached.retryKept += _retryKept;
        reached.inDataFolder += _inDataFolder;
        reached.shutdown += _shutdown;
        reached.sameStep += _sameStep;
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(_rng); }

    KitModel::Choices kitChoices(Document& doc)
    {
        KitModel::Choices choices;
        // A save-as keeps the kit busy for a while: a page's and an end's may meet in its hands.
        choices.duration = [this](const std::string&, const std::string& command)
        {
            static constexpr int Busy[] = {0, 1, 3, 10};
            return command.starts_with("saveas ") ? Step * Busy[pick(4)] : milliseconds(0);
        };
        choices.savedAs = [this, &doc](const std::string&, const std::string& path)
        {
            const bool page = path.starts_with(_pageFolder);
            if ((page && doc.pageFails) || (!page && _coreRefusesBare && isBareUsersCopy(path)))
                return false;
            if (!DocumentFolder::writeAsTheCore(path, doc.kit->content()))
                return false;
            doc.wrote[path] = doc.kit->content();
            return true;
        };
        choices.path = doc.path;
        choices.wasModified = true;
        return choices;
    }

    /// What the broker sent each kit, taken; the kits work up to now.
    void playKits()
    {
        for (Document& doc : _docs)
        {
            for (const std::string& message : doc.stepped->kitTake())
            {
                const std::string command = message.substr(message.find(' ') + 1);
                if (command.starts_with("saveas ") && !isPageTarget(doc, command))
                {
                    ++doc.endSaveAsOwed;
                    _reserved.push_back(_now);
                }
                doc.kit->receive(message, _now);
            }
            doc.kit->run(_now);
        }
    }

    /// Lets n steps pass for both brokers and both kits.
    void steps(int n)
    {
        for (int i = 0; i < n; ++i)
        {
            playKits();
            _now += Step;
            // One clock: the first pass lets the time pass, the second reads it.
            bool first = true;
            for (Document& doc : _docs)
            {
                if (!doc.stepped->ended())
                    doc.stepped->pass(first ? Step : milliseconds(0));
                else if (first)
                {
                    _ahead += Step;
                    DocumentBroker::Clock::setAhead(_ahead);
                }
                first = false;
            }
            playKits();
        }
    }

    template <typename Done> bool stepUntil(Done done)
    {
        for (int i = 0; i < 200; ++i)
        {
            if (done())
                return true;
            steps(1);
        }
        return done();
    }

    /// Whether a save-as, or its answer, names the page's own target (or that name as the kit's retry extends it).
    static bool isPageTarget(const Document& doc, const std::string& text)
    {
        return !doc.pageTarget.empty() && text.find("url=" + Platform::fileUrlOfPath(doc.pageTarget)) != std::string::npos;
    }

    /// Notes the kit's answers to save-as as they go to the broker.
    void heard(Document& doc, const std::string& message)
    {
        const std::string body = message.substr(message.find(' ') + 1);
        if (!body.starts_with("saveas:") && !body.starts_with("error: cmd=saveas"))
            return;
        const bool page = isPageTarget(doc, body) || (!doc.pageTarget.empty() && body.starts_with("error:") &&
                                                      body.find(" filename=mine%20") != std::string::npos);
        if (page)
            doc.pageAnsweredWhileEndWaits = doc.pageAnsweredWhileEndWaits || doc.endSaveAsOwed > 0;
        else if (doc.endSaveAsOwed > 0)
            --doc.endSaveAsOwed;
    }

    std::string check()
    {
        std::vector<std::string> told;
        for (Document& doc : _docs)
        {
            const std::vector<std::string>& kept = doc.stepped->broker->usersCopiesKept();
            if (kept.size() != 1)
                return "\"" + doc.path + "\": the user's version was told kept " + std::to_string(kept.size()) + " times";
            const std::string& path = kept.front();
            const auto wrote = doc.wrote.find(path);
            if (wrote == doc.wrote.end() || readAll(path) != wrote->second ||
                wrote->second.find('\n' + doc.typed) == std::string::npos)
                return "\"" + doc.path + "\": told kept as \"" + path + "\", which holds no version its kit wrote there";
            if (std::find(told.begin(), told.end(), path) != told.end())
                return "both users' versions told kept as \"" + path + '"';
            told.push_back(path);
            if (_shutdown)
            {
                std::size_t heard = 0;
                for (const std::string& line : doc.stepped->client("1"))
                    if (line.starts_with(UsersCopyTold))
                    {
                        std::string named;
                        Poco::URI::decode(line.substr(UsersCopyTold.size()), named);
                        if (named != path)
                            return "the page of \"" + doc.path + "\" heard its version kept as \"" + named +
                                   "\", not \"" + path + '"';
                        ++heard;
                    }
                if (heard != 1)
                    return "the page of \"" + doc.path + "\" heard its version kept " + std::to_string(heard) + " times";
            }
            if (!doc.pageTarget.empty())
            {
                const auto page = doc.wrote.find(doc.pageTarget);
                const bool written = page != doc.wrote.end() && readAll(doc.pageTarget) == page->second;
                if (written == doc.pageFails)
                    return "the page's own save-as of \"" + doc.path + "\" " + (doc.pageFails ? "failed" : "was written") +
                           ", and its file is " + (written ? "there" : "not there");
            }
            if (readAll(doc.path) != "Theirs " + doc.typed)
                return "\"" + doc.path + "\" does not keep the other program's version";
        }
        // Nothing else: the documents, and the users' versions told.
        std::vector<std::string> expected = told;
        for (const Document& doc : _docs)
            expected.push_back(doc.path);
        std::vector<std::string> folders = {_dataFolder + "/Kept versions/"};
        for (const Document& doc : _docs)
            if (std::find(folders.begin(), folders.end(), DocumentFolder::folderOf(doc.path)) == folders.end())
                folders.push_back(DocumentFolder::folderOf(doc.path));
        for (const std::string& folder : folders)
            for (const std::string& name : DocumentFolder::namesIn(folder))
                if (std::find(expected.begin(), expected.end(), folder + name) == expected.end())
                    return "left in \"" + folder + "\": \"" + name + '"';
        std::tm local{};
        ::localtime_r(&SameSecond, &local);
        const std::string extendedFirst = DocumentFolder::folderOf(told[1]) +
                                          ForeignVersion::usersCopyName(_docs[1].path.substr(_docs[1].path.rfind('/') + 1), local, 1);
        _extendedSteppedAside = told[1] != extendedFirst;
        _retryKept = !told[0].ends_with(")") && isBareUsersCopy(told[0].substr(0, told[0].size() - 4));
        _sameStep = _reserved.size() >= 2 && _reserved[0] == _reserved[1];
        return std::string();
    }

    std::mt19937_64 _rng;
    const std::string _dataFolder;
    std::string _pageFolder;
    DocumentBroker::Clock::duration _ahead{};
    milliseconds _now{0};
    std::array<Document, 2> _docs;
    bool _inDataFolder = false;
    bool _shutdown = false;
    bool _coreRefusesBare = false;
    bool _bareFirst = true;
    int _gap = 0;
    /// When the brokers sent their ends' save-as.
    std::vector<milliseconds> _reserved;
    bool _extendedSteppedAside = false;
    bool _retryKept = false;
    bool _sameStep = false;
    std::ostringstream _trace;
};

class BrokerPairScheduleTest : public UntimedSaveTest
{
protected:
    BrokerPairScheduleTest()
    {
        const bool memory = ::access("/dev/shm", W_OK | X_OK) == 0;
        const ScopedEnv folder("TMPDIR", memory ? "/dev/shm" : std::getenv("TMPDIR"));
        _files = std::make_unique<TempDirectory>();
    }

    std::unique_ptr<TempDirectory> _files;
};
} // namespace

// Each seed: see the top of the file.
TEST_F(BrokerPairScheduleTest, TwoEndsWhoseNamesDifferByTheRetrysExtensionEachKeepTheirOwnVersionToldOnce)
{
    std::vector<uint64_t> seeds;
    if (const auto one = envNumber("TARNWICK_PAIR_SEED"))
        seeds.push_back(*one);
    else
        for (uint64_t seed = 1; seed <= envNumber("TARNWICK_PAIR_SEEDS").value_or(DefaultSeeds); ++seed)
            seeds.push_back(seed);
    std::unique_ptr<LogCapture> log;
    if (seeds.size() == 1)
        log = std::make_unique<LogCapture>("debug");
    const Poco::Path dataFolderBefore = getDataFolderPath();
    Reached reached;
    std::vector<uint64_t> failed;
    for (const uint64_t seed : seeds)
    {
        const std::string folder = *_files / ("pair" + std::to_string(seed));
        const std::string data = folder + "-data";
        std::filesystem::create_directories(data);
        setDataFolderPath(Poco::Path::forDirectory(data));
        std::string fault;
        {
            PairSchedule schedule(seed, folder, data);
            fault = SeededScheduleRun::run(schedule, reached);
        }
        SeededScheduleRun::removeFolders(folder, data, dataFolderBefore);
        if (fault.empty())
            continue;
        failed.push_back(seed);
        SeededScheduleRun::reportFault(seed, fault, log.get(), "TARNWICK_PAIR_SEED=" + std::to_string(seed));
    }
    std::cout << "[pair schedules] " << reached.text() << " failed=" << failed.size() << '\n';
}
