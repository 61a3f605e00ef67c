#pragma once
// Decides whether a text (a host name, an address, a protocol message) passes
// an allow list and a deny list of patterns (literal texts or case-insensitive
// regular expressions) and IP networks ("10.0.0.0/8"). Not thread-safe: used
// on its owner's thread only.

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/IpNetwork.hpp"

class PatternListMatcher
{
public:
    explicit PatternListMatcher(bool allowByDefault);
    ~PatternListMatcher();

    /// Adds entry to the deny side, as a network when it is "address/prefix", else as a
    /// pattern. A pattern that is no valid expression (or refers back beyond group 9, or
    /// repeats by a count of more than 9 digits, or whose repeats spell out too long to compile
    /// promptly) only matches its own text, with a warning.
    void deny(const std::string& entry);

    /// True when text passes both lists.
    bool match(const std::string& text);

private:
    struct Compiled;
    // Each pattern with its expression, compiled once; null when refused.
    using Patterns = std::map<std::string, std::unique_ptr<const Compiled>>;

    bool computeMatch(const std::string& text) const;

    static std::unique_ptr<const Compiled> compile(const std::string& pattern);
    static bool matchesPatterns(const Patterns& patterns, const std::string& text);
    static bool inNetworks(const std::vector<IpNetwork>& networks, const std::string& text);

    // Enough to spare frequent texts the regular expressions.
    static constexpr std::size_t MaxCachedResults = 16;

    Patterns _allowedPatterns;
    Patterns _deniedPatterns;
    std::vector<IpNetwork> _allowedNetworks;
    std::vector<IpNetwork> _deniedNetworks;
    const bool _allowByDefault;
    std::unordered_map<std::string, bool> _matchCache;
};
