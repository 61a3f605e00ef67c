// Seeded sessions of users against one document through the whole server, its
// kits on the stand-in core and a real file: two to four pages with rights drawn
// from the seed (editing, view mode, a file that cannot be written, a password
// to open not given, a password to modify not given) send commands of the page
// protocol in an order drawn from the seed, while the kit is held or free.
// Every seed runs twice, on two files: as drawn ("busy": lines that meet a held
// kit wait in its queue together), and with every line answered before the next
// is sent ("idle"). Then:
//  - a view that may only read, or has not loaded, never changes the document
//    or its file (checked after each of its lines in the idle run), and reads
//    nothing of the document (no command values, no tiles);
//  - the busy run's document equals the idle run's, line for line the same;
//  - every tile message a page receives reads whole (a PNG, or key frames and
//    deltas that apply to the picture the page holds for that tile);
//  - every save-as is answered once, to the page that asked, naming its own
//    file, which holds that page's document;
//  - each tab's registry entry leads to its own document;
//  - after the last page has gone, the file holds the document, its mode and
//    its other names are as before, and the folder holds nothing but the file
//    and the save-as targets;
//  - nothing crashes, and every step ends within its bound.
// The seeds run in ranges, one test each, so that ctest spreads them; a range
// goes on past a failing seed and reports every one with a one-line replay.
// TARNWICK_USER_SESSIONS_SEED=<n> replays one seed (in the first range), with
// its steps; TARNWICK_USER_SESSIONS_SEEDS=<n> spreads n seeds over the ranges,
// from TARNWICK_USER_SESSIONS_FIRST (1 by default).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

#include "common/AppDocRegistry.hpp"
#include "common/Util.hpp"
#include "common/test/LogCapture.hpp"
#include "kit/test/DeltaDecoder.hpp"
#include "wsd/test/EndToEndFixture.hpp"

namespace
{
constexpr int Ranges = 4;
#ifdef TARNWICK_SLOW_TESTS
constexpr uint64_t DefaultSeeds = 400;
#else
constexpr uint64_t DefaultSeeds = 24;
#endif

/// A seed's own stream of numbers: the same seed draws the same session on every machine.
class Draw
{
public:
    // The seed is mixed first: seeds one apart would otherwise draw the same stream one number apart.
    explicit Draw(uint64_t seed)
        : _state(mix(seed + 0x632BE59BD9B4E019ULL))
    {
    }

    uint64_t next() { return mix(_state += 0x9E3779B97F4A7C15ULL); }
    uint64_t below(uint64_t n) { return next() % n; }
    bool percent(int p) { return below(100) < static_cast<uint64_t>(p); }
    template <typename T> const T& pick(const std::vector<T>& from) { return from[below(from.size())]; }

private:
    static uint64_t mix(uint64_t z)
    {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    uint64_t _state;
};

enum class Right
{
    Editor,
    ViewMode,       ///< an editor that switched its view to view mode
    ReadOnlyFile,   ///< the file cannot be written
    NoPassword,     ///< refused: the password to open not given
    LockedToModify, ///< the password to modify not given
};

const char* rightName(Right right)
{
    switch (right)
    {
        case Right::Editor: return "editor";
        case Right::ViewMode: return "view-mode";
        case Right::ReadOnlyFile: return "read-only-file";
        case Right::NoPassword: return "no-password";
        case Right::LockedToModify: return "locked-to-modify";
    }
    return "?";
}

enum class Protection
{
    None,
    ToOpen,
    ToModify,
};

/// What a step asks for, for the hit counts and the checks that follow it.
enum class Act
{
    Type,
    TextInput,
    Backspace,
    Arrow,
    Paste,
    SelectAll,
    Cut,
    Undo,
    Redo,
    MoveSlide,
    Save,
    SaveAs,
    Tiles,
    CommandValues,
    EditWithPassword,
    Mouse,
    CloseDocument,
};

const char* actName(Act act)
{
    static const char* const names[] = { "type",  "textinput", "backspace", "arrow",     "paste",
                                         "selectall", "cut",   "undo",      "redo",      "moveslide",
                                         "save",  "saveas",    "tiles",     "commandvalues", "editwithpassword",
                                         "mouse", "closedocument" };
    return names[static_cast<int>(act)];
}

struct Step
{
    int page = 0;
    Act act = Act::Type;
    std::string line;
    /// Sent while the kit is held, with the busy steps right before it.
    bool busy = false;
    /// Must leave the document and its file as they are, whoever sends it (checked as a reader's line).
    bool changesNothing = false;
};

struct Plan
{
    uint64_t seed = 0;
    std::string extension;
    std::string content;
    Protection protection = Protection::None;
    std::string password;
    bool fileReadOnly = false;
    std::vector<Right> rights;
    std::vector<Step> steps;

