// The enterable of "uno:affine": every call into the environment runs on one inner thread; the
// calling thread waits and meanwhile serves the inner thread's outbound calls. Owned by its
// environment; its threads share AffineState so that the inner thread may outlive the bridge.
#pragma once

#include "platform/componentrt/Enterable.hpp"
#include "platform/componentrt/OslMutex.hpp"
#include "platform/componentrt/OslThread.hpp"

#include <atomic>
#include <memory>

namespace affine
{
enum AffineMessage
{
    MsgDone = 0,
    MsgCall = 1
};

// What the bridge and its threads share; every field is handed over under a lock or a signal.
struct AffineState
{
    AffineState();
    ~AffineState();
    AffineState(const AffineState&) = delete;
    AffineState& operator=(const AffineState&) = delete;

    void enter();
    void leave();
    // Serves calls posted to the inner thread until MsgDone arrives; at the top level also
    // after the call during which the bridge was orphaned.
    void innerDispatch(bool topLevel);
    void post(uno_EnvCallee* callee, va_list* args);
    // Runs the pending call and marks it done.
    void runPending();

    AffineMessage m_message = MsgDone;
    uno_EnvCallee* m_pendingCallee = nullptr;
    va_list* m_pendingArgs = nullptr;
    // Held by the entered thread (the inner thread, for life) and again around each of its
    // outbound calls; taken under no other lock of the bridge. Calls run while it is held.
    oslMutex m_innerLock;
    std::atomic<oslThreadIdentifier> m_innerThreadId{0};
    oslCondition m_innerSignal;
    std::atomic<sal_Int32> m_enterDepth{0};
    // Held by the one thread outside that serves the inner thread (a caller, or an outer thread)
    // across the calls it serves; taken under m_innerLock by an outbound call, else under no lock
    // of the bridge. The bridge's end takes it only to post MsgDone, never across a join, and
    // never runs on a thread that holds it: a caller's reference outlasts its hold.
    oslMutex m_outerLock;
    std::atomic<oslThreadIdentifier> m_outerThreadId{0};
    oslCondition m_outerSignal;
    // Set when the bridge was destroyed on its own inner thread: that thread ends after its call.
    bool m_orphaned = false;
};

class InnerThread;
class OuterThread;

class AffineBridge final : public cppu::Enterable
{
public:
    AffineBridge();
    ~AffineBridge() override;

    void enter() override;
    void leave() override;
    void dispatchInside(uno_EnvCallee* callee, va_list* pParam) override;
    void dispatchOutside(uno_EnvCallee* callee, va_list* pParam) override;
    bool checkValid(rtl::OUString* reason) override;

private:
    std::shared_ptr<AffineState> m_state;
    InnerThread* m_innerRunner = nullptr;
    OuterThread* m_outerRunner = nullptr;
};
} // namespace affine
