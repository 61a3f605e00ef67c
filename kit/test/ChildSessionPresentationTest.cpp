#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test/LogCapture.hpp"
#include "kit/test/SessionFixture.hpp"

namespace
{
struct PresentationFixture : SessionFixture
{
    PresentationFixture()
        : SessionFixture("deck.odp", "One\n\f\nTwo\n")
    {
    }
};
} // namespace

TEST(ChildSessionPresentationTest, PresentationInfoIsSentAsItCame)
{
    // The odd spaces would be lost if the text were parsed and written again. Empty info is still
    // answered, with the bare prefix.
    for (const std::string& info : { std::string(" {\"slides\": [ ] } "), std::string() })
    {
        PresentationFixture f;
        f.core->setDocumentAnswer("presentationInfo", info);
        EXPECT_TRUE(f.session->getPresentationInfo());
        EXPECT_EQ((std::vector<std::string>{ "switchToView 0", "presentationInfo" }), f.calls());
        EXPECT_EQ("presentationinfo: " + info, f.only());
    }
}

TEST(ChildSessionPresentationTest, TheCoreReportingAChangeSendsTheInfo)
{
    PresentationFixture f;
    f.core->setDocumentAnswer("presentationInfo", "{\"slides\":[]}");
    // The payload is empty, so the info sent must have been fetched from the core.
    f.session->qvKitCallback(KIT_CALLBACK_PRESENTATION_INFO, "");
    EXPECT_EQ("presentationinfo: {\"slides\":[]}", f.only());
}

TEST(ChildSessionPresentationTest, SlideSectionsAreTheSortedCompactSectionsArray)
{
    struct Case
    {
        std::string info;
        std::string reply;
    };
    // Keys are sorted at every depth, while array elements keep their order. Missing sections and
    // empty info are normal cases and log no error.
    const std::vector<Case> cases = {
        { R"({"slides":[],"sections":[{"start":0,"name":"Intro"}]})", R"(slidesections: [{"name":"Intro","start":0}])" },
        { "{ \"sections\" : [ { \"z\" : [ 1, 2 ], \"a\" : { \"y\" : true, \"b\" : null } }, \"x y\" ] }",
          R"(slidesections: [{"a":{"b":null,"y":true},"z":[1,2]},"x y"])" },
        { R"({"slides":[]})", "slidesections: []" },
        { "", "slidesections: []" },
    };
    for (const Case& c : cases)
    {
        LogCapture capture("error");
        PresentationFixture f;
        f.core->setDocumentAnswer("presentationInfo", c.info);
        EXPECT_TRUE(f.session->getSlideSections());
        EXPECT_EQ((std::vector<std::string>{ "switchToView 0", "presentationInfo" }), f.calls());
        EXPECT_EQ(c.reply, f.only()) << c.info;
        EXPECT_FALSE(capture.contains("Failed to parse")) << c.info;
    }
}

TEST(ChildSessionPresentationTest, MalformedInfoGivesNoSections)
{
    // Three of these are valid JSON of the wrong shape: a number or an object where the array
    // belongs, and an array at the top. They are handled like text that does not parse.
    for (const char* info : { "not json", R"({"sections":5})", R"([{"sections":[]}])", R"({"sections":{}})" })
    {
        LogCapture capture("error");
        PresentationFixture f;
        f.core->setDocumentAnswer("presentationInfo", info);
        EXPECT_TRUE(f.session->getSlideSections());
        EXPECT_EQ("slidesections: []", f.only()) << info;
        EXPECT_TRUE(capture.contains("Failed to parse presentation info for sections: ")) << info;
    }
}
