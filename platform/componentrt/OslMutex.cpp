#include "platform/componentrt/OslMutex.hpp"

#include <mutex>

struct oslMutexImpl
{
    // The platform's mutex object: what it guards and what it is held with is for its users to say.
    std::recursive_mutex mutex;
};

extern "C" {
oslMutex osl_createMutex() { return new oslMutexImpl; }

void osl_destroyMutex(oslMutex mutex) { delete mutex; }

sal_Bool osl_acquireMutex(oslMutex mutex)
{
    if (!mutex)
        return false;
    mutex->mutex.lock();
    return true;
}

sal_Bool osl_tryToAcquireMutex(oslMutex mutex) { return mutex && mutex->mutex.try_lock(); }

sal_Bool osl_releaseMutex(oslMutex mutex)
{
    if (!mutex)
        return false;
    mutex->mutex.unlock();
    return true;
}

oslMutex* osl_getGlobalMutex()
{
    static oslMutex global = osl_createMutex();
    return &global;
}
}

namespace osl
{
struct GlobalMutexAccess
{
    static Mutex* get()
    {
        static Mutex global(*osl_getGlobalMutex());
        return &global;
    }
};

Mutex* Mutex::getGlobalMutex() { return GlobalMutexAccess::get(); }
} // namespace osl
