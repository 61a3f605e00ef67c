/*
 * Checks the conversion of one slide's JSON into the command JSON for the presentation by
 * comparing whole strings, so key order, command order and escaping all count. Most tests write a
 * slide as text, pass it through commandsOf() and compare the result with an expected list
 * enclosed by wrap(). The expected lists show a fixed sequence: jump and insert for a later slide,
 * then layout, texts with their emphasis, notes, title and bullet formatting, and last the part
 * and intent tags. The final test calls the command-building helpers directly on one shared array.
 * Nothing is rendered, and the tests keep no state between them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "wsd/DeckCommands.hpp"
#include "wsd/test/DeckJson.hpp"

namespace
{
const DeckSpec::SlideConversionOptions Plain;

// Takes the commands already joined by commas, without the outer brackets; an empty string gives
// an empty list.
std::string wrap(const std::string& commands) { return R"({"Transforms":{"SlideCommands":[)" + commands + "]}}"; }

// The defaults describe the first slide of a deck without a design template. A nonzero slidesBuilt
// brings in the commands that move to the end of the deck.
std::string commandsOf(const std::string& slide, int32_t slidesBuilt = 0,
                       const DeckSpec::SlideConversionOptions& options = Plain)
{
    return DeckSpec::slideToCommands(deckJson(slide), slidesBuilt, options);
}

// Expected after the texts unless a design template is applied. Its SelectText is empty, where an
// emphasis span has four numbers: line, start, line, end.
const std::string BoldTitle = R"({"EditTextObject.0":[{"SelectText":[]},{"UnoCommand":".uno:Bold"}]})";
} // namespace

TEST(DeckSpecCommands, FirstSlideOfADeck)
{
    const std::string hello = R"({"part":"opening","intent":"title","title":"Hello"})";
    EXPECT_EQ(R"({"Transforms":{"SlideCommands":[{"ChangeLayoutByName":"AUTOLAYOUT_TITLE"},{"SetText.0":"Hello"},)"
              R"({"EditTextObject.0":[{"SelectText":[]},{"UnoCommand":".uno:Bold"}]},{"SetSlidePart":"opening"},)"
              R"({"SetSlideIntent":"title"}]}})",
              commandsOf(hello));

    // With a design template the title's bold command disappears and the rest stays the same.
    DeckSpec::SlideConversionOptions designed;
    designed.designTemplateApplied = true;
    EXPECT_EQ(wrap(R"({"ChangeLayoutByName":"AUTOLAYOUT_TITLE"},{"SetText.0":"Hello"},)"
                   R"({"SetSlidePart":"opening"},{"SetSlideIntent":"title"})"),
              commandsOf(hello, 0, designed));
}

TEST(DeckSpecCommands, LaterSlideWithBlocksAndNotes)
{
    // Text then bullets, appended after existing slides: the full order.
    const std::string slide = R"({"part":"body","intent":"two-column","title":"**Big** idea","notes":"*draft* / ok",)"
                              R"("blocks":[{"kind":"text","text":"one\n*two*"},7,{"kind":"chart"},)"
                              R"({"kind":"bullets","items":["plain","***both***",null,3]}]})";
    // The number 7 and the "chart" block yield nothing and use up no placeholder, so the bullets
    // land in SetText.2. Among the items null is dropped while 3 becomes text. The span [1,0,1,4]
    // covers "both", four characters on the second line. Title and notes lose their asterisks
    // without getting a span.
    EXPECT_EQ(wrap(R"({"JumpToSlide":"last"},{"InsertMasterSlide":0},)"
                   R"({"ChangeLayoutByName":"AUTOLAYOUT_TITLE_2CONTENT"},{"SetText.0":"Big idea"},)"
                   R"({"SetText.1":"one\ntwo"},)"
                   R"({"EditTextObject.1":[{"SelectText":[1,0,1,3]},{"UnoCommand":".uno:Italic"}]},)"
                   R"({"SetText.2":"plain\nboth\n3"},)"
                   R"({"EditTextObject.2":[{"SelectText":[1,0,1,4]},{"UnoCommand":".uno:Bold"},)"
                   R"({"UnoCommand":".uno:Italic"}]},)"
                   R"({"SetNotes":"draft / ok"},)" +
                   BoldTitle +
                   R"(,{"EditTextObject.2":[{"SelectText":[]},{"UnoCommand":".uno:DefaultBullet"}]},)"
                   R"({"SetSlidePart":"body"},{"SetSlideIntent":"two-column"})"),
              commandsOf(slide, 3));
}

TEST(DeckSpecCommands, TextLinesAndOffsets)
{
    struct Case
    {
        std::string block;
        std::string commands; // what follows "ChangeLayoutByName" and "SetText.0"
    };
    // Four bytes in UTF-8 but two UTF-16 units, so with the space after it the x starts at 3.
    const std::string Emoji = "\xf0\x9f\x98\x80";
    const std::vector<Case> cases = {
        {R"({"kind":"text","text":"\u00e9 *x*"})",
         "{\"SetText.1\":\"\xc3\xa9 x\"},"
         R"({"EditTextObject.1":[{"SelectText":[0,2,0,3]},{"UnoCommand":".uno:Italic"}]})"},
        {R"({"kind":"text","text":")" + Emoji + R"( **x**"})",
         "{\"SetText.1\":\"" + Emoji + " x\"}," +
             R"({"EditTextObject.1":[{"SelectText":[0,3,0,4]},{"UnoCommand":".uno:Bold"}]})"},
        // Every line feed ends a line; a carriage return stays with its line.
        {R"({"kind":"text","text":"a\r\n*b*\n"})",
         R"({"SetText.1":"a\r\nb\n"},{"EditTextObject.1":[{"SelectText":[1,0,1,1]},{"UnoCommand":".uno:Italic"}]})"},
        {R"({"kind":"text"})", R"({"SetText.1":""})"},
        // An item holding a line feed is two paragraphs: its span goes to the second.
        {R"({"kind":"bullets","items":["a","b\n*c*"]})",
         R"({"SetText.1":"a\nb\nc"},{"EditTextObject.1":[{"SelectText":[2,0,2,1]},{"UnoCommand":".uno:Italic"}]})"},
        {R"({"kind":"bullets","items":"x"})", R"({"SetText.1":""})"},
    };
    for (const Case& c : cases)
    {
        const std::string slide = R"({"part":"body","intent":"quote","title":"T","blocks":[)" + c.block + "]}";
        // Looks for the word anywhere in the block's JSON, so a text case must not contain
        // "bullets". The bullet command is expected even where items is no array and the text is
        // empty.
        const bool isBullets = c.block.find("bullets") != std::string::npos;
        const std::string bullet =
            isBullets ? R"(,{"EditTextObject.1":[{"SelectText":[]},{"UnoCommand":".uno:DefaultBullet"}]})" : "";
        EXPECT_EQ(wrap(R"({"ChangeLayoutByName":"AUTOLAYOUT_TITLE_CONTENT"},{"SetText.0":"T"},)" + c.commands + "," +
                       BoldTitle + bullet + R"(,{"SetSlidePart":"body"},{"SetSlideIntent":"quote"})"),
                  commandsOf(slide))
            << c.block;
    }
}

TEST(DeckSpecCommands, ImageRequest)
{
    // The asterisks and the slash in the brief reach the prompt unchanged, unlike emphasis in
    // titles, texts and notes.
    const std::string withImage =
        R"({"part":"body","intent":"image","title":"Sky","image":{"brief":"A *blue* sky/sea","alt":"Sky"}})";
    const std::string tail = BoldTitle + R"(,{"SetSlidePart":"body"},{"SetSlideIntent":"image"})";
    const std::string head = R"({"ChangeLayoutByName":"AUTOLAYOUT_TITLE_CONTENT"},{"SetText.0":"Sky"},)";

    EXPECT_EQ(wrap(head + R"({"GenerateImage.1":{"alt":"Sky","prompt":"A *blue* sky/sea"}},)" + tail),
              commandsOf(withImage));

    DeckSpec::SlideConversionOptions styled;
    styled.artDirection = "flat pastel";
    EXPECT_EQ(wrap(head + R"({"GenerateImage.1":{"alt":"Sky","prompt":"A *blue* sky/sea. Style: flat pastel"}},)" +
                   tail),
              commandsOf(withImage, 0, styled));

    // An art direction alone asks for no picture: without an image object there is no
    // GenerateImage.
    EXPECT_EQ(wrap(head + tail), commandsOf(R"({"part":"body","intent":"image","title":"Sky"})", 0, styled));
    // Only image intents ask for a picture.
    EXPECT_EQ(std::string::npos,
              commandsOf(R"({"part":"body","intent":"section","title":"S","image":{"brief":"b","alt":"a"}})")
                  .find("GenerateImage"));
}

TEST(DeckSpecCommands, NothingToBuild)
{
    // A null slide gives an empty list whatever the count, without even the jump to the last
    // slide.
    EXPECT_EQ(wrap(""), DeckSpec::slideToCommands(nullptr, 0, Plain));
    EXPECT_EQ(wrap(""), DeckSpec::slideToCommands(nullptr, 2, Plain));
    const std::string unknown = R"({"part":"body","intent":"chart","title":"T"})";
    EXPECT_EQ(wrap(""), commandsOf(unknown, 0));
    // An unknown intent still leaves the jump once a slide exists, but inserts no slide and sets
    // no layout.
    EXPECT_EQ(wrap(R"({"JumpToSlide":"last"})"), commandsOf(unknown, 1));
}

TEST(DeckSpecCommands, EmphasisAndPlaceholderCommands)
{
    DeckSpec::ArrayPtr commands = new Poco::JSON::Array();
    DeckSpec::addEmphasisCommands(commands, 1, {});
    EXPECT_EQ(0u, commands->size());
    // A span is line, start, end, bold, italic: {3, 0, 4, true, true} becomes [3,0,3,4] followed
    // by Bold and Italic. Both spans share one EditTextObject, while the empty span list before
    // them added no command.
    DeckSpec::addEmphasisCommands(commands, 2, {{0, 1, 2, true, false}, {3, 0, 4, true, true}});
    DeckSpec::addPlaceholderUnoCommand(commands, 12, ".uno:DefaultBullet");
    DeckSpec::addTextCommand(commands, "SetNotes", "a\"b\\c");
    EXPECT_EQ(wrap(R"({"EditTextObject.2":[{"SelectText":[0,1,0,2]},{"UnoCommand":".uno:Bold"},)"
                   R"({"SelectText":[3,0,3,4]},{"UnoCommand":".uno:Bold"},{"UnoCommand":".uno:Italic"}]},)"
                   R"({"EditTextObject.12":[{"SelectText":[]},{"UnoCommand":".uno:DefaultBullet"}]},)"
                   R"({"SetNotes":"a\"b\\c"})"),
              DeckSpec::serializeSlideCommands(commands));
}
