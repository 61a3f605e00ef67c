// The proofread-again event that the grammar checkers send their listeners after a settings
// change: called without the linguistic lock, on the thread that reported the change.
#pragma once

#include "platform/componentrt/Linguistic.hpp"
#include "platform/componentrt/Linguistic2.hpp"

#include <vector>

namespace grammarcheck
{
// Copies the registered listeners under the linguistic lock, then tells each, in order, to
// proofread again; one failing listener does not keep the event from the others.
inline void broadcastProofreadAgain(
    zvq::uno::XInterface* source,
    const std::vector<zvq::uno::Reference<com::kelt::varn::linguistic2::LinguEventListener>>& registered)
{
    std::vector<zvq::uno::Reference<com::kelt::varn::linguistic2::LinguEventListener>> listeners;
    {
        osl::Guard<osl::Mutex> lock(linguistic::GetLinguMutex());
        listeners = registered;
    }
    com::kelt::varn::linguistic2::LinguEvent event;
    event.Source = source;
    event.EventFlags = com::kelt::varn::linguistic2::PROOFREAD_AGAIN;
    for (const auto& listener : listeners)
    {
        try
        {
            listener->notifyLinguEvent(event);
        }
        catch (const zvq::uno::Exception&)
        {
        }
    }
}
} // namespace grammarcheck
