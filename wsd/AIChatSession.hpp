#pragma once
// AIChatSession: the AI assistant of one client view. Owned by its client
// session (through the AIChatOwner interface) and used only on the document
// broker's thread: it checks the client's chat requests, posts them with the
// document's tools to a chat-completions service through the host's
// transport, runs the model's tool calls and reports to the client.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "wsd/AIChatOwner.hpp"
#include "wsd/DeckSpec.hpp"

class Message;

/// One validated chat request of the client.
struct PendingChatRequest
{
    std::string requestId;
    std::string docType;
    std::string designTemplate;
    std::string tone;
    std::string customToneDescription;
    bool emojify = false;
    bool hasSelection = false;
    Poco::JSON::Array::Ptr messages = new Poco::JSON::Array();
    std::string model;
    std::string endpointUrl;
    std::string apiKey;
    std::string designCommand;
};

/// What the kit reports of a design template; default: nothing known.
struct DesignInfo
{
    std::vector<std::string> masterRoles;
    std::vector<std::string> layouts;
    std::string artDirection;
    std::optional<int32_t> maxSlides;
    std::optional<int32_t> maxItemsPerBullets;
    std::optional<int32_t> maxItemLength;
    std::optional<int32_t> maxTitleLength;
};

/// The deck limits of a request, in the deck model's order.
using DeckBudgets = DeckSpec::DeckLimits;

/// One queued tool call of the model's current turn.
struct PendingToolCall
{
    std::string id;
    std::string name;
    std::string arguments;
};

/// One picture to generate for a transform that waits.
struct TransformImageJob
{
    int32_t slide = 0;
    int32_t key = 0;
    std::string prompt;
    std::string imageUrl;
    std::string alt;
    /// A deck's slide, the last of the presentation while its pictures come: addressed as such,
    /// since the slides the presentation had before are not counted.
    bool onLastSlide = false;
};

/// The running chat request.
struct ToolLoopState
{
    std::string requestId;
    Poco::JSON::Array::Ptr conversation;
    std::string model;
    std::string endpointUrl;
    std::string apiKey;
    std::string docType;
    std::string designTemplate;
    std::string tone;
    std::string customToneDescription;
    DeckBudgets deckBudgets;
    std::string artDirection;
    int32_t toolStepsLeft = 12;
    int32_t validationRetriesLeft = 3;
    int32_t nudgesLeft = 1;
    bool omitTemperature = false;
    bool awaitingKitReply = false;
    bool awaitingApproval = false;
    std::string pendingToolCallId;
    std::string pendingToolName;
    std::string pendingPayload;
    std::string summary;
    std::string pendingKitCommand;
    /// Tells the kit's answer to the model's document-structure read from others; 0 when none is out.
    uint64_t structureQuestion = 0;
    std::deque<PendingToolCall> pendingToolCalls;
    /// Calls of the current reply beyond the bound, not kept; the model is told once they are all run.
    std::size_t refusedToolCalls = 0;
    /// A tool call runs inside processNextPendingToolCall, which goes on when it completes at once.
    bool runningToolCalls = false;
    bool toolCallCompleted = false;
    std::vector<TransformImageJob> imageJobs;
    uint64_t nextImageJob = 0;
    bool imagesPending = false;
    int32_t pendingImageInsertions = 0;
    std::string transformReply;
    std::vector<std::string> failedImagePrompts;
    /// Tells this loop's provider completions from those of a replaced loop.
    uint64_t generation = 0;
    /// Tells the picture replies of the current transform from those of an earlier one.
    uint64_t transformTag = 0;
};

/// A deck built slide by slide from an approved outline.
struct DeckExpansionState
{
    std::string title;
    Poco::JSON::Array::Ptr slides;
    std::string outlineJson;
    uint32_t currentSlide = 0;
    int32_t slidesApplied = 0;
    bool retrying = false;
    std::string retryReason;
    std::vector<int32_t> skippedSlides;
    std::vector<std::string> failedImagePrompts;
    /// Tells the reply of the slide request in flight from stale ones.
    uint64_t slideRequest = 0;
    /// The first slide to write, held while the kit tells whether the presentation is one empty slide.
    Poco::JSON::Object::Ptr heldSlide;
    /// Tells the kit's answer to that question from others; 0 when none is out.
    uint64_t presentationQuestion = 0;
};

/// An approved outline that waits for its design template values.
struct PendingDeckExpansion
{
    Poco::JSON::Object::Ptr outline;
    std::string designCommand;
};

/// An image request ready to post, or why it cannot be built.
struct ImageGenRequest
{
    std::string url;
    std::string body;
    std::string apiKey;
    std::string errorMessage;
    std::string errorCode;
    std::string errorArg;
};

