// Cost of launching a chat request whose client sent 80,000 messages (the
// conversation keeps the latest 50) against one that sent 50, in the same
// run. The "ratio" counter is the long request's time over the short one's;
// near 1 means the older messages cost next to nothing.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/RatioCompare.hpp"
#include "common/AIHttpTransport.hpp"
#include "common/Log.hpp"
#include "wsd/AIChatSession.hpp"

namespace
{
/// A view without a client or broker: frames and kit commands go nowhere.
class SilentOwner : public AIChatOwner, public std::enable_shared_from_this<SilentOwner>
{
public:
    bool sendChatFrame(const std::string&) override { return true; }
    AIChatSettings getAIChatSettings() const override { return {"sk-bench", "bench-model", "http://127.0.0.1:9", ""}; }
    AIImageSettings getAIImageSettings() const override { return {}; }
    bool hasDocumentBroker() const override { return false; }
    bool isDocumentModified() const override { return true; }
    bool claimOnlySlide() override { return false; }
    std::weak_ptr<SocketPoll> getBrokerPoll() const override { return {}; }
    bool forwardToKit(const std::string&) override { return false; }
    std::shared_ptr<void> keepAlive() override { return shared_from_this(); }
    std::string getDocumentJailRoot() const override { return std::string(); }
    std::string getFileServerRoot() const override { return std::string(); }
};

PendingChatRequest chatRequest(int messages)
{
    PendingChatRequest request;
    request.requestId = "bench";
    request.docType = "text";
    request.model = "bench-model";
    request.endpointUrl = "http://127.0.0.1:9/v1/chat/completions";
    for (int i = 0; i < messages; ++i)
    {
        Poco::JSON::Object::Ptr message = new Poco::JSON::Object();
        message->set("role", i % 2 ? "assistant" : "user");
        message->set("content", "message number " + std::to_string(i));
        request.messages->add(message);
    }
    return request;
}

void launchLongConversation(benchmark::State& state)
{
    Log::initialize("bench", "fatal");
    // Requests are taken and dropped: only the launch on the broker's thread is timed.
    setAIHttpTransport([](AIHttpRequest, AIHttpCompletion) {});
    const auto owner = std::make_shared<SilentOwner>();
    AIChatSession chat(*owner);
    const PendingChatRequest longRequest = chatRequest(static_cast<int>(state.range(0)));
    const PendingChatRequest shortRequest = chatRequest(50);
    Bench::compare(
        state, [&] { chat.launchChatRequest(longRequest, DesignInfo()); },
        [&] { chat.launchChatRequest(shortRequest, DesignInfo()); });
    setAIHttpTransport(nullptr);
}
} // namespace

BENCHMARK(launchLongConversation)->Arg(80000)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
