#include "kit/DocumentStatus.hpp"

#include <memory>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include "common/test/TempDirectory.hpp"
#include "kit/test/TestOffice.hpp"

namespace
{
/// A stand-in office with one document opened from content written to a file named name.
struct StatusFixture : TestOffice
{
    StatusFixture(const std::string& name, const std::string& content)
    {
        const std::string url = "file://" + dir.write(name, content);
        // A failed load leaves document null without throwing, so the tests assert it before
        // status() dereferences it.
        document.reset(office->documentLoad(url.c_str(), ""));
    }

    std::string status(bool resized = false) const { return getDocumentStatus(*document, resized); }

    Poco::JSON::Object::Ptr parsed(bool resized = false) const
    {
        Poco::JSON::Parser parser;
        return parser.parse(status(resized)).extract<Poco::JSON::Object::Ptr>();
    }

    // Declared before document and so destroyed after it: the file's folder outlives the open
    // document, and the TestOffice base outlives both.
    TempDirectory dir;
    std::unique_ptr<TOKitDocument> document;
};
} // namespace

TEST(DocumentStatusTest, TypeNames)
{
    EXPECT_EQ("text", getDocumentTypeAsString(0));
    EXPECT_EQ("spreadsheet", getDocumentTypeAsString(1));
    EXPECT_EQ("presentation", getDocumentTypeAsString(2));
    EXPECT_EQ("drawing", getDocumentTypeAsString(3));
    // A type without a name keeps its number after "other-", which is why -1 gives two dashes.
    EXPECT_EQ("other-7", getDocumentTypeAsString(7));
    EXPECT_EQ("other--1", getDocumentTypeAsString(-1));
}

TEST(DocumentStatusTest, TextDocumentHasPageRectanglesAndNoParts)
{
    // The line holding a form feed splits the content in two, hence partscount 2 and two page
    // rectangles below.
    StatusFixture f("a.odt", "one\n\f\ntwo\n");
    ASSERT_TRUE(f.document);
    const std::string text = f.status();
    EXPECT_EQ('{', text.front());
    EXPECT_EQ('}', text.back());
    EXPECT_NE(std::string::npos, text.find("\"type\": \"text\",")) << text;
    EXPECT_NE(std::string::npos, text.find("\"partscount\": 2,")) << text;
    EXPECT_NE(std::string::npos, text.find("\"selectedpart\": \"0\"")) << text;
    // A parser would accept the blank, so this can be checked in the raw string alone.
    EXPECT_EQ(std::string::npos, text.find(", \"")) << "no blank after a member's comma: " << text;

    std::string rectangles = f.document->pageRectangles();
    ASSERT_NE(std::string::npos, rectangles.find(';'));
    // Two pages have one separator between them, so one replacement is enough: "A;B" becomes "A],
    // [B", and the brackets added below make it a list of two lists.
    rectangles.replace(rectangles.find(';'), 1, "], [");
    EXPECT_NE(std::string::npos, text.find("\"pagerectangles\": [ [" + rectangles + "] ],")) << text;
    const auto object = f.parsed();
    EXPECT_FALSE(object->has("parts"));
    EXPECT_FALSE(object->has("lastcolumn"));
    EXPECT_TRUE(object->has("partdimensions"));
    EXPECT_EQ(0, object->getValue<int>("mode"));
    EXPECT_FALSE(object->getValue<bool>("partHasComments"));
    EXPECT_EQ(2u, object->getArray("pagerectangles")->size());
    EXPECT_FALSE(object->getValue<bool>("readonly"));
}

TEST(DocumentStatusTest, PresentationListsEveryPartInOrder)
{
    StatusFixture f("a.odp", "one\n\f\ntwo\n\f\nthree\n");
    ASSERT_TRUE(f.document);
    // Built from the core's own answers, so the test fails if a part is reordered, skipped or
    // rewritten on its way into the status.
    const std::string expected = "\"parts\": [" + f.document->partInfo(0) + ", " + f.document->partInfo(1) + ", " +
                                 f.document->partInfo(2) + "]";
    const std::string text = f.status();
    EXPECT_NE(std::string::npos, text.find(expected)) << text;
    EXPECT_EQ(std::string::npos, text.find("pagerectangles"));
    EXPECT_NE(std::string::npos, text.find("\"partHasComments\": false"));
}

