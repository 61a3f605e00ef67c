#pragma once
// Non-fatal assertions: a broken expectation is logged at debug level in one
// fixed form and the caller goes on. Stateless; any thread.

#include <string_view>

#include "common/Log.hpp"

namespace Assertion
{
/// Logs "ERROR: Assertion failure: <message>. Condition: <condition>" at debug level.
void logFailure(std::string_view message, std::string_view condition,
                const Log::SourceLocationGetter& caller = std::source_location::current());

/// Logs a "Precondition failed" assertion when ok is false; returns ok.
bool precondition(bool ok, std::string_view condition,
                  const Log::SourceLocationGetter& caller = std::source_location::current());
} // namespace Assertion
