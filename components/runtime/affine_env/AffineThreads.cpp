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
    if (s.m_message == MsgCall)
    {
        s.runPending();
        osl_setCondition(s.m_innerSignal);
    }
    else if (s.m_message != MsgDone)
        std::abort();
    s.m_outerThreadId = 0;
    osl_releaseMutex(s.m_outerLock);
}
} // namespace affine
