// The deck expansion: an approved outline becomes a presentation one slide
// at a time. Each entry is asked for through a forced write_slide call,
// checked, converted into slide commands and sent with its pictures (the
// first one once the kit has told whether the presentation is a single empty
// slide, the only one it may be written onto); an entry that fails is asked
// for once more with the reason and then skipped; the deck ends with a summary.

#include "wsd/AIChatSession.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "wsd/AIUtil.hpp"
#include "wsd/DeckCommands.hpp"

namespace
{
const char* const NoUsableResponse = "the model returned no usable response";
const char* const NoWriteSlide = "the model did not call write_slide";
// What the kit is asked before a deck's first slide is written, and how long its answer is waited for.
const char* const PresentationQuestion = "extractdocumentstructure url=interactive filter=slides";
constexpr std::chrono::seconds PresentationQuestionWait(15);

// The first element of the member array as an object; null when anything is missing.
Poco::JSON::Object::Ptr firstObject(const Poco::JSON::Object::Ptr& object, const std::string& key)
{
    const Poco::JSON::Array::Ptr array = object ? object->getArray(key) : Poco::JSON::Array::Ptr();
    return array && array->size() > 0 ? array->getObject(0) : Poco::JSON::Object::Ptr();
}

// The slide in the call's arguments: "slide" as an object or as JSON text, else the arguments themselves.
Poco::JSON::Object::Ptr slideFromArguments(const std::string& text)
{
    Poco::JSON::Object::Ptr arguments;
    if (!AIUtil::parseLenientArgs(text, arguments) || !arguments)
        return nullptr;
    if (const Poco::JSON::Object::Ptr slide = arguments->getObject("slide"))
        return slide;
    const std::string slideText = DeckSpec::stringField(arguments, "slide");
    if (!slideText.empty())
    {
        JsonUtil::ObjectPtr slide;
        return JsonUtil::parseJSON(slideText, slide) ? slide : nullptr;
    }
    if (arguments->has("intent") || arguments->has("blocks"))
        return arguments;
    return nullptr;
}

std::string toText(std::size_t value) { return std::to_string(value); }
} // namespace

std::string appendImageFailureNote(const std::string& text, const std::vector<std::string>& failedPrompts)
{
    if (failedPrompts.empty())
        return text;
    std::string note = text + "\n\nNote: " + toText(failedPrompts.size()) +
                       " image(s) failed to generate and still show a loading placeholder. Failed prompts: ";
    for (std::size_t i = 0; i < failedPrompts.size(); ++i)
        note += (i ? ", \"" : "\"") + failedPrompts[i] + '"';
    return note;
}

void AIChatSession::expandNextSlide()
{
    if (!_deckExpansion || !_toolLoop)
        return;
    DeckExpansionState& deck = *_deckExpansion;
    const std::size_t count = deck.slides ? deck.slides->size() : 0;
    if (deck.currentSlide >= count)
    {
        finishDeckExpansion();
        return;
    }
    const std::string number = toText(deck.currentSlide + 1);
    sendProgress("propose_outline", "Building slide " + number + " of " + toText(count) + "...", "buildingSlide",
                 {number, toText(count)});
    const Poco::JSON::Object::Ptr entry = deck.slides->getObject(deck.currentSlide);
    const Poco::JSON::Object::Ptr body =
        buildSlideRequest(entry, static_cast<int32_t>(deck.currentSlide + 1), static_cast<int32_t>(count),
                          deck.retrying ? deck.retryReason : std::string());

    deck.slideRequest = ++_requestTags;
    const uint64_t tag = deck.slideRequest;
    const uint64_t generation = _toolLoop->generation;
    // Weak: a view closed meanwhile must not be kept for a reply nobody waits for.
    const std::weak_ptr<void> owner = _owner.keepAlive();
    // Last: without a transport the completion runs inside the post and may end the deck. Only the
    // first call is read: the surplus of a reply of very many is cut on the request thread too.
    postChatCompletion(
        JsonUtil::objectToString(body),
        [this, owner, generation, tag](int status, const std::string& reply, const std::string& detail)
        {
            if (const std::shared_ptr<void> alive = owner.lock())
                onSlideReply(generation, tag, status, reply, detail);
        },
        std::make_shared<std::size_t>(0));
}

void AIChatSession::onSlideReply(uint64_t generation, uint64_t tag, int status, const std::string& reply,
                                 const std::string& detail)
{
    if (!_deckExpansion || !_toolLoop || _toolLoop->generation != generation || _deckExpansion->slideRequest != tag)
    {
        Log::debug("AIChat: dropping the reply of a slide request that no longer runs");
        return;
    }
    handleExpansionSlideResponse(status, reply, detail);
}

