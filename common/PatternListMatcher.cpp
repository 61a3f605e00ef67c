#include "common/PatternListMatcher.hpp"

#include <algorithm>
#include <regex>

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
} // namespace

PatternListMatcher::PatternListMatcher(bool allowByDefault)
    : _allowByDefault(allowByDefault)
{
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
    _deniedPatterns.insert(entry);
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

bool PatternListMatcher::matchesPatterns(const std::set<std::string>& patterns, const std::string& text)
{
    if (patterns.contains(text))
        return true;

    for (const std::string& pattern : patterns)
    {
        try
        {
            const std::regex regex(pattern, regexFlags());
            if (std::regex_match(text, regex))
                return true;
        }
        catch (const std::regex_error&)
        {
            // Not a regular expression: it only matches itself, as tested above.
        }
    }
    return false;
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
