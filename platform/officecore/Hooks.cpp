// The exported entry points of the stand-in office core library.

#include "platform/officecore/StandInOffice.hpp"

#include <cstdio>
#include <exception>

#define OFFICECORE_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{
/// Null, after an error line, when the office cannot start (its font is missing).
TOKit* makeOffice(const char* installPath, const char* userProfileUrl)
{
    try
    {
        return new StandInOffice(installPath, userProfileUrl);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "error: office core: %s\n", e.what());
        return nullptr;
    }
}
} // namespace

/// Each call makes a new office object, owned by the caller.
OFFICECORE_EXPORT TOKit* tokit_hook_2(const char* installPath, const char* userProfileUrl)
{
    return makeOffice(installPath, userProfileUrl);
}

OFFICECORE_EXPORT TOKit* tokit_hook(const char* installPath) { return makeOffice(installPath, nullptr); }

/// The test interface of an office object made by the hooks; null for any other object.
OFFICECORE_EXPORT OfficeCoreTesting* tokit_standin_testing(TOKit* office)
{
    return dynamic_cast<StandInOffice*>(office);
}
