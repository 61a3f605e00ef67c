/*
 * Turns language tags into locale records and back by the shape of their dash-separated parts,
 * without looking them up in a list of known languages. A LanguageTag stores just the tag string,
 * and its getters split that string again on each call. An empty string stands for the system
 * locale and is replaced by SystemTag only where the caller asks to resolve it.
 */
#include "platform/componentrt/LanguageTag.hpp"

#include <vector>

namespace
{
using com::kelt::varn::lang::Locale;
using rtl::OUString;

constexpr char16_t SystemTag[] = u"en-US";
constexpr char16_t PrivateLanguage[] = u"qlt";

// Returns at least one part, even for an empty tag, so callers may read parts[0] unchecked. Two
// dashes in a row give an empty part.
std::vector<std::u16string> subtags(std::u16string_view tag)
{
    std::vector<std::u16string> parts;
    std::size_t start = 0;
    for (std::size_t dash; (dash = tag.find(u'-', start)) != std::u16string_view::npos; start = dash + 1)
        parts.emplace_back(tag.substr(start, dash - start));
    parts.emplace_back(tag.substr(start));
    return parts;
}

bool allOf(std::u16string_view text, bool (*test)(char16_t))
{
    for (char16_t c : text)
        if (!test(c))
            return false;
    // An empty text fails, although no character in it failed the test.
    return !text.empty();
}

bool isLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool isLanguage(std::u16string_view part) { return part.size() >= 2 && part.size() <= 3 && allOf(part, isLetter); }
bool isRegion(std::u16string_view part)
{
    return (part.size() == 2 && allOf(part, isLetter)) || (part.size() == 3 && allOf(part, isDigit));
}

char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? c - (u'a' - u'A') : c; }
char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c; }

// Language lower case, script title case, region upper case, the rest lower case.
std::u16string canonical(std::u16string_view tag)
{
    std::u16string out;
    auto parts = subtags(tag);
    for (std::size_t i = 0; i < parts.size(); ++i)
    {
        std::u16string part = parts[i];
        for (char16_t& c : part)
            c = lower(c);
        // Length decides the role of a part after the first: "ZH-hant-tw" becomes "zh-Hant-TW".
        // The first part stays lower case whatever its length.
        if (i > 0 && part.size() == 4 && allOf(part, isLetter))
            part[0] = upper(part[0]);
        else if (i > 0 && part.size() == 2 && allOf(part, isLetter))
            for (char16_t& c : part)
                c = upper(c);
        out.append(i ? u"-" : u"").append(part);
    }
    return out;
}
} // namespace

LanguageTag::LanguageTag(const OUString& bcp47, bool canonicalize)
    : m_tag(canonicalize ? OUString(canonical(bcp47)) : bcp47)
{
}

// Passing false keeps an empty Language as an empty tag, so isSystemLocale still holds for it.
LanguageTag::LanguageTag(const Locale& locale) : m_tag(convertToBcp47(locale, false)) {}

OUString LanguageTag::getBcp47(bool resolveSystem) const
{
    return m_tag.isEmpty() && resolveSystem ? OUString(SystemTag) : m_tag;
}

Locale LanguageTag::getLocale(bool resolveSystem) const
{
    std::u16string tag(getBcp47(resolveSystem).view());
    // Reached only for an unresolved system locale, which becomes a record of empty strings.
    if (tag.empty())
        return {};
    auto parts = subtags(tag);
    if (isLanguage(parts[0]) && parts.size() == 1)
        return {OUString(parts[0]), {}, {}};
    if (isLanguage(parts[0]) && parts.size() == 2 && isRegion(parts[1]))
        return {OUString(parts[0]), OUString(parts[1]), {}};
    // Starts at 1 so that a two-letter language is not taken for a region. The first match wins:
    // "zh-Hant-TW" gives {"qlt", "TW", "zh-Hant-TW"}.
    for (std::size_t i = 1; i < parts.size(); ++i)
        if (isRegion(parts[i]))
            return {PrivateLanguage, OUString(parts[i]), OUString(tag)};
    return {PrivateLanguage, {}, OUString(tag)};
}

OUString LanguageTag::getLanguage() const
{
    // Reads the tag itself, so "zh-Hant-TW" yields "zh" here, where getLocale would yield "qlt".
    return OUString(subtags(getBcp47().view())[0]);
}

OUString LanguageTag::getCountry() const { return getLocale().Country; }

Locale LanguageTag::convertToLocale(const OUString& bcp47, bool resolveSystem)
{
    return LanguageTag(bcp47).getLocale(resolveSystem);
}

OUString LanguageTag::convertToBcp47(const Locale& locale, bool resolveSystem)
{
    // Variant already holds the whole tag, so Country is left out. This test must come before the
    // general join below, which would produce "qlt-TW".
    if (locale.Language == PrivateLanguage)
        return locale.Variant;
    if (locale.Language.isEmpty())
        return resolveSystem ? OUString(SystemTag) : OUString();
    return locale.Country.isEmpty() ? locale.Language : locale.Language + u"-" + locale.Country;
}
