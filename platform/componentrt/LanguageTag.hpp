// LanguageTag: a BCP 47 language tag and its locale form. The round trip: a tag "ll" or "ll-CC"
// (a region of two letters or three digits) is the locale {ll, CC, ""}; any other tag is the
// locale {"qlt", region or "", whole tag}. The empty tag is the system locale, "en-US" when
// resolved. Tags keep their letter case unless canonicalised.
#pragma once

#include "platform/componentrt/Lang.hpp"

class COMPONENTRT_PUBLIC LanguageTag
{
public:
    explicit LanguageTag(const rtl::OUString& bcp47, bool canonicalize = false);
    explicit LanguageTag(const com::kelt::varn::lang::Locale& locale);

    rtl::OUString getBcp47(bool resolveSystem = true) const;
    com::kelt::varn::lang::Locale getLocale(bool resolveSystem = true) const;
    rtl::OUString getLanguage() const;
    rtl::OUString getCountry() const;
    bool isSystemLocale() const { return m_tag.isEmpty(); }

    static com::kelt::varn::lang::Locale convertToLocale(const rtl::OUString& bcp47, bool resolveSystem = true);
    static rtl::OUString convertToBcp47(const com::kelt::varn::lang::Locale& locale, bool resolveSystem = true);

    friend bool operator==(const LanguageTag& a, const LanguageTag& b) { return a.m_tag == b.m_tag; }

private:
    rtl::OUString m_tag;
};
