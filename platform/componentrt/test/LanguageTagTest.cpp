/*
 * Checks the conversion between language tags and Locale, the settings linguistic components read,
 * the locale lists of services and the shared mutex. The TOKit settings and the fuzzing flag are
 * static state that outlives a test, so the test that changes them also puts them back; its first
 * checks rely on the defaults.
 */
#include "platform/componentrt/Configuration.hpp"
#include "platform/componentrt/LanguageTag.hpp"
#include "platform/componentrt/Linguistic.hpp"
#include "platform/componentrt/TOKit.hpp"
#include "platform/componentrt/Translate.hpp"

#include <gtest/gtest.h>

using com::kelt::varn::lang::Locale;
using rtl::OUString;

TEST(LanguageTagTest, TagsAndLocalesRoundTrip)
{
    struct Case
    {
        const char16_t* tag;
        Locale locale;
    };
    // A tag of language and country fills those two fields. One with a script or variant gets the
    // language "qlt" and keeps the full tag in the third field, so "sr-Latn-RS" still yields the
    // country "RS". "de-de" shows that plain conversion leaves the case alone.
    const Case cases[] = {
        {u"de-DE", {u"de", u"DE", u""}},
        {u"fr", {u"fr", u"", u""}},
        {u"es-419", {u"es", u"419", u""}},
        {u"sr-Latn-RS", {u"qlt", u"RS", u"sr-Latn-RS"}},
        {u"ca-ES-valencia", {u"qlt", u"ES", u"ca-ES-valencia"}},
        {u"de-de", {u"de", u"de", u""}},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(LanguageTag::convertToLocale(c.tag), c.locale) << OUString(c.tag).toUtf8().getStr();
        EXPECT_EQ(LanguageTag::convertToBcp47(c.locale), c.tag) << OUString(c.tag).toUtf8().getStr();
        EXPECT_EQ(LanguageTag(c.locale).getBcp47(), c.tag);
    }
    // With true as second argument the constructor corrects the case of each part.
    EXPECT_EQ(LanguageTag(u"DE-de", true).getBcp47(), u"de-DE");
    EXPECT_EQ(LanguageTag(u"sr-latn-rs", true).getBcp47(), u"sr-Latn-RS");
}

TEST(LanguageTagTest, EmptyMeansTheSystemLocaleOnlyWhenResolved)
{
    // The flag decides what empty input means: the system locale, here en-US, or simply empty.
    EXPECT_EQ(LanguageTag::convertToBcp47(Locale{}, true), u"en-US");
    EXPECT_TRUE(LanguageTag::convertToBcp47(Locale{}, false).isEmpty());
    EXPECT_EQ(LanguageTag::convertToLocale(u"", true), (Locale{u"en", u"US", u""}));
    EXPECT_EQ(LanguageTag::convertToLocale(u"", false), Locale{});
    EXPECT_EQ(LanguageTag(u"pt-BR").getLanguage(), u"pt");
}

TEST(LanguageTagTest, OfficeSettingsForLinguisticComponents)
{
    // With no list set, even an unknown language is allowed. An entry with only a language covers
    // its countries, so "de" admits "de-CH", while "fr-FR" does not admit "fr-BE".
    EXPECT_TRUE(comphelper::TOKit::isAllowlistedLanguage(u"xx-YY"));
    comphelper::TOKit::setAllowlistedLanguages({u"de", u"fr-FR"});
    EXPECT_TRUE(comphelper::TOKit::isAllowlistedLanguage(u"de-CH"));
    EXPECT_TRUE(comphelper::TOKit::isAllowlistedLanguage(u"fr-FR"));
    EXPECT_FALSE(comphelper::TOKit::isAllowlistedLanguage(u"fr-BE"));
    comphelper::TOKit::setAllowlistedLanguages({});

    EXPECT_EQ(comphelper::TOKit::getLanguageTag().getBcp47(false), u"en-US");
    comphelper::TOKit::setLanguageTag(LanguageTag(u"de-DE"));
    EXPECT_EQ(comphelper::TOKit::getLanguageTag().getBcp47(false), u"de-DE");
    comphelper::TOKit::setLanguageTag(LanguageTag(u"en-US"));

    EXPECT_FALSE(comphelper::IsFuzzing());
    comphelper::EnableFuzzing(true);
    EXPECT_TRUE(comphelper::IsFuzzing());
    comphelper::EnableFuzzing(false);

    std::locale messages = Translate::Create("vvt", LanguageTag(u"de-DE"));
    // Even with a German locale the result is the English text passed along with the identifier.
    EXPECT_EQ(Translate::get({"STR_DESCRIPTION_SPELLING_ERROR", "Spelling error"}, messages), u"Spelling error");
}

TEST(LanguageTagTest, LocaleListsAndTheLinguMutex)
{
    zvq::uno::Sequence<OUString> tags;
    VvtLinguConfig().GetLocaleListFor(u"GrammarCheckers", u"zvq.lingu.Duden", tags);
    ASSERT_EQ(tags.getLength(), 3);
    EXPECT_EQ(tags[0], u"de-DE");
    // tags still holds three entries from the call before, so this also shows that an unknown
    // service empties the list.
    VvtLinguConfig().GetLocaleListFor(u"GrammarCheckers", u"zvq.lingu.Unknown", tags);
    EXPECT_FALSE(tags.hasElements());

    osl::MutexGuard outer(linguistic::GetLinguMutex());
    osl::MutexGuard again(linguistic::GetLinguMutex()); // the same thread may take it again
    // Callers exclude one another only if each call returns the same mutex.
    EXPECT_EQ(&linguistic::GetLinguMutex(), &linguistic::GetLinguMutex());
}
