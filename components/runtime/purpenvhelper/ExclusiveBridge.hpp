// The enterable of the log and unsafe environments: any thread may enter, one at a time, and
// the thread inside is remembered. Owned by its environment; used by whichever thread calls.
#pragma once

#include "platform/componentrt/Enterable.hpp"
#include "platform/componentrt/OslMutex.hpp"
#include "platform/componentrt/OslThread.hpp"

#include <atomic>

namespace purpenv
{
class ExclusiveBridge : public cppu::Enterable
{
public:
    ExclusiveBridge() : m_lock(osl_createMutex()) {}
    ~ExclusiveBridge() override { osl_destroyMutex(m_lock); }

    void enter() override
    {
        osl_acquireMutex(m_lock);
        if (m_count == 0)
            m_enteredThreadId = osl_getThreadIdentifier(nullptr);
        ++m_count;
    }

    void leave() override
    {
        if (--m_count == 0)
            m_enteredThreadId = 0;
        osl_releaseMutex(m_lock);
    }

    void dispatchInside(uno_EnvCallee* callee, va_list* pParam) override
    {
        m_enter(static_cast<uno_Enterable*>(this));
        callee(pParam);
        m_leave(static_cast<uno_Enterable*>(this));
    }

    // The lock stays held: other threads stay out until the thread inside leaves.
    void dispatchOutside(uno_EnvCallee* callee, va_list* pParam) override
    {
        --m_count;
        callee(pParam);
        ++m_count;
        if (m_enteredThreadId == 0)
            m_enteredThreadId = osl_getThreadIdentifier(nullptr);
    }

    bool checkValid(rtl::OUString* reason) override
    {
        if (m_count <= 0)
        {
            *reason = u"not entered";
            return false;
        }
        if (m_enteredThreadId != osl_getThreadIdentifier(nullptr))
        {
            *reason = u"wrong thread";
            return false;
        }
        *reason = u"OK";
        return true;
    }

private:
    // Held by the thread inside from enter to leave, outbound calls included; the runtime's
    // listing lock and other environments' locks may be taken under it. Taken under none of this
    // environment's own. Its environment never ends under it: a call's reference to the
    // environment is given back only after the leave.
    oslMutex m_lock;
    std::atomic<sal_Int32> m_count{0};
    std::atomic<oslThreadIdentifier> m_enteredThreadId{0};
};
} // namespace purpenv
