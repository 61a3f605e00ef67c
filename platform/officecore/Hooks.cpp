// The exported entry points of the stand-in office core library.

#include "platform/officecore/StandInOffice.hpp"

#define OFFICECORE_EXPORT extern "C" __attribute__((visibility("default")))

/// Each call makes a new office object, owned by the caller.
OFFICECORE_EXPORT TOKit* tokit_hook_2(const char* installPath, const char* userProfileUrl)
{
    return new StandInOffice(installPath, userProfileUrl);
}

OFFICECORE_EXPORT TOKit* tokit_hook(const char* installPath) { return new StandInOffice(installPath, nullptr); }

/// The test interface of an office object made by the hooks; null for any other object.
OFFICECORE_EXPORT OfficeCoreTesting* tokit_standin_testing(TOKit* office)
{
    return dynamic_cast<StandInOffice*>(office);
}