    std::string describe() const
    {
        std::ostringstream out;
        out << "seed " << seed << ": a ." << extension << " file"
            << (protection == Protection::ToOpen     ? " with a password to open"
                : protection == Protection::ToModify ? " with a password to modify"
                                                     : "")
            << (protection != Protection::None ? " \"" + password + '"' : std::string())
            << (fileReadOnly ? " that cannot be written" : "") << "; pages:";
        for (std::size_t i = 0; i < rights.size(); ++i)
            out << ' ' << i << '=' << rightName(rights[i]);
        out << '\n';
        for (const Step& step : steps)
            out << "  " << (step.busy ? "busy " : "idle ") << step.page << ": "
                << step.line.substr(0, std::min<std::size_t>(step.line.find('\n'), 120)) << '\n';
        return out.str();
    }
};

std::string pasteLine(const std::string& text)
{
    return "paste mimetype=text/plain;charset=utf-8\n" + Util::base64Encode(text);
}

#include "wsd/test/UserSessionProbes.hpp"

Plan drawPlan(uint64_t seed)
{
    Draw draw(seed);
    Plan plan;
    plan.seed = seed;
    switch (draw.below(3))
    {
        case 0:
            plan.extension = "odt";
            plan.content = "Hello\nWorld";
            break;
        case 1:
            plan.extension = "ods";
            plan.content = "1\n\f\n2";
            break;
        default:
            plan.extension = "odp";
            plan.content = "One\n\f\nTwo\n\f\nThree";
            break;
    }
    const uint64_t protection = draw.below(10);
    plan.protection = protection < 7 ? Protection::None : protection < 9 ? Protection::ToOpen : Protection::ToModify;
    if (plan.protection != Protection::None)
        // A load line carries the password as it is: no blank in it.
        plan.password = draw.pick<std::string>({ "secret", "a&b", "p=q/r?s", "100%", "\"q\\", "%26" });
    plan.fileReadOnly = draw.percent(10);

    const int pages = 2 + static_cast<int>(draw.below(3));
    for (int i = 0; i < pages; ++i)
    {
        Right right = Right::Editor;
        const uint64_t roll = draw.below(100);
        if (plan.fileReadOnly)
            right = Right::ReadOnlyFile;
        else if (i > 0 && roll < 25)
            right = Right::ViewMode;
        if (i > 0 && plan.protection == Protection::ToOpen && draw.percent(30))
            right = Right::NoPassword;
        if (plan.protection == Protection::ToModify && right != Right::ReadOnlyFile && draw.percent(40))
            right = Right::LockedToModify;
        plan.rights.push_back(right);
    }

    const int steps = 12 + static_cast<int>(draw.below(24));
    bool busy = false;
    for (int i = 0; i < steps; ++i)
    {
        Step step;
        step.page = static_cast<int>(draw.below(plan.rights.size()));
        // The kit is held for runs of steps: a run starts and ends at random.
        if (draw.percent(30))
            busy = !busy;
        step.busy = busy;
        const uint64_t roll = draw.below(100);
        if (roll < 18)
        {
            step.act = Act::Type;
            const char typed = draw.pick<char>({ 'a', 'b', 'c', 'x', 'Z', '1' });
            step.line = "key type=input char=" + std::to_string(int(typed)) + " key=0";
        }
        else if (roll < 28)
        {
            step.act = Act::TextInput;
            step.line = "textinput id=0 text=" + draw.pick<std::string>({ "q", "w%C3%A9", "yz" });
        }
        else if (roll < 36)
        {
            step.act = Act::Backspace;
            step.line = "key type=input char=8 key=1283";
        }
        else if (roll < 40)
        {
            step.act = Act::Arrow;
            step.line = "key type=input char=0 key=" + std::string(draw.percent(50) ? "1026" : "1027");
        }
        else if (roll < 45)
        {
            step.act = Act::Paste;
            step.line = pasteLine(draw.pick<std::string>({ "P", "line\nbreak", "\xC3\xA9t\xC3\xA9" }));
        }
        else if (roll < 51)
        {
            step.act = Act::SelectAll;
            step.line = "uno .uno:SelectAll";
        }
        else if (roll < 54)
        {
            step.act = Act::Cut;
            step.line = "uno .uno:Cut";
        }
        else if (roll < 62)
        {
            step.act = Act::Undo;
            step.line = draw.pick<std::string>({ "uno .uno:Undo", "uno .uno:Undo?Repeat:short=1", "uno .uno:Undo {}" });
        }
        else if (roll < 66)
        {
            step.act = Act::Redo;
            step.line = draw.pick<std::string>({ "uno .uno:Redo", "uno .uno:Redo?Repeat:short=1" });
        }
        else if (roll < 70 && plan.extension == "odp")
        {
            step.act = Act::MoveSlide;
            step.line = "moveselectedclientparts position=" + std::to_string(draw.below(3));
        }
        else if (roll < 74)
        {
            step.act = Act::Save;
            step.line = "save dontTerminateEdit=0 dontSaveIfUnmodified=0";
        }
        else if (roll < 79)
        {
            step.act = Act::SaveAs;
            // The target's name is made when the step runs: each run has its folder.
            step.line = draw.percent(50) ? "saveas own" : "saveas";
        }
        else if (roll < 90)
        {
            step.act = Act::Tiles;
            const int size = static_cast<int>(draw.pick<uint64_t>({ 3840, 1920, 7680 }));
            const int height = draw.percent(25) ? size * 2 : size;
            step.line = "tilecombine nviewid=0 part=0 width=256 height=256 tileposx=0," + std::to_string(size) +
                        " tileposy=0,0 tilewidth=" + std::to_string(size) + " tileheight=" + std::to_string(height);
        }
        else if (roll < 93)
        {
            step.act = Act::Mouse;
            const std::string at = " x=" + std::to_string(1440 + 144 * draw.below(8)) + " y=" + std::to_string(1440 + 288 * draw.below(3));
            step.line = "mouse type=buttondown" + at + " count=1 buttons=1 modifier=0";
        }
        else if (roll < 95)
        {
            // Only a view that may not edit asks: an editor's would end the session for everybody.
            step.act = Act::CloseDocument;
            step.line = "closedocument";
        }
        else if (roll < 98)
        {
            step.act = Act::CommandValues;
            step.line = "commandvalues command=" + draw.pick<std::string>({ ".uno:Undo", ".uno:AllPageSize", ".uno:ReadOnly" });
        }
        else if (plan.protection == Protection::ToModify)
        {
            step.act = Act::EditWithPassword;
            step.line = "editwithpassword password=" + Uri::encode(plan.password, "&=/?%#+ \"\\");
        }
        else
        {
            step.act = Act::Type;
            step.line = "key type=input char=109 key=0";
        }
        plan.steps.push_back(std::move(step));
    }
    addProbes(plan);
    return plan;
}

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

/// The fields of a tile message's first line, by name; lists stay text.
std::map<std::string, std::string> fieldsOf(const std::string& head)
{
    std::map<std::string, std::string> fields;
    std::istringstream in(head);
    std::string token;
    while (in >> token)
        if (const std::size_t equal = token.find('='); equal != std::string::npos)
            fields[token.substr(0, equal)] = token.substr(equal + 1);
    return fields;
}

std::vector<std::string> listOf(const std::string& text)
{
    std::vector<std::string> items;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, ','))
        items.push_back(item);
    return items;
}

