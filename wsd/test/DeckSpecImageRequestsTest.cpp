/*
 * Checks how image requests in a deck transform are turned into insertions of a placeholder
 * picture. The helpers wrap a list of commands into a whole transform, run the rewrite on it and
 * keep both results: the returned insertions and the transform, which is changed in place. The
 * rewrite follows the current slide through the commands, from slide 0 and the given slide count,
 * so the order of the commands decides which slide a request belongs to.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <Poco/JSON/Object.h>

#include "common/test/LogCapture.hpp"
#include "wsd/DeckCommands.hpp"
#include "wsd/test/DeckJson.hpp"

namespace
{
const std::string Url = "file:///tmp/user/docs/insertfile/ai-loading-placeholder.png";
// The same address as a JSON string. Its slashes are plain because the expected transforms are
// compared as text and the writer does not escape them.
const std::string UrlJson = R"("file:///tmp/user/docs/insertfile/ai-loading-placeholder.png")";

std::string wrap(const std::string& commands) { return R"({"Transforms":{"SlideCommands":[)" + commands + "]}}"; }

struct Rewrite
{
    std::vector<DeckSpec::ImageInsertion> insertions;
    std::string transform;
};

Rewrite rewrite(const std::string& commands, int32_t slideCount)
{
    // The rewrite edits this object in place, so it is turned back into text only after the call.
    const JsonUtil::ObjectPtr transform = deckJson(wrap(commands));
    Rewrite result;
    result.insertions = DeckSpec::rewriteGenerateImageCommands(transform, slideCount, Url);
    result.transform = JsonUtil::objectToString(transform);
    return result;
}

/// The slide index of the single request in commands.
int32_t slideOf(const std::string& commands, int32_t slideCount)
{
    const Rewrite result = rewrite(commands, slideCount);
    EXPECT_EQ(1u, result.insertions.size()) << commands;
    // The expectation above does not end the function, so an empty list must not be indexed. The
    // fallback is -100 because -1 is an index that one of the cases really expects.
    return result.insertions.empty() ? -100 : result.insertions[0].slideIndex;
}

const std::string Request = R"({"GenerateImage.1":{"alt":"a","prompt":"p"}})";
} // namespace

TEST(DeckSpecImageRequests, ReplacesTheRequestOfANewSlide)
{
    // With 3 slides "last" is index 2 and the inserted slide follows it, so the request belongs to
    // index 3. The commands around it must come out unchanged and in the same order.
    const Rewrite result = rewrite(R"({"JumpToSlide":"last"},{"InsertMasterSlide":0},)"
                                   R"({"ChangeLayoutByName":"AUTOLAYOUT_TITLE_CONTENT"},)" +
                                       Request + R"(,{"SetSlideIntent":"image"})",
                                   3);
    ASSERT_EQ(1u, result.insertions.size());
    EXPECT_EQ(3, result.insertions[0].slideIndex);
    EXPECT_EQ(1, result.insertions[0].placeholderIndex);
    EXPECT_EQ("p", result.insertions[0].prompt);
    EXPECT_EQ("a", result.insertions[0].alt);
    EXPECT_EQ(wrap(R"({"JumpToSlide":"last"},{"InsertMasterSlide":0},)"
                   R"({"ChangeLayoutByName":"AUTOLAYOUT_TITLE_CONTENT"},{"InsertImage.1":)" +
                   UrlJson + R"(},{"SetSlideIntent":"image"})"),
              result.transform);
}

TEST(DeckSpecImageRequests, TracksTheCurrentSlide)
{
    struct Case
    {
        std::string commands;
        int32_t slideCount;
        int32_t slideIndex;
    };
    // A jump may be a number, "last" or text that starts with a number, so " -1x" gives -1, and it
    // is not held to the slide count. A deletion lowers what "last" means: of 3 slides one is
    // deleted, and "last" is index 1. With a single slide it still gives 0. A jump by name leaves
    // the current slide as it was.
    const std::vector<Case> cases = {
        {Request, 1, 0},
        {R"({"JumpToSlide":2},)" + Request, 5, 2},
        {R"({"JumpToSlide":"2"},)" + Request, 5, 2},
        {R"({"JumpToSlide":" -1x"},)" + Request, 5, -1},
        {R"({"JumpToSlide":"last"},)" + Request, 4, 3},
        {R"({"JumpToSlide":"last"},{"InsertMasterSlideByName":"x"},{"JumpToSlideByName":"y"},)" + Request, 4, 4},
        {R"({"DeleteSlide":0},{"JumpToSlide":"last"},)" + Request, 1, 0},
        {R"({"DeleteSlide":0},{"JumpToSlide":"last"},)" + Request, 3, 1},
        // A request inside an insertion's object goes to the new slide.
        {R"({"JumpToSlide":1,"InsertMasterSlide":0},{"InsertMasterSlide":0,"GenerateImage.1":"p"})", 3, 2},
        {R"(5,{"JumpToSlide":"2147483647"},)" + Request, 2, 2147483647},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.slideIndex, slideOf(c.commands, c.slideCount)) << c.commands;
}

TEST(DeckSpecImageRequests, BadValuesAreLoggedAndKept)
{
    LogCapture log("warning");
    struct Case
    {
        std::string jump;
        std::string warning;
    };
    // Each bad jump follows a good jump to slide 1, which must stay current. 2147483648 is one
    // more than an int32_t can hold.
    const std::vector<Case> cases = {
        {R"("two")", "TransformImageGen: invalid JumpToSlide value: two"},
        {R"("")", "TransformImageGen: invalid JumpToSlide value: "},
        {R"("2147483648")", "TransformImageGen: invalid JumpToSlide value: 2147483648"},
        // Null has no text form; the rest of the list is still rewritten.
        {"null", "TransformImageGen: invalid JumpToSlide value: "},
    };
    for (const Case& c : cases)
    {
        // The warning for an empty value is the beginning of the other warnings, so lines of an
        // earlier case would satisfy a later one.
        log.clear();
        EXPECT_EQ(1, slideOf(R"({"JumpToSlide":1},{"JumpToSlide":)" + c.jump + "}," + Request, 3)) << c.jump;
        EXPECT_TRUE(log.contains(c.warning)) << c.jump;
    }

    log.clear();
    // Only the key with a number is rewritten: 02 is read as 2 and loses its zero, and its null
    // value gives an empty prompt. The keys come out sorted, which is why the expected text has
    // another order than the input.
    const Rewrite result = rewrite(R"({"GenerateImage.x":"p","GenerateImage.02":null,"GenerateImage.":"q"})", 1);
    ASSERT_EQ(1u, result.insertions.size());
    EXPECT_EQ(2, result.insertions[0].placeholderIndex);
    EXPECT_EQ("", result.insertions[0].prompt);
    EXPECT_EQ(wrap(R"({"GenerateImage.":"q","GenerateImage.x":"p","InsertImage.2":)" + UrlJson + "}"),
              result.transform);
    EXPECT_TRUE(log.contains("TransformImageGen: invalid GenerateImage key: GenerateImage.x"));
    EXPECT_TRUE(log.contains("TransformImageGen: invalid GenerateImage key: GenerateImage."));
}

TEST(DeckSpecImageRequests, RequestValues)
{
    // A request's value may be an object with prompt and alt, or a plain value whose text becomes
    // the prompt, so the number 7 gives "7". The prefix is matched by case, so "generateimage.4"
    // is no request and stays.
    const Rewrite result = rewrite(R"({"GenerateImage.3":"a plain prompt","GenerateImage.01":{"prompt":"p"}},)"
                                   R"({"GenerateImage.2":{"alt":"only alt"},"generateimage.4":"p"},)"
                                   R"({"GenerateImage.5":7})",
                                   1);
    ASSERT_EQ(4u, result.insertions.size());
    // Within one object the keys come in their order.
    EXPECT_EQ(1, result.insertions[0].placeholderIndex);
    EXPECT_EQ("p", result.insertions[0].prompt);
    EXPECT_EQ("", result.insertions[0].alt);
    EXPECT_EQ(3, result.insertions[1].placeholderIndex);
    EXPECT_EQ("a plain prompt", result.insertions[1].prompt);
    EXPECT_EQ("", result.insertions[1].alt);
    EXPECT_EQ("", result.insertions[2].prompt);
    EXPECT_EQ("only alt", result.insertions[2].alt);
    EXPECT_EQ("7", result.insertions[3].prompt);
    EXPECT_EQ(wrap(R"({"InsertImage.1":)" + UrlJson + R"(,"InsertImage.3":)" + UrlJson + "},{" +
                   R"("InsertImage.2":)" + UrlJson + R"(,"generateimage.4":"p"},{"InsertImage.5":)" + UrlJson + "}"),
              result.transform);
}

TEST(DeckSpecImageRequests, TransformsWithoutRequestsStayUnchanged)
{
    // The first transform has the request's name as a value, not as a key, and an array among its
    // commands. The others lack a command list at one level or another.
    const std::vector<std::string> transforms = {
        wrap(R"({"JumpToSlide":"last"},{"SetText.0":"GenerateImage.1"},[1])"),
        R"({"Transforms":{"SlideCommands":{}}})",
        R"({"Transforms":[]})",
        R"({"Other":1})",
    };
    for (const std::string& text : transforms)
    {
        const JsonUtil::ObjectPtr transform = deckJson(text);
        const std::string before = JsonUtil::objectToString(transform);
        EXPECT_TRUE(DeckSpec::rewriteGenerateImageCommands(transform, 2, Url).empty()) << text;
        EXPECT_EQ(before, JsonUtil::objectToString(transform));
    }
    EXPECT_TRUE(DeckSpec::rewriteGenerateImageCommands(nullptr, 1, Url).empty());
}
