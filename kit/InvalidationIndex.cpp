/*
 * Keeps rectangles by id, grouped by view, part and mode, and finds the lowest id after a given
 * one whose rectangle touches another. Within a group, small rectangles are filed under the grid
 * cells they touch and large ones in a separate set, so a search need not compare them all. Cells
 * point at the rectangles stored in the group's entries, and _groupOf points at the group, so add,
 * remove and clear have to change these together.
 */
#include "kit/InvalidationIndex.hpp"

#include "common/StringVector.hpp"
#include "common/Util.hpp"

namespace
{
constexpr int64_t CellSize = 4096;
constexpr int64_t MaxFiledCells = 16; // larger rectangles are kept apart
constexpr int64_t MaxSearchedCells = 256; // larger searches read the whole group

/// The leading decimal number of a word such as "100,"; 0 without one.
int leadingInt(std::string_view word)
{
    std::size_t pos = 0;
    const auto [value, status] = Util::parseInt32(word, pos);
    // Any other status passes on the value that parseInt32 gave, so the comma in "100," does no
    // harm.
    return status == Util::ParseEmpty || status == Util::ParseNoNumber ? 0 : value;
}

std::string withoutTrailingCommas(std::string word)
{
    while (!word.empty() && word.back() == ',')
        word.pop_back();
    return word;
}

// Rounds down, where plain division would round toward zero and put -1 in cell 0. Here -1 and
// -4096 give cell -1, and -4097 gives -2.
int64_t cellOf(int64_t position) { return position >= 0 ? position / CellSize : (position - CellSize + 1) / CellSize; }

/// The grid cells that a rectangle touches, edges included.
struct CellRange
{
    int64_t left, top, right, bottom;

    explicit CellRange(const Invalidation& rect)
        : left(cellOf(rect.x))
        , top(cellOf(rect.y))
        , right(cellOf(rect.right()))
        , bottom(cellOf(rect.bottom()))
    {
    }

    /// Cells only for rectangles that are not turned inside out.
    static bool usable(const Invalidation& rect) { return rect.width >= 0 && rect.height >= 0; }
    int64_t count() const { return (right - left + 1) * (bottom - top + 1); }

    template <typename Visit> void forEach(Visit visit) const
    {
        // Column in the upper 32 bits, row in the lower. The cast to uint32_t keeps the sign bits
        // of a negative row from spilling into the column.
        for (int64_t cx = left; cx <= right; ++cx)
            for (int64_t cy = top; cy <= bottom; ++cy)
                visit((static_cast<uint64_t>(static_cast<uint32_t>(cx)) << 32) | static_cast<uint32_t>(cy));
    }
};

// add and remove both decide by this, so a stored rectangle must not change in between, or remove
// would look in the wrong place.
bool filedInCells(const Invalidation& rect)
{
    return CellRange::usable(rect) && CellRange(rect).count() <= MaxFiledCells;
}
} // namespace

// Reads "x, y, width, height, part, mode" or "EMPTY, part, mode". Too few words give nullopt; a
// missing mode leaves the default.
std::optional<Invalidation> Invalidation::parse(const std::string& payload)
{
    const StringVector words = StringVector::tokenize(payload.data(), payload.size(), ' ');
    if (words.size() < 2)
        return std::nullopt;

    Invalidation rect;
    if (words.equals(0, "EMPTY,"))
    {
        rect.part = withoutTrailingCommas(words[1]);
        if (words.size() > 2)
            rect.mode = leadingInt(words[2]);
        return rect;
    }
    if (words.size() < 5)
        return std::nullopt;

    rect.x = leadingInt(words[0]);
    rect.y = leadingInt(words[1]);
    rect.width = leadingInt(words[2]);
    rect.height = leadingInt(words[3]);
    rect.part = withoutTrailingCommas(words[4]);
    if (words.size() == 6)
        rect.mode = leadingInt(words[5]);
    return rect;
}

