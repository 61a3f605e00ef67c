// Fuzz target: a chat-completions reply from the AI provider, handled by the
// assistant's tool loop for a running request. The input's first line is the
// document type ("text", "spreadsheet", "presentation", "drawing"), the rest
// is the reply body. The reply is first worked as the request thread works it
// (the view's key taken out, its tool calls cut to the bound). Nothing may crash
// or overflow the stack, no string of the reply holds the key once it is read, a
// cut reply keeps the bound of calls, and one reply may post at most one further
// request.

#include "FuzzCheck.hpp"

#include <memory>
#include <string>

#include "common/AIHttpTransport.hpp"
#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "wsd/AIChatSession.hpp"
#include "wsd/AIUtil.hpp"

/// The assistant's reply handling, reached as the provider's completion reaches it.
struct AIChatSessionTestAccess
{
    static void reply(AIChatSession& chat, const std::string& body, std::size_t refused)
    {
        chat.handleLLMResponse(body, refused);
    }
    static std::size_t bound(std::string& reply) { return AIChatSession::boundToolCalls(reply); }
};

namespace
{
const std::string Key = "sk-fuzz-key";

/// A view whose kit commands and frames go nowhere; its broker is there.
class SilentView : public AIChatOwner, public std::enable_shared_from_this<SilentView>
{
public:
    bool sendChatFrame(const std::string&) override { return true; }
    AIChatSettings getAIChatSettings() const override { return {Key, "fuzz-model", "http://127.0.0.1:9", ""}; }
    AIImageSettings getAIImageSettings() const override { return {}; }
    bool hasDocumentBroker() const override { return true; }
    bool isDocumentModified() const override { return true; }
    bool claimOnlySlide() override { return false; }
    std::weak_ptr<SocketPoll> getBrokerPoll() const override { return {}; }
    bool forwardToKit(const std::string&) override { return true; }
    std::shared_ptr<void> keepAlive() override { return shared_from_this(); }
    std::string getDocumentJailRoot() const override { return std::string(); }
    std::string getFileServerRoot() const override { return std::string(); }
};

int Posted = 0;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static const bool ready = [] {
        Log::initialize("fuzz", "fatal");
        // Requests are counted and dropped: their completions never run.
        setAIHttpTransport([](AIHttpRequest, AIHttpCompletion) { ++Posted; });
        return true;
    }();
    (void)ready;
    const auto [docType, reply] = Fuzz::splitFirstLine(Fuzz::text(data, size));
    const auto view = std::make_shared<SilentView>();
    AIChatSession chat(*view);
    PendingChatRequest request;
    request.requestId = "fuzz";
    request.docType = std::string(docType);
    request.model = "fuzz-model";
    request.endpointUrl = "http://127.0.0.1:9/v1/chat/completions";
    chat.launchChatRequest(request, DesignInfo());
    Posted = 0;
    std::string body = AIUtil::redactKeys(std::string(reply), {Key});
    JsonUtil::ObjectPtr read;
    if (JsonUtil::parseJSON(body, read) && read)
        Fuzz::check(JsonUtil::objectToString(read).find(Key) == std::string::npos, "a string of the reply holds the key");
    Fuzz::check(AIUtil::redactKeys(body, {Key}) == body, "a redacted reply still holds the key");
    const std::string redacted = body;
    const std::size_t refused = AIChatSessionTestAccess::bound(body);
    if (refused > 0)
    {
        // Only a reply of more calls than the bound is cut, to the bound: it is JSON again.
        JsonUtil::ObjectPtr cut;
        Fuzz::check(JsonUtil::parseJSON(body, cut) && cut, "a cut reply is not JSON");
        const Poco::JSON::Array::Ptr calls =
            cut->getArray("choices")->getObject(0)->getObject("message")->getArray("tool_calls");
        Fuzz::check(calls && calls->size() == 32, "a cut reply does not keep the bound of calls");
    }
    else
        Fuzz::check(body == redacted || redacted.size() > 64 * 1024, "a small reply within the bound was changed");
    AIChatSessionTestAccess::reply(chat, body, refused);
    Fuzz::check(Posted <= 1, "one reply posted more than one request");
    return 0;
}
