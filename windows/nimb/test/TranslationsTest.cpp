/*
 * Checks which catalogue file loadTranslations picks for a UI language, which messages it keeps,
 * and what translateUiText then answers. The tests write .ts files into a temporary program
 * folder, load a language and look texts up. A text without an entry comes back unchanged, and
 * that is how a missing or rejected translation shows. The loaded catalogue outlives the fixture,
 * so each test ends by loading en-US, for which no file is written here.
 */
#include <gtest/gtest.h>

#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"
#include "windows/nimb/Translations.hpp"

#include <filesystem>
#include <fstream>

namespace
{
// Takes the whole translation element rather than its text, so the caller decides on the markup.
std::string catalogueWith(const std::string& translation)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<TS version=\"2.1\">\n<context><name>TabManager</name>"
           "<message><source>Close Tab</source>" +
           translation + "</message></context>\n</TS>\n";
}

class TranslationsTest : public ::testing::Test
{
protected:
    TranslationsTest() { std::filesystem::create_directories(program + "translations"); }
    // Runs while dir still exists, because members are destroyed after the destructor's body.
    ~TranslationsTest() override { loadTranslations("en-US", program); }

    void write(const std::string& language, const std::string& content) const
    {
        std::ofstream(program + "translations/nimb_" + language + ".ts", std::ios::binary) << content;
    }

    TempDirectory dir;
    // Needs dir to be declared first. The closing slash matters, since names are appended
    // directly; the space and # would be misread if the path were parsed as a URI.
    const std::string program = dir / "Program Files #1/";
};

TEST_F(TranslationsTest, LanguageCandidates)
{
    struct Case
    {
        const char* uiLanguage;
        std::vector<const char*> files;
        std::u16string expected;
    };
    // The full name wins over the bare language, an encoding suffix is dropped, and a sibling
    // region such as pt_PT does not serve pt-BR.
    const Case cases[] = {
        {"pt-BR", {"pt_BR", "pt"}, u"pt_BR"},
        {"pt-BR", {"pt"}, u"pt"},
        {"de_DE.UTF-8", {"de_DE", "de"}, u"de_DE"},
        {"fr", {"fr"}, u"fr"},
        {"pt-BR", {"pt_PT"}, u"Close Tab"},
    };
    for (const Case& c : cases)
    {
        // Without this the second case would still find pt_BR from the first.
        std::filesystem::remove_all(program + "translations");
        std::filesystem::create_directories(program + "translations");
        // Each file translates the text to its own language name, so the answer tells which file
        // was read.
        for (const char* language : c.files)
            write(language, catalogueWith(std::string("<translation>") + language + "</translation>"));
        loadTranslations(c.uiLanguage, program);
        EXPECT_EQ(translateUiText("Close Tab"), c.expected) << c.uiLanguage;
    }
}

TEST_F(TranslationsTest, WhichMessagesEnterTheCatalogue)
{
    write("xx", R"(<?xml version="1.0" encoding="utf-8"?>
<TS version="2.1" language="xx">
<context>
    <name>TabManager</name>
    <message><source>Unfinished</source><translation type="unfinished">Unfertig &amp; gut</translation></message>
    <message><source>Empty</source><translation type="unfinished"></translation></message>
    <message><source>Vanished</source><translation type="vanished">Weg</translation></message>
    <message><source>Obsolete</source><translation type="obsolete">Alt</translation></message>
    <message numerus="yes"><source>%n tabs</source><translation><numerusform>%n Reiter</numerusform></translation></message>
    <message><source>No translation</source></message>
    <message><source>Twice</source><translation>Erst</translation></message>
    <message><source>Twice</source><translation>Dann</translation></message>
    <message><source>Umlaut</source><translation>Schlie&#223;en &#x1F600;</translation></message>
</context>
<context>
    <message><source>Nameless</source><translation>Namenlos</translation></message>
</context>
<context>
    <name>Other</name>
    <message><source>Elsewhere</source><translation>Anderswo</translation></message>
</context>
</TS>
)");
    loadTranslations("xx", program);
    // An unfinished translation counts if it has text. The second of two equal sources wins, and
    // contexts other than TabManager add nothing.
    const std::pair<const char*, std::u16string> cases[] = {
        {"Unfinished", u"Unfertig & gut"}, {"Empty", u"Empty"},     {"Vanished", u"Vanished"},
        {"Obsolete", u"Obsolete"},          {"%n tabs", u"%n tabs"}, {"No translation", u"No translation"},
        {"Twice", u"Dann"},                 {"Umlaut", u"Schlie\u00dfen \U0001F600"},
        {"Nameless", u"Nameless"},          {"Elsewhere", u"Elsewhere"},
    };
    for (const auto& [source, expected] : cases)
        EXPECT_EQ(translateUiText(source), expected) << source;
}

TEST_F(TranslationsTest, MalformedFileIsLoggedAndLeavesTheCatalogueEmpty)
{
    // A good load first, so that the empty catalogue below comes from the failed load and not from
    // the initial state.
    write("de", catalogueWith("<translation>Schliessen</translation>"));
    loadTranslations("de", program);
    ASSERT_EQ(translateUiText("Close Tab"), u"Schliessen");

    write("de", "<TS><context><name>TabManager</name><message>");
    LogCapture log;
    loadTranslations("de", program);
    EXPECT_EQ(translateUiText("Close Tab"), u"Close Tab");
    EXPECT_TRUE(log.contains("Could not read the translations in '" + program + "translations/nimb_de.ts': "));
}
} // namespace
