/*
 * Reports a failed check at the caller's source location, which precondition passes on to
 * logFailure; the code after a failed check still runs.
 */
#include "common/Assertion.hpp"

namespace Assertion
{
void logFailure(std::string_view message, std::string_view condition, const Log::SourceLocationGetter& caller)
{
    Log::logFrom(Log::Level::Debug, caller, "ERROR: Assertion failure: ", message, ". ", "Condition: ", condition);
}

bool precondition(bool ok, std::string_view condition, const Log::SourceLocationGetter& caller)
{
    if (!ok)
        logFailure("Precondition failed", condition, caller);
    return ok;
}
} // namespace Assertion
