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
