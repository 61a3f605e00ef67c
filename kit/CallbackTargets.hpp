#pragma once
// CallbackTargets: the data the office core hands back to the kit's callback
// entries (documents and their views' descriptors), registered while they
// live, each under a generation of its own. A call queued for the run loop
// keeps the generation it saw, so a target that went away meanwhile, or
// whose address a new one took, is not reached. Process-wide; any thread.

#include <cstdint>

namespace CallbackTargets
{
/// Registers target; returns its generation, never 0.
uint64_t add(const void* target);
void remove(const void* target);
/// The generation target lives under; 0 when it is not registered.
uint64_t generation(const void* target);
} // namespace CallbackTargets
