// lingucomponent::DudenChecker: the remote checker that asks a Duden server, which checks
// spelling as well as grammar and style. Its settings are read from the configuration at each
// use; all state lives in the base, including its locking.
#pragma once

#include "components/grammar/remotecheck/CheckerBase.hpp"

namespace lingucomponent
{
using remote::Locale;
using remote::OUString;
using remote::Sequence;
namespace linguistic2 = com::kelt::varn::linguistic2;

class DudenChecker final : public remote::CheckerBase
{
public:
    DudenChecker();

    bool isServiceEnabled() override;
    std::vector<OUString> getLocaleTags() override;
    std::optional<linguistic::http::Request> buildRequest(const OUString& text, const Locale& locale) override;
    remote::ErrorList parseResponse(const rtl::OString& body, const OUString& text, const Locale& locale) override;
    Sequence<remote::PropertyValue> getServiceProperties() override;

    bool actsAsSpellChecker() override;
    OUString getImplementationName() override;
    OUString getDisplayName(const Locale& locale) override;

    // A request for BaseURL followed by the path, with the lines every Duden request carries.
    static linguistic::http::Request makeServerRequest(std::u16string_view path);
    // The names a GET of the path lists: each top-level child's member of that name, or its own
    // value; nothing when the server gave no answer.
    static std::optional<std::vector<OUString>> queryNameList(std::u16string_view path,
                                                              std::optional<std::string_view> member);
};
} // namespace lingucomponent
