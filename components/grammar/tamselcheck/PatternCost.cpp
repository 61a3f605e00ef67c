#include "components/grammar/tamselcheck/PatternCost.hpp"

#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tamsel
{
namespace
{
// Properties of emoji sequences: sets of thousands of strings.
bool namesStringProperty(std::u16string_view name)
{
    const UProperty property = propertyOf(name);
    return property >= UCHAR_BASIC_EMOJI && property <= UCHAR_RGI_EMOJI;
}

bool startsWith(std::u16string_view text, std::u16string_view prefix)
{
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool equalsIgnoringCase(std::u16string_view a, std::u16string_view b)
{
    return icu::UnicodeString(false, a.data(), int32_t(a.size())).caseCompare(
               icu::UnicodeString(false, b.data(), int32_t(b.size())), 0) == 0;
}

icu::UnicodeString text(std::u16string_view view) { return icu::UnicodeString(view.data(), int32_t(view.size())); }

// The sets of the backslash classes as ICU builds them inside brackets.
const icu::UnicodeSet& classSet(char32_t letter)
{
    struct Classes
    {
        icu::UnicodeSet d, D, h, H, s, S, v, V, w, W;
        Classes()
        {
            UErrorCode status = U_ZERO_ERROR;
            d.applyPattern(u"[\\p{Nd}]", status);
            h.applyPattern(u"[\\p{Zs}\\t]", status);
            s.applyPattern(u"[\\p{WhiteSpace}]", status);
            v.applyPattern(u"[\\n\\x{0b}\\f\\r\\x{85}\\u2028\\u2029]", status);
            w.applyPattern(u"[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\u200c\\u200d]", status);
            for (auto [set, negated] : {std::pair{&d, &D}, {&h, &H}, {&s, &S}, {&v, &V}, {&w, &W}})
            {
                *negated = *set;
                negated->complement();
            }
        }
    };
    static const Classes classes;
    switch (letter)
    {
    case u'd': return classes.d;
    case u'D': return classes.D;
    case u'h': return classes.h;
    case u'H': return classes.H;
    case u's': return classes.s;
    case u'S': return classes.S;
    case u'v': return classes.v;
    case u'V': return classes.V;
    case u'W': return classes.W;
    default: return classes.w;
    }
}

// Code points whose case closure holds more than themselves.
const icu::UnicodeSet& caseSensitive()
{
    static const icu::UnicodeSet set = [] {
        icu::UnicodeSet built;
        UErrorCode status = U_ZERO_ERROR;
        built.applyIntPropertyValue(UCHAR_CASE_SENSITIVE, 1, status);
        return built;
    }();
    return set;
}

double closureNanos(const icu::UnicodeSet& set)
{
    icu::UnicodeSet cased(caseSensitive());
    cased.retainAll(set);
    return CompilePrices::ClosureEach + CompilePrices::ClosurePerCodePoint * set.size() +
           CompilePrices::ClosurePerCased * cased.size();
}

// A property's set as ICU's regular expressions build it: by UnicodeSet's syntax, else "word",
// "all", "In" and a block, "Is" and a property, or a "java" one (priced as every code point).
// invert tells that ICU built the opposite of what was named ("IsAssigned").
struct PropertySet
{
    icu::UnicodeSet set;
    bool invert = false;
};

PropertySet buildProperty(std::u16string_view name)
{
    PropertySet out;
    if (namesStringProperty(name))
        return out; // priced by its weight; what it holds besides strings is small
    UErrorCode status = U_ZERO_ERROR;
    out.set.applyPattern(u"[\\p{" + text(name) + u"}]", status);
    if (U_SUCCESS(status))
        return out;
    out.set.clear();
    status = U_ZERO_ERROR;
    if (equalsIgnoringCase(name, u"word"))
        out.set = classSet(u'w');
    else if (name == u"all" || startsWith(name, u"java"))
        out.set.add(0, 0x10ffff);
    else if (startsWith(name, u"In") && name.size() >= 3)
        out.set.applyPropertyAlias(u"Block", text(name.substr(2)), status);
    else if (startsWith(name, u"Is") && name.size() >= 3)
    {
        std::u16string_view rest = name.substr(2);
        if (namesStringProperty(rest))
            return out;
        if (equalsIgnoringCase(rest, u"assigned"))
        {
            rest = u"unassigned";
            out.invert = true;
        }
        else if (equalsIgnoringCase(rest, u"TitleCase"))
            rest = u"Titlecase_Letter";
        out.set.applyPattern(u"[\\p{" + text(rest) + u"}]", status);
    }
    if (U_FAILURE(status))
        out.set.clear(); // ICU's compile stops here
    return out;
}

// Built property sets, kept per thread: rules name the same few again and again.
const PropertySet& propertySet(const std::u16string& name)
{
    constexpr std::size_t Kept = 256;
    thread_local std::map<std::u16string, PropertySet> kept;
    if (auto found = kept.find(name); found != kept.end())
        return found->second;
    if (kept.size() >= Kept)
        kept.clear();
    return kept.emplace(name, buildProperty(name)).first->second;
}

// ICU's set operations on its operator stack, by precedence in the upper half.
enum SetOp : int
{
    OpStart = 0 << 16 | 1,
    OpEnd = 1 << 16 | 2,
    OpNegate = 2 << 16 | 3,
    OpCaseClose = 2 << 16 | 9,
    OpMinus = 3 << 16 | 4,
    OpAnd = 3 << 16 | 5,
    OpUnion = 4 << 16 | 6,
    OpDifference = 4 << 16 | 7,
    OpIntersection = 4 << 16 | 8,
};

// What building a property's set costs ICU; a name's lookup is priced with the reading's names.
double propertyNanos(std::u16string_view name, unsigned weight, bool caseBlind)
{
    switch (propertyOf(name))
    {
    case UCHAR_NAME: return CompilePrices::NameSetEach;
    case UCHAR_AGE: return CompilePrices::AgeSetEach;
    default: return CompilePrices::SetEach * weight * (caseBlind && weight > 1 ? 2 : 1);
    }
}

// Replays the steps of bracket expressions on ICU's two stacks, pricing each case closure and
// each operation. A bracket expression that closes nothing over case keeps only the ranges each
// operand may hold, as its prices need no more.
class SetReplay
{
public:
    SetReplay(const PatternReading& reading, CompileEstimate& estimate) : m_reading(reading), m_estimate(estimate) {}

    void run(const PatternToken& set)
    {
        m_sets.clear();
        m_ops.clear();
        const std::uint32_t end = std::min<std::uint32_t>(set.first + set.count, std::uint32_t(m_reading.steps.size()));
        m_rangesOnly = true;
        for (std::uint32_t k = set.first; k < end; ++k)
            m_rangesOnly &= !m_reading.steps[k].caseBlind;
        for (std::uint32_t k = set.first; k < end; ++k)
            if (!apply(m_reading.steps[k]))
                return;
    }

    // A property's set, with its closure and building priced.
    icu::UnicodeSet property(std::uint32_t name, bool negated, bool caseBlind)
    {
        const PropertySet& built = priced(name, caseBlind);
        if (caseBlind)
            m_estimate.closureNanos += closureNanos(built.set);
        icu::UnicodeSet out(built.set);
        if (negated != built.invert)
            out.complement();
        return out;
    }

private:
    // An operand on the set stack: what it holds, or only how many ranges it may hold.
    struct Operand
    {
        icu::UnicodeSet set;
        double ranges = 0;
    };

    // The set of a property of a name is the character the reading looked up; others are built.
    const PropertySet& priced(std::uint32_t name, bool caseBlind)
    {
        const std::u16string& named = m_reading.names[name];
        m_estimate.setNanos += propertyNanos(named, propertyWeight(named), caseBlind);
        if (const std::int32_t c = m_reading.namedBy[name]; c >= 0)
        {
            m_named.set.set(c, c);
            return m_named;
        }
        return propertySet(named);
    }

    double rangesOf(const Operand& operand) const
    {
        return m_rangesOnly ? operand.ranges : double(operand.set.getRangeCount());
    }

    void add(const icu::UnicodeSet& set, bool negated = false)
    {
        if (m_rangesOnly)
            top().ranges += double(set.getRangeCount()) + (negated ? 1 : 0);
        else if (negated)
            top().set.addAll(icu::UnicodeSet(set).complement());
        else
            top().set.addAll(set);
    }

    bool apply(const SetStep& step)
    {
        switch (step.kind)
        {
        case SetStep::Begin:
            m_sets.emplace_back();
            open(step.caseBlind);
            break;
        case SetStep::Union: return pushOp(OpUnion) && open(step.caseBlind);
        case SetStep::Difference: return pushOp(OpDifference) && open(step.caseBlind);
        case SetStep::Intersection: return pushOp(OpIntersection) && open(step.caseBlind);
        case SetStep::Minus: return pushOp(OpMinus);
        case SetStep::And: return pushOp(OpAnd);
        case SetStep::Negate:
            // The case closure comes before the negation.
            if (!m_ops.empty() && m_ops.back() == OpCaseClose)
            {
                m_ops.back() = OpNegate;
                m_ops.push_back(OpCaseClose);
            }
            else
                m_ops.push_back(OpNegate);
            break;
        case SetStep::Literal:
            if (!eval(OpUnion))
                return false;
            addRange(step.first, step.first);
            break;
        case SetStep::Range: addRange(step.first, step.last); break;
        case SetStep::Char: addRange(step.first, step.first); break;
        case SetStep::Class:
            m_estimate.setNanos += CompilePrices::SetEach;
            add(classSet(step.first));
            break;
        case SetStep::Property:
        {
            const PropertySet& built = priced(step.name, step.caseBlind);
            if (step.caseBlind)
                m_estimate.closureNanos += closureNanos(built.set);
            add(built.set, step.negated != built.invert);
            break;
        }
        case SetStep::End:
            if (!eval(OpEnd) || m_ops.empty())
                return false;
            m_ops.pop_back();
            break;
        }
        return !m_sets.empty();
    }

    void addRange(char32_t first, char32_t last)
    {
        if (m_rangesOnly)
            top().ranges += 1;
        else
            top().set.add(UChar32(first), UChar32(last));
    }

    bool open(bool caseBlind)
    {
        m_ops.push_back(OpStart);
        if (caseBlind)
            m_ops.push_back(OpCaseClose);
        return true;
    }

    Operand& top() { return m_sets.back(); }

    bool pushOp(int op)
    {
        if (!eval(op))
            return false;
        m_ops.push_back(op);
        m_sets.emplace_back();
        return true;
    }

    bool eval(int next)
    {
        while (!m_ops.empty() && (m_ops.back() & 0xffff0000) >= (next & 0xffff0000))
        {
            const int op = m_ops.back();
            m_ops.pop_back();
            if (m_sets.empty())
                return false;
            Operand& right = m_sets.back();
            if (op == OpNegate)
            {
                if (!m_rangesOnly)
                    right.set.complement();
                right.ranges += 1;
            }
            else if (op == OpCaseClose)
                m_estimate.closureNanos += closureNanos(right.set);
            else
            {
                if (m_sets.size() < 2)
                    return false;
                Operand& left = m_sets[m_sets.size() - 2];
                m_estimate.setNanos +=
                    CompilePrices::SetOperationEach + CompilePrices::SetOperationPerRange * (rangesOf(left) + rangesOf(right));
                if (m_rangesOnly)
                    left.ranges = std::max(left.ranges, right.ranges);
                else if (op == OpMinus || op == OpDifference)
                    left.set.removeAll(right.set);
                else if (op == OpAnd || op == OpIntersection)
                    left.set.retainAll(right.set);
                else
                    left.set.addAll(right.set);
                m_sets.pop_back();
            }
        }
        return true;
    }

    const PatternReading& m_reading;
    CompileEstimate& m_estimate;
    std::deque<Operand> m_sets; // a deque: growing it copies no set
    std::vector<int> m_ops;
    bool m_rangesOnly = true;
    PropertySet m_named;
};

// What loops over groups that may match nothing cost ICU: for each, a pass over the code compiled
// before it. A group may match nothing when one of its alternatives holds only what may match
// nothing: anchors, lookarounds, such groups, and what "*" or "?" follows.
double emptyLoopNanos(const std::vector<PatternToken>& tokens)
{
    struct Group
    {
        bool lookAround = false;
        bool alternativeEmpty = true; // so far
        bool empty = false;           // an alternative that closed
    };
    std::vector<Group> open{Group{}};
    double nanos = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i)
    {
        const PatternToken& t = tokens[i];
        const PatternToken* next = i + 1 < tokens.size() && tokens[i + 1].kind == PatternToken::Quantifier ? &tokens[i + 1] : nullptr;
        const bool optional = next && (next->repeat == PatternToken::Star || next->repeat == PatternToken::Optional);
        switch (t.kind)
        {
        case PatternToken::Open: open.push_back({t.group == PatternToken::LookAround}); break;
        case PatternToken::Alternation:
            open.back().empty |= open.back().alternativeEmpty;
            open.back().alternativeEmpty = true;
            break;
        case PatternToken::Close:
        {
            if (open.size() < 2)
                break;
            const Group group = open.back();
            open.pop_back();
            const bool empty = group.lookAround || group.empty || group.alternativeEmpty;
            if (empty && next && next->repeat != PatternToken::Optional)
                nanos += CompilePrices::EmptyLoopPerTokenBefore * double(i);
            open.back().alternativeEmpty &= empty || optional;
            break;
        }
        case PatternToken::Quantifier: break;
        default: open.back().alternativeEmpty &= (t.kind == PatternToken::Item && t.zeroWidth) || optional; break;
        }
    }
    return nanos;
}
} // namespace

unsigned propertyWeight(std::u16string_view name)
{
    const bool strings = namesStringProperty(name) || (startsWith(name, u"Is") && namesStringProperty(name.substr(2)));
    return strings ? CompileLimits::StringPropertyWeight : 1;
}

PatternCounts countsOf(const PatternReading& reading)
{
    PatternCounts counts;
    struct Group
    {
        bool lookAround = false;
        bool backReference = false;
    };
    // Every step read, of a bracket expression that closed or of one the reading stopped in. A
    // property of a name is no set here: it is counted and priced with the names.
    const auto setsOf = [&](std::uint32_t name) { return reading.namedBy[name] < 0 ? propertyWeight(reading.names[name]) : 0; };
    for (const SetStep& step : reading.steps)
    {
        if (step.kind == SetStep::Class)
            ++counts.sets;
        else if (step.kind == SetStep::Property)
            counts.sets += setsOf(step.name);
    }
    std::set<std::u16string_view> distinct;
    for (std::size_t k = 0; k < reading.names.size(); ++k)
        if (reading.namedBy[k] < 0)
            distinct.insert(reading.names[k]);
    counts.distinctProperties = unsigned(distinct.size());
    std::vector<Group> open;
    const std::vector<PatternToken>& tokens = reading.tokens;
    for (std::size_t i = 0; i < tokens.size(); ++i)
    {
        const PatternToken& t = tokens[i];
        switch (t.kind)
        {
        case PatternToken::Quantifier:
            if (t.repeat == PatternToken::Counted)
                counts.countedLoops += t.possessive ? 2 : 1;
            else if (t.possessive && t.repeat != PatternToken::Plus)
                ++counts.countedLoops;
            break;
        case PatternToken::Property: counts.sets += setsOf(t.name); break;
        case PatternToken::Open: open.push_back({t.group == PatternToken::LookAround, false}); break;
        case PatternToken::BackReference:
            if (!open.empty())
                open.back().backReference = true;
            break;
        case PatternToken::Close:
        {
            if (open.empty())
                break;
            const Group group = open.back();
            open.pop_back();
            const bool quantified = i + 1 < tokens.size() && tokens[i + 1].kind == PatternToken::Quantifier;
            if (group.backReference && (group.lookAround || quantified))
                counts.repeatedBackReference = true;
            if (group.backReference && !open.empty())
                open.back().backReference = true;
            break;
        }
        default: break;
        }
    }
    return counts;
}

const char* pastLimits(const PatternReading& reading)
{
    if (reading.tooManyNamedChars)
        return "too many named characters";
    if (reading.nameHoldsSetSyntax)
        return "a property name read as set syntax";
    const PatternCounts counts = countsOf(reading);
    if (counts.countedLoops > CompileLimits::CountedLoops)
        return "too many counted loops";
    if (counts.sets > CompileLimits::Sets)
        return "too many sets";
    if (counts.distinctProperties > CompileLimits::DistinctProperties)
        return "too many distinct properties";
    return nullptr;
}

CompileEstimate estimateCompile(const PatternReading& reading)
{
    CompileEstimate estimate;
    estimate.nameNanos = reading.namedCharNanos;
    estimate.loopNanos = emptyLoopNanos(reading.tokens);
    SetReplay replay(reading, estimate);
    std::uint32_t replayed = 0;
    for (const PatternToken& t : reading.tokens)
    {
        if (t.kind == PatternToken::Set)
        {
            replay.run(t);
            replayed = t.first + t.count;
        }
        else if (t.kind == PatternToken::Property)
            replay.property(t.name, t.negated, t.caseBlind);
    }
    // A bracket expression the reading stopped in: ICU built what it read of it.
    if (replayed < reading.steps.size())
    {
        PatternToken open{PatternToken::Set};
        open.first = replayed;
        open.count = std::uint32_t(reading.steps.size()) - replayed;
        replay.run(open);
    }
    return estimate;
}
} // namespace tamsel
