// The affine environment's threads: InnerThread runs every inbound call until the bridge ends;
// OuterThread runs one outbound call of the inner thread when no caller waits. Both are created
// and destroyed by AffineBridge, except an orphaned InnerThread, which frees itself.
#pragma once

#include "components/runtime/affine_env/AffineBridge.hpp"

namespace affine
{
class InnerThread final : public osl::Thread
{
public:
    InnerThread(uno_Enterable* bridge, std::shared_ptr<AffineState> state)
        : m_bridge(bridge), m_state(std::move(state))
    {
    }

protected:
    void run() override;
    void onTerminated() override;

private:
    uno_Enterable* m_bridge;
    std::shared_ptr<AffineState> m_state;
};

class OuterThread final : public osl::Thread
{
public:
    explicit OuterThread(std::shared_ptr<AffineState> state) : m_state(std::move(state)) {}

protected:
    void run() override;

private:
    std::shared_ptr<AffineState> m_state;
};
} // namespace affine
