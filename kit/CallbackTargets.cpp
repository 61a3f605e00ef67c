#include "kit/CallbackTargets.hpp"

#include <mutex>
#include <unordered_map>

namespace
{
// Guards Targets and LastGeneration; held with no other lock, and taken
// under the kit's WakeListMutex when a core callback is queued.
std::mutex TargetsMutex;
std::unordered_map<const void*, uint64_t> Targets;
uint64_t LastGeneration = 0;
} // namespace

namespace CallbackTargets
{
uint64_t add(const void* target)
{
    std::lock_guard<std::mutex> lock(TargetsMutex);
    const uint64_t generation = ++LastGeneration;
    Targets[target] = generation;
    return generation;
}

void remove(const void* target)
{
    std::lock_guard<std::mutex> lock(TargetsMutex);
    Targets.erase(target);
}

uint64_t generation(const void* target)
{
    std::lock_guard<std::mutex> lock(TargetsMutex);
    const auto found = Targets.find(target);
    return found == Targets.end() ? 0 : found->second;
}
} // namespace CallbackTargets
