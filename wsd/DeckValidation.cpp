// The outline and slide checks: each returns the first fault it meets, so the
// order of the checks decides which single fault the model is told about.

#include <algorithm>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "wsd/DeckEmphasis.hpp"
#include "wsd/DeckSpec.hpp"

namespace DeckSpec
{
namespace
{
// A four-byte emoji counts two units and a two-byte "é" counts one, so limits follow neither bytes
// nor visible characters.
int64_t lengthOf(const std::string& text) { return utf16Length(text.data(), text.size()); }

/// Emphasis markers do not count towards an item's or a text's length.
int64_t plainLength(const std::string& text) { return lengthOf(parseEmphasis(text).text); }

// Exact and case-sensitive, so a missing part, read as empty text, is refused too.
bool isPartName(const std::string& part)
{
    return part == "opening" || part == "divider" || part == "body" || part == "closing";
}

std::string slideNumber(int32_t index) { return std::to_string(static_cast<int64_t>(index) + 1); }

std::string notObjectFault(int32_t index) { return "Slide " + slideNumber(index) + " must be a JSON object."; }

/// Part, intent and title: the checks an outline entry and a written slide share.
std::string headerFault(const JsonUtil::ObjectPtr& entry, int32_t index, const DeckLimits& limits)
{
    // Until the intent is known to be in the table, the prefix is built without it, so unchecked
    // text is not echoed into the message.
    if (!isPartName(stringField(entry, "part")))
        return slideErrorPrefix(index, "") + "\"part\" must be one of " + partNamesText() + ".";
    const std::string intent = stringField(entry, "intent");
    // validateSlide relies on this check: past it, the intent is certain to have a table row.
    if (!findSlideIntent(intent))
        return slideErrorPrefix(index, "") + "\"intent\" must be one of " + intentNamesText() + ".";
    const std::string title = stringField(entry, "title");
    if (title.empty())
        return slideErrorPrefix(index, intent) + "\"title\" is required and must be a non-empty string.";
    // The raw title is measured, markers included: "**Hi**" counts six here but two as a bullet
    // item. A title of exactly the limit passes.
    if (lengthOf(title) > limits.maxTitleLength)
        return slideErrorPrefix(index, intent) + "title exceeds " + std::to_string(limits.maxTitleLength) +
               " characters.";
    return std::string();
}

// Like the other fault helpers here, returns a complete sentence starting with prefix, or empty
// text when the block is acceptable.
std::string textBlockFault(const JsonUtil::ObjectPtr& block, const std::string& prefix, const DeckLimits& limits)
{
    const std::string text = stringField(block, "text");
    if (text.empty())
        return prefix + "a text block needs a non-empty \"text\" string.";
    if (plainLength(text) > limits.maxItemLength)
        return prefix + "a text block exceeds " + std::to_string(limits.maxItemLength) + " characters.";
    return std::string();
}

std::string bulletsBlockFault(const JsonUtil::ObjectPtr& block, const std::string& prefix, const DeckLimits& limits)
{
    const Poco::JSON::Array::Ptr items = block->getArray("items");
    if (items.isNull() || items->size() == 0)
        return prefix + "a bullets block needs a non-empty \"items\" array.";
    // A negative limit is raised to 0 before the cast; as an unsigned size it would become huge
    // and let any number of items through.
    if (items->size() > static_cast<std::size_t>(std::max(limits.maxItemsPerBullets, 0)))
        return prefix + "a bullets block may list at most " + std::to_string(limits.maxItemsPerBullets) +
               " items, found " + std::to_string(items->size()) + ".";
    for (std::size_t i = 0; i < items->size(); ++i)
    {
        const Poco::Dynamic::Var item = items->get(static_cast<unsigned>(i));
        // Stricter than stringField: a number is refused here rather than converted. The extract
        // below needs this check, since it throws when the held type is not exactly a string.
        if (!item.isString())
            return prefix + "every bullet item must be a string.";
        const std::string& text = item.extract<std::string>();
        if (text.empty())
            return prefix + "a bullet item must not be empty.";
        if (plainLength(text) > limits.maxItemLength)
            return prefix + "a bullet item exceeds " + std::to_string(limits.maxItemLength) + " characters.";
    }
    return std::string();
}

// Both bounds are inclusive. A two-column slide with one bullets block has min and max 2 and found
// 1, giving "needs exactly 2 bullets block(s), found 1."
std::string countFault(const std::string& prefix, const char* what, int32_t min, int32_t max, int32_t found)
{
    if (found >= min && found <= max)
        return std::string();
    const std::string tail = std::string(" ") + what + " block(s), found " + std::to_string(found) + ".";
    if (min == max)
        return prefix + "needs exactly " + std::to_string(min) + tail;
    return prefix + "allows " + std::to_string(min) + " to " + std::to_string(max) + tail;
}

std::string imageFault(const JsonUtil::ObjectPtr& slide, const std::string& prefix, const DeckLimits& limits)
{
    // A missing "image" or one that is not an object gives null, which stringField reads as empty,
    // so these cases end in the same fault as empty fields.
    const JsonUtil::ObjectPtr image = slide->getObject("image");
    const std::string brief = stringField(image, "brief");
    const std::string alt = stringField(image, "alt");
    if (brief.empty() || alt.empty())
        return prefix + "an image slide needs an \"image\" object with a non-empty \"brief\" and \"alt\".";
    if (lengthOf(alt) > limits.maxItemLength)
        return prefix + "image alt text exceeds " + std::to_string(limits.maxItemLength) + " characters.";
    // The brief is held to the notes limit, by default 500, while the alt text above has the
    // shorter item limit of 200.
    if (lengthOf(brief) > limits.maxNotesLength)
        return prefix + "image brief exceeds " + std::to_string(limits.maxNotesLength) + " characters.";
    return std::string();
}
} // namespace

std::string validateBlocks(const JsonUtil::ObjectPtr& slide, int32_t index, const std::string& intentName,
                           const SlideIntent& intent, const DeckLimits& limits)
{
    const std::string prefix = slideErrorPrefix(index, intentName);
    int32_t bullets = 0;
    int32_t texts = 0;
    // A missing "blocks" key counts as zero blocks: fine for "section", while "bullets" then fails
    // the count at the end. A key that is present with a null value is refused as not an array.
    if (!slide.isNull() && slide->has("blocks"))
    {
        const Poco::JSON::Array::Ptr blocks = slide->getArray("blocks");
        if (blocks.isNull())
            return prefix + "\"blocks\" must be an array.";
        // This caps the total before any block is inspected, but says nothing about the mix. An
        // agenda allows 1 + 0 = 1 block, so a single text block passes here and is caught by the
        // counts after the loop.
        const int64_t allowed = static_cast<int64_t>(intent.maxBullets) + intent.maxText;
        if (static_cast<int64_t>(blocks->size()) > allowed)
            return prefix + "allows at most " + std::to_string(allowed) + " block(s), found " +
                   std::to_string(blocks->size()) + ".";
        for (std::size_t k = 0; k < blocks->size(); ++k)
        {
            const JsonUtil::ObjectPtr block = blocks->getObject(static_cast<unsigned>(k));
            if (block.isNull())
                return prefix + "block " + std::to_string(k + 1) + " must be an object.";
            const std::string kind = stringField(block, "kind");
            // Starts as the unknown-kind fault; a recognised kind overwrites it with its own
            // result, which is empty when the block is good.
            std::string fault = prefix + "block \"kind\" must be \"bullets\" or \"text\".";
            if (kind == "text")
            {
                ++texts;
                fault = textBlockFault(block, prefix, limits);
            }
            else if (kind == "bullets")
            {
                ++bullets;
                fault = bulletsBlockFault(block, prefix, limits);
            }
            if (!fault.empty())
                return fault;
        }
    }
    // Bullets are judged before text, so an agenda holding one text block is told "needs exactly 1
    // bullets block(s), found 0." and not that the text block is surplus.
    std::string fault = countFault(prefix, "bullets", intent.minBullets, intent.maxBullets, bullets);
    if (fault.empty())
        fault = countFault(prefix, "text", intent.minText, intent.maxText, texts);
    return fault;
}

// Faults of the whole outline come first, then the entries in order, so a later slide's fault
// shows only once the earlier slides pass.
std::optional<std::string> validateOutline(const JsonUtil::ObjectPtr& outline, const DeckLimits& limits)
{
    if (outline.isNull())
        return "Outline must be a JSON object with a \"slides\" array.";
    // The deck title is optional: a missing one has length 0 and passes.
    if (lengthOf(stringField(outline, "title")) > limits.maxTitleLength)
        return "The deck title exceeds " + std::to_string(limits.maxTitleLength) + " characters.";
    const Poco::JSON::Array::Ptr slides = outline->getArray("slides");
    if (slides.isNull())
        return "Outline must have a \"slides\" array.";
    if (slides->size() == 0)
        return "An outline needs at least one slide.";
    // Checked before the loop, which also keeps every index within the 32-bit range it is cast to
    // below.
    if (static_cast<int64_t>(slides->size()) > limits.maxSlides)
        return "An outline may have at most " + std::to_string(limits.maxSlides) + " slides, found " +
               std::to_string(slides->size()) + ".";
    for (std::size_t i = 0; i < slides->size(); ++i)
    {
        const auto index = static_cast<int32_t>(i);
        const JsonUtil::ObjectPtr entry = slides->getObject(static_cast<unsigned>(i));
        if (entry.isNull())
            return notObjectFault(index);
        if (std::string fault = headerFault(entry, index, limits); !fault.empty())
            return fault;
        // The gist may be missing. The intent can be named in this prefix because headerFault has
        // already accepted it.
        if (lengthOf(stringField(entry, "gist")) > limits.maxGistLength)
            return slideErrorPrefix(index, stringField(entry, "intent")) + "gist exceeds " +
                   std::to_string(limits.maxGistLength) + " characters.";
    }
    return std::nullopt;
}

std::optional<std::string> validateSlide(const JsonUtil::ObjectPtr& slide, int32_t index, const DeckLimits& limits)
{
    if (slide.isNull())
        return notObjectFault(index);
    if (std::string fault = headerFault(slide, index, limits); !fault.empty())
        return fault;
    const std::string intentName = stringField(slide, "intent");
    // The lookup cannot return null here, because headerFault has already turned an unknown intent
    // into a fault. Keep that call ahead of this dereference.
    const SlideIntent& intent = *findSlideIntent(intentName);
    if (std::string fault = validateBlocks(slide, index, intentName, intent, limits); !fault.empty())
        return fault;
    const std::string prefix = slideErrorPrefix(index, intentName);
    // Reached only after the block checks. The "image" row allows no blocks, so an image slide
    // that carries one is told about the block before its picture fields are looked at.
    if (intent.needsImage)
        if (std::string fault = imageFault(slide, prefix, limits); !fault.empty())
            return fault;
    // Notes are optional and checked last, so an overlong text is reported only when everything
    // else on the slide is acceptable.
    if (lengthOf(stringField(slide, "notes")) > limits.maxNotesLength)
        return prefix + "notes exceed " + std::to_string(limits.maxNotesLength) + " characters.";
    return std::nullopt;
}
} // namespace DeckSpec
