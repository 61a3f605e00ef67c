/*
 * Holds the transport in a function-local static, built empty on first use; replacing it takes no
 * lock.
 */
#include "common/AIHttpTransport.hpp"

namespace
{
AIHttpTransport& slot()
{
    static AIHttpTransport transport;
    return transport;
}
} // namespace

void setAIHttpTransport(AIHttpTransport transport)
{
    AIHttpTransport& current = slot();
    current = nullptr;
    current = std::move(transport);
}

const AIHttpTransport& getAIHttpTransport()
{
    return slot();
}
