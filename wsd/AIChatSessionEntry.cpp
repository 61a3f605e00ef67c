// The client's "aichat:" request: checked, limited and recorded; a design
// template fetched when the request names one; the tool loop launched.

#include "wsd/AIChatSession.hpp"

#include <algorithm>

#include <Poco/URI.h>

#include "common/Anonymizer.hpp"
#include "common/ConfigUtil.hpp"
#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Uri.hpp"
#include "wsd/AIChatTexts.hpp"
#include "wsd/AIUtil.hpp"

namespace
{
// Measured on the JSON text after the command's prefix and before parsing, so an oversized request
// costs no parse.
constexpr std::size_t MaxRequestBytes = 5 * 1024 * 1024;
// Applies to the content of each user or assistant message by itself; messages of other roles are
// dropped before they are measured.
constexpr std::size_t MaxMessageBytes = 100 * 1024;
constexpr std::size_t MaxToneBytes = 1000;
constexpr std::size_t MaxDesignNameBytes = 64;
/// A request's id comes back in every answer and names the request in the log's lines.
constexpr std::size_t MaxRequestIdBytes = 256;
/// The conversation is the system message and at most the 50 latest messages.
constexpr std::size_t MaxChatMessages = 50;
// One deadline serves both a waiting chat request and a waiting deck expansion;
// checkDesignFetchTimeout then goes on without design information.
constexpr std::chrono::seconds DesignFetchWait{15};
// Only the opening of the marker, without a closing bracket, because the selected text follows it
// inside the message.
constexpr const char* SelectionMarker = "[Selected text from document:";

bool isOneOf(const std::string& value, std::initializer_list<const char*> allowed)
{
    for (const char* candidate : allowed)
    {
        if (value == candidate)
            return true;
    }
    return false;
}

// An id of one line and a bounded size: the page's text goes into the log's warnings as it is.
bool isLoggableRequestId(const std::string& id)
{
    return id.size() <= MaxRequestIdBytes &&
           std::none_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

bool readBool(const JsonUtil::ObjectPtr& object, const std::string& key)
{
    // Missing and null both count as false, and so does a value whose conversion throws, so a
    // malformed flag never rejects the request.
    if (!object->has(key) || object->isNull(key))
        return false;
    try
    {
        return object->get(key).convert<bool>();
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// At most MaxToneBytes, cut before a UTF-8 continuation byte, on one line.
std::string cleanToneDescription(std::string text)
{
    if (text.size() > MaxToneBytes)
    {
        // The text is longer than the limit here, so text[cut] exists. If a two-byte character
        // starts at 999, byte 1000 is its continuation byte: cut moves back to 999 and the whole
        // character goes, not half of it.
        std::size_t cut = MaxToneBytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
    }
    for (char& c : text)
    {
        if (c == '\n' || c == '\r' || c == '\0')
            c = ' ';
    }
    return text;
}

// Whether the last message of role "user" carries selected document text.
bool lastUserMessageHasSelection(const Poco::JSON::Array::Ptr& messages)
{
    // Counts down with i one above the index, since an unsigned index could not fall below zero to
    // end the loop. The newest user message alone decides; a selection sent with an earlier one
    // does not count.
    for (std::size_t i = messages->size(); i > 0; --i)
    {
        const Poco::JSON::Object::Ptr message = messages->getObject(static_cast<unsigned>(i - 1));
        if (message && DeckSpec::stringField(message, "role") == "user")
            return DeckSpec::stringField(message, "content").find(SelectionMarker) != std::string::npos;
    }
    return false;
}

// The request's kind, tone, emoji wish and design template; invalid values are dropped.
void readOptions(const JsonUtil::ObjectPtr& object, PendingChatRequest& request)
{
    request.docType = DeckSpec::stringField(object, "docType");
    // An unknown kind becomes empty rather than an error; buildSystemPrompt then leaves out the
    // sentence about the document's kind and its guidance.
    if (!isOneOf(request.docType, {"text", "spreadsheet", "presentation", "drawing"}))
        request.docType.clear();
    request.tone = DeckSpec::stringField(object, "tone");
    if (!isOneOf(request.tone, {"short", "formal", "natural", "friendly", "professional", "casual", "custom"}))
        request.tone.clear();
    request.customToneDescription = cleanToneDescription(DeckSpec::stringField(object, "customToneDescription"));
    request.emojify = readBool(object, "emojify");
    // Tests the kind after it was checked above, so the order matters. For other kinds the
    // template stays unread and handleAction launches without a fetch.
    if (request.docType == "presentation")
    {
        request.designTemplate = DeckSpec::stringField(object, "designTemplate");
        if (!isValidDesignName(request.designTemplate))
            request.designTemplate.clear();
    }
}

// Keeps the user and assistant messages; false at the first one that is too long.
bool collectMessages(const Poco::JSON::Array::Ptr& messages, PendingChatRequest& request)
{
    for (std::size_t i = 0; i < messages->size(); ++i)
    {
        const Poco::JSON::Object::Ptr element = messages->getObject(static_cast<unsigned>(i));
        if (!element)
            continue;
        const std::string role = DeckSpec::stringField(element, "role");
        if (role != "user" && role != "assistant")
            continue;
        if (DeckSpec::stringField(element, "content").size() > MaxMessageBytes)
            return false;
        request.messages->add(element);
    }
    // Reads the unfiltered array, which gives the same answer because only the role "user"
    // matters. buildSystemPrompt later picks the selection note or the extraction hint by this
    // flag.
    request.hasSelection = lastUserMessageHasSelection(messages);
    return true;
}

// Both pointers refer to string literals, so an error can be copied and returned without anyone
// owning the text.
struct ChatError
{
    const char* code;
    const char* message;
};

// The provider of the view's settings, or why it cannot be used.
std::optional<ChatError> applySettings(const AIChatSettings& settings, PendingChatRequest& request)
{
    // The model and the base URL are required; an empty API key is passed on as it is.
    if (settings.model.empty() || settings.baseUrl.empty())
        return ChatError{"aiNotConfigured", "AI settings not configured"};
    Poco::URI endpoint;
    if (!AIUtil::buildEndpointUrl(settings.baseUrl, "/v1/chat/completions", endpoint))
    {
        Log::warn("Rejected AI chat request: the provider URL is invalid [",
                  FileUtil::anonymizeUrl(AIUtil::loggableUrl(settings.baseUrl)), "]");
        return ChatError{"providerUrlInvalid", "The AI provider URL is invalid, check the AI settings"};
    }
    // Filled in only after both checks passed, so a rejected request carries no half-set provider.
    request.model = settings.model;
    request.endpointUrl = endpoint.toString();
    request.apiKey = settings.apiKey;
    return std::nullopt;
}

// The pieces are joined without separators, so each one added has to bring its own leading space,
// as the document sentence and the custom tone do. Needs hasSelection, so collectMessages must
// have run first.
std::string buildSystemPrompt(const PendingChatRequest& request)
{
    std::string prompt = AIChatTexts::baseSystemPrompt;
    if (!request.docType.empty())
        prompt += " You are currently working with a " + request.docType + " document.";
    if (request.docType == "spreadsheet")
        prompt += AIChatTexts::spreadsheetGuidance;
    if (request.docType == "presentation")
        prompt += AIChatTexts::presentationGuidance;
    prompt += AIChatTexts::toolsGuidance;
    prompt += request.hasSelection ? AIChatTexts::selectionNote : AIChatTexts::extractionHint;
    prompt += toneInstruction(request.tone, request.customToneDescription);
    if (request.emojify)
        prompt += AIChatTexts::emojiInstruction;
    return prompt;
}

// A design's value when it lies in [1, below), else the default.
int32_t designLimit(const std::optional<int32_t>& value, int32_t below, int32_t fallback)
{
    // The upper bound is exclusive and equals the fallback in the calls below, so a design can
    // only tighten a limit: with 6 and 6, a 4 stays 4, while 0, 9 or no value gives 6.
    return value && *value >= 1 && *value < below ? *value : fallback;
}
} // namespace

std::string toneInstruction(const std::string& tone, const std::string& customToneDescription)
{
    if (tone == "short")
        return AIChatTexts::toneShort;
    if (tone == "formal")
        return AIChatTexts::toneFormal;
    if (tone == "natural")
        return AIChatTexts::toneNatural;
    if (tone == "friendly")
        return AIChatTexts::toneFriendly;
    if (tone == "professional")
        return AIChatTexts::toneProfessional;
    if (tone == "casual")
        return AIChatTexts::toneCasual;
    // A custom tone without a description falls through to the empty string, and the prompt then
    // says nothing about tone.
    if (tone == "custom" && !customToneDescription.empty())
        return ' ' + customToneDescription;
    return std::string();
}

AIChatSession::AIChatSession(AIChatOwner& owner)
    : _owner(owner)
{
}

AIChatSession::~AIChatSession() = default;

// Returns true on every path, also for a rejected request: the client learns of the failure
// through sendChatError, not through the result.
bool AIChatSession::handleAction(const std::string& message)
{
    // Throws out_of_range for a message shorter than "aichat: "; the session's handler logs it.
    const std::string json = message.substr(8);
    if (json.size() > MaxRequestBytes)
    {
        // The id is still inside the unparsed JSON, so this answer has to go out with an empty
        // one.
        sendChatError("requestTooLarge", "Request too large", "");
        return true;
    }
    JsonUtil::ObjectPtr object;
    if (!JsonUtil::parseJSON(json, object) || !object)
    {
        sendChatError("invalidRequestFormat", "Invalid request format", "");
        return true;
    }

    PendingChatRequest request;
    request.requestId = DeckSpec::stringField(object, "requestId");
    if (!isLoggableRequestId(request.requestId))
    {
        // The rejected id is not repeated in the answer, which keeps an overlong or multi-line id
        // out of it.
        sendChatError("invalidRequestFormat", "Invalid request format", "");
        return true;
    }
    // Ends a request still waiting for its design, before the new one is fully checked: if the new
    // one then fails, the older one is gone all the same. A running tool loop is untouched until
    // launchChatRequest replaces it.
    if (_pendingChatRequest)
    {
        sendChatError("requestSuperseded", "Request superseded by a newer request", _pendingChatRequest->requestId);
        _pendingChatRequest.reset();
    }
    readOptions(object, request);
    const Poco::JSON::Array::Ptr messages = object->getArray("messages");
    if (!messages || messages->size() == 0)
    {
        sendChatError("noMessages", "No messages provided", request.requestId);
        return true;
    }
    if (!collectMessages(messages, request))
    {
        sendChatError("messageTooLong", "Message too long", request.requestId);
        return true;
    }
    if (const std::optional<ChatError> error = applySettings(_owner.getAIChatSettings(), request))
    {
        sendChatError(error->code, error->message, request.requestId);
        return true;
    }

    // Without a document broker the template is not asked for, and the request starts at once with
    // the default limits.
    if (request.docType == "presentation" && !request.designTemplate.empty() && _owner.hasDocumentBroker())
    {
        request.designCommand = designCommandFor(request.designTemplate);
        // The request is moved into the member, so the next line reads the command from there and
        // not from the emptied local.
        _pendingChatRequest = std::make_unique<PendingChatRequest>(std::move(request));
        requestDesignTemplates(_pendingChatRequest->designCommand);
        return true;
    }
    launchChatRequest(request, DesignInfo());
    return true;
}

// Replaces whatever ran before: both deck states are dropped, a new loop takes the place of the
// old one, and the first model call goes out last, when the budgets are set.
void AIChatSession::launchChatRequest(const PendingChatRequest& request, const DesignInfo& design)
{
    _deckExpansion.reset();
    _pendingDeckExpansion.reset();

    Poco::JSON::Object::Ptr system = new Poco::JSON::Object();
    system->set("role", "system");
    system->set("content", buildSystemPrompt(request));
    Poco::JSON::Array::Ptr conversation = new Poco::JSON::Array();
    conversation->add(system);
    // Only the latest messages are taken: removing the oldest one by one costs a copy of the rest each time.
    const std::size_t count = request.messages->size();
    // With 73 messages the copy starts at index 23 and takes 23 to 72, so the conversation holds
    // 51 entries including the system message.
    for (std::size_t i = count > MaxChatMessages ? count - MaxChatMessages : 0; i < count; ++i)
        conversation->add(request.messages->get(static_cast<unsigned>(i)));
    Log::debug("AIChatAction: request [", request.requestId, "] with ", conversation->size(),
               " messages, model: ", request.model);

    auto loop = std::make_unique<ToolLoopState>();
    loop->requestId = request.requestId;
    loop->conversation = conversation;
    loop->model = request.model;
    loop->endpointUrl = request.endpointUrl;
    loop->apiKey = request.apiKey;
    loop->docType = request.docType;
    loop->designTemplate = request.designTemplate;
    loop->tone = request.tone;
    loop->customToneDescription = request.customToneDescription;
    // A fresh number for each loop lets a late reply be recognised: onSlideReply drops one whose
    // generation differs from the current loop's.
    loop->generation = ++_loopGenerations;
    _toolLoop = std::move(loop);
    // Writes into _toolLoop and returns early when there is none, so the new loop must already be
    // in place.
    applyDeckBudgets(design);
    callLLMAPI();
}

// Explicit ASCII ranges keep the result independent of the locale. Characters such as '&', '=' and
// '/' are refused, so a name cannot add a parameter to the command built from it.
bool isValidDesignName(const std::string& name)
{
    if (name.empty() || name.size() > MaxDesignNameBytes)
        return false;
    for (const char c : name)
    {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != ' ' && c != '-' && c != '_')
            return false;
    }
    return true;
}

std::string AIChatSession::designCommandFor(const std::string& designName)
{
    return ".uno:GetDesignTemplateDesigns?name=" + Uri::encode(designName, "");
}

void AIChatSession::requestDesignTemplates(const std::string& designCommand)
{
    // Set before the command is sent. The result of forwarding is not looked at, so a command that
    // brings no answer is ended by this deadline.
    _designFetchDeadline = std::chrono::steady_clock::now() + DesignFetchWait;
    _owner.forwardToKit("commandvalues command=" + designCommand);
}

void AIChatSession::applyDeckBudgets(const DesignInfo& design)
{
    if (!_toolLoop)
        return;
    DeckBudgets& budgets = _toolLoop->deckBudgets;
    int32_t maxSlides = ConfigUtil::getRegisteredValue<int>("ai.deck_budgets.max_slides", 30);
    // Zero and negative settings end up as 1, so the budget always allows at least one slide.
    if (maxSlides < 2)
        maxSlides = 1;
    // A design may lower the configured number but not raise it: with 30 configured, 12 gives 12,
    // while 40 or 0 leaves 30.
    if (design.maxSlides && *design.maxSlides > 0 && *design.maxSlides < maxSlides)
        maxSlides = *design.maxSlides;
    budgets.maxSlides = maxSlides;
    budgets.maxItemsPerBullets = designLimit(design.maxItemsPerBullets, 6, 6);
    budgets.maxItemLength = designLimit(design.maxItemLength, 200, 200);
    budgets.maxTitleLength = designLimit(design.maxTitleLength, 200, 200);
    budgets.maxGistLength = 300;
    budgets.maxNotesLength = 500;
    _toolLoop->artDirection = design.artDirection.empty() ? AIChatTexts::defaultArtDirection : design.artDirection;
}

// Does nothing unless a fetch is being waited for and its deadline has passed, so it can be called
// repeatedly.
void AIChatSession::checkDesignFetchTimeout(std::chrono::steady_clock::time_point now)
{
    if ((!_pendingChatRequest && !_pendingDeckExpansion) || now < _designFetchDeadline)
        return;
    Log::warn("AIChat: the design template fetch was not answered in time; continuing without design information");
    if (_pendingChatRequest)
    {
        // Moved out of the member first, so the request no longer counts as waiting when the
        // launch runs, while the local keeps it alive for the whole call.
        const std::unique_ptr<PendingChatRequest> request = std::move(_pendingChatRequest);
        launchChatRequest(*request, DesignInfo());
        return;
    }
    const std::unique_ptr<PendingDeckExpansion> pending = std::move(_pendingDeckExpansion);
    // The outline belongs to the loop that proposed it; with no loop left, the waiting expansion
    // is simply dropped.
    if (!_toolLoop)
        return;
    // Must come before the expansion starts, because each slide the model returns is validated
    // against these budgets.
    applyDeckBudgets(DesignInfo());
    startDeckExpansion(pending->outline);
}
