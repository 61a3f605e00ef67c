#pragma once
// What the seeded user sessions add to a drawn plan from streams of their own,
// so that every step a seed drew stays as it was:
//  - lines a page may send that must change nothing (a paste whose content is
//    not base64: the page is told to paste it itself);
//  - tile requests that share a place with the ordinary ones but take another
//    path (a tile asked with an id, answered as a PNG);
//  - a further page that opens the document through another name of its file
//    (a symbolic link to it or to its folder, a hard link);
//  - a file list that names a FIFO, which no one may open (a reader would wait
//    for a writer, and the kit's loop with it);
//  - for a share of the seeds with a password, the whole log of the idle run,
//    read at trace level, in which no byte of a password may stand.
// Included by UserSessionsTest.cpp after its Plan, Step and Draw, whose checks
// after each step and at the end then apply to these too.

/// Stands in a probe's line for the URL of the folder of the run's other names (made by pagePaths).
constexpr std::string_view NamesUrlMark = "{names}";

/// Inserts the probe steps into plan, drawn from the seed's own probe stream.
inline void addProbes(Plan& plan)
{
    // A stream apart from the plan's: the drawn steps stay the same.
    Draw draw(plan.seed ^ 0x5EED'0F'9A0B'E5ULL);
    const auto insert = [&plan, &draw](Step step)
    {
        const std::size_t at = draw.below(plan.steps.size() + 1);
        step.page = static_cast<int>(draw.below(plan.rights.size()));
        // Inside a run of busy steps it is busy too, so that the run stays one.
        step.busy = at < plan.steps.size() && plan.steps[at].busy && at > 0 && plan.steps[at - 1].busy;
        plan.steps.insert(plan.steps.begin() + static_cast<std::ptrdiff_t>(at), std::move(step));
    };

    if (draw.percent(30))
    {
        // Not base64: a page that gets "pasteresult: fallback" pastes itself, so the kit must change nothing.
        Step step;
        step.act = Act::Paste;
        step.changesNothing = true;
        step.line = "paste mimetype=text/plain;charset=utf-8\n" +
                    draw.pick<std::string>({ "!!!!", "Zm9v****", "a b c d ", "QQ=A" });
        insert(std::move(step));
    }
    if (draw.percent(40))
    {
        // A tile asked with an id is answered as a PNG; the ordinary tile at its place must still read whole.
        const int tiles = 1 + static_cast<int>(draw.below(2));
        for (int i = 0; i < tiles; ++i)
        {
            Step step;
            step.act = Act::Tiles;
            const int size = static_cast<int>(draw.pick<uint64_t>({ 3840, 1920 }));
            step.line = "tile nviewid=0 part=0 width=256 height=256 tileposx=" + std::to_string(size * draw.below(2)) +
                        " tileposy=0 tilewidth=" + std::to_string(size) + " tileheight=" + std::to_string(size) +
                        " id=" + std::to_string(1 + draw.below(9));
            insert(std::move(step));
        }
    }
    if (draw.percent(20))
    {
        // The FIFO is skipped unopened, and nothing else is listed: the document stays as it is.
        Step step;
        step.act = Act::Paste;
        step.changesNothing = true;
        step.line = "insertfilelist\n" + std::string(NamesUrlMark) + "/pipe.png\n";
        insert(std::move(step));
    }
}

/// Whether the idle run of the plan reads the whole log (at trace level): for a drawn share of
/// the seeds with a password, whose bytes no log line may hold.
inline bool readsLog(const Plan& plan)
{
    Draw draw(plan.seed ^ 0x106'0F'5EC2E7ULL);
    return !plan.password.empty() && draw.percent(50);
}

/// The first log line that holds a byte of the password, as typed or as a page encodes it: after a
/// "password=" word, anything but the redaction mark alone; empty when none.
inline std::string passwordInLog(const std::vector<std::string>& lines, const std::string& password)
{
    static constexpr std::string_view Name = "password=";
    static constexpr std::string_view Mark = "***";
    const std::string forms[] = { password, Uri::encode(password, "&=/?%#+ \"\\") };
    const auto leaks = [&forms](std::string_view value)
    {
        for (const std::string& form : forms)
        {
            if (!form.empty() && value.starts_with(form))
                return true;
            // What follows the mark must not be the rest of the password.
            for (std::size_t from = 1; value.starts_with(Mark) && from < form.size(); ++from)
                if (value.substr(Mark.size()).starts_with(std::string_view(form).substr(from)))
                    return true;
        }
        return false;
    };
    for (const std::string& line : lines)
        for (std::size_t at = line.find(Name); at != std::string::npos; at = line.find(Name, at + 1))
            if ((at == 0 || !std::isalpha(static_cast<unsigned char>(line[at - 1]))) &&
                leaks(std::string_view(line).substr(at + Name.size())))
                return "a log line holds the password: " + line.substr(0, 300);
    return std::string();
}

/// The path each page opens the document by: the file's own for most, and for a drawn share of the
/// seeds one further page's through another name of the same file (a symbolic link to it, a link
/// to its folder, or a hard link), made here, outside the document's folder. One file is one
/// document: every page's tab must lead to the same broker and the file must end as it would.
inline std::vector<std::string> pagePaths(const Plan& plan, const std::string& folder, const std::string& path)
{
    std::vector<std::string> paths(plan.rights.size(), path);
    const std::string links = folder + "-names";
    std::filesystem::create_directories(links);
    // What a file list may name; fifoHeldOpen tells whether anyone opened it.
    ::mkfifo((links + "/pipe.png").c_str(), 0666);
    Draw draw(plan.seed ^ 0x07E'4A3E'5ULL);
    if (!draw.percent(25))
        return paths;
    const std::size_t page = 1 + draw.below(plan.rights.size() - 1);
    const std::string name = std::filesystem::path(path).filename().string();
    std::error_code error;
    switch (draw.below(3))
    {
        case 0:
            paths[page] = links + "/link to " + name;
            std::filesystem::create_symlink(path, paths[page], error);
            break;
        case 1:
            std::filesystem::create_directory_symlink(folder, links + "/folder", error);
            paths[page] = links + "/folder/" + name;
            break;
        default:
            paths[page] = links + "/hard " + name;
            std::filesystem::create_hard_link(path, paths[page], error);
            break;
    }
    return paths;
}

/// Whether someone holds the run's FIFO open to read (a kit's loop waiting in its open): a writer's
/// open lets it go, so that the run can end. Empty when no one does.
inline std::string fifoHeldOpen(const std::string& folder)
{
    const int writer = ::open((folder + "-names/pipe.png").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0)
        return std::string();
    ::close(writer);
    return "the FIFO a file list named was opened";
}
