#pragma once
// Slide command lists ("transforms") for the office core: a checked slide
// becomes the commands that build it, picture requests in a transform become
// loading placeholders plus the list of pictures to generate, and the kit's
// word on a presentation tells whether a deck may start on its only slide.
// Pure functions without state, called on the document broker's thread.

#include <cstdint>
#include <string>
#include <vector>

#include <Poco/JSON/Array.h>

#include "common/JsonUtil.hpp"
#include "wsd/DeckEmphasis.hpp"

namespace DeckSpec
{
using ArrayPtr = Poco::SharedPtr<Poco::JSON::Array>;

/// What the running deck request adds to every slide it converts.
struct SlideConversionOptions
{
    /// The deck uses a design template, whose title look is kept.
    bool designTemplateApplied = false;
    /// Appended to every picture prompt; may be empty.
    std::string artDirection;
};

/// One picture to generate and put into object placeholderIndex of slide slideIndex.
struct ImageInsertion
{
    int32_t slideIndex = 0;
    int32_t placeholderIndex = 0;
    std::string prompt;
    std::string alt;
};

/// The transform text building slide: into the existing first slide when
/// slidesBuilt is 0, else as a new last slide.
std::string slideToCommands(const JsonUtil::ObjectPtr& slide, int32_t slidesBuilt,
                            const SlideConversionOptions& options);

/// Appends the commands of one slide; a fresh slide is inserted first unless
/// reuseCurrentSlide. Appends nothing for an unknown intent.
void appendSlideCommands(ArrayPtr commands, const JsonUtil::ObjectPtr& slide, bool reuseCurrentSlide,
                         const SlideConversionOptions& options);

/// {"Transforms":{"SlideCommands":commands}} written compactly.
std::string serializeSlideCommands(ArrayPtr commands);

/// Appends {name: text}.
void addTextCommand(ArrayPtr commands, const std::string& name, const std::string& text);

/// Appends the "EditTextObject.<index>" that applies spans; nothing for no spans.
void addEmphasisCommands(ArrayPtr commands, int32_t objectIndex, const std::vector<ParagraphSpan>& spans);

/// Appends an "EditTextObject.<index>" that applies unoCommand to the whole text.
void addPlaceholderUnoCommand(ArrayPtr commands, int32_t objectIndex, const std::string& unoCommand);

/// True when the kit's document structure tells a presentation of one slide
/// without any text, the one slide a deck's first slide may be written onto;
/// false for anything else, whitespace, an error or a form it does not know.
bool isSingleEmptySlide(const std::string& structureJson);

/// Replaces every "GenerateImage.N" request of transform in place by
/// "InsertImage.N" with placeholderUrl, following the slide moves of the list
/// from a presentation of slideCount slides; the requests in order.
std::vector<ImageInsertion> rewriteGenerateImageCommands(const JsonUtil::ObjectPtr& transform, int32_t slideCount,
                                                         const std::string& placeholderUrl);
} // namespace DeckSpec