// The detail is not used: a failure names the status only.
void AIChatSession::handleExpansionSlideResponse(int status, const std::string& reply, const std::string& /*detail*/)
{
    if (!_deckExpansion || !_toolLoop)
        return;
    if (status == 0)
        return failCurrentExpansionSlide("the model request timed out");
    if (status == -1)
        return failCurrentExpansionSlide("a network error reaching the model");
    if (status == 400 && !_toolLoop->omitTemperature && isTemperatureRejected(reply))
    {
        Log::warn("AIChat: model rejected 'temperature'; asking for the slide again without it [",
                  _toolLoop->requestId, "]");
        _toolLoop->omitTemperature = true;
        return expandNextSlide();
    }
    if (status != 200)
        return failCurrentExpansionSlide(mapProviderError(status, std::string()).message);

    JsonUtil::ObjectPtr object;
    if (!JsonUtil::parseJSON(reply, object) || !object)
        return failCurrentExpansionSlide(NoUsableResponse);
    const Poco::JSON::Object::Ptr choice = firstObject(object, "choices");
    const Poco::JSON::Object::Ptr message = choice ? choice->getObject("message") : nullptr;
    const Poco::JSON::Object::Ptr call = firstObject(message, "tool_calls");
    const Poco::JSON::Object::Ptr function = call ? call->getObject("function") : nullptr;
    if (!function)
        return failCurrentExpansionSlide(NoWriteSlide);

    Poco::JSON::Object::Ptr slide = slideFromArguments(AIUtil::toolArgumentsText(function));
    if (!slide)
        return failCurrentExpansionSlide("the model's write_slide call carried no slide object");
    const DeckExpansionState& deck = *_deckExpansion;
    if (const Poco::JSON::Object::Ptr entry = deck.slides->getObject(deck.currentSlide))
    {
        for (const char* key : {"part", "intent", "title"})
            slide->set(key, DeckSpec::stringField(entry, key));
    }
    if (const std::optional<std::string> fault =
            DeckSpec::validateSlide(slide, static_cast<int32_t>(deck.currentSlide), _toolLoop->deckBudgets))
        return failCurrentExpansionSlide(*fault);
    applyExpansionSlide(slide);
}

void AIChatSession::applyExpansionSlide(const Poco::JSON::Object::Ptr& slide)
{
    if (!_deckExpansion || !_toolLoop)
        return;
    DeckExpansionState& deck = *_deckExpansion;
    // The slides a presentation has are the user's: the first slide of a deck goes onto the only
    // slide of a new, empty presentation and nowhere else. Only the kit can tell; changes its saved
    // file does not hold yet are the user's too.
    if (deck.slidesApplied > 0 || !_owner.hasDocumentBroker() || _owner.isDocumentModified())
        return writeExpansionSlide(slide, false);
    deck.heldSlide = slide;
    deck.presentationQuestion = ++_requestTags;
    _structureQuestions.push_back(deck.presentationQuestion);
    _presentationQuestionDeadline = std::chrono::steady_clock::now() + PresentationQuestionWait;
    if (!_owner.forwardToKit(PresentationQuestion))
    {
        _structureQuestions.pop_back();
        answerPresentationQuestion(std::nullopt);
    }
}

void AIChatSession::answerPresentationQuestion(const std::optional<std::string>& structure)
{
    if (!_deckExpansion || !_toolLoop || !_deckExpansion->heldSlide)
        return;
    DeckExpansionState& deck = *_deckExpansion;
    const Poco::JSON::Object::Ptr slide = deck.heldSlide;
    deck.heldSlide = nullptr;
    deck.presentationQuestion = 0;
    // Changed while the kit answered: the answer may be older than the document. Another view's deck
    // may have been told the same before either wrote: the first to claim the slide takes it.
    const bool reuse = structure && !_owner.isDocumentModified() && DeckSpec::isSingleEmptySlide(*structure) &&
                       _owner.claimOnlySlide();
    Log::debug("AIChat: the deck's first slide goes ", reuse ? "onto the presentation's only, empty slide"
                                                             : "after the presentation's last slide");
    writeExpansionSlide(slide, reuse);
}

