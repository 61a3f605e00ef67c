// The office core's support for linguistic components: the process-wide linguistic mutex and
// the linguistic configuration's locale lists.
#pragma once

#include "platform/componentrt/OslMutex.hpp"
#include "platform/componentrt/Sequence.hpp"

namespace linguistic
{
// One recursive mutex for every linguistic component of the process.
COMPONENTRT_PUBLIC osl::Mutex& GetLinguMutex();
} // namespace linguistic

// Reads the linguistic configuration; constructed on the stack where needed.
class COMPONENTRT_PUBLIC VvtLinguConfig
{
public:
    // The tags configured for an implementation in a set, from
    // "/org.quenor.Office.Linguistic/ServiceManager/<set>/<implementation>/Locales"; empty when
    // none are.
    void GetLocaleListFor(const rtl::OUString& setName, const rtl::OUString& implementationName,
                          zvq::uno::Sequence<rtl::OUString>& tags) const;
};