/// A generated picture (base64), or the error.
struct ImageGenResult
{
    std::string imageData;
    std::string errorMessage;
    std::string errorCode;
    std::string errorArg;
};

/// A failed provider reply as the client sees it.
struct ProviderError
{
    std::string code;
    std::string message;
    std::string arg;
};

class AIChatSession
{
public:
    using ChatCompletion = std::function<void(int status, const std::string& reply, const std::string& detail)>;
    using TransportDone = std::function<void(int status, std::string reply)>;

    explicit AIChatSession(AIChatOwner& owner);
    virtual ~AIChatSession();
    AIChatSession(const AIChatSession&) = delete;
    AIChatSession& operator=(const AIChatSession&) = delete;

    AIChatOwner& owner() const { return _owner; }

    // ---- Request entry (AIChatSessionEntry.cpp) ----
    /// The client's "aichat: <json>" message; always handled.
    bool handleAction(const std::string& message);
    void launchChatRequest(const PendingChatRequest& request, const DesignInfo& design);
    /// Sets the running loop's deck budgets and art direction from the design.
    void applyDeckBudgets(const DesignInfo& design);
    /// Gives up waiting for design information once now reaches the deadline.
    void checkDesignFetchTimeout(std::chrono::steady_clock::time_point now);
    /// Gives up waiting for the kit to tell the presentation's slides once now reaches the deadline:
    /// the deck's first slide is then added after the last.
    void checkPresentationQuestionTimeout(std::chrono::steady_clock::time_point now);

    // ---- Provider requests (AIChatSessionRequest.cpp) ----
    void callLLMAPI();
    /// A reply's tool calls beyond the bound, and what a large reply holds beyond what is read, are
    /// cut off on the request thread; with refused, the number of calls cut is stored there before
    /// the completion runs.
    void postChatCompletion(std::string body, ChatCompletion completion,
                            std::shared_ptr<std::size_t> refused = nullptr);
    /// One POST through the host's transport; done runs on the broker's thread.
    /// prepare, when set, works the reply on the request thread before done gets it.
    void postViaTransport(const std::weak_ptr<SocketPoll>& brokerPoll, const std::string& url,
                          const std::string& authorization, std::string body, TransportDone done,
                          std::function<void(std::string& reply)> prepare = {});

    // ---- Approvals and cancellation (AIChatSessionApproval.cpp) ----
    /// The client's "aichatapprove: <json>" message; always handled.
    bool handleApprove(const std::string& message);
    /// The client's "aichatcancel: <id>" message; always handled.
    bool handleCancel(const std::string& message);

    // ---- Client messages (AIChatSessionMessages.cpp) ----
    void sendChatResult(const std::string& content, const std::string& requestId,
                        const std::string& displayContent = std::string(),
                        const std::string& displayCode = std::string(),
                        const std::vector<std::string>& displayArgs = {});
    void sendChatError(const std::string& code, const std::string& message, const std::string& requestId,
                       const std::string& arg = std::string());
    void sendProgress(const std::string& toolName, const std::string& status, const std::string& statusKey,
                      const std::vector<std::string>& statusArgs = {});

    // ---- Tool catalogue (AIChatSessionTools.cpp) ----
    Poco::JSON::Array::Ptr buildToolDefinitions(const std::string& docType) const;

    // ---- Kit replies offered by the client session (AIChatSessionConsumers.cpp) ----
    virtual bool tryConsumeKitError(const std::string& command, const std::string& kind);
    virtual bool tryConsumeDesignTemplates(const std::shared_ptr<Message>& message);
    virtual bool tryConsumeCommandValues(const std::shared_ptr<Message>& message);
    virtual bool tryConsumeLinkTargets(const std::shared_ptr<Message>& message);
    virtual bool tryConsumeDocumentStructure(const std::shared_ptr<Message>& message);
    virtual bool tryConsumeTransformedDocumentStructure(const std::shared_ptr<Message>& message);

    // ---- Deck expansion (AIChatSessionDeck.cpp) ----
    /// Asks the model for the current outline entry, or ends the deck.
    void expandNextSlide();

    // ---- Pictures (AIChatSessionImages.cpp) ----
    ImageGenRequest createImageGenRequest(const std::string& prompt) const;
    static ImageGenResult parseImageGenResponse(int status, const std::string& body);
    /// A picture for the chat: the reply ends the request with the image data.
    void handleImageGeneration(const std::string& prompt, const std::string& requestId);
    /// Generates the transform's next picture, or completes the tool call when none is left.
    void generateNextTransformImage();
    /// The text with the note on the running request's failed pictures.
    std::string transformResultWithImageNote(const std::string& text) const;

private:
    friend struct AIChatSessionTestAccess;

