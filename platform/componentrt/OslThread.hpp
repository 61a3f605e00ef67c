// osl threads and manual-reset conditions: the C functions and osl::Thread, whose run() executes
// on a thread of its own. Thread identifiers are small numbers given out in order of first use.
#pragma once

#include "platform/componentrt/SalTypes.hpp"

#include <string>

extern "C" {
struct oslThreadImpl;
using oslThread = oslThreadImpl*;
using oslThreadIdentifier = sal_uInt32;
using oslWorkerFunction = void (*)(void*);

COMPONENTRT_PUBLIC oslThread osl_createThread(oslWorkerFunction worker, void* data);
COMPONENTRT_PUBLIC oslThread osl_createSuspendedThread(oslWorkerFunction worker, void* data);
COMPONENTRT_PUBLIC void osl_resumeThread(oslThread thread);
COMPONENTRT_PUBLIC void osl_joinWithThread(oslThread thread);
// Frees the handle; a thread that was not joined runs on, detached.
COMPONENTRT_PUBLIC void osl_destroyThread(oslThread thread);
COMPONENTRT_PUBLIC sal_Bool osl_isThreadRunning(const oslThread thread);
// The identifier of the thread, or of the calling thread for a null handle.
COMPONENTRT_PUBLIC oslThreadIdentifier osl_getThreadIdentifier(oslThread thread);
COMPONENTRT_PUBLIC void osl_setThreadName(const char* name);
COMPONENTRT_PUBLIC void osl_yieldThread();
COMPONENTRT_PUBLIC void osl_waitThread(const TimeValue* delay);

struct oslConditionImpl;
using oslCondition = oslConditionImpl*;
enum oslConditionResult
{
    osl_cond_result_ok,
    osl_cond_result_error,
    osl_cond_result_timeout
};

COMPONENTRT_PUBLIC oslCondition osl_createCondition();
COMPONENTRT_PUBLIC void osl_destroyCondition(oslCondition condition);
COMPONENTRT_PUBLIC sal_Bool osl_setCondition(oslCondition condition);
COMPONENTRT_PUBLIC sal_Bool osl_resetCondition(oslCondition condition);
COMPONENTRT_PUBLIC sal_Bool osl_checkCondition(oslCondition condition);
// Waits until the condition is set; a null timeout waits for ever.
COMPONENTRT_PUBLIC oslConditionResult osl_waitCondition(oslCondition condition, const TimeValue* timeout);
}

namespace componentrt
{
// Stand-in addition for tests: the whole name the thread gave itself with osl_setThreadName
// (the kernel keeps only 15 bytes), empty when it gave none.
COMPONENTRT_PUBLIC std::string threadName(oslThreadIdentifier id);
}

namespace osl
{
// A thread object: create() starts run() on a new thread; join() before destroying it.
class COMPONENTRT_PUBLIC Thread
{
public:
    Thread() = default;
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool create();
    bool createSuspended();
    void resume();
    void join();
    bool isRunning() const;
    oslThreadIdentifier getIdentifier() const;
    static oslThreadIdentifier getCurrentIdentifier() { return osl_getThreadIdentifier(nullptr); }
    static void setName(const char* name) { osl_setThreadName(name); }

protected:
    virtual void run() = 0;
    virtual void onTerminated() {}

private:
    static void worker(void* self);
    oslThread m_thread = nullptr;
};

// A manual-reset condition: once set, every wait returns until it is reset.
class COMPONENTRT_PUBLIC Condition
{
public:
    Condition() : m_condition(osl_createCondition()) {}
    ~Condition() { osl_destroyCondition(m_condition); }
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    void set() { osl_setCondition(m_condition); }
    void reset() { osl_resetCondition(m_condition); }
    bool check() { return osl_checkCondition(m_condition); }
    oslConditionResult wait(const TimeValue* timeout = nullptr) { return osl_waitCondition(m_condition, timeout); }

private:
    oslCondition m_condition;
};
} // namespace osl
