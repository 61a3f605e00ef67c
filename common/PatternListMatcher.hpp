#pragma once
// Decides whether a text (a host name, an address, a protocol message) passes
// an allow list and a deny list of patterns (literal texts or case-insensitive
// regular expressions) and IP networks ("10.0.0.0/8"). Not thread-safe: used
// on its owner's thread only.

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/IpNetwork.hpp"

class PatternListMatcher
{
public:
    explicit PatternListMatcher(bool allowByDefault);

    /// Adds entry to the deny side, as a network when it is "address/prefix", else as a pattern.
    void deny(const std::string& entry);

    /// True when text passes both lists.
    bool match(const std::string& text);

private:
    bool computeMatch(const std::string& text) const;

    static bool matchesPatterns(const std::set<std::string>& patterns, const std::string& text);
    static bool inNetworks(const std::vector<IpNetwork>& networks, const std::string& text);

    // Enough to spare frequent texts the regular expressions.
    static constexpr std::size_t MaxCachedResults = 16;

    std::set<std::string> _allowedPatterns;
    std::set<std::string> _deniedPatterns;
    std::vector<IpNetwork> _allowedNetworks;
    std::vector<IpNetwork> _deniedNetworks;
    const bool _allowByDefault;
    std::unordered_map<std::string, bool> _matchCache;
};