/// A PNG read whole: its signature, then chunks up to IEND, which ends the bytes.
bool isWholePng(std::string_view bytes)
{
    if (bytes.size() < 8 || bytes.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8))
        return false;
    std::size_t at = 8;
    while (bytes.size() - at >= 12)
    {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const std::size_t length = (std::size_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        if (bytes.size() - at - 12 < length)
            return false;
        const bool end = bytes.substr(at + 4, 4) == "IEND";
        at += 12 + length;
        if (end)
            return at == bytes.size();
    }
    return false;
}

/// Decompresses one or more zstd frames one after another, as a page does.
bool decompressFrames(std::string_view bytes, std::vector<unsigned char>& out)
{
    ZSTD_DStream* stream = ZSTD_createDStream();
    ZSTD_inBuffer in{ bytes.data(), bytes.size(), 0 };
    std::vector<unsigned char> chunk(ZSTD_DStreamOutSize());
    std::size_t status = 0;
    while (in.pos < in.size)
    {
        ZSTD_outBuffer o{ chunk.data(), chunk.size(), 0 };
        status = ZSTD_decompressStream(stream, &o, &in);
        if (ZSTD_isError(status))
            break;
        out.insert(out.end(), chunk.data(), chunk.data() + o.pos);
    }
    ZSTD_freeDStream(stream);
    return !ZSTD_isError(status) && status == 0 && in.pos == in.size;
}

