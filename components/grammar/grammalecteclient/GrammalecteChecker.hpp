// lingucomponent::GrammalecteChecker: the remote checker that asks a Grammalecte server for
// French, always at "/gc_text/fr". Its settings are read from the configuration at each use;
// all state lives in the base, including its locking.
#pragma once

#include "components/grammar/remotecheck/CheckerBase.hpp"

namespace lingucomponent
{
using remote::Locale;
using remote::OUString;
using remote::Sequence;
namespace linguistic2 = com::kelt::varn::linguistic2;

class GrammalecteChecker final : public remote::CheckerBase
{
public:
    GrammalecteChecker();

    bool isServiceEnabled() override;
    std::vector<OUString> getLocaleTags() override;
    std::optional<linguistic::http::Request> buildRequest(const OUString& text, const Locale& locale) override;
    remote::ErrorList parseResponse(const rtl::OString& body, const OUString& text, const Locale& locale) override;
    Sequence<remote::PropertyValue> getServiceProperties() override;

    OUString getImplementationName() override;
    OUString getDisplayName(const Locale& locale) override;

    // The 38-member options object sent with each check.
    static std::string optionsJson();
};
} // namespace lingucomponent
