// lingucomponent::remote::ConfigurationListener: hears committed changes under a remote
// checker's configuration node and has the checker reset itself. It holds the checker weakly,
// so it never keeps it alive; called on whatever thread commits the change.
#pragma once

#include "platform/componentrt/Container.hpp"
#include "platform/componentrt/ImplHelper.hpp"
#include "platform/componentrt/WeakReference.hpp"

namespace lingucomponent::remote
{
class ConfigurationListener final : public cppu::WeakImplHelper<com::kelt::varn::util::XChangesListener>
{
public:
    explicit ConfigurationListener(const zvq::uno::Reference<zvq::uno::XInterface>& checker);

    void onChangesOccurred(const com::kelt::varn::util::ChangesEvent& event) override;
    void onSourceDisposed(const com::kelt::varn::lang::EventObject& event) override;

private:
    zvq::uno::WeakReferenceHelper m_checker;
};
} // namespace lingucomponent::remote
