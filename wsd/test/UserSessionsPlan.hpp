#pragma once
// The plan of a seeded session of users (wsd/test/UserSessionsTest.cpp): the
// document, the pages' rights and the steps they take, drawn from the seed.
// Pure values; a plan is drawn the same on every machine.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/Uri.hpp"
#include "common/Util.hpp"

namespace usersessions
{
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

inline const char* rightName(Right right)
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
    ModifiedKey,
    MouseDrag,
    PasteFiles,
    SlideCommand,
    Export,
    Rename,
    Reopen,
    OtherProgram,
    KeepMine,
};

inline const char* actName(Act act)
{
    static const char* const names[] = { "type",          "textinput",        "backspace",  "arrow",
                                         "paste",         "selectall",        "cut",        "undo",
                                         "redo",          "moveslide",        "save",       "saveas",
                                         "tiles",         "commandvalues",    "editwithpassword",
                                         "mouse",         "closedocument",    "modifiedkey", "mousedrag",
                                         "pastefiles",    "slidecommand",     "export",     "rename",
                                         "reopen",        "otherprogram",     "keepmine" };
    static_assert(std::size(names) == static_cast<std::size_t>(Act::KeepMine) + 1);
    return names[static_cast<int>(act)];
}

struct Step
{
    int page = 0;
    Act act = Act::Type;
    std::string line;
    /// Lines sent right after line, as one gesture (a drag's move and release).
    std::vector<std::string> more;
    /// Sent while the kit is held, with the busy steps right before it.
    bool busy = false;
    /// Reopen: the right of the page that joins in the closed one's place.
    Right right = Right::Editor;
    /// OtherProgram: written into the file itself, else a new file renamed over it.
    bool inPlace = true;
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
        {
            out << "  " << (step.busy ? "busy " : "idle ") << step.page << ": "
                << step.line.substr(0, std::min<std::size_t>(step.line.find('\n'), 120));
            if (step.act == Act::Reopen)
                out << " (joins as " << rightName(step.right) << ')';
            if (step.act == Act::OtherProgram)
                out << (step.inPlace ? " (in place)" : " (renamed over it)");
            for (const std::string& more : step.more)
                out << " + " << more;
            out << '\n';
        }
        return out.str();
    }
};

inline std::string pasteLine(const std::string& text)
{
    return "paste mimetype=text/plain;charset=utf-8\n" + Util::base64Encode(text);
}

