/*
 * Checks the rules for a slide deck described in JSON: the outline, the single written slide, the
 * cleaned copy of an outline and the prompts built from them. Small helpers glue JSON text
 * together, so a row can put a value of the wrong type in one field and leave the others good. The
 * validators report just the first fault they meet, so many rows hold two faults to pin the order
 * of the checks. Lengths are in UTF-16 units, and the limits come from a record whose defaults the
 * tables rely on.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>

#include "common/JsonUtil.hpp"
#include "wsd/DeckEmphasis.hpp"
#include "wsd/DeckSpec.hpp"
#include "wsd/test/DeckJson.hpp"

namespace
{
const std::string Emoji = "\xf0\x9f\x98\x80"; // U+1F600: 2 UTF-16 units
const std::string Accent = "\xc3\xa9"; // U+00E9: 1 unit

std::string repeat(const std::string& piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

std::string quoted(const std::string& text) { return '"' + text + '"'; }

/// An outline entry; fields are raw JSON values.
std::string entry(const std::string& part = quoted("body"), const std::string& intent = quoted("bullets"),
                  const std::string& title = quoted("T"), const std::string& gist = quoted("g"))
{
    // The arguments go in unquoted, so a caller passes quoted("x") for a string, and null or 42 to
    // try a wrong type.
    return R"({"part":)" + part + R"(,"intent":)" + intent + R"(,"title":)" + title + R"(,"gist":)" + gist + "}";
}

// Builds an array of count identical good entries, so that only their number can be at fault; 0
// gives an empty array.
std::string entries(int count)
{
    std::string list;
    for (int i = 0; i < count; ++i)
        list += (i ? "," : "") + entry();
    return "[" + list + "]";
}

/// A written slide of intent with its title; rest is raw JSON members (may be empty).
std::string slide(const std::string& intent, const std::string& rest = "", const std::string& title = quoted("T"))
{
    // The intent is put in quotes here, while the title must already be JSON. The comma before
    // rest is left out when rest is empty, as the object would not parse with it.
    return R"({"part":"body","intent":")" + intent + R"(","title":)" + title + (rest.empty() ? "" : ",") + rest +
           "}";
}

std::string bullets(const std::string& items) { return R"({"kind":"bullets","items":[)" + items + "]}"; }
std::string text(const std::string& value) { return R"({"kind":"text","text":)" + value + "}"; }
std::string blocks(const std::string& list) { return R"("blocks":[)" + list + "]"; }

struct FaultCase
{
    std::string json; // "null" for a null pointer
    std::string fault; // empty: acceptable
};

// The validators take a pointer that may be null, and this is how a table row asks for one.
JsonUtil::ObjectPtr parsedOrNull(const std::string& json) { return json == "null" ? nullptr : deckJson(json); }
} // namespace

TEST(DeckSpec, HelperTexts)
{
    // Slide indexes count from 0 and the messages from 1, so index 4 reads "Slide 5". An empty
    // intent leaves out the bracketed part, which is how faults found before the intent is known
    // are reported.
    EXPECT_EQ("Slide 1: ", DeckSpec::slideErrorPrefix(0, ""));
    EXPECT_EQ("Slide 5 (intent \"quote\"): ", DeckSpec::slideErrorPrefix(4, "quote"));
    EXPECT_EQ("opening, divider, body, closing", DeckSpec::partNamesText());
    EXPECT_EQ("title, agenda, bullets, two-column, comparison, quote, big-number, image, section, closing",
              DeckSpec::intentNamesText());

    // Names are matched exactly, by case as well: "Image" finds nothing, and the answer is then a
    // null pointer.
    const DeckSpec::SlideIntent* image = DeckSpec::findSlideIntent("image");
    ASSERT_NE(nullptr, image);
    EXPECT_STREQ("AUTOLAYOUT_TITLE_CONTENT", image->layout);
    EXPECT_TRUE(image->needsImage);
    EXPECT_STREQ("AUTOLAYOUT_TITLE_2CONTENT", DeckSpec::findSlideIntent("comparison")->layout);
    EXPECT_EQ(nullptr, DeckSpec::findSlideIntent("Image"));
    EXPECT_EQ(nullptr, DeckSpec::findSlideIntent(""));
}

TEST(DeckSpec, StringField)
{
    // Scalars come back as their text, while null, a missing key and a null object all give an
    // empty string. The validators therefore accept a number as a title but reject a null one.
    const JsonUtil::ObjectPtr object =
        deckJson(R"({"s":"a/b","n":42,"f":1.5,"t":true,"z":null,"o":{"k":1},"a":[1]})");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"s", "a/b"}, {"n", "42"}, {"f", "1.5"}, {"t", "true"}, {"z", ""}, {"missing", ""},
    };
    for (const auto& [key, expected] : cases)
        EXPECT_EQ(expected, DeckSpec::stringField(object, key)) << key;
    // Objects and arrays have the library's text form.
    EXPECT_NE("", DeckSpec::stringField(object, "o"));
    EXPECT_NE("", DeckSpec::stringField(object, "a"));
    EXPECT_EQ("", DeckSpec::stringField(nullptr, "s"));
}

TEST(DeckSpec, Utf16Length)
{
    // Code points above U+FFFF take 2 units, all others 1, and a stray byte counts as 1. In the
    // last row the low bits 0x1f, 0x3f and 0x3f make 0x1ffff, which is above U+FFFF and so gives
    // 2.
    const std::vector<std::pair<std::string, int64_t>> cases = {
        {"", 0},
        {"abc", 3},
        {Accent, 1},
        {"\xe2\x82\xac", 1},
        {Emoji, 2},
        {"\x80", 1},
        {"\xff\xfe", 2},
        // A cut sequence counts from the bytes that are there, then ends the walk.
        {"\xf0\x9f", 1},
        {"\xf0\x9f\x98", 1},
        {"a\xc3", 2},
        // Following bytes are not checked: their low six bits are taken as they are.
        {"\xf0\xdf\xff\xff", 2},
    };
    // The size is passed along because the walk must end at the given length, even in the middle
    // of a sequence.
    for (const auto& [bytes, units] : cases)
        EXPECT_EQ(units, DeckSpec::utf16Length(bytes.data(), bytes.size())) << bytes.size();
}

TEST(DeckSpec, ValidateOutline)
{
    // This fault comes without the intent in its prefix, since an unknown intent is not repeated
    // to the caller.
    const std::string Intent = R"("intent" must be one of title, agenda, bullets, two-column, comparison, quote, )"
                               R"(big-number, image, section, closing.)";
    // The order pinned here is the deck title, the "slides" array, its length, then each entry in
    // turn: part, intent, title and gist. Lengths are not bytes: 200 accented letters take 400
    // bytes and pass, while 199 letters and an emoji make 201 units and fail.
    const std::vector<FaultCase> cases = {
        {"null", R"(Outline must be a JSON object with a "slides" array.)"},
        {R"({"title":"x"})", R"(Outline must have a "slides" array.)"},
        {R"({"slides":{}})", R"(Outline must have a "slides" array.)"},
        {R"({"slides":[]})", "An outline needs at least one slide."},
        {R"({"slides":)" + entries(31) + "}", "An outline may have at most 30 slides, found 31."},
        {R"({"slides":)" + entries(30) + "}", ""},
        // The deck title comes before anything about "slides".
        {R"({"title":")" + repeat("a", 201) + R"("})", "The deck title exceeds 200 characters."},
        {R"({"title":")" + repeat("a", 200) + R"(","slides":)" + entries(1) + "}", ""},
        {R"({"title":"","slides":)" + entries(1) + "}", ""},
        {R"({"slides":[)" + entry() + ",5]}", "Slide 2 must be a JSON object."},
        {R"({"slides":[)" + entry(quoted("Body")) + "]}",
         R"(Slide 1: "part" must be one of opening, divider, body, closing.)"},
        {R"({"slides":[)" + entry(quoted("body"), quoted("Title")) + "]}", "Slide 1: " + Intent},
        {R"({"slides":[)" + entry(quoted("body"), "null") + "]}", "Slide 1: " + Intent},
        {R"({"slides":[)" + entry(quoted("opening"), quoted("title"), "null") + "]}",
         R"(Slide 1 (intent "title"): "title" is required and must be a non-empty string.)"},
        {R"({"slides":[)" + entry(quoted("opening"), quoted("title"), quoted("")) + "]}",
         R"(Slide 1 (intent "title"): "title" is required and must be a non-empty string.)"},
        {R"({"slides":[)" + entry(quoted("body"), quoted("quote"), "42") + "]}", ""},
        {R"({"slides":[)" + entry(quoted("body"), quoted("quote"), quoted(repeat("a", 199) + Emoji)) + "]}",
         R"(Slide 1 (intent "quote"): title exceeds 200 characters.)"},
        {R"({"slides":[)" + entry(quoted("body"), quoted("quote"), quoted(repeat(Accent, 200))) + "]}", ""},
        {R"({"slides":[)" + entry(quoted("body"), quoted("quote"), quoted("T"), quoted(repeat("g", 301))) + "]}",
         R"(Slide 1 (intent "quote"): gist exceeds 300 characters.)"},
        {R"({"slides":[)" + entry(quoted("body"), quoted("quote"), quoted("T"), quoted(repeat("g", 300))) + "]}",
         ""},
        // Entries are checked one after another, all steps for each.
        {R"({"slides":[)" + entry(quoted("body"), quoted("quote"), quoted("T"), quoted(repeat("g", 301))) + ",5]}",
         R"(Slide 1 (intent "quote"): gist exceeds 300 characters.)"},
        {R"({"slides":[)" + entry() + "," + entry(quoted("end")) + ",7]}",
         R"(Slide 2: "part" must be one of opening, divider, body, closing.)"},
    };
    const DeckSpec::DeckLimits limits;
    for (const FaultCase& c : cases)
    {
        // The limits are the defaults of the record: 30 slides, 200 units for a title and 300 for
        // a gist.
        const std::optional<std::string> fault = DeckSpec::validateOutline(parsedOrNull(c.json), limits);
        EXPECT_EQ(c.fault, fault.value_or("")) << c.json.substr(0, 120);
        // value_or above turns a missing fault into an empty text, so this line makes sure that an
        // acceptable outline gives no value at all, not an empty message.
        EXPECT_EQ(c.fault.empty(), !fault.has_value());
    }
}

TEST(DeckSpec, OutlineLimitsComeFromTheRecord)
{
    DeckSpec::DeckLimits limits;
    // Limits far below the defaults show that both the check and the number in the message are
    // read from the record.
    limits.maxSlides = 2;
    limits.maxTitleLength = 3;
    EXPECT_EQ("An outline may have at most 2 slides, found 3.",
              DeckSpec::validateOutline(deckJson(R"({"slides":)" + entries(3) + "}"), limits));
    // The empty "slides" array is a fault as well, but the title of 4 units against 3 is reported
    // first.
    EXPECT_EQ("The deck title exceeds 3 characters.",
              DeckSpec::validateOutline(deckJson(R"({"title":"abcd","slides":[]})"), limits));
}

TEST(DeckSpec, ValidateSlide)
{
    // Every row is checked at index 2, so the messages speak of slide 3.
    const std::string Title = R"(Slide 3 (intent "title"): )";
    const std::string Bullets = R"(Slide 3 (intent "bullets"): )";
    const std::string Quote = R"(Slide 3 (intent "quote"): )";
    const std::string Image = R"(Slide 3 (intent "image"): )";
    // A missing image, one that is not an object, and an empty or missing "brief" or "alt" all
    // share this message.
    const std::string ImageFault =
        Image + R"(an image slide needs an "image" object with a non-empty "brief" and "alt".)";
    // Exactly at the limit of 200, for bullet items and for image alt texts alike.
    const std::string item200 = quoted(repeat("a", 200));
    // The order is part, intent, title, then the number of blocks, each block's own content, the
    // count of each kind, the image and the notes. Item and text lengths are measured after
    // emphasis is parsed: 200 letters between pairs of asterisks pass, while 200 letters and one
    // unpaired asterisk make 201 units and fail. A text block takes the number 42, but a bullet
    // item must be a real string. For the image, the alt text is measured before the brief.
    const std::vector<FaultCase> cases = {
        {"null", "Slide 3 must be a JSON object."},
        {R"({"part":"Body","intent":"bullets","title":"T"})",
         R"(Slide 3: "part" must be one of opening, divider, body, closing.)"},
        {R"({"part":"body","intent":"Bullets","title":"T"})",
         R"(Slide 3: "intent" must be one of title, agenda, bullets, two-column, comparison, quote, big-number, )"
         R"(image, section, closing.)"},
        {slide("section", "", "null"),
         R"(Slide 3 (intent "section"): "title" is required and must be a non-empty string.)"},
        {slide("section", "", "7"), ""},
        {slide("section", "", quoted(repeat("a", 200))), ""},
        {slide("section", "", quoted(repeat("a", 201))),
         R"(Slide 3 (intent "section"): title exceeds 200 characters.)"},
        // Blocks: shape and number first.
        {slide("bullets", R"("blocks":null)"), Bullets + R"("blocks" must be an array.)"},
        {slide("bullets", R"("blocks":{})"), Bullets + R"("blocks" must be an array.)"},
        {slide("title", blocks(text(quoted("a")) + "," + text(quoted("b")))),
         Title + "allows at most 1 block(s), found 2."},
        {slide("title", blocks(bullets(quoted("a")))), Title + "needs exactly 0 bullets block(s), found 1."},
        {slide("title"), ""},
        {slide("closing", blocks(text(quoted("bye")))), ""},
        {slide("bullets"), Bullets + "needs exactly 1 bullets block(s), found 0."},
        {slide("image", blocks(text(quoted("a"))) + R"(,"image":{"brief":"b","alt":"a"})"),
         Image + "allows at most 0 block(s), found 1."},
        {slide("bullets", blocks("5")), Bullets + "block 1 must be an object."},
        {slide("two-column", blocks(bullets(quoted("a")) + ",null")),
         R"(Slide 3 (intent "two-column"): block 2 must be an object.)"},
        {slide("bullets", blocks(R"({"kind":"Text","text":"a"})")),
         Bullets + R"(block "kind" must be "bullets" or "text".)"},
        {slide("bullets", blocks(R"({"text":"a"})")), Bullets + R"(block "kind" must be "bullets" or "text".)"},
        // Text blocks.
        {slide("quote", blocks(R"({"kind":"text"})")), Quote + R"(a text block needs a non-empty "text" string.)"},
        {slide("quote", blocks(text("null"))), Quote + R"(a text block needs a non-empty "text" string.)"},
        {slide("quote", blocks(text(quoted("**" + repeat("a", 200) + "**")))), ""},
        {slide("quote", blocks(text(quoted(repeat("a", 201))))), Quote + "a text block exceeds 200 characters."},
        {slide("big-number", blocks(text("42"))), ""},
        {slide("quote"), Quote + "needs exactly 1 text block(s), found 0."},
        // The bullets count is checked before the text count.
        {slide("quote", blocks(bullets(quoted("a")))), Quote + "needs exactly 0 bullets block(s), found 1."},
        // Bullets blocks.
        {slide("bullets", blocks(R"({"kind":"bullets"})")),
         Bullets + R"(a bullets block needs a non-empty "items" array.)"},
        {slide("bullets", blocks(R"({"kind":"bullets","items":{}})")),
         Bullets + R"(a bullets block needs a non-empty "items" array.)"},
        {slide("bullets", blocks(bullets(""))), Bullets + R"(a bullets block needs a non-empty "items" array.)"},
        {slide("bullets", blocks(bullets(R"("1","2","3","4","5","6")"))), ""},
        // The count comes before any item, even a bad one.
        {slide("bullets", blocks(bullets(R"("1","2","3","4","5","6",7)"))),
         Bullets + "a bullets block may list at most 6 items, found 7."},
        {slide("bullets", blocks(bullets("42"))), Bullets + "every bullet item must be a string."},
        {slide("bullets", blocks(bullets(R"("a",null)"))), Bullets + "every bullet item must be a string."},
        {slide("bullets", blocks(bullets(R"("a","")"))), Bullets + "a bullet item must not be empty."},
        {slide("bullets", blocks(bullets(item200))), ""},
        {slide("bullets", blocks(bullets(quoted("**" + repeat("a", 200) + "**")))), ""},
        {slide("bullets", blocks(bullets(quoted(repeat("a", 199) + "*")))), ""},
        {slide("bullets", blocks(bullets(quoted(repeat("a", 200) + "*")))),
         Bullets + "a bullet item exceeds 200 characters."},
        {slide("bullets", blocks(bullets(quoted(repeat("a", 199) + Emoji)))),
         Bullets + "a bullet item exceeds 200 characters."},
        // Images.
        {slide("image", R"("image":{"brief":"b","alt":"a"})"), ""},
        {slide("image"), ImageFault},
        {slide("image", R"("image":"b")"), ImageFault},
        {slide("image", R"("image":{"brief":"b"})"), ImageFault},
        {slide("image", R"("image":{"brief":"","alt":"a"})"), ImageFault},
        {slide("image", R"("image":{"brief":")" + repeat("b", 501) + R"(","alt":)" + quoted(repeat("a", 201)) + "}"),
         Image + "image alt text exceeds 200 characters."},
        {slide("image", R"("image":{"brief":")" + repeat("b", 501) + R"(","alt":"a"})"),
         Image + "image brief exceeds 500 characters."},
        {slide("image", R"("image":{"brief":")" + repeat("b", 500) + R"(","alt":)" + item200 + "}"), ""},
        {slide("quote", blocks(text(quoted("q"))) + R"(,"image":{})"), ""},
        // Notes, for every intent.
        {slide("section", R"("notes":")" + repeat("n", 500) + R"(")"), ""},
        {slide("section", R"("notes":")" + repeat("n", 501) + R"(")"),
         R"(Slide 3 (intent "section"): notes exceed 500 characters.)"},
        {slide("image", R"("image":{"brief":"b","alt":"a"},"notes":")" + repeat("n", 501) + R"(")"),
         Image + "notes exceed 500 characters."},
    };
    const DeckSpec::DeckLimits limits;
    for (const FaultCase& c : cases)
    {
        const std::optional<std::string> fault = DeckSpec::validateSlide(parsedOrNull(c.json), 2, limits);
        EXPECT_EQ(c.fault, fault.value_or("")) << c.json.substr(0, 160);
        // As for outlines, an acceptable slide must give no value, which an empty message would
        // not satisfy.
        EXPECT_EQ(c.fault.empty(), !fault.has_value());
    }
}

TEST(DeckSpec, ValidateBlocksRangeText)
{
    // No row of the table can reach the "allows <min> to <max>" form through
    // the slide check: the block count stops it first.
    const DeckSpec::SlideIntent wide{"wide", "AUTOLAYOUT_TITLE_CONTENT", 0, 3, 1, 2, false};
    const DeckSpec::DeckLimits limits;
    // The made-up intent takes 0 to 3 bullets blocks and 1 to 2 text blocks. A single bullets
    // block passes the first range, so the missing text block is what gets reported.
    EXPECT_EQ("Slide 1 (intent \"wide\"): allows 1 to 2 text block(s), found 0.",
              DeckSpec::validateBlocks(deckJson(slide("wide", blocks(bullets(quoted("a"))))), 0, "wide", wide, limits));
    // Called directly, the block check answers good blocks with an empty text, whereas
    // validateSlide gives no value.
    EXPECT_EQ("",
              DeckSpec::validateBlocks(deckJson(slide("wide", blocks(text(quoted("a"))))), 0, "wide", wide, limits));
}

TEST(DeckSpec, SanitizeOutline)
{
    // The input mixes control characters, unknown members, entries that are no objects and values
    // of other types.
    const JsonUtil::ObjectPtr outline = deckJson(
        R"({"title":"A\r\nB\tC","extra":1,"slides":[)"
        R"({"part":"body","intent":"bullets","title":"T\nx","gist":"g\u0000h\ri","more":2},)"
        R"(5,null,{"title":7,"part":"x\ny"}]})");
    // Taken before the call, to show below that the outline passed in is not changed.
    const std::string before = JsonUtil::objectToString(outline);
    // Each carriage return, line feed and NUL in a title or gist becomes one space, so "\r\n"
    // gives two, while a tab stays. The part keeps its line break, as an unknown part is for the
    // validator to reject. Entries that are no objects are dropped, so 4 entries become 2, and
    // missing fields become empty strings.
    EXPECT_EQ(R"({"slides":[{"gist":"g h i","intent":"bullets","part":"body","title":"T x"},)"
              R"({"gist":"","intent":"","part":"x\ny","title":"7"}],"title":"A  B\tC"})",
              JsonUtil::objectToString(DeckSpec::sanitizeOutline(outline)));
    EXPECT_EQ(before, JsonUtil::objectToString(outline));

    // A null outline, or one whose "slides" is no array, still gives a complete object with both
    // members, so that the result can be read without checking for them.
    EXPECT_EQ(R"({"slides":[],"title":""})", JsonUtil::objectToString(DeckSpec::sanitizeOutline(nullptr)));
    EXPECT_EQ(R"({"slides":[],"title":"t"})",
              JsonUtil::objectToString(DeckSpec::sanitizeOutline(deckJson(R"({"title":"t","slides":{}})"))));
}

TEST(DeckSpec, BuildLimitsPrompt)
{
    const std::string closing = " items per bullets block, and keep each item short. Do not prefix items with \"- \"; "
                                "bullet markers are added for you, so put only the items themselves in each block.";
    // An empty initializer means the default limits, and here the text must show their numbers, 30
    // and 6.
    EXPECT_EQ("\n\nLimits: at most 30 slides, at most 6" + closing, DeckSpec::buildLimitsPrompt({}));
    DeckSpec::DeckLimits limits;
    // With other limits only the two numbers change; the rest of the text is the same.
    limits.maxSlides = 12;
    limits.maxItemsPerBullets = 4;
    EXPECT_EQ("\n\nLimits: at most 12 slides, at most 4" + closing, DeckSpec::buildLimitsPrompt(limits));
}

TEST(DeckSpec, BuildSlidePrompt)
{
    // The quotes in the title go into the prompt as they are, since the prompt is plain text and
    // not JSON.
    const JsonUtil::ObjectPtr entry =
        deckJson(R"({"part":"opening","intent":"title","title":"Hello \"you\"","gist":"Why it matters"})");
    // The slide number is printed as given and so counts from 1, unlike the index that
    // validateSlide takes.
    const std::string first = "Write slide 1 of 5. part: opening; intent: title; title: Hello \"you\"; "
                              "gist: Why it matters . Provide the blocks this intent expects.";
    EXPECT_EQ(first, DeckSpec::buildSlidePrompt(entry, 1, 5, ""));
    // A non-empty fault from the attempt before is added after the same text; an empty one adds
    // nothing. The full stop after the fault comes from the prompt, so the one passed here has
    // none.
    EXPECT_EQ(first + " Your previous attempt was rejected: Slide 1: bad. Fix exactly that.",
              DeckSpec::buildSlidePrompt(entry, 1, 5, "Slide 1: bad"));
    // The number 7 becomes text and the null gist an empty string, which leaves two spaces before
    // the full stop.
    EXPECT_EQ("Write slide 3 of 4. part: body; intent: quote; title: 7; gist:  . "
              "Provide the blocks this intent expects.",
              DeckSpec::buildSlidePrompt(deckJson(R"({"part":"body","intent":"quote","title":7,"gist":null})"), 3, 4,
                                         ""));
}
