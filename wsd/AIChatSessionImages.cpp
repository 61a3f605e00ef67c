// Pictures from the image provider: the request built from the view's image
// settings, the reply read; a picture for the chat; and the pictures of a
// transform, sent first as loading placeholders and then generated one by
// one, each written into the document's jail and put in its placeholder's
// place.

#include "wsd/AIChatSession.hpp"

#include <algorithm>
#include <fstream>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/URI.h>

#include "common/ConfigUtil.hpp"
#include "common/FileAccess.hpp"
#include "common/JailUtil.hpp"
#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/Rng.hpp"
#include "common/Util.hpp"
#include "wsd/AIUtil.hpp"
#include "wsd/DeckCommands.hpp"

namespace
{
// Bounds the provider requests one transform can cause. It also bounds the call depth when there
// is no transport, since each completion then starts the next picture from inside the previous
// post.
constexpr std::size_t MaxTransformImages = 20;
// Replaces an image size that isValidImageSize refuses, so a malformed setting changes the
// picture's size instead of failing the request.
const char* const DefaultImageSize = "1024x1024";
// This path and InsertFileUrl name the same folder: the path is resolved below the jail root for
// writing, the URL is what the kit receives. Change both together, and keep the URL's trailing
// slash, because file names are appended to it directly.
const char* const InsertFilePath = "/tmp/user/docs/insertfile";
const char* const InsertFileUrl = "file:///tmp/user/docs/insertfile/";
// Used both in the URL written into the transform and as the name of the copied file, so the two
// must stay equal for the kit to find the picture.
const char* const PlaceholderName = "ai-loading-placeholder.png";

// A request counts as failed when its errorMessage is not empty. Callers test that field before
// they use url, apiKey or body, which stay unset here.
ImageGenRequest requestError(const char* code, const char* message)
{
    ImageGenRequest request;
    request.errorCode = code;
    request.errorMessage = message;
    return request;
}

// The message must not be empty: checkedPicture, sendImageGenResult and onTransformImageReply all
// tell failure from success by it alone. The image data is left empty.
ImageGenResult resultError(const std::string& code, const std::string& message, const std::string& arg = {})
{
    return ImageGenResult{std::string(), message, code, arg};
}

// A positive decimal written without sign, blanks or leading zeros.
bool isPlainPositive(const std::string& text)
{
    // Nine digits at most keep the value below 2^31, and refusing a leading zero also refuses zero
    // itself.
    if (text.empty() || text.size() > 9 || text[0] == '0')
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isValidImageSize(const std::string& size)
{
    // Splits at the first "x", so "1024x1024" gives two numbers that pass, while "1024x1024x2"
    // leaves "1024x2" as the second part and fails on its letter. "0x512" and "1024" fail as well.
    const std::size_t x = size.find('x');
    return x != std::string::npos && isPlainPositive(size.substr(0, x)) && isPlainPositive(size.substr(x + 1));
}

std::string configured(const std::string& key)
{
    return ConfigUtil::getRegisteredValue<std::string>(key, std::string());
}

/// What the document's thread reads of a picture reply, worked on the request thread: the first
/// picture's data alone, so that the rest of a large reply is never parsed there. A reply that is
/// no JSON stays none, one without a picture stays without.
void keepFirstPicture(std::string& reply)
{
    // The three outcomes match what parseImageGenResponse tells apart in a 200 reply: an emptied
    // text gives "aiBadResponse", an empty data array gives "No image generated", and a first
    // entry without b64_json gives "No image data in response".
    JsonUtil::ObjectPtr object;
    if (!JsonUtil::parseJSON(reply, object) || !object)
    {
        reply.clear();
        return;
    }
    const Poco::JSON::Array::Ptr data = object->getArray("data");
    // The pointer is null when data is missing, empty, or starts with something that is no object;
    // the kept array then stays empty.
    const Poco::JSON::Object::Ptr first = data && data->size() > 0 ? data->getObject(0) : nullptr;
    Poco::JSON::Array::Ptr kept = new Poco::JSON::Array();
    if (first)
    {
        Poco::JSON::Object::Ptr picture = new Poco::JSON::Object();
        if (first->has("b64_json"))
            picture->set("b64_json", first->get("b64_json"));
        kept->add(picture);
    }
    Poco::JSON::Object::Ptr read = new Poco::JSON::Object();
    read->set("data", kept);
    reply = JsonUtil::objectToString(read);
}

// Same scheme, host and port: the chat's key may go there.
bool sameOrigin(const std::string& first, const std::string& second)
{
    try
    {
        const Poco::URI a(first);
        const Poco::URI b(second);
        return !a.getHost().empty() && Util::toLower(a.getScheme()) == Util::toLower(b.getScheme()) &&
               Util::toLower(a.getHost()) == Util::toLower(b.getHost()) && a.getPort() == b.getPort();
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// The standard alphabet with at most two padding characters at the end.
bool isBase64Text(const std::string& text)
{
    std::size_t end = text.size();
    // Strips no more than two "=" from the end, so "QQ==" is checked as "QQ", while "QQ===" keeps
    // one "=" and fails the alphabet test below. Blanks and line breaks fail too. An empty text
    // passes here and is left to pictureFault.
    while (end > 0 && text.size() - end < 2 && text[end - 1] == '=')
        --end;
    return std::all_of(text.begin(), text.begin() + static_cast<long>(end),
                       [](char c)
                       {
                           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                  c == '+' || c == '/';
                       });
}

// The length is given so that exactly the eight bytes of the PNG signature are compared.
bool isPng(const std::string& bytes) { return bytes.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8)); }

// The formats a page shows from base64 data.
bool hasPictureSignature(const std::string& bytes)
{
    // RIFF is a container for other kinds of data too, so the tag at byte 8 must also say WEBP;
    // the size test makes sure those twelve bytes exist.
    return isPng(bytes) || bytes.starts_with("\xFF\xD8\xFF") || bytes.starts_with("GIF87a") ||
           bytes.starts_with("GIF89a") || (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.compare(8, 4, "WEBP") == 0);
}

// Why base64 image data from a provider is not a picture; empty when it is one. Only PNG is
// written into the jail (pngOnly): the file name says ".png".
std::string pictureFault(const std::string& imageData, bool pngOnly, std::string& bytes)
{
    // The cheap alphabet test comes before the decoding. On success bytes holds the decoded
    // picture, which insertTransformImage writes to disk; checkedPicture needs only the verdict.
    if (!isBase64Text(imageData))
        return "the image data is not base64";
    const std::string decodeError = Util::base64DecodeChecked(imageData, bytes);
    if (!decodeError.empty())
        return "the image data could not be decoded: " + decodeError;
    if (bytes.empty())
        return "the image data is empty";
    if (pngOnly ? !isPng(bytes) : !hasPictureSignature(bytes))
        return pngOnly ? "the image data is not a PNG picture" : "the image data is not a picture";
    return std::string();
}

// A provider's text for the page and the log: keys are already out of it; its length is not.
std::string providerText(const std::string& text) { return Protocol::abbreviateMessage(text.data(), text.size()); }

// The kit transform that puts the picture at url in place of the placeholder.
std::string insertionTransform(const TransformImageJob& job, const std::string& url)
{
    // For slide 3 and key 1 the command is "InsertImageAt.3.1". With onLastSlide set, the list is
    // a jump to the last slide followed by "InsertImage.1", and the slide number in the job is not
    // used.
    Poco::JSON::Array::Ptr commands = new Poco::JSON::Array();
    Poco::JSON::Object::Ptr command = new Poco::JSON::Object();
    std::string key = "InsertImageAt." + std::to_string(job.slide) + "." + std::to_string(job.key);
    if (job.onLastSlide)
    {
        // Has to come before the insert command, which names no slide of its own and depends on
        // the jump.
        Poco::JSON::Object::Ptr jump = new Poco::JSON::Object();
        jump->set("JumpToSlide", "last");
        commands->add(jump);
        key = "InsertImage." + std::to_string(job.key);
    }
    // Without an alternative text the value is the bare URL; with one it becomes an object holding
    // both alt and url.
    if (job.alt.empty())
        command->set(key, url);
    else
    {
        Poco::JSON::Object::Ptr value = new Poco::JSON::Object();
        value->set("alt", job.alt);
        value->set("url", url);
        command->set(key, value);
    }
    commands->add(command);
    return DeckSpec::serializeSlideCommands(commands);
}

// The page shows the data as a picture: what is none fails as a reply without one.
ImageGenResult checkedPicture(ImageGenResult result)
{
    std::string bytes;
    // An earlier failure keeps its own code and message; only a result that claims success has its
    // data examined.
    if (!result.errorMessage.empty())
        return result;
    // The exact fault goes to the log, while the client gets the general answer.
    if (const std::string fault = pictureFault(result.imageData, false, bytes); !fault.empty())
    {
        Log::warn("AIImageGeneration: ", fault);
        return resultError("noImageGenerated", "No image data in response");
    }
    return result;
}

// The chat frame carries either imageData or error with its optional errorCode and errorArg. The
// requestId is in both, so that the client can match the answer to its question.
void sendImageGenResult(AIChatOwner& owner, const std::string& requestId, const ImageGenResult& result)
{
    Poco::JSON::Object::Ptr message = new Poco::JSON::Object();
    const bool success = result.errorMessage.empty();
    message->set("success", success);
    if (success)
        message->set("imageData", result.imageData);
    else
    {
        message->set("error", result.errorMessage);
        if (!result.errorCode.empty())
            message->set("errorCode", result.errorCode);
        if (!result.errorArg.empty())
            message->set("errorArg", result.errorArg);
    }
    message->set("requestId", requestId);
    owner.sendChatFrame("aichatresult: " + JsonUtil::objectToString(message));
}
} // namespace

ImageGenRequest AIChatSession::createImageGenRequest(const std::string& prompt) const
{
    // Image settings win and chat settings fill the gaps: an empty image URL means the chat's URL,
    // and under the conditions below an empty image key means the chat's key.
    const AIChatSettings chat = _owner.getAIChatSettings();
    const AIImageSettings settings = _owner.getAIImageSettings();
    const std::string baseUrl = settings.baseUrl.empty() ? chat.baseUrl : settings.baseUrl;
    std::string apiKey = settings.apiKey;
    // The chat's key goes only to the chat's provider. A URL that no configuration names is the
    // page's: there, even on the chat's host (a gateway serves many services), only a chat key the
    // view gave itself goes, never the configured one.
    const bool pagesUrl = !settings.baseUrl.empty() && settings.baseUrl != configured("ai.image_api_url") &&
                          settings.baseUrl != configured("ai.api_url");
    const bool configuredChatKey = !chat.apiKey.empty() && chat.apiKey == configured("ai.api_key");
    if (apiKey.empty() && (settings.baseUrl.empty() || sameOrigin(settings.baseUrl, chat.baseUrl)) &&
        !(pagesUrl && configuredChatKey))
        apiKey = chat.apiKey;
    if (apiKey.empty() || baseUrl.empty())
        return requestError("imageSettingsNotConfigured", "AI image settings not configured");
    Poco::URI endpoint;
    if (!AIUtil::buildEndpointUrl(baseUrl, "/v1/images/generations", endpoint))
        return requestError("imageProviderUrlInvalid", "The AI image provider URL is invalid, check the AI settings");
    if (settings.model.empty())
        return requestError("imageModelNotConfigured", "Image model not configured");

    const std::string size = isValidImageSize(settings.size) ? settings.size : DefaultImageSize;
    Poco::JSON::Object::Ptr body = new Poco::JSON::Object();
    body->set("model", settings.model);
    // One picture is asked for because the reply handling reads the first entry of data and
    // nothing after it.
    body->set("n", 1);
    body->set("prompt", prompt);
    body->set("size", size);
    Log::debug("AIImageGeneration: model=", settings.model, ", size=", size);

    ImageGenRequest request;
    request.url = endpoint.toString();
    request.apiKey = apiKey;
    request.body = JsonUtil::objectToString(body);
    return request;
}

ImageGenResult AIChatSession::parseImageGenResponse(int status, const std::string& body)
{
    if (status == 0)
        return resultError("requestTimeout", "Request timeout");
    if (status == -1)
        return resultError("networkError", "Network error - please check your connection");
    JsonUtil::ObjectPtr object;
    // Parsed before the status is judged, because an error reply may carry its reason in
    // error.message.
    const bool parsed = JsonUtil::parseJSON(body, object) && object;
    if (status != 200)
    {
        Log::warn("AIImageGeneration: HTTP ", status, ": ", providerText(body));
        // A status of 500 without a readable message is reported as "HTTP 500"; otherwise the
        // provider's shortened message takes its place. The same text serves as message and as
        // argument.
        std::string detail = "HTTP " + std::to_string(status);
        const Poco::JSON::Object::Ptr error = parsed ? object->getObject("error") : nullptr;
        const std::string message = DeckSpec::stringField(error, "message");
        if (!message.empty())
            detail = providerText(message);
        return resultError("imageGenFailed", detail, detail);
    }
    if (!parsed)
        return resultError("aiBadResponse", "Failed to parse response");
    const Poco::JSON::Array::Ptr data = object->getArray("data");
    const Poco::JSON::Object::Ptr first = data && data->size() > 0 ? data->getObject(0) : nullptr;
    if (!first)
        return resultError("noImageGenerated", "No image generated");
    const std::string image = DeckSpec::stringField(first, "b64_json");
    if (image.empty())
        return resultError("noImageGenerated", "No image data in response");
    return ImageGenResult{image, std::string(), std::string(), std::string()};
}

// The answer to a chat picture request goes straight to the client and does not touch the tool
// loop. Settings that give no usable request are answered at once through sendChatError, without
// any post.
void AIChatSession::handleImageGeneration(const std::string& prompt, const std::string& requestId)
{
    Log::debug("AIImageGeneration: request [", requestId, "], prompt: ", prompt);
    const ImageGenRequest request = createImageGenRequest(prompt);
    if (!request.errorMessage.empty())
    {
        sendChatError(request.errorCode, request.errorMessage, requestId, request.errorArg);
        return;
    }
    Log::debug("AIImageGeneration: sending request [", requestId, "] to ", AIUtil::loggableUrl(request.url));
    // Strong: the picture is the request's answer, also after a cancel; a gone broker drops it.
    const std::shared_ptr<void> owner = _owner.keepAlive();
    postViaTransport(_owner.getBrokerPoll(), request.url, "Bearer " + request.apiKey, request.body,
                     [this, owner, requestId](int status, const std::string& reply)
                     { sendImageGenResult(_owner, requestId, checkedPicture(parseImageGenResponse(status, reply))); },
                     keepFirstPicture);
}

// Sends the pending transform to the kit with a loading picture wherever one is to be generated,
// and queues a job for each. The generating itself is left to generateNextTransformImage.
void AIChatSession::processTransformImageGenerations(int32_t slideCount)
{
    if (!_toolLoop)
        return;
    ToolLoopState& loop = *_toolLoop;
    JsonUtil::ObjectPtr transform;
    // A payload that does not parse cannot be searched for pictures, so it is forwarded as it
    // stands.
    if (!JsonUtil::parseJSON(loop.pendingPayload, transform) || !transform)
    {
        loop.awaitingKitReply = true;
        sendProgress(loop.pendingToolName, "Working...", "working");
        _owner.forwardToKit(transformCommand(loop.pendingPayload));
        return;
    }
    // Everything left from an earlier transform of the same loop is cleared. The new tag makes
    // onTransformImageReply drop late replies to the earlier one, whose index could otherwise
    // match a new job.
    loop.imageJobs.clear();
    loop.failedImagePrompts.clear();
    loop.nextImageJob = 0;
    loop.imagesPending = false;
    loop.pendingImageInsertions = 0;
    loop.transformReply.clear();
    loop.transformTag = ++_requestTags;

    // Changes the parsed transform in place: the generate commands now point at the placeholder's
    // URL, and this changed form is what gets serialized for the kit below. The returned list says
    // where each picture belongs.
    const std::vector<DeckSpec::ImageInsertion> insertions = DeckSpec::rewriteGenerateImageCommands(
        transform, slideCount, std::string(InsertFileUrl) + PlaceholderName);
    for (const DeckSpec::ImageInsertion& insertion : insertions)
        loop.imageJobs.push_back(
            TransformImageJob{insertion.slideIndex, insertion.placeholderIndex, insertion.prompt, {}, insertion.alt,
                              _deckExpansion != nullptr});
    // With 25 insertions, the first 20 become jobs.
    if (loop.imageJobs.size() > MaxTransformImages)
    {
        Log::warn("TransformImageGen: capping image generations from ", loop.imageJobs.size(), " to ",
                  MaxTransformImages);
        loop.imageJobs.resize(MaxTransformImages);
    }
    // The placeholder must be in the jail before the kit is given a transform that refers to it.
    if (!loop.imageJobs.empty())
        copyLoadingPlaceholder();

    // The flags are set before the transform is forwarded, so that they already hold when its
    // reply is handled.
    loop.awaitingKitReply = true;
    loop.imagesPending = !loop.imageJobs.empty();
    sendProgress(loop.pendingToolName, "Working...", "working");
    _owner.forwardToKit(transformCommand(JsonUtil::objectToString(transform)));
}

// Gives the folder as this process sees it, below the jail root, or an empty string after any
// failure. Callers must test for empty before they append a file name.
std::string AIChatSession::insertFileFolder() const
{
    const std::string jailRoot = _owner.getDocumentJailRoot();
    if (jailRoot.empty())
    {
        Log::warn("TransformImageGen: the document has no jail to put pictures into");
        return std::string();
    }
    try
    {
        // Refused (empty, logged) when it resolves outside the jail.
        return FileUtil::buildLocalPathToJail(false, jailRoot, InsertFilePath);
    }
    catch (const std::exception& error)
    {
        Log::warn("TransformImageGen: cannot make the insert-file folder: ", error.what());
        return std::string();
    }
}

// Failures are only logged: the transform is still sent and the pictures are still generated.
void AIChatSession::copyLoadingPlaceholder() const
{
    const std::string folder = insertFileFolder();
    if (folder.empty())
        return;
    const std::string source = _owner.getFileServerRoot() + "/browser/dist/images/" + PlaceholderName;
    try
    {
        const Poco::File file(source);
        if (file.exists())
            file.copyTo(folder + "/" + PlaceholderName);
        else
            Log::warn("TransformImageGen: placeholder not found at ", source);
    }
    catch (const Poco::Exception& error)
    {
        Log::warn("TransformImageGen: failed to copy placeholder: ", error.displayText());
    }
}

// Starts at most one provider request per call. The reply handler advances nextImageJob and calls
// again, so pictures are generated in order, and the tool call is completed once no job and no
// insertion is left.
void AIChatSession::generateNextTransformImage()
{
    if (!_toolLoop)
        return;
    ToolLoopState& loop = *_toolLoop;
    const std::string count = std::to_string(loop.imageJobs.size());
    while (loop.nextImageJob < loop.imageJobs.size())
    {
        const uint64_t index = loop.nextImageJob;
        // Progress counts from one: index 0 of three jobs reads "Generating image 1 of 3...".
        const std::string number = std::to_string(index + 1);
        const std::string& prompt = loop.imageJobs[index].prompt;
        sendProgress(loop.pendingToolName, "Generating image " + number + " of " + count + "...", "generatingImage",
                     {number, count});
        const ImageGenRequest request = createImageGenRequest(prompt);
        // A job whose request cannot be built is recorded as failed and skipped here in the loop,
        // so the remaining jobs still get their turn.
        if (!request.errorMessage.empty())
        {
            Log::warn("TransformImageGen: ", request.errorMessage);
            loop.failedImagePrompts.push_back(prompt);
            ++loop.nextImageJob;
            continue;
        }
        Log::debug("TransformImageGen: generating image ", number, " of ", count, ", prompt: ", prompt);
        // Held weakly, unlike for a chat picture: once the owner is gone there is no document left
        // to insert into, and the reply is ignored. The generation, tag and index travel along to
        // identify the awaited job.
        const std::weak_ptr<void> owner = _owner.keepAlive();
        const uint64_t generation = loop.generation;
        const uint64_t tag = loop.transformTag;
        // Last: without a transport the completion runs inside the post.
        postViaTransport(_owner.getBrokerPoll(), request.url, "Bearer " + request.apiKey, request.body,
                         [this, owner, generation, tag, index](int status, const std::string& reply)
                         {
                             if (const std::shared_ptr<void> alive = owner.lock())
                                 onTransformImageReply(generation, tag, index, status, reply);
                         },
                         keepFirstPicture);
        // The reference to the loop must not be used after the post, since a completion that ran
        // inside it may already have ended the loop.
        return;
    }
    // While insertions are still outstanding at the kit, the tool call stays open and nothing is
    // completed here.
    if (loop.pendingImageInsertions < 1)
    {
        loop.imagesPending = false;
        // Copied because completeToolCall takes a reference and may go on to the next tool call,
        // which can overwrite pendingToolCallId.
        const std::string callId = loop.pendingToolCallId;
        completeToolCall(callId, transformResultWithImageNote(loop.transformReply));
    }
}

void AIChatSession::onTransformImageReply(uint64_t generation, uint64_t tag, uint64_t index, int status,
                                          const std::string& reply)
{
    // The loop may have ended, been replaced, or moved on since the request was posted. A second
    // reply for index 0, for example, finds nextImageJob at 1 and is dropped, so no picture is
    // inserted twice.
    if (!_toolLoop || _toolLoop->generation != generation || _toolLoop->transformTag != tag ||
        _toolLoop->nextImageJob != index || index >= _toolLoop->imageJobs.size())
    {
        Log::debug("TransformImageGen: dropping the reply of a picture that is no longer awaited");
        return;
    }
    const ImageGenResult result = parseImageGenResponse(status, reply);
    // A provider failure and a failed insertion are treated alike: the prompt is remembered for
    // the note in the tool result, and the next picture follows.
    std::string failure = result.errorMessage;
    if (failure.empty())
        failure = insertTransformImage(index, result.imageData);
    if (!failure.empty())
    {
        Log::warn("TransformImageGen: ", failure);
        _toolLoop->failedImagePrompts.push_back(_toolLoop->imageJobs[index].prompt);
    }
    // Must come before the call below, which would otherwise request the same picture again.
    ++_toolLoop->nextImageJob;
    generateNextTransformImage();
}

// Returns an empty string on success and the reason otherwise. The caller must have checked that
// the loop exists and that index lies within imageJobs.
std::string AIChatSession::insertTransformImage(uint64_t index, const std::string& imageData)
{
    std::string bytes;
    if (const std::string fault = pictureFault(imageData, true, bytes); !fault.empty())
        return fault;
    const std::string folder = insertFileFolder();
    if (folder.empty())
        return "no folder to write the image into";

    // The random part keeps names from different transforms apart, and the index tells the
    // pictures of one transform apart.
    const std::string name = "ai_" + Util::rng::getHexString(16) + "_" + std::to_string(index) + ".png";
    const std::string path = folder + "/" + name;
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffered bytes, so a write that fails only then, as on a full disk,
        // still shows in the stream's state tested next. A partly written file is removed.
        file.close();
        if (!file)
        {
            FileUtil::removeFile(path);
            return "failed to write image to " + path;
        }
    }
    Log::debug("TransformImageGen: wrote image ", index + 1, " to ", path);

    TransformImageJob& job = _toolLoop->imageJobs[index];
    // The kit gets the URL as seen from within the jail, not the path used for writing above.
    job.imageUrl = InsertFileUrl + name;
    // Counted before the command is forwarded, so that generateNextTransformImage sees the
    // insertion as outstanding and does not complete the tool call too early.
    ++_toolLoop->pendingImageInsertions;
    _owner.forwardToKit(transformCommand(insertionTransform(job, job.imageUrl)));
    return std::string();
}

std::string AIChatSession::transformResultWithImageNote(const std::string& text) const
{
    // Without a loop there are no recorded failures to report, and the text is returned unchanged.
    return _toolLoop ? appendImageFailureNote(text, _toolLoop->failedImagePrompts) : text;
}