void AIChatSession::writeExpansionSlide(const Poco::JSON::Object::Ptr& slide, bool reuseCurrentSlide)
{
    if (!_owner.hasDocumentBroker())
        return failCurrentExpansionSlide("the document is not available");
    ToolLoopState& loop = *_toolLoop;
    const int32_t built = _deckExpansion->slidesApplied;
    DeckSpec::SlideConversionOptions options;
    options.designTemplateApplied = !loop.designTemplate.empty();
    options.artDirection = loop.artDirection;
    JsonUtil::ObjectPtr transform;
    // slidesBuilt 0 writes onto the current slide, the first; any other count adds one after the last.
    if (!JsonUtil::parseJSON(DeckSpec::slideToCommands(slide, reuseCurrentSlide ? 0 : built + 1, options),
                             transform) ||
        !transform)
        return failCurrentExpansionSlide("the slide could not be compiled");
    spliceSlideCommands(transform);
    loop.pendingPayload = JsonUtil::objectToString(transform);
    loop.pendingToolName = "transform_document_structure";
    processTransformImageGenerations(std::max(built, 1));
}

void AIChatSession::checkPresentationQuestionTimeout(std::chrono::steady_clock::time_point now)
{
    if (!_deckExpansion || !_deckExpansion->heldSlide || now < _presentationQuestionDeadline)
        return;
    Log::warn("AIChat: the kit did not tell the presentation's slides in time; the deck's first slide is added "
              "after the last");
    answerPresentationQuestion(std::nullopt);
}

void AIChatSession::failCurrentExpansionSlide(const std::string& reason)
{
    if (!_deckExpansion || !_toolLoop)
        return;
    DeckExpansionState& deck = *_deckExpansion;
    const std::string number = toText(deck.currentSlide + 1);
    if (!deck.retrying)
    {
        deck.retrying = true;
        deck.retryReason = reason;
        Log::warn("AIChat: deck expansion slide ", number, " failed, retrying: ", Protocol::abbreviateMessage(reason));
    }
    else
    {
        Log::warn("AIChat: deck expansion slide ", number, " failed again, skipping: ",
                  Protocol::abbreviateMessage(reason));
        deck.skippedSlides.push_back(static_cast<int32_t>(deck.currentSlide + 1));
        sendProgress("propose_outline", "Skipping slide " + number + "...", "skippingSlide", {number});
        ++deck.currentSlide;
        deck.retrying = false;
        deck.retryReason.clear();
    }
    expandNextSlide();
}

void AIChatSession::finishDeckExpansion()
{
    if (!_deckExpansion || !_toolLoop)
        return;
    const DeckExpansionState& deck = *_deckExpansion;
    const std::string requestId = _toolLoop->requestId;
    if (deck.slidesApplied == 0)
        sendChatError("outlineNoSlides", "Could not build any slides from the outline. Please try again.", requestId);
    else
    {
        std::string content = "Built the deck '" + deck.title + "' from the approved outline with " +
                              std::to_string(deck.slidesApplied) + " slides:";
        std::string skipped;
        std::size_t listed = 0;
        const std::size_t count = deck.slides ? deck.slides->size() : 0;
        for (std::size_t i = 0; i < count; ++i)
        {
            const Poco::JSON::Object::Ptr entry = deck.slides->getObject(static_cast<unsigned>(i));
            const std::string title = DeckSpec::stringField(entry, "title");
            const auto position = static_cast<int32_t>(i + 1);
            if (std::find(deck.skippedSlides.begin(), deck.skippedSlides.end(), position) != deck.skippedSlides.end())
                skipped += "\nSlide " + toText(i + 1) + " '" + title +
                           "' was skipped because its content could not be generated.";
            else
                content += "\n" + toText(++listed) + ". " + title + " (" + DeckSpec::stringField(entry, "part") +
                           ", " + DeckSpec::stringField(entry, "intent") + ")";
        }
        content = appendImageFailureNote(content + skipped, deck.failedImagePrompts);

        std::string display = "Your deck is ready: " + std::to_string(deck.slidesApplied) +
                              " slides built from the approved outline.";
        if (!deck.skippedSlides.empty())
            display += " " + toText(deck.skippedSlides.size()) + " slide(s) could not be built and were skipped.";
        if (!deck.failedImagePrompts.empty())
            display += " " + toText(deck.failedImagePrompts.size()) +
                       " image(s) could not be generated and show a placeholder.";
        sendChatResult(content, requestId, display, "deckReady",
                       {std::to_string(deck.slidesApplied), toText(deck.skippedSlides.size()),
                        toText(deck.failedImagePrompts.size())});
    }
    _deckExpansion.reset();
    _toolLoop.reset();
}