/// What a page knows of its tiles: the picture it holds at each place, keyed as the server keys
/// them, decoded as the page decodes them (a key frame and the deltas behind it, or deltas
/// against the picture it holds, or a PNG, whose pixels it keeps apart).
class PageTiles
{
public:
    using Image = DeltaDecoder::Image;

    /// Reads one tile message whole; an error names what could not be read.
    std::string take(const std::string& message)
    {
        const std::size_t newline = message.find('\n');
        if (newline == std::string::npos)
            return "a tile message without its picture: " + message.substr(0, 120);
        const std::string head = message.substr(0, newline);
        const std::string_view body = std::string_view(message).substr(newline + 1);
        auto fields = fieldsOf(head);
        const bool combined = head.starts_with("tilecombine:");
        const bool delta = head.starts_with("delta:");
        const std::vector<std::string> xs = listOf(fields["tileposx"]);
        const std::vector<std::string> ys = listOf(fields["tileposy"]);
        const std::vector<std::string> sizes = listOf(fields["imgsize"]);
        const int width = std::atoi(fields["width"].c_str());
        const int height = std::atoi(fields["height"].c_str());
        if (xs.size() != ys.size() || (combined && sizes.size() != xs.size()) || width <= 0 || height <= 0 ||
            width > 4096 || height > 4096)
            return "a tile message whose fields do not agree: " + head;
        std::size_t at = 0;
        for (std::size_t i = 0; i < xs.size(); ++i)
        {
            const std::size_t size = combined ? std::strtoull(sizes[i].c_str(), nullptr, 10) : body.size() - at;
            if (body.size() - at < size)
                return "a tile message shorter than its sizes: " + head;
            const std::string key = fields["part"] + ':' + xs[i] + ',' + ys[i] + ':' + fields["tilewidth"] + 'x' +
                                    fields["tileheight"] + (fields.count("id") ? ":id" + fields["id"] : "");
            const std::string fault = takeOne(key, body.substr(at, size), width, height, delta);
            if (!fault.empty())
                return fault + " (" + head + ')';
            at += size;
        }
        if (at != body.size())
            return "a tile message with bytes after its pictures: " + head;
        return std::string();
    }

