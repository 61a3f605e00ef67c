// Entry points of the assistant whose work is not done here yet: deck
// building and image generation. Each keeps the loop consistent: a tool call
// always gets a result.

#include "wsd/AIChatSession.hpp"

#include "common/JsonUtil.hpp"
#include "common/Log.hpp"

void AIChatSession::processTransformImageGenerations(int32_t /*slideCount*/)
{
    if (!_toolLoop)
        return;
    // Set before the command is forwarded, so that the loop already counts as waiting when the
    // kit's reply comes in.
    _toolLoop->awaitingKitReply = true;
    sendProgress(_toolLoop->pendingToolName, "Working...", "working");
    _owner.forwardToKit(transformCommand(_toolLoop->pendingPayload));
}

void AIChatSession::expandNextSlide() { _deckExpansion.reset(); }

ImageGenRequest AIChatSession::createImageGenRequest(const std::string& /*prompt*/) const
{
    ImageGenRequest request;
    request.errorMessage = "AI image settings not configured";
    request.errorCode = "imageSettingsNotConfigured";
    return request;
}

// Status 0 and -1 come from the transport, not from HTTP, and mean the same here as in
// onChatCompletion: a timeout and a failed connection.
ImageGenResult AIChatSession::parseImageGenResponse(int status, const std::string& /*body*/) const
{
    ImageGenResult result;
    if (status == 0)
    {
        result.errorMessage = "Request timeout";
        result.errorCode = "requestTimeout";
    }
    else if (status == -1)
    {
        result.errorMessage = "Network error - please check your connection";
        result.errorCode = "networkError";
    }
    else
    {
        result.errorMessage = "Failed to parse response";
        result.errorCode = "aiBadResponse";
    }
    return result;
}

// Works without a tool loop, because executeToolCall resets it before calling; that is why the
// request id comes in as a parameter.
void AIChatSession::handleImageGeneration(const std::string& prompt, const std::string& requestId)
{
    const ImageGenRequest request = createImageGenRequest(prompt);
    sendChatError(request.errorCode, request.errorMessage, requestId, request.errorArg);
}

// The kit's saved reply to the transform, with a note on failed images, becomes the result of the
// pending tool call. The flag is cleared first, so completeToolCall no longer sees images as
// pending.
void AIChatSession::generateNextTransformImage()
{
    if (!_toolLoop)
        return;
    _toolLoop->imagesPending = false;
    completeToolCall(_toolLoop->pendingToolCallId, appendImageFailureNote(_toolLoop->transformReply));
}

// Tells the model which images are missing. With the failed prompts "cat" and "dog" the reply
// gains a note that counts 2 image(s) and ends in "Failed prompts: cat, dog". With no loop or no
// failures the reply is returned unchanged.
std::string AIChatSession::appendImageFailureNote(const std::string& transformReply) const
{
    if (!_toolLoop || _toolLoop->failedImagePrompts.empty())
        return transformReply;
    std::string note = transformReply + "\n\nNote: " + std::to_string(_toolLoop->failedImagePrompts.size()) +
                       " image(s) failed to generate and still show a loading placeholder. Failed prompts: ";
    for (std::size_t i = 0; i < _toolLoop->failedImagePrompts.size(); ++i)
        note += (i ? ", " : "") + _toolLoop->failedImagePrompts[i];
    return note;
}
