// osl mutexes: recursive mutexes through the C functions, the process-wide global mutex, and
// osl::Mutex with its guards. A mutex may be taken again by the thread that holds it.
#pragma once

#include "platform/componentrt/SalTypes.hpp"

extern "C" {
struct oslMutexImpl;
using oslMutex = oslMutexImpl*;

COMPONENTRT_PUBLIC oslMutex osl_createMutex();
COMPONENTRT_PUBLIC void osl_destroyMutex(oslMutex mutex);
COMPONENTRT_PUBLIC sal_Bool osl_acquireMutex(oslMutex mutex);
COMPONENTRT_PUBLIC sal_Bool osl_tryToAcquireMutex(oslMutex mutex);
COMPONENTRT_PUBLIC sal_Bool osl_releaseMutex(oslMutex mutex);
COMPONENTRT_PUBLIC oslMutex* osl_getGlobalMutex();
}

namespace osl
{
class COMPONENTRT_PUBLIC Mutex
{
public:
    Mutex() : m_mutex(osl_createMutex()) {}
    ~Mutex()
    {
        if (m_owned)
            osl_destroyMutex(m_mutex);
    }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    bool acquire() { return osl_acquireMutex(m_mutex); }
    bool tryToAcquire() { return osl_tryToAcquireMutex(m_mutex); }
    bool release() { return osl_releaseMutex(m_mutex); }
    static Mutex* getGlobalMutex();

private:
    explicit Mutex(oslMutex existing) : m_mutex(existing), m_owned(false) {}
    oslMutex m_mutex;
    bool m_owned = true;
    friend struct GlobalMutexAccess;
};

// Holds a mutex for its scope.
template <class T> class Guard
{
public:
    explicit Guard(T& mutex) : m_mutex(&mutex) { m_mutex->acquire(); }
    ~Guard() { m_mutex->release(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    T* m_mutex;
};

// Holds a mutex until clear() or the end of its scope.
template <class T> class ClearableGuard
{
public:
    explicit ClearableGuard(T& mutex) : m_mutex(&mutex) { m_mutex->acquire(); }
    ~ClearableGuard() { clear(); }
    ClearableGuard(const ClearableGuard&) = delete;
    ClearableGuard& operator=(const ClearableGuard&) = delete;
    void clear()
    {
        if (m_mutex)
            m_mutex->release();
        m_mutex = nullptr;
    }

private:
    T* m_mutex;
};

using MutexGuard = Guard<Mutex>;
using ClearableMutexGuard = ClearableGuard<Mutex>;
} // namespace osl
