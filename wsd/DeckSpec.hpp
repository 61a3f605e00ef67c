#pragma once
// The deck model shared by outline review and slide-by-slide deck building:
// the slide intent table, the deck limits, the outline and slide checks (the
// first fault as one sentence for the model), the outline sanitiser and the
// prompt texts built from them. Pure functions without state, called on the
// document broker's thread; none throws for any JSON content.

#include <cstdint>
#include <optional>
#include <string>

#include "common/JsonUtil.hpp"

namespace DeckSpec
{
/// One row of the constant intent table: the layout and the blocks a slide of
/// that intent must have.
struct SlideIntent
{
    const char* name;
    const char* layout;
    int32_t minBullets;
    int32_t maxBullets;
    int32_t minText;
    int32_t maxText;
    bool needsImage;
};

/// Bounds of one deck; lengths are UTF-16 code units.
struct DeckLimits
{
    int32_t maxSlides = 30;
    int32_t maxItemsPerBullets = 6;
    int32_t maxItemLength = 200;
    int32_t maxTitleLength = 200;
    int32_t maxGistLength = 300;
    int32_t maxNotesLength = 500;
};

/// The row named exactly name, or null.
const SlideIntent* findSlideIntent(const std::string& name);

/// The member as text: empty for a null object, a missing key, a null value or
/// a value without a text form.
std::string stringField(const JsonUtil::ObjectPtr& object, const std::string& key);

/// "Slide <n>: " or "Slide <n> (intent "<intent>"): " for the 0-based index.
std::string slideErrorPrefix(int32_t index, const std::string& intent);

/// "opening, divider, body, closing".
std::string partNamesText();
/// The intent names in table order, joined by ", ".
std::string intentNamesText();

/// The first fault of the slide's "blocks", or the empty text.
std::string validateBlocks(const JsonUtil::ObjectPtr& slide, int32_t index, const std::string& intentName,
                           const SlideIntent& intent, const DeckLimits& limits);

/// The first fault of an outline, or none when it is acceptable.
std::optional<std::string> validateOutline(const JsonUtil::ObjectPtr& outline, const DeckLimits& limits);

/// The first fault of a written slide at 0-based index, or none.
std::optional<std::string> validateSlide(const JsonUtil::ObjectPtr& slide, int32_t index, const DeckLimits& limits);

/// A new outline holding only "title" and "slides" with the four keys of each
/// object entry; line breaks and NULs in titles and gists become blanks.
JsonUtil::ObjectPtr sanitizeOutline(const JsonUtil::ObjectPtr& outline);

/// The limits sentence that ends the slide-writing tool's description.
std::string buildLimitsPrompt(const DeckLimits& limits);

/// The instruction asking for slide number (1-based) of count, with the
/// previous attempt's rejection reason when there was one.
std::string buildSlidePrompt(const JsonUtil::ObjectPtr& outlineSlide, int32_t number, int32_t count,
                             const std::string& rejectionReason);
} // namespace DeckSpec
