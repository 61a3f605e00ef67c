#include "common/PatternListMatcher.hpp"

#include <algorithm>
#include <regex>

#include "common/Log.hpp"

namespace
{
std::regex::flag_type regexFlags()
{
    auto flags = std::regex::ECMAScript | std::regex::icase;
#ifdef __GLIBCXX__
    // The default matcher recurses once per character and overflows the stack
    // on long messages; this one does not (patterns with back-references are refused).
    flags |= std::regex_constants::__polynomial;
#endif
    return flags;
}

// An escape of two or more digits: a back-reference number above 9, which the
// library reads without an overflow check.
bool hasLargeBackReference(const std::string& pattern)
{
    for (std::size_t i = 0; i + 1 < pattern.size(); ++i)
    {
        if (pattern[i] != '\\')
            continue;
        ++i; // the escaped character is never a new escape
        std::size_t digits = 0;
        while (i + digits < pattern.size() && pattern[i + digits] >= '0' && pattern[i + digits] <= '9')
            ++digits;
        if (digits > 1)
            return true;
    }
    return false;
}

// A repeat count of more than 9 digits: the library reads it into a long
// without an overflow check, and a count that fits 32 bits wraps.
bool hasLongRepeatCount(const std::string& pattern)
{
    constexpr std::size_t MaxCountDigits = 9;
    bool inBracket = false;
    bool inBrace = false;
    std::size_t digits = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i)
    {
        const char c = pattern[i];
        if (c >= '0' && c <= '9')
        {
            if (inBrace && ++digits > MaxCountDigits)
                return true;
            continue;
        }
        digits = 0;
        if (c == '\\')
            ++i; // an escaped character opens or closes nothing
        else if (inBracket)
            inBracket = c != ']';
        else if (c == '[')
            inBracket = true;
        else if (c == '{')
            inBrace = true;
        else if (c == '}')
            inBrace = false;
    }
    return false;
}
// The library copies a repeated part once for each count, and a repeat of a repeat (or of a
// group that holds one) in a time that grows with the square of the copies: 14 bytes such as
// "&{0}{66}{556}" take seconds. So the pattern's size once its repeats are spelled out is bounded:
// a part counts as often as the counts around it allow (a count of 0 as 1, and "*", "+" and "?"
// as 1), plus the copy the library makes first. Only repeats of repeats are held to the lower
// bound; the higher one is the library's own limit on states, which it reaches only after it
// has copied that many.
constexpr double MostNestedExpansion = 2000;
constexpr double MostExpansion = 100000;

struct Expansion
{
    double size = 0;
    bool nested = false;
};

// The count of the repeat at pattern[i] ("*", "+", "?" or "{n}", "{n,}", "{n,m}"), with i moved
// to its last character; -1, i unchanged, when no repeat starts there.
double repeatCount(const std::string& pattern, std::size_t& i)
{
    const char c = pattern[i];
    if (c == '*' || c == '+' || c == '?')
        return 1;
    if (c != '{')
        return -1;
    std::size_t j = i + 1;
    auto number = [&]
    {
        double value = -1;
        for (; j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9'; ++j)
            value = std::max(value, 0.0) * 10 + (pattern[j] - '0');
        return value;
    };
    double count = number();
    if (count < 0)
        return -1;
    if (j < pattern.size() && pattern[j] == ',')
    {
        ++j;
        count = std::max(count, number());
    }
    if (j >= pattern.size() || pattern[j] != '}')
        return -1;
    i = j;
    return count;
}

Expansion expansionOf(const std::string& pattern)
{
    // Per open group: what its parts add up to so far, and its last part (which a repeat takes).
    struct Group
    {
        double done = 0;
        double last = 0;
        bool lastRepeats = false; // the last part is or holds a repeat
        bool holdsRepeat = false;
    };
    std::vector<Group> groups(1);
    Expansion out;
    bool afterRepeat = false; // a '?' there makes the repeat lazy and repeats nothing

    auto part = [&](double size, bool repeats)
    {
        Group& g = groups.back();
        g.done += g.last;
        g.last = size;
        g.lastRepeats = repeats;
        g.holdsRepeat = g.holdsRepeat || repeats;
    };
    for (std::size_t i = 0; i < pattern.size(); ++i)
    {
        const char c = pattern[i];
        const bool lazy = afterRepeat && c == '?';
        afterRepeat = false;
        if (lazy)
            continue;
        if (c == '\\')
        {
            ++i; // the escaped character is one part
            part(1, false);
        }
        else if (c == '[')
        {
            // One part to the closing bracket; a ']' right after the opening one closes it.
            for (++i; i < pattern.size() && pattern[i] != ']'; ++i)
                i += pattern[i] == '\\';
            part(1, false);
        }
        else if (c == '(')
            groups.emplace_back();
        else if (c == ')' && groups.size() > 1)
        {
            const Group inner = groups.back();
            groups.pop_back();
            part(inner.done + inner.last + 2, inner.holdsRepeat);
        }
        else if (c == '|')
        {
            Group& g = groups.back();
            g.done += g.last;
            g.last = 0;
            g.lastRepeats = false;
        }
        else if (const double count = repeatCount(pattern, i); count >= 0)
        {
            Group& g = groups.back();
            out.nested = out.nested || g.lastRepeats;
            g.last = std::max(g.last, 1.0) * (std::max(count, 1.0) + 1);
            g.lastRepeats = true;
            g.holdsRepeat = true;
            afterRepeat = true;
        }
        else
            part(1, false);
    }
    // Groups left open count as closed.
    while (groups.size() > 1)
    {
        const Group inner = groups.back();
        groups.pop_back();
        part(inner.done + inner.last + 2, inner.holdsRepeat);
    }
    out.size = groups.back().done + groups.back().last;
    return out;
}
} // namespace

