/*
 * Takes the refresh period from the configuration once, when constructed; the state dump just
 * reports locks as unsupported.
 */
#include "wsd/LockContext.hpp"

#include "common/ConfigUtil.hpp"
#include "common/Log.hpp"

LockContext::LockContext()
    : _refreshSeconds(ConfigUtil::getRegisteredValue("storage.wopi.locking.refresh", 900))
{
    Log::debug("Lock will refresh every ", _refreshSeconds.count(), "s");
}

void LockContext::dumpState(std::ostream& os) const { os << "\n  LockContext: Unsupported"; }
