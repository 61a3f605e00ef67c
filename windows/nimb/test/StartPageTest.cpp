/*
 * Checks how the start page's documents come about: the kind read from a file name, the numbering
 * of tabs and application ids, and new files copied from templates. The fixture lays out a small
 * program folder with built-in templates and named ones under "mirl". Creation returns the path of
 * the new file, or an empty text when nothing was made, so most tests compare that path and then
 * look into the target folder.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/test/LogCapture.hpp"
#include "windows/nimb/test/HostCommandFixture.hpp"

namespace fs = std::filesystem;

namespace
{
class StartPageTest : public HostCommandFixture
{
protected:
    StartPageTest()
    {
        // Just these two built-in templates are written; a later test relies on the presentation
        // one being absent.
        folder().write("templates/TextDocument.odt", "text template");
        folder().write("templates/Spreadsheet.ods", "cells");
        fs::create_directories(folder() / "mirl/templates");
        folder().write("mirl/templates/brochure.ott", "brochure");
    }

    // An empty template name selects the built-in template of the given kind, and the base name
    // then has no effect.
    std::string made(int kind, const std::string& templateName = "", const std::string& baseName = "x")
    {
        return Util::wideToUtf8(createDocumentFromTemplate(kind, templateName, baseName));
    }

    std::string docs(const std::string& name) const { return folder() / ("docs/" + name); }
};

TEST(DocumentKind, ByExtensionWithoutRegardToCase)
{
    // Only what follows the last dot counts. "odt" has no dot and "name." has nothing after it, so
    // both are "other".
    const std::pair<const char*, const char*> cases[] = {
        { "Report.DOCX", "writer" }, { "a.fodt", "writer" },   { "data.CSV", "calc" },   { "b.xlsm", "calc" },
        { "slides.ppsx", "impress" }, { "c.ODP", "impress" }, { "sketch.fodg", "draw" }, { "notes.md", "other" },
        { "README", "other" },       { "name.", "other" },     { "", "other" },          { "odt", "other" },
    };
    for (const auto& [name, kind] : cases)
        EXPECT_EQ(documentKind(name), kind) << name;
}

TEST_F(StartPageTest, TabsAreNumberedFromOneAndGetTheirKinds)
{
    const std::pair<int, const char*> cases[] = { { File, "writer" },     { Starter, "starter" },
                                                  { Welcome, "welcome" }, { NewDocument, "calc" } };
    // Relies on the tab counter starting afresh for this test, since the first id must be 1.
    int expectedId = 1;
    for (const auto& [type, docType] : cases)
    {
        // Starter and Welcome get their kinds from the tab type although the name ends in .odt;
        // for the other two the kind follows the extension.
        DocumentTab& tab = addTab(gWindows[window()], DocumentRequest{ type == NewDocument ? "s.ods" : "a.odt", "u" }, type);
        EXPECT_EQ(tab.viewId, expectedId++);
        EXPECT_EQ(tab.docType, docType);
        EXPECT_EQ(tab.window.load(), window());
        EXPECT_EQ(tab.fd, -1);
        EXPECT_EQ(tab.appDocId, 0u);
    }
    EXPECT_EQ(gWindows[window()].tabs, (std::vector<int>{ 1, 2, 3, 4 }));
}

using StartPageDeathTest = ::testing::Test;

// In a process of its own: the ids start from the clock at a process's first one, and
// other tests in this process may have taken ids before.
TEST_F(StartPageDeathTest, ApplicationDocumentIdsStartFromTheClockAndCount)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first id is the second modulo 100 plus 42, so it lies between 42 and 141: second 1199
    // gives 141 and second 1200 gives 42. The clock may tick between the test's reading and the
    // first id, so the next second is accepted too. The child reports its verdict by exit code.
    EXPECT_EXIT(
        {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
            const unsigned first = newAppDocId();
            const unsigned second = newAppDocId();
            const unsigned third = newAppDocId();
            // Processes started within the same second start from the same id.
            const bool fromTheClock = first == seconds % 100 + 42 || first == (seconds + 1) % 100 + 42;
            std::fprintf(stderr, "ids %u %u %u at second %lld\n", first, second, third,
                         static_cast<long long>(seconds));
            const bool counted = second == first + 1 && third == first + 2;
            std::exit(first >= 42u && first <= 141u && fromTheClock && counted ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "ids ");
}

TEST_F(StartPageTest, NewDocumentsAreNamedAfterTheirKindAndNumbered)
{
    EXPECT_EQ(made(0, "", "Ignored"), docs("TextDocument.odt"));
    EXPECT_EQ(made(0), docs("TextDocument (1).odt"));
    // Frees the plain name while "(1)" still exists. The next document takes the plain name again
    // and the one after it gets "(2)", so the first free name is used, not a running count.
    fs::remove(docs("TextDocument.odt"));
    EXPECT_EQ(made(0), docs("TextDocument.odt"));
    EXPECT_EQ(made(0), docs("TextDocument (2).odt"));
    EXPECT_EQ(made(1), docs("Spreadsheet.ods"));
    std::ifstream copy(docs("Spreadsheet.ods"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "cells");
    // No built-in presentation template in this layout, and no kind 4.
    EXPECT_EQ(made(2), "");
    EXPECT_EQ(made(4), "");
}

TEST_F(StartPageTest, NamedTemplatesComeFromTheProgramsMirlFolder)
{
    // The base name is used here, and the extension comes from the template, so the result is .ott
    // even for kind 0.
    EXPECT_EQ(made(0, "templates/brochure.ott", "Brochure"), docs("Brochure.ott"));
    std::ifstream copy(docs("Brochure.ott"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "brochure");
}

TEST_F(StartPageTest, TemplatesOutsideTheProgramAndPathBaseNamesMakeNothing)
{
    // These files exist, so the refusals of "../x.ott" and "plain" cannot be put down to a missing
    // template.
    folder().write("x.ott", "outside");
    folder().write("mirl/plain", "dotless");
    const std::pair<std::string, std::string> cases[] = {
        { "plain", "a" },
        { "../x.ott", "a" },
        { "templates/../../x.ott", "a" },
        { folder() / "x.ott", "a" },
        { "templates/brochure.ott", "a/b" },
        { "templates/brochure.ott", "a\\b" },
        { "templates/brochure.ott", ".." },
        { "templates/brochure.ott", "" },
        { "templates/missing.ott", "a" },
    };
    for (const auto& [templateName, baseName] : cases)
        EXPECT_EQ(made(0, templateName, baseName), "") << templateName << " " << baseName;
    // An empty result alone would not show that a refused request left no file behind.
    EXPECT_TRUE(fs::is_empty(folder() / "docs"));
}

TEST_F(StartPageTest, DocumentsGoToTheTestFolderElseToTheUsersDocuments)
{
    const std::string userDocuments = folder() / "user";
    fs::create_directories(userDocuments);
    ::setenv("XDG_DOCUMENTS_DIR", userDocuments.c_str(), 1);
    // The variable already names a usable folder, so this shows that the override takes
    // precedence.
    EXPECT_EQ(made(0), docs("TextDocument.odt"));
    EXPECT_TRUE(fs::is_empty(userDocuments));

    // Without the override, the variable is read at each creation: first a folder that exists,
    // then one that does not, which must give an error and no document.
    gDocumentsFolderOverride.clear();
    EXPECT_EQ(made(0), userDocuments + "/TextDocument.odt");
    ::setenv("XDG_DOCUMENTS_DIR", (folder() / "missing").c_str(), 1);
    LogCapture log("error");
    EXPECT_EQ(made(0), "");
    EXPECT_TRUE(log.contains("newdoc: no documents folder"));
    ::unsetenv("XDG_DOCUMENTS_DIR");
}
} // namespace