struct PatternListMatcher::Compiled
{
    std::regex regex;
};

PatternListMatcher::PatternListMatcher(bool allowByDefault)
    : _allowByDefault(allowByDefault)
{
}

PatternListMatcher::~PatternListMatcher() = default;

std::unique_ptr<const PatternListMatcher::Compiled> PatternListMatcher::compile(const std::string& pattern)
{
    if (hasLargeBackReference(pattern))
    {
        Log::warn("Refusing pattern with a back-reference above 9: [", pattern, "]");
        return nullptr;
    }
    if (hasLongRepeatCount(pattern))
    {
        Log::warn("Refusing pattern with a repeat count of more than 9 digits: [", pattern, "]");
        return nullptr;
    }
    const Expansion expansion = expansionOf(pattern);
    if (expansion.size > MostExpansion || (expansion.nested && expansion.size > MostNestedExpansion))
    {
        Log::warn("Refusing pattern whose repeats spell out to more than ",
                  expansion.nested ? "2000 characters (a repeat of a repeat)" : "100000 characters", ": [", pattern,
                  "]");
        return nullptr;
    }
    try
    {
        return std::make_unique<const Compiled>(Compiled{std::regex(pattern, regexFlags())});
    }
    catch (const std::regex_error& error)
    {
        Log::warn("Pattern [", pattern, "] is no valid expression (", error.what(), "): only the text itself matches");
    }
    return nullptr;
}

void PatternListMatcher::deny(const std::string& entry)
{
    _matchCache.clear();

    if (std::optional<IpNetwork> network = Util::parseIpNetwork(entry))
    {
        std::erase_if(_allowedNetworks, [&entry](const IpNetwork& allowed) { return allowed.text == entry; });
        _deniedNetworks.push_back(std::move(*network));
        return;
    }

    _allowedPatterns.erase(entry);
    if (!_deniedPatterns.contains(entry))
        _deniedPatterns.emplace(entry, compile(entry));
}

bool PatternListMatcher::match(const std::string& text)
{
    const auto it = _matchCache.find(text);
    if (it != _matchCache.end())
        return it->second;

    const bool result = computeMatch(text);
    if (_matchCache.size() < MaxCachedResults)
        _matchCache.emplace(text, result);
    return result;
}

bool PatternListMatcher::computeMatch(const std::string& text) const
{
    if (!_allowByDefault && !matchesPatterns(_allowedPatterns, text) && !inNetworks(_allowedNetworks, text))
        return false;
    return !matchesPatterns(_deniedPatterns, text) && !inNetworks(_deniedNetworks, text);
}

bool PatternListMatcher::matchesPatterns(const Patterns& patterns, const std::string& text)
{
    if (patterns.contains(text))
        return true;
    return std::any_of(patterns.begin(), patterns.end(), [&text](const Patterns::value_type& pattern)
                       { return pattern.second && std::regex_match(text, pattern.second->regex); });
}

bool PatternListMatcher::inNetworks(const std::vector<IpNetwork>& networks, const std::string& text)
{
    if (networks.empty())
        return false;
    IpAddressBytes bytes{};
    const std::size_t length = Util::parseIpAddress(text, bytes);
    return length != 0
           && std::any_of(networks.begin(), networks.end(),
                          [&](const IpNetwork& network) { return network.contains(bytes, length); });
}
