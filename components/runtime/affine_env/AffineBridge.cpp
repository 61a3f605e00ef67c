/*
 * Runs calls into an environment on an inner thread and hands that thread's outbound calls to a
 * thread outside. Both directions share one message slot: a side posts a callee with its
 * arguments, sets the other side's signal and waits on its own until MsgDone comes back, serving
 * calls that arrive meanwhile. The threads are started when a call first needs them.
 */
#include "components/runtime/affine_env/AffineThreads.hpp"

#include "components/runtime/purpenvhelper/PurposeEnvironment.hpp"

#include <cstdlib>

namespace affine
{
AffineState::AffineState()
    : m_innerLock(osl_createMutex()), m_innerSignal(osl_createCondition()), m_outerLock(osl_createMutex()),
      m_outerSignal(osl_createCondition())
{
}

AffineState::~AffineState()
{
    osl_destroyCondition(m_outerSignal);
    osl_destroyMutex(m_outerLock);
    osl_destroyCondition(m_innerSignal);
    osl_destroyMutex(m_innerLock);
}

// The lock stays held until the matching leave. The same thread may enter again; only its first
// entry records the id.
void AffineState::enter()
{
    osl_acquireMutex(m_innerLock);
    if (m_enterDepth == 0)
        m_innerThreadId = osl_getThreadIdentifier(nullptr);
    ++m_enterDepth;
}

void AffineState::leave()
{
    // The id is cleared while the lock is still held; later, this could wipe out the id of the
    // next thread to enter.
    if (--m_enterDepth == 0)
        m_innerThreadId = 0;
    osl_releaseMutex(m_innerLock);
}

void AffineState::post(uno_EnvCallee* callee, va_list* args)
{
    m_pendingCallee = callee;
    m_pendingArgs = args;
    m_message = MsgCall;
}

void AffineState::runPending()
{
    // The callee may dispatch further calls and overwrite the pending fields, so MsgDone is
    // written only after it returns.
    m_pendingCallee(m_pendingArgs);
    m_message = MsgDone;
}

void AffineState::innerDispatch(bool topLevel)
{
    for (;;)
    {
        osl_waitCondition(m_innerSignal, nullptr);
        osl_resetCondition(m_innerSignal);
        if (m_message == MsgDone)
            return;
        if (m_message != MsgCall)
            std::abort();
        runPending();
        osl_setCondition(m_outerSignal);
        // The flag is set on this same thread, by the bridge's destructor during the call just
        // run. The caller is signalled first, or it would wait forever.
        if (topLevel && m_orphaned)
            return;
    }
}

AffineBridge::AffineBridge() : m_state(std::make_shared<AffineState>()) {}

AffineBridge::~AffineBridge()
{
    AffineState& s = *m_state;
    if (m_innerRunner && s.m_innerThreadId == osl_getThreadIdentifier(nullptr))
        s.m_orphaned = true; // the inner thread cannot join itself; it ends after this call
    else if (m_innerRunner)
    {
        // Every caller holds a reference until its call is through, so none waits here; an outer
        // thread may still run an outbound call: MsgDone goes out once it is through.
        osl_acquireMutex(s.m_outerLock);
        s.m_message = MsgDone;
        osl_setCondition(s.m_innerSignal);
        osl_releaseMutex(s.m_outerLock);
        m_innerRunner->join();
        delete m_innerRunner;
    }
    if (m_outerRunner)
    {
        m_outerRunner->join();
        delete m_outerRunner;
    }
}

void AffineBridge::enter() { m_state->enter(); }
void AffineBridge::leave() { m_state->leave(); }

void AffineBridge::dispatchInside(uno_EnvCallee* callee, va_list* pParam)
{
    std::shared_ptr<AffineState> state = m_state; // the call may release the environment
    AffineState& s = *state;
    osl_acquireMutex(s.m_outerLock);
    if (s.m_innerThreadId == 0)
    {
        auto* runner = new InnerThread(this, state);
        runner->createSuspended();
        runner->resume();
        delete m_innerRunner;
        m_innerRunner = runner;
    }
    bool clearOuter = false;
    // Only the outermost call finds 0 and clears the id at the end; a call nested in a served
    // outbound call must leave it alone.
    if (s.m_outerThreadId == 0)
    {
        s.m_outerThreadId = osl_getThreadIdentifier(nullptr);
        clearOuter = true;
    }
    s.post(callee, pParam);
    for (;;)
    {
        // The first pass starts the posted call, and each later one returns the MsgDone of an
        // outbound call served below. With one outbound call the signal is set twice.
        osl_setCondition(s.m_innerSignal);
        osl_waitCondition(s.m_outerSignal, nullptr);
        osl_resetCondition(s.m_outerSignal);
        if (s.m_message == MsgDone)
            break;
        if (s.m_message != MsgCall)
            std::abort();
        s.runPending();
    }
    if (clearOuter)
        s.m_outerThreadId = 0;
    osl_releaseMutex(s.m_outerLock);
}

void AffineBridge::dispatchOutside(uno_EnvCallee* callee, va_list* pParam)
{
    AffineState& s = *m_state;
    osl_acquireMutex(s.m_innerLock);
    if (s.m_outerThreadId == 0)
    {
        osl_acquireMutex(s.m_outerLock);
        if (s.m_outerThreadId == 0)
        {
            if (m_outerRunner)
                m_outerRunner->join();
            auto* runner = new OuterThread(m_state);
            runner->createSuspended();
            runner->resume();
            delete m_outerRunner;
            m_outerRunner = runner;
        }
        osl_releaseMutex(s.m_outerLock);
    }
    s.post(callee, pParam);
    osl_setCondition(s.m_outerSignal);
    // With false, an orphaned bridge does not end this loop early: the outbound call's own MsgDone
    // must still arrive.
    s.innerDispatch(false);
    osl_releaseMutex(s.m_innerLock);
}

bool AffineBridge::checkValid(rtl::OUString* reason)
{
    const AffineState& s = *m_state;
    // The depth is tested first, so that a bridge nobody has entered is reported as such and not
    // as a wrong thread.
    if (s.m_enterDepth <= 0)
    {
        *reason = u"not entered";
        return false;
    }
    if (s.m_innerThreadId != osl_getThreadIdentifier(nullptr))
    {
        *reason = u"wrong thread";
        return false;
    }
    *reason = u"OK";
    return true;
}
} // namespace affine

extern "C" PURPENV_PUBLIC void uno_initEnvironment(uno_Environment* env)
{
    cppu::helper::purpenv::Environment_initWithEnterable(env, new affine::AffineBridge);
}

extern "C" PURPENV_PUBLIC void uno_ext_getMapping(uno_Mapping** ppMapping, uno_Environment* from, uno_Environment* to)
{
    cppu::helper::purpenv::createMapping(ppMapping, from, to, nullptr, nullptr);
}