/// A step of the kinds added after the first seeds were kept, from the extra stream: the first
/// stream still draws the steps it drew, so that a kept seed replays what it found.
inline Step drawExtraStep(Draw& extra, const Plan& plan, int& otherWrites, std::vector<Right>& current)
{
    Step step;
    step.page = static_cast<int>(extra.below(plan.rights.size()));
    const uint64_t roll = extra.below(100);
    if (roll < 14)
    {
        step.act = Act::ModifiedKey;
        // Shift with a movement key extends the selection; with a letter it types the capital.
        const int key = static_cast<int>(extra.pick<uint64_t>({ 1024, 1025, 1026, 1027, 1028, 1029 }));
        step.line = extra.percent(75) ? "key type=input char=0 key=" + std::to_string(key + 4096)
                                      : "key type=input char=" + std::string(extra.percent(50) ? "75" : "81") +
                                            " key=" + std::to_string(4096 + 512 + extra.below(26));
        if (extra.percent(50))
            step.more.push_back("key type=up char=0 key=" + std::to_string(key + 4096));
    }
    else if (roll < 26)
    {
        step.act = Act::MouseDrag;
        auto at = [&] { return " x=" + std::to_string(extra.below(4800)) + " y=" + std::to_string(extra.below(2000)); };
        const std::string from = at();
        const std::string to = at();
        if (extra.percent(40))
        {
            // A click, or a double click, at one place.
            const std::string count = extra.percent(50) ? "1" : "2";
            step.line = "mouse type=buttondown" + from + " count=" + count + " buttons=1 modifier=0";
            step.more.push_back("mouse type=buttonup" + from + " count=" + count + " buttons=1 modifier=0");
        }
        else
        {
            step.line = "mouse type=buttondown" + from + " count=1 buttons=1 modifier=0";
            step.more.push_back("mouse type=move" + to + " count=1 buttons=1 modifier=0");
            step.more.push_back("mouse type=buttonup" + to + " count=1 buttons=1 modifier=" +
                                (extra.percent(30) ? "4096" : "0"));
        }
    }
    else if (roll < 32)
    {
        step.act = Act::PasteFiles;
        // The list names the document's own file and one that is not there; made when the step runs.
        step.line = "pastefiles";
    }
    else if (roll < 42 && plan.extension != "odt")
    {
        step.act = Act::SlideCommand;
        const uint64_t kind = extra.below(6);
        const std::string part = std::to_string(extra.below(4));
        if (kind == 0)
            step.line = "setclientpart part=" + part;
        else if (kind == 1)
            step.line = "selectclientpart part=" + part + " how=" + std::to_string(extra.below(3));
        else if (kind == 2)
            step.line = "moveselectedclientparts position=" + part;
        else if (kind == 3)
            // Insert a slide after the one jumped to; the value is URI-encoded as a page sends it.
            step.line = "uno .uno:TransformDocumentStructure {\"DataJson\":{\"type\":\"string\",\"value\":\"" +
                        Uri::encode("{\"Transforms\":{\"SlideCommands\":[{\"JumpToSlide\":" + part +
                                        "},{\"InsertMasterSlide\":0}]}}",
                                    "\"{}[]:,") +
                        "\"}}";
        else
            step.line = extra.pick<std::string>({ "uno .uno:DeletePage", "uno .uno:DuplicatePage", "uno .uno:InsertPage" });
    }
    else if (roll < 56)
    {
        step.act = Act::Tiles;
        // Several zooms: the pixels of a tile against its twips, and shapes the server must bound or refuse.
        const int pixels = static_cast<int>(extra.pick<uint64_t>({ 256, 256, 512, 128 }));
        const int twips = static_cast<int>(extra.pick<uint64_t>({ 1920, 3840, 7680, 15360, 960 }));
        const uint64_t shape = extra.below(10);
        const std::string part = plan.extension == "odt" ? "0" : std::to_string(extra.below(3));
        if (shape < 6)
        {
            const int across = 1 + static_cast<int>(extra.below(3));
            const int down = 1 + static_cast<int>(extra.below(2));
            std::string xs, ys;
            for (int y = 0; y < down; ++y)
                for (int x = 0; x < across; ++x)
                {
                    xs += (xs.empty() ? "" : ",") + std::to_string(x * twips);
                    ys += (ys.empty() ? "" : ",") + std::to_string(y * twips);
                }
            step.line = "tilecombine nviewid=0 part=" + part + " width=" + std::to_string(pixels) +
                        " height=" + std::to_string(pixels) + " tileposx=" + xs + " tileposy=" + ys +
                        " tilewidth=" + std::to_string(twips) + " tileheight=" + std::to_string(twips);
        }
        else if (shape < 8)
            step.line = "tile nviewid=0 part=" + part + " width=" + std::to_string(pixels) + " height=" +
                        std::to_string(pixels) + " tileposx=" + std::to_string(twips * extra.below(2)) +
                        " tileposy=0 tilewidth=" + std::to_string(twips) + " tileheight=" + std::to_string(twips);
        else
            // Refused or bounded: no pixels, pixels beyond any tile, lists that do not agree, a far place.
            step.line = extra.pick<std::string>(
                { "tilecombine nviewid=0 part=0 width=0 height=256 tileposx=0 tileposy=0 tilewidth=3840 tileheight=3840",
                  "tilecombine nviewid=0 part=0 width=100000 height=100000 tileposx=0 tileposy=0 tilewidth=3840 "
                  "tileheight=3840",
                  "tilecombine nviewid=0 part=0 width=256 height=256 tileposx=0,3840 tileposy=0 tilewidth=3840 "
                  "tileheight=3840",
                  "tilecombine nviewid=0 part=0 width=256 height=256 tileposx=2000000000 tileposy=2000000000 "
                  "tilewidth=2000000000 tileheight=2000000000",
                  "tilecombine nviewid=0 part=99 width=256 height=256 tileposx=0 tileposy=0 tilewidth=3840 "
                  "tileheight=3840",
                  "tile nviewid=0 part=0 width=256 height=256 tileposx=-3840 tileposy=0 tilewidth=3840 tileheight=3840" });
    }
    else if (roll < 63)
    {
        step.act = Act::Export;
        // The target is made when the step runs, in the run's folder.
        step.line = "export as " + extra.pick<std::string>({ "pdf", "pdf", "txt", "docx", "html" });
    }
    else if (roll < 68)
    {
        step.act = Act::Rename;
        step.line = "renamefile filename=" +
                    Uri::encode(extra.pick<std::string>({ "renamed.odt", "r 100%.odt", "\xC3\xA9t\xC3\xA9.odt", "..",
                                                          "a/b.odt", "renamed" }),
                                "&=/?%#+ ");
    }
    else if (roll < 78 && std::count_if(current.begin(), current.end(),
                                        [](Right right) { return right != Right::NoPassword; }) > 1)
    {
        // Another page keeps the document loaded meanwhile: its core document is the one the pages reach.
        while (current[step.page] == Right::NoPassword)
            step.page = static_cast<int>((step.page + 1) % current.size());
        step.act = Act::Reopen;
        step.line = "close and join again";
        const uint64_t right = extra.below(100);
        step.right = plan.fileReadOnly ? Right::ReadOnlyFile : right < 70 ? Right::Editor : Right::ViewMode;
        if (plan.protection == Protection::ToOpen && extra.percent(30))
            step.right = Right::NoPassword;
        if (plan.protection == Protection::ToModify && step.right != Right::ReadOnlyFile && extra.percent(40))
            step.right = Right::LockedToModify;
        current[step.page] = step.right;
    }
    else if (roll < 90 && !plan.fileReadOnly && otherWrites < 3)
    {
        step.act = Act::OtherProgram;
        step.inPlace = extra.percent(50);
        step.line = "another program writes \"Theirs " + std::to_string(++otherWrites) + '"';
    }
    else
    {
        step.act = Act::KeepMine;
        step.line = "savetostorage";
    }
    return step;
}

#include "wsd/test/UserSessionProbes.hpp"

inline Plan drawPlan(uint64_t seed)
{
    Draw draw(seed);
    Draw extra(seed ^ 0x5EEDED5EEDED5EEDULL);
    int otherWrites = 0;
    std::vector<Right> current;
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
        const bool busyRun = step.busy;
        plan.steps.push_back(std::move(step));
        // About one step in three gains a step of the later kinds after it, in the same run.
        if (extra.percent(35))
        {
            if (current.empty())
                current = plan.rights;
            Step added = drawExtraStep(extra, plan, otherWrites, current);
            // Another program's write meets no held kit: a save the kit holds would write over it,
            // as the server cannot refuse a write that it already let go (see FileStamp).
            // A page that joins waits for its load: it meets no held kit either.
            const bool alone = added.act == Act::OtherProgram || added.act == Act::Reopen;
            added.busy = alone ? false : busyRun;
            if (alone)
                busy = false;
            plan.steps.push_back(std::move(added));
        }
    }
    addProbes(plan);
    return plan;
}
} // namespace usersessions