    // ---- Tool loop (AIChatSessionLoop.cpp) ----
    void handleLLMResponse(const std::string& body, std::size_t refusedToolCalls = 0);
    /// The reply as the document's thread is to get it (any thread): more tool calls than the bound
    /// are cut to the first ones, whatever they hold; a reply over 64 KiB keeps only its first choice's
    /// message and finish reason (or, not JSON, its head). Returns how many calls were cut.
    static std::size_t boundToolCalls(std::string& reply);
    void handleToolTurn(Poco::JSON::Object::Ptr message, std::size_t refusedToolCalls);
    /// The calls that can run (objects with a "function"), in order, up to the bound of a turn; each
    /// is also added to queued.
    static std::vector<PendingToolCall> queueToolCalls(const Poco::JSON::Array::Ptr& toolCalls,
                                                       Poco::JSON::Array::Ptr queued);
    void handleTextTurn(const Poco::JSON::Object::Ptr& message, const std::string& finishReason,
                        std::size_t bodySize);
    void processNextPendingToolCall();
    void completeToolCall(const std::string& toolCallId, const std::string& content);
    /// Appends the tool's result for the call to the conversation.
    void appendToolResult(const std::string& toolCallId, const std::string& content);
    void sendApprovalRequest(const std::string& toolName, const std::string& transformJson);
    void requestTransformApproval(const std::string& toolCallId, const std::string& toolName,
                                  const Poco::JSON::Object::Ptr& transform, std::string summary);
    void spliceSlideCommands(const Poco::JSON::Object::Ptr& transform);
    /// Sends the error for the running request and ends it.
    void failRequest(const std::string& code, const std::string& message);

    // ---- Tool execution (AIChatSessionToolCalls.cpp) ----
    bool executeToolCall(const std::string& id, const std::string& name, const std::string& arguments);
    /// A tool result reporting a problem: {"error": text}.
    static std::string toolError(const std::string& text);
    void waitForTool(const std::string& id, const std::string& name, bool forUser);
    void proposeOutline(const std::string& id, const std::string& arguments);
    void evaluateFormula(const std::string& id, const std::string& arguments);
    void proposeCellFormulas(const std::string& id, const std::string& arguments);
    static Poco::JSON::Object::Ptr makeFormulaPair(const std::string& cell, const std::string& formula);
    static void addIfComplete(Poco::JSON::Array& pairs, const std::string& cell, const std::string& formula);
    void listCalcFunctions(const std::string& id, const std::string& arguments);
    void extractLinkTargets(const std::string& id, const std::string& arguments);
    void proposeDocumentInspection(const std::string& id, const std::string& arguments);
    void transformDocumentStructure(const std::string& id, const std::string& arguments);

    // ---- Approvals and deck expansion start (AIChatSessionApproval.cpp) ----
    void decideOutline(const JsonUtil::ObjectPtr& approval, bool approved, const std::string& callId);
    void writeApprovedFormulas(const std::string& callId);
    bool fetchDesignTemplatesForDeck(const Poco::JSON::Object::Ptr& approval, const Poco::JSON::Object::Ptr& outline);
    /// The kit query for a design's template values.
    static std::string designCommandFor(const std::string& designName);
    /// Sends the query to the kit and starts the wait for its answer.
    void requestDesignTemplates(const std::string& designCommand);
    void startDeckExpansion(const Poco::JSON::Object::Ptr& outline);
    void onExpansionSlideApplied(const std::string& content);
    /// Sends the approved transform in pendingPayload to the kit.
    void processTransformImageGenerations(int32_t slideCount);

    // ---- Kit reply consumers (AIChatSessionConsumers.cpp) ----
    /// True while the running call of that tool waits for the kit.
    bool awaitsKitReplyFor(const std::string& toolName) const;
    void completeKitWait(const std::string& content);
    bool offerScopeChoicesIfTruncated(const std::string& payload);
    /// Who waits for the kit's next document-structure answer.
    enum class StructureAnswer
    {
        Deck,
        Tool,
        /// Its question was given up (a cancel, a time-out): the answer is dropped.
        Stale,
        /// No question is known to be out.
        Unasked,
    };
    /// Pairs the kit's next document-structure answer with the oldest question out and takes that off.
    StructureAnswer takeStructureAnswer();
    /// Settles the kit's next document-structure answer (the structure, or none after the kit's error
    /// kind) when it is the deck's, given up or unasked: whether it was consumed. Nullopt: the tool's.
    std::optional<bool> settleStructureAnswer(const std::optional<std::string>& structure, const std::string& error);

