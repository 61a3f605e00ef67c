#pragma once
// How log lines and state reports write a boolean. Any thread.

namespace Util
{
constexpr const char* boolText(bool value) { return value ? "true" : "false"; }
} // namespace Util