    /// The pictures held, by key; a PNG's place holds no pixels.
    const std::map<std::string, std::optional<Image>>& pictures() const { return _pictures; }

private:
    std::string takeOne(const std::string& key, std::string_view bytes, int width, int height, bool isDelta)
    {
        if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0x89)
        {
            if (!isWholePng(bytes))
                return "a PNG at " + key + " that does not end where its message does";
            _pictures[key] = std::nullopt;
            return std::string();
        }
        if (!bytes.empty() && bytes[0] == 'Z')
            return keyframe(key, bytes.substr(1), width, height);
        if (!bytes.empty() && bytes[0] == 'D')
        {
            bytes.remove_prefix(1);
            isDelta = true;
        }
        if (!isDelta)
        {
            if (bytes.empty())
                return "a tile at " + key + " without a picture";
            return keyframe(key, bytes, width, height);
        }
        const auto held = _pictures.find(key);
        if (held == _pictures.end() || !held->second)
            return "a delta at " + key + " for a picture the page does not hold";
        if (bytes.empty())
            return std::string();
        std::vector<unsigned char> data;
        if (!decompressFrames(bytes, data))
            return "a delta at " + key + " that does not decompress";
        std::size_t pos = 0;
        return applyDeltas(key, data, pos, width, height, *held->second);
    }

    std::string keyframe(const std::string& key, std::string_view bytes, int width, int height)
    {
        std::vector<unsigned char> data;
        if (!decompressFrames(bytes, data))
            return "a key frame at " + key + " that does not decompress";
        Image image(static_cast<std::size_t>(width) * height, 0);
        std::size_t pos = 0;
        for (int y = 0; y < height; ++y)
            if (!DeltaDecoder::unpackRow(data, pos, width, &image[static_cast<std::size_t>(y) * width]))
                return "a key frame at " + key + " whose rows run out";
        const std::string fault = applyDeltas(key, data, pos, width, height, image);
        if (fault.empty())
            _pictures[key] = std::move(image);
        return fault;
    }

    /// Applies the deltas from pos to the end, each against the picture the one before made.
    static std::string applyDeltas(const std::string& key, const std::vector<unsigned char>& data, std::size_t pos,
                                   int width, int height, Image& image)
    {
        while (pos < data.size())
        {
            const Image previous = image;
            for (;;)
            {
                if (pos >= data.size())
                    return "a delta at " + key + " without its end";
                const unsigned char command = data[pos++];
                if (command == 't')
                    break;
                if (data.size() - pos < 3)
                    return "a delta at " + key + " cut short";
                const int a = data[pos], b = data[pos + 1], c = data[pos + 2];
                pos += 3;
                if (command == 'c')
                {
                    if (b + a > height || c + a > height)
                        return "a delta at " + key + " copying rows outside the tile";
                    std::copy_n(&previous[static_cast<std::size_t>(b) * width], static_cast<std::size_t>(a) * width,
                                &image[static_cast<std::size_t>(c) * width]);
                }
                else if (command == 'd')
                {
                    if (a >= height || b + c > width || data.size() - pos < static_cast<std::size_t>(c) * 4)
                        return "a delta at " + key + " setting pixels outside the tile";
                    for (int i = 0; i < c; ++i)
                        image[static_cast<std::size_t>(a) * width + b + i] = DeltaDecoder::readPixel(&data[pos + 4 * i]);
                    pos += static_cast<std::size_t>(c) * 4;
                }
                else
                    return "a delta at " + key + " with an unknown command";
            }
        }
        return std::string();
    }

    std::map<std::string, std::optional<Image>> _pictures;
};

/// One page of a run, with its right and what it was told.
struct RunPage
{
    std::unique_ptr<Page> page;
    Right right = Right::Editor;
    uint32_t appDocId = 0;
    bool loaded = false;
    bool unlocked = false; ///< gave the password to modify
    std::size_t seen = 0;  ///< messages already checked
    PageTiles tiles;
    std::vector<std::string> saveAsTargets;