    // ---- Deck expansion (AIChatSessionDeck.cpp, AIChatSlideRequest.cpp) ----
    /// The body asking for one slide (number of count, 1-based).
    Poco::JSON::Object::Ptr buildSlideRequest(const Poco::JSON::Object::Ptr& entry, int32_t number, int32_t count,
                                              const std::string& reason) const;
    void onSlideReply(uint64_t generation, uint64_t tag, int status, const std::string& reply,
                      const std::string& detail);
    void handleExpansionSlideResponse(int status, const std::string& reply, const std::string& detail);
    /// The first slide of a deck waits for the kit's word on the presentation; the others are written.
    void applyExpansionSlide(const Poco::JSON::Object::Ptr& slide);
    /// Writes the held first slide: onto the only slide when structure tells a single empty one, else
    /// after the last; no structure (an error, no answer in time) adds it after the last.
    void answerPresentationQuestion(const std::optional<std::string>& structure);
    /// reuseCurrentSlide: onto the presentation's current slide, else as a new slide after the last.
    void writeExpansionSlide(const Poco::JSON::Object::Ptr& slide, bool reuseCurrentSlide);
    void failCurrentExpansionSlide(const std::string& reason);
    void finishDeckExpansion();

    // ---- Pictures (AIChatSessionImages.cpp) ----
    void onTransformImageReply(uint64_t generation, uint64_t tag, uint64_t index, int status,
                               const std::string& reply);
    /// Writes the picture of job index and sends its insertion; the failure, or empty.
    std::string insertTransformImage(uint64_t index, const std::string& imageData);
    /// The jail folder the kit sees as its insert-file folder, made when missing; empty (logged) when refused.
    std::string insertFileFolder() const;
    void copyLoadingPlaceholder() const;

    void onChatCompletion(uint64_t generation, int status, const std::string& reply, std::size_t refusedToolCalls);
    int requestTimeoutSeconds() const;
    /// The text with the running request's API key masked, for log lines.
    std::string redactApiKey(std::string text) const;
    /// Every API key of the view's settings, the configuration and the running request.
    std::vector<std::string> knownKeys() const;

    AIChatOwner& _owner;
    std::unique_ptr<ToolLoopState> _toolLoop;
    std::unique_ptr<DeckExpansionState> _deckExpansion;
    std::unique_ptr<PendingChatRequest> _pendingChatRequest;
    std::unique_ptr<PendingDeckExpansion> _pendingDeckExpansion;
    std::chrono::steady_clock::time_point _designFetchDeadline{};
    /// The document-structure questions sent to the kit and not answered yet, oldest first: the kit
    /// answers a view's lines in order, one answer (or error) each, so an answer is the oldest's.
    std::deque<uint64_t> _structureQuestions;
    std::chrono::steady_clock::time_point _presentationQuestionDeadline{};
    uint64_t _loopGenerations = 0;
    /// Numbers slide requests and transforms.
    uint64_t _requestTags = 0;
};

/// The sentence a prompt appends for the tone; empty for none.
std::string toneInstruction(const std::string& tone, const std::string& customToneDescription);
/// The error code, message and argument for a failed provider reply.
ProviderError mapProviderError(int status, const std::string& reply);
/// True when the reply is a JSON error whose "param" is "temperature".
bool isTemperatureRejected(const std::string& reply);
/// A tool definition in the provider's function-calling form.
Poco::JSON::Object::Ptr makeToolDefinition(const std::string& name, const std::string& description,
                                           const Poco::JSON::Object::Ptr& parameters);
/// A parameter schema: properties (name, (type, description)) and required names.
Poco::JSON::Object::Ptr
makeObjectSchema(const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& properties,
                 const std::vector<std::string>& required);
/// What the kit's design-template values tell; empty for a null object.
DesignInfo parseDesignInfo(const Poco::JSON::Object::Ptr& commandValues);
/// True for a design name of 1 to 64 letters, digits, blanks, '-' and '_'.
bool isValidDesignName(const std::string& name);
/// The kit line that applies a transform (compact JSON) for the view.
std::string transformCommand(const std::string& transformJson);
/// The provider time-out in seconds for the "aiRequestTimeout" text.
int parseRequestTimeout(const std::string& text);
/// The text with the note naming the failed picture prompts; unchanged when there are none.
std::string appendImageFailureNote(const std::string& text, const std::vector<std::string>& failedPrompts);
/// The forced tool through which the model writes one slide.
Poco::JSON::Object::Ptr makeWriteSlideTool(const DeckBudgets& limits);
