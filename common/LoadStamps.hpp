#pragma once
// Named moments of a document's loading, reported to the page as
// "loadtiming:" (kit to server) and "serverloadtimings:" (server to clients).
// Owned by the kit (one per process) or a document broker (one per document);
// any thread may use it, every operation holds the instance's mutex.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/Util.hpp"

class LoadStamps
{
public:
    struct Stamp
    {
        std::string name;
        Util::SteadyTime time;
    };

    /// Records name at the current steady-clock time.
    void stamp(const std::string& name);

    void add(const std::string& name, Util::SteadyTime time);

    /// Appends every name=microseconds pair after the message's first ':'; bad numbers are skipped.
    void addFromMessage(std::string_view message);

    /// prefix + " name=microseconds" per stamp, in order; empty when there are none.
    std::string toMessage(const std::string& prefix) const;

private:
    // Guards _stamps; held with no other lock.
    mutable std::mutex _mutex;
    std::vector<Stamp> _stamps;
};
