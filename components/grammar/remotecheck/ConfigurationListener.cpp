/*
 * Passes a configuration change on to the checker, provided it still exists.
 */
#include "components/grammar/remotecheck/ConfigurationListener.hpp"

#include "components/grammar/remotecheck/CheckerBase.hpp"

namespace lingucomponent::remote
{
ConfigurationListener::ConfigurationListener(const zvq::uno::Reference<zvq::uno::XInterface>& checker)
    : m_checker(checker)
{
}

void ConfigurationListener::onChangesOccurred(const com::kelt::varn::util::ChangesEvent&)
{
    // The strong reference keeps the checker alive until the call returns. If it is already gone,
    // the reference is empty, the cast gives null and the event is dropped.
    const zvq::uno::Reference<zvq::uno::XInterface> held = m_checker.get();
    if (auto* checker = dynamic_cast<CheckerBase*>(held.get()))
        checker->handleConfigurationChange();
}

void ConfigurationListener::onSourceDisposed(const com::kelt::varn::lang::EventObject&) { m_checker.clear(); }
} // namespace lingucomponent::remote
