// The request that asks the model for one slide of an approved outline: a
// conversation of its own (system and user text only) that forces one call
// of the write_slide tool, whose description carries the slide format and
// the deck limits.

#include "wsd/AIChatSession.hpp"

#include "common/JsonUtil.hpp"

namespace
{
// Ends with a colon and a blank because the outline's JSON is appended directly behind it.
const char* const SlideSystemOpening =
    "You write one slide of a presentation deck whose outline the user has approved. Reply by calling write_slide "
    "exactly once, never with plain text. The approved outline, in order, is: ";

// Starts with a blank, as it follows the tone sentence in the system text.
const char* const SlideSystemClosing =
    " Write content that fits this slide's place in the deck and does not repeat other slides. Do not prefix items "
    "with \"- \". Put spoken detail in each slide's notes and keep the slide text short and scannable.";

// Must agree with the intent table and the slide checks of the deck model.
const char* const SlideFormat =
    "Each slide is an object with:\n"
    "- \"part\": one of \"opening\", \"divider\", \"body\", \"closing\" - the slide's role in the deck. Use opening "
    "for the first slide, divider for a section break, closing for the last slide, and body for the rest.\n"
    "- \"intent\": one of \"title\", \"agenda\", \"bullets\", \"two-column\", \"comparison\", \"quote\", "
    "\"big-number\", \"image\", \"section\", \"closing\" - what the slide is for. The intent chooses the layout.\n"
    "- \"title\": the slide title (required).\n"
    "- \"blocks\": the content as an array of blocks. A bullets block is {\"kind\": \"bullets\", \"items\": "
    "[\"...\", \"...\"]}. A text block is {\"kind\": \"text\", \"text\": \"...\"}.\n"
    "- \"image\": only for the \"image\" intent, {\"brief\": \"a description to generate an image from\", \"alt\": "
    "\"short alt text\"}.\n"
    "- \"notes\": optional speaker notes for the slide. Put depth in the notes and keep the slide text scannable.\n"
    "\n"
    "Inside bullet items and text blocks you may emphasise words with **bold** and *italic*. No other markdown is "
    "supported.\n"
    "\n"
    "Which blocks each intent expects:\n"
    "- title, closing: no blocks, or a single text block used as a subtitle.\n"
    "- agenda, bullets: exactly one bullets block.\n"
    "- two-column, comparison: exactly two bullets blocks (left and right).\n"
    "- quote, big-number: exactly one text block.\n"
    "- image: no blocks; supply an \"image\" instead.\n"
    "- section: a title only, no blocks.";

// One turn of the conversation in the provider's chat form, with its text and the role that speaks
// it.
Poco::JSON::Object::Ptr makeMessage(const std::string& role, const std::string& content)
{
    Poco::JSON::Object::Ptr message = new Poco::JSON::Object();
    message->set("content", content);
    message->set("role", role);
    return message;
}
} // namespace

// The schema says only that "slide" is a required object. Its inner shape and the deck's limits
// are told in the description, so a change to either is a change of wording here, not of the
// schema.
Poco::JSON::Object::Ptr makeWriteSlideTool(const DeckBudgets& limits)
{
    // The std::string around the first literal is needed: the literal and SlideFormat are both
    // character pointers, and C++ cannot add two of those.
    return makeToolDefinition("write_slide",
                              std::string("Write one slide of the deck. Pass a \"slide\" object.\n\n") + SlideFormat +
                                  DeckSpec::buildLimitsPrompt(limits),
                              makeObjectSchema({{"slide", {"object", "The slide description."}}}, {"slide"}));
}

// Needs both _toolLoop and _deckExpansion to be set, since it reads them without a test. It sends
// nothing and changes no member; the caller gets the finished request body.
Poco::JSON::Object::Ptr AIChatSession::buildSlideRequest(const Poco::JSON::Object::Ptr& entry, int32_t number,
                                                         int32_t count, const std::string& reason) const
{
    const ToolLoopState& loop = *_toolLoop;
    // The whole outline goes into every slide's request. Earlier slides are not part of the
    // conversation, so this is how the model knows what the others cover and can avoid repeating
    // them.
    std::string system = SlideSystemOpening + _deckExpansion->outlineJson + ".";
    // Both branches begin with a blank and end with a full stop, which lets the tone sentence
    // follow directly.
    system += loop.designTemplate.empty()
                  ? " There is no design template, so the deck uses the default look."
                  : " The design template '" + loop.designTemplate +
                        "' styles the slides, so write the content only and leave the look to it.";
    system += toneInstruction(loop.tone, loop.customToneDescription);
    system += SlideSystemClosing;

    Poco::JSON::Array::Ptr messages = new Poco::JSON::Array();
    messages->add(makeMessage("system", system));
    messages->add(makeMessage("user", DeckSpec::buildSlidePrompt(entry, number, count, reason)));
    Poco::JSON::Array::Ptr tools = new Poco::JSON::Array();
    // The limits come from the same deckBudgets that cap the outline, so both stages work to one
    // set of numbers.
    tools->add(makeWriteSlideTool(loop.deckBudgets));

    Poco::JSON::Object::Ptr function = new Poco::JSON::Object();
    // Must be the name given in makeWriteSlideTool(), because the forced choice has to refer to a
    // tool in the "tools" array.
    function->set("name", "write_slide");
    Poco::JSON::Object::Ptr choice = new Poco::JSON::Object();
    choice->set("function", function);
    choice->set("type", "function");

    Poco::JSON::Object::Ptr body = new Poco::JSON::Object();
    body->set("messages", messages);
    body->set("model", loop.model);
    // When the flag is set the member is left out altogether, not sent as zero or null. Otherwise
    // the low value keeps the answers close to the requested form.
    if (!loop.omitTemperature)
        body->set("temperature", 0.1);
    // Forces the call: the model has to answer with write_slide and cannot reply in plain text
    // instead.
    body->set("tool_choice", choice);
    body->set("tools", tools);
    return body;
}