    bool mayEdit() const
    {
        // The password to modify, given later, makes a view editable: one in view mode too.
        return loaded && (right == Right::Editor ||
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
        const FileState before = fileState(_path);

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
        {
            _finalText = documentText();
            if (_finalText == NoDocument)
                fault = "page 0's registry entry leads to no document";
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
            fault = checkTheFile(before);
        return fault;
    }

    const std::string& finalText() const { return _finalText; }
    const std::string& savedText() const { return _savedText; }

private:
    std::string openPages()
    {
        for (std::size_t i = 0; i < _plan.rights.size(); ++i)
        {
            RunPage run;
            run.right = _plan.rights[i];
            run.appDocId = nextAppDocId();
            // As the host does for a new tab: its entry first, which the kit fills.
            AppDocRegistry::allocate(run.appDocId);
            const std::string url = Platform::fileUrlOfPath(_pagePaths[i]);
            run.page = std::make_unique<Page>(url, run.appDocId);
            if (run.page->await("commandresult: { \"command\": \"load\"").empty())
                return "page " + std::to_string(i) + " was not admitted:\n" + run.page->describe();
            std::string load = "load url=" + url;
            const bool givesPassword = _plan.protection == Protection::ToOpen && run.right != Right::NoPassword;
            if (givesPassword || (_plan.protection == Protection::ToModify && run.right == Right::Editor))
                load += " password=" + _plan.password;
            run.page->send(load);
            if (run.right == Right::NoPassword)
            {
                if (run.page->await("error: cmd=load kind=passwordrequired").empty())
                    return "page " + std::to_string(i) + " loaded without the password:\n" + run.page->describe();
            }
            else
            {
                if (run.page->await("loaded: ").empty())
                    return "page " + std::to_string(i) + " did not load:\n" + run.page->describe();
                run.loaded = true;
            }
            if (run.right == Right::ViewMode)
                run.page->send("setviewreadonly value=true");
            _pages.push_back(std::move(run));
            const std::string fault = settle(_pages.size() - 1);
            if (!fault.empty())
                return fault;
        }
        return std::string();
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
        RunPage& page = _pages[step.page];
        if (step.act == Act::CloseDocument && page.mayEdit())
            return std::string();
        std::string line = step.line;
        if (const std::size_t mark = line.find(NamesUrlMark); mark != std::string::npos)
            line.replace(mark, NamesUrlMark.size(), Platform::fileUrlOfPath(_folder + "-names"));
        std::string target;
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
        if (textBefore == NoDocument)
            return "page 0's registry entry leads to no document";
        const FileState fileBefore = answered && !mayChange ? fileState(_path) : FileState();
        page.page->send(line);
        if (step.act == Act::EditWithPassword && page.loaded &&
            (page.right == Right::LockedToModify || page.right == Right::ViewMode))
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
        // comes after every earlier line's.
        page.page->send("status");
        const std::string status = page.page->await(page.loaded ? "status: " : "error: cmd=status");
        if (status.empty() && page.loaded)
            return "page " + std::to_string(index) + " got no answer to its status:\n" + page.page->describe();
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
        }
        return std::string();
    }

    std::string checkSaveAsAnswer(std::size_t index, const std::string& message)
    {
        RunPage& page = _pages[index];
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
        const std::shared_ptr<AppDocEntry> entry = AppDocRegistry::get(_pages.front().appDocId);
        const std::shared_ptr<TOKitDocument> document = entry ? entry->getDocument() : nullptr;
        return document ? testingOf(getSharedOffice().get())->documentText(document.get()) : std::string(NoDocument);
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

    std::string checkTheFile(const FileState& before)
    {
        const FileState after = fileState(_path);
        if ((after.mode & 07777) != (before.mode & 07777) || !S_ISREG(after.mode))
            return "the file's mode changed";
        if (after.links != before.links)
            return "the file's links changed";
        _savedText = after.content;
        const bool anyEditor = std::any_of(_pages.begin(), _pages.end(), [](const RunPage& p) { return p.mayEdit(); });
        if (!anyEditor && after.content != before.content)
            return "a document no page could edit was written";
        // The last editor's leaving saves what the document holds.
        if (anyEditor && !_plan.fileReadOnly && after.content != asSaved(_finalText))
            return "the file holds \"" + after.content + "\", not the document \"" + asSaved(_finalText) + '"';
        std::set<std::string> allowed{ std::filesystem::path(_path).filename().string() };
        for (int i = 1; i <= _saveAsCount; ++i)
            allowed.insert("saved-" + std::to_string(i) + '.' + _plan.extension);
        for (const auto& entry : std::filesystem::directory_iterator(_folder))
            if (!allowed.count(entry.path().filename().string()))
                return "the document's folder holds " + entry.path().filename().string();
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
    std::vector<RunPage> _pages;
    int _saveAsCount = 0;
    std::string _finalText;
    std::string _savedText;
};

std::optional<uint64_t> envNumber(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::strtoull(value, nullptr, 10);
}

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
                SessionRun busy(plan, _files / ("seed" + std::to_string(seed) + "-busy"), false, reached);
                fault = busy.run();
                busyText = busy.finalText();
                if (fault.empty())
                {
                    SessionRun idle(plan, _files / ("seed" + std::to_string(seed) + "-idle"), true, reached);
                    fault = idle.run();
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

TEST_P(UserSessionsRange, EveryUserSeesTheirRightsAndTheFileHoldsTheDocument)
{
    const int range = GetParam();
    std::vector<uint64_t> seeds;
    if (const auto one = envNumber("TARNWICK_USER_SESSIONS_SEED"))
    {
        if (range == 0)
            seeds.push_back(*one);
    }
    else
    {
        const uint64_t start = envNumber("TARNWICK_USER_SESSIONS_FIRST").value_or(1);
        const uint64_t count = envNumber("TARNWICK_USER_SESSIONS_SEEDS").value_or(DefaultSeeds);
        for (uint64_t seed = start + count * range / Ranges; seed < start + count * (range + 1) / Ranges; ++seed)
            seeds.push_back(seed);
    }
    runSeeds(seeds, "Seeds/UserSessionsRange.*/" + std::to_string(range));
}

INSTANTIATE_TEST_SUITE_P(Seeds, UserSessionsRange, ::testing::Range(0, Ranges));
} // namespace