TEST(DocumentStatusTest, SpreadsheetHasDataAreaPartsAndPrintRanges)
{
    StatusFixture f("a.ods", "a\tb\tc\n1\n2\n\f\nx\n");
    ASSERT_TRUE(f.document);
    auto object = f.parsed();
    // Both values are zero-based and belong to the first sheet: its widest row has the three cells
    // a, b and c, and it has three rows, so each last index is 2.
    EXPECT_EQ(2, object->getValue<int>("lastcolumn"));
    EXPECT_EQ(2, object->getValue<int>("lastrow"));
    EXPECT_EQ(2u, object->getArray("parts")->size());
    // The member is left out until the core has print ranges to report; the answer set below then
    // appears unchanged.
    EXPECT_FALSE(object->has("printranges"));
    EXPECT_FALSE(object->getValue<bool>("partHasComments"));

    f.testing->setCommandValues(".uno:DefinePrintArea", "[{\"sheet\":0}]");
    EXPECT_NE(std::string::npos, f.status().find("\"printranges\": [{\"sheet\":0}]"));
}

TEST(DocumentStatusTest, ReadOnlyAndLinkFlagsFollowTheCoreAnswers)
{
    StatusFixture f("a.odt", "x\n");
    ASSERT_TRUE(f.document);
    // An empty answer drops the member altogether, which a client can tell apart from false.
    f.testing->setCommandValues(".uno:ReadOnly", "");
    f.testing->setCommandValues(".uno:ExternalLinksDisabled", "{\"state\":{\"on\":true}}");
    const auto object = f.parsed();
    EXPECT_FALSE(object->has("readonly"));
    EXPECT_TRUE(object->getValue<bool>("externallinksdisabled"));

    f.testing->setCommandValues(".uno:ReadOnly", "true");
    EXPECT_TRUE(f.parsed()->getValue<bool>("readonly"));
}

TEST(DocumentStatusTest, ResizedVariantCarriesNoDetails)
{
    StatusFixture f("a.odp", "one\n\f\ntwo\n");
    ASSERT_TRUE(f.document);
    const auto object = f.parsed(true);
    EXPECT_TRUE(object->getValue<bool>("currentpageresized"));
    for (const char* name : { "mode", "parts", "pagerectangles", "partHasComments" })
        EXPECT_FALSE(object->has(name)) << name;
    EXPECT_TRUE(object->has("partdimensions"));
}

TEST(DocumentStatusTest, MalformedCoreJsonThrows)
{
    StatusFixture f("a.odt", "x\n");
    ASSERT_TRUE(f.document);
    f.testing->setCommandValues(".uno:AllPageSize", "{not json");
    // Text that does not parse is an error for the caller, whereas valid JSON lacking the expected
    // content merely leaves partdimensions out.
    EXPECT_ANY_THROW(f.status());
    f.testing->setCommandValues(".uno:AllPageSize", "{\"other\":1}");
    EXPECT_FALSE(f.parsed()->has("partdimensions"));
}

TEST(DocumentStatusTest, CoreIsAskedTypePartCountCurrentPartSizeAndViewInThisOrder)
{
    StatusFixture f("a.odp", "one\n\f\ntwo\n");
    ASSERT_TRUE(f.document);
    for (const bool resized : { false, true })
    {
        // Forgets the calls made by the load and by the previous round, so the record starts with
        // this status call.
        f.testing->clearCalls();
        f.status(resized);
        std::vector<std::string> first;
        // Later calls may differ between the two variants, so the comparison stops after the first
        // five.
        for (const CoreCall& call : f.testing->calls())
            if (first.size() < 5)
                first.push_back(call.name);
        const std::vector<std::string> expected = { "documentType", "partCount", "currentPart", "documentSize",
                                                    "currentView" };
        EXPECT_EQ(expected, first) << resized;
    }
}
