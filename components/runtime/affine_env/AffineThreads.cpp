#include "components/runtime/affine_env/AffineThreads.hpp"

#include <cstdlib>

namespace affine
{
void InnerThread::run()
{
    osl_setThreadName("UNO AffineBridge InnerThread");
    m_bridge->m_enter(m_bridge);
    m_state->innerDispatch(true);
    if (m_state->m_orphaned)
        m_state->leave(); // the bridge is gone
    else
        m_bridge->m_leave(m_bridge);
}

void InnerThread::onTerminated()
{
    if (m_state->m_orphaned)
        delete this;
}

void OuterThread::run()
{
    osl_setThreadName("UNO AffineBridge OuterThread");
    AffineState& s = *m_state;
    osl_acquireMutex(s.m_outerLock);
    s.m_outerThreadId = osl_getThreadIdentifier(nullptr);
    osl_waitCondition(s.m_outerSignal, nullptr);
    osl_resetCondition(s.m_outerSignal);
    if (s.m_message != MsgCall && s.m_message != MsgDone)
        std::abort();
    const bool call = s.m_message == MsgCall;
    if (call)
        s.runPending();
    // Cleared before the inner thread resumes, so that its next outbound call starts a new
    // outer thread instead of waiting for this one, which serves no further call.
    s.m_outerThreadId = 0;
    if (call)
        osl_setCondition(s.m_innerSignal);
    osl_releaseMutex(s.m_outerLock);
}
} // namespace affine