// The result keeps this rectangle's part and mode. From x 0, width 10 and x 20, width 5 comes x 0,
// width 25.
Invalidation Invalidation::unite(const Invalidation& other) const
{
    Invalidation result = *this;
    result.x = std::min(x, other.x);
    result.y = std::min(y, other.y);
    result.width = std::max(right(), other.right()) - result.x;
    result.height = std::max(bottom(), other.bottom()) - result.y;
    return result;
}

std::string Invalidation::toString() const
{
    return std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(width) + ", "
           + std::to_string(height) + " part " + part + " mode " + std::to_string(mode);
}

// id must be new: within a group, emplace would keep the old rectangle and file it a second time.
void InvalidationIndex::add(uint64_t id, int view, const Invalidation& rect)
{
    Group& group = _groups[GroupKey(view, rect.part, rect.mode)];
    const Invalidation& stored = group.entries.emplace(id, rect).first->second;
    _groupOf[id] = &group;
    if (!filedInCells(stored))
    {
        group.large.insert(id);
        return;
    }
    CellRange(stored).forEach([&](uint64_t cell) { group.cells[cell].emplace_back(id, &stored); });
}

void InvalidationIndex::remove(uint64_t id)
{
    const auto found = _groupOf.find(id);
    if (found == _groupOf.end())
        return;
    Group& group = *found->second;
    _groupOf.erase(found);

    const auto entry = group.entries.find(id);
    if (filedInCells(entry->second))
        CellRange(entry->second).forEach([&](uint64_t cell) {
            auto& filed = group.cells[cell];
            filed.erase(std::find_if(filed.begin(), filed.end(), [id](const Entry& e) { return e.first == id; }));
            if (filed.empty())
                group.cells.erase(cell);
        });
    else
        group.large.erase(id);
    // Erased last, because the rectangle was needed to find its cells. The group stays even when
    // empty, until clear.
    group.entries.erase(entry);
}

void InvalidationIndex::clear()
{
    _groups.clear();
    _groupOf.clear();
}

std::optional<std::pair<uint64_t, Invalidation>> InvalidationIndex::firstTouching(int view, const Invalidation& rect,
                                                                                 uint64_t after) const
{
    const auto found = _groups.find(GroupKey(view, rect.part, rect.mode));
    if (found == _groups.end())
        return std::nullopt;
    const Group& group = found->second;
    const auto touches = [&rect](const Invalidation& queued) { return rect.covers(queued) || rect.meets(queued); };

    // Visiting so many cells would not pay, and an inside-out rectangle has no usable ones.
    // Entries are ordered by id, so the first hit is the lowest.
    if (!CellRange::usable(rect) || CellRange(rect).count() > MaxSearchedCells)
    {
        for (auto it = group.entries.upper_bound(after); it != group.entries.end(); ++it)
            if (touches(it->second))
                return *it;
        return std::nullopt;
    }

    // A rectangle that rect covers or meets shares a cell with it, unless it is kept apart.
    uint64_t best = std::numeric_limits<uint64_t>::max();
    // The first hit among the large ones sets an upper bound, which the cells below can just
    // lower.
    for (auto it = group.large.upper_bound(after); it != group.large.end(); ++it)
        if (touches(group.entries.at(*it)))
        {
            best = *it;
            break;
        }
    CellRange(rect).forEach([&](uint64_t cell) {
        const auto filed = group.cells.find(cell);
        if (filed == group.cells.end())
            return;
        // A rectangle may turn up in several cells; once it is best, id < best skips it.
        for (const auto& [id, queued] : filed->second)
            if (id > after && id < best && touches(*queued))
                best = id;
    });
    // The largest uint64_t stands for no hit, so it cannot serve as an id.
    if (best == std::numeric_limits<uint64_t>::max())
        return std::nullopt;
    return std::make_pair(best, group.entries.at(best));
}
