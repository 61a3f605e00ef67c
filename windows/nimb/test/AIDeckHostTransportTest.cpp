// A deck built over the host's own transport against a provider on
// 127.0.0.1 that writes slides and pictures: a refused temperature, an
// invalid slide, then three slides, the second with a picture that is
// written into a temporary jail and inserted in its placeholder's place;
// in a presentation with the user's title slide and in a new, empty one.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <filesystem>
#include <regex>

#include "LoopbackServer.hpp"
#include "common/Uri.hpp"
#include "common/Util.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"
#include "windows/nimb/WinHttpTransport.hpp"
#include "wsd/test/AIChatHarness.hpp"

namespace
{
using componentrt::test::LoopbackServer;
using componentrt::test::Reply;
using componentrt::test::SeenRequest;
using namespace AIChatJson;

const std::string PictureBytes = std::string("\x89PNG\r\n\x1A\n", 8) + "fox picture";
const std::string Outline = R"({"title":"Deck","slides":[{"part":"opening","intent":"title","title":"Hello"},)"
                            R"({"part":"body","intent":"image","title":"Picture"},)"
                            R"({"part":"closing","intent":"closing","title":"Bye"}]})";
const std::string InvalidTitleSlide = R"({"blocks":[{"kind":"bullets","items":["a"]}]})";

std::string slideReply(const std::string& slide)
{
    return toolReply(toolCall("s", "write_slide", R"({"slide":)" + slide + "}"));
}

/// Writes slides from its script and pictures with one fixed reply.
class SlideProvider
{
public:
    explicit SlideProvider(int imageStatus)
        : _imageStatus(imageStatus)
        , server([this](const SeenRequest& request) { return answer(request); })
    {
        for (const std::string& slide : {std::string(R"({"title":"x"})"),
                                         std::string(R"({"image":{"brief":"a fox","alt":"Fox"}})"),
                                         std::string(R"({"title":"x"})")})
            _slides.push_back(Reply{200, slideReply(slide), 0});
        _slides.push_front(Reply{200, slideReply(InvalidTitleSlide), 0});
        _slides.push_front(Reply{400, R"({"error":{"param":"temperature"}})", 0});
    }

private:
    Reply answer(const SeenRequest& request)
    {
        if (request.uri == "/v1/images/generations")
            return _imageStatus == 200
                       ? Reply{200, R"({"data":[{"b64_json":")" + Util::base64Encode(PictureBytes) + "\"}]}", 0}
                       : Reply{_imageStatus, R"({"error":{"message":"busy"}})", 0};
        std::lock_guard<std::mutex> lock(_mutex);
        if (_slides.empty())
            return Reply{500, "unscripted", 0};
        Reply reply = _slides.front();
        _slides.pop_front();
        return reply;
    }

    int _imageStatus;
    std::mutex _mutex;
    std::deque<Reply> _slides;

public:
    /// Last, so that it stops before what it reads goes away.
    LoopbackServer server;
};

/// The host's transport, counting its requests until each one's completion has run (by then the
/// request's detached thread has closed its handles), so the test can wait for all of them.
class CountedHostTransport
{
public:
    CountedHostTransport()
    {
        registerAIHttpTransport();
        AIHttpTransport host = getAIHttpTransport();
        setAIHttpTransport(
            [this, host](AIHttpRequest request, AIHttpCompletion done)
            {
                {
                    std::lock_guard<std::mutex> lock(_mutex);
                    ++_running;
                }
                host(std::move(request),
                     [this, done](int status, std::string reply)
                     {
                         done(status, std::move(reply));
                         std::lock_guard<std::mutex> lock(_mutex);
                         --_running;
                         _ended.notify_all();
                     });
            });
    }

    ~CountedHostTransport() { setAIHttpTransport(nullptr); }

    /// Returns once every request has completed; their servers must answer or stop first.
    void waitForRequests()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _ended.wait(lock, [this] { return _running == 0; });
    }

private:
    std::mutex _mutex; // held alone
    std::condition_variable _ended;
    int _running = 0;
};

/// The transform of a kit line.
std::string decodedTransform(const std::string& line)
{
    const std::string prefix = "transformdocumentstructure url=interactive transform=";
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    return Uri::decode(line.substr(prefix.size()));
}

std::string userText(const SeenRequest& request)
{
    return parse(request.body)->getArray("messages")->getObject(1)->getValue<std::string>("content");
}

const std::string PresentationQuestion = "extractdocumentstructure url=interactive filter=slides";

/// Builds the outline, answering each kit line as the kit would for a presentation of that structure;
/// returns the deck's result frame.
std::string buildDeck(AIChatHarness& harness, const std::string& structure, std::vector<std::string>& kit)
{
    harness.run([&] { AIChatSessionTestAccess::startDeckExpansion(harness.owner->chat(), parse(Outline)); });
    std::size_t answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline)
    {
        const std::vector<std::string> frames = harness.owner->frames();
        if (!frames.empty() && frames.back().rfind("aichatresult: ", 0) == 0)
            return frames.back();
        kit = harness.kitCommands();
        if (kit.size() > answered)
        {
            harness.run(
                [&]
                {
                    AIChatSession& chat = harness.owner->chat();
                    if (kit[answered] == PresentationQuestion)
                        chat.tryConsumeDocumentStructure(kitReply("extracteddocumentstructure: " + structure));
                    else
                        chat.tryConsumeTransformedDocumentStructure(
                            kitReply("transformeddocumentstructure: {\"success\":true}"));
                });
            ++answered;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "no result";
}
} // namespace

TEST(AIDeckHostTransport, aDeckIsBuiltWithItsPicture)
{
    const std::string titleSlide = R"({"DocStructure":{"parts":["Quarterly review"]}})";
    const std::string emptySlide = R"({"DocStructure":{"parts":[""]}})";
    const struct
    {
        int imageStatus;
        std::string args;
        std::string structure;
        bool reused;
    } cases[] = {{200, R"(["3","0","0"])", titleSlide, false},
                 {503, R"(["3","0","1"])", titleSlide, false},
                 {200, R"(["3","0","0"])", emptySlide, true}};
    for (const auto& c : cases)
    {
        LogCapture capture("trace");
        CountedHostTransport transport;
        TempDirectory jail;
        SlideProvider provider(c.imageStatus);
        // Holds the chat's own request, whose reply the deck never needs, until the test ends.
        LoopbackServer silent([](const SeenRequest&) { return Reply{200, "{}", 120000}; });
        AIChatHarness harness;
        harness.run(
            [&]
            {
                harness.owner->settings.baseUrl = provider.server.url() + "/v1";
                harness.owner->jailRoot = jail.path();
            });
        harness.run(
            [&]
            {
                PendingChatRequest request;
                request.requestId = "r1";
                request.docType = "presentation";
                request.model = "test-model";
                request.endpointUrl = silent.url() + "/v1/chat/completions";
                request.apiKey = "sk-secret-123";
                harness.owner->chat().launchChatRequest(request, DesignInfo());
                // The slides go to the provider.
                AIChatSessionTestAccess::loop(harness.owner->chat())->endpointUrl =
                    provider.server.url() + "/v1/chat/completions";
            });

        std::vector<std::string> kit;
        const std::string result = buildDeck(harness, c.structure, kit);
        EXPECT_NE(result.find(R"("displayArgs":)" + c.args), std::string::npos) << result;
        EXPECT_NE(result.find(R"("displayCode":"deckReady")"), std::string::npos) << result;

        std::vector<SeenRequest> chat;
        for (const SeenRequest& seen : provider.server.requests())
            if (seen.uri == "/v1/chat/completions")
                chat.push_back(seen);
        ASSERT_EQ(chat.size(), 5u);
        EXPECT_NE(chat[0].body.find("\"temperature\":0.1"), std::string::npos);
        for (std::size_t i = 1; i < chat.size(); ++i)
            EXPECT_EQ(chat[i].body.find("temperature"), std::string::npos) << i;
        EXPECT_EQ(chat[0].header("Authorization"), "Bearer sk-secret-123");
        const std::string fault = *DeckSpec::validateSlide(
            parse(R"({"part":"opening","intent":"title","title":"Hello","blocks":[{"kind":"bullets","items":["a"]}]})"),
            0, DeckBudgets());
        const std::string retry = userText(chat[2]);
        const std::string ending = "rejected: " + fault + ". Fix exactly that.";
        ASSERT_GE(retry.size(), ending.size());
        EXPECT_EQ(retry.substr(retry.size() - ending.size()), ending);

        // Nothing is written before the kit has told the presentation's slides.
        ASSERT_GE(kit.size(), 4u);
        EXPECT_EQ(kit[0], PresentationQuestion);
        kit.erase(kit.begin());
        // The user's slide is never written over: each slide is added after the last, but for the
        // first one in a presentation of one empty slide, and a picture goes onto the last slide,
        // the deck's newest.
        int slides = 1;
        for (std::size_t i = 0; i < kit.size(); ++i)
        {
            const std::string transform = decodedTransform(kit[i]);
            EXPECT_EQ(transform.rfind(R"({"Transforms":{"SlideCommands":[{"JumpToSlide":"last"},)", 0),
                      c.reused && i == 0 ? std::string::npos : 0u)
                << transform;
            for (std::size_t at = transform.find("InsertMasterSlide"); at != std::string::npos;
                 at = transform.find("InsertMasterSlide", at + 1))
                ++slides;
        }
        EXPECT_EQ(slides, c.reused ? 3 : 4);
        const std::string titleCommands =
            R"({"ChangeLayoutByName":"AUTOLAYOUT_TITLE"},{"SetText.0":"Hello"},)"
            R"({"EditTextObject.0":[{"SelectText":[]},{"UnoCommand":".uno:Bold"}]},{"SetSlidePart":"opening"},)"
            R"({"SetSlideIntent":"title"}]}})";
        EXPECT_EQ(decodedTransform(kit[0]),
                  std::string(R"({"Transforms":{"SlideCommands":[)") +
                      (c.reused ? "" : R"({"JumpToSlide":"last"},{"InsertMasterSlide":0},)") + titleCommands);
        EXPECT_NE(decodedTransform(kit[1]).find(R"("InsertImage.1":)"), std::string::npos);

        std::vector<std::string> pictures;
        for (const auto& entry : std::filesystem::directory_iterator(jail.path() + "/tmp/user/docs/insertfile"))
            if (std::regex_match(entry.path().filename().string(), std::regex("ai_[0-9A-F]{16}_0\\.png")))
                pictures.push_back(entry.path().string());
        if (c.imageStatus == 200)
        {
            ASSERT_EQ(pictures.size(), 1u);
            EXPECT_EQ(readAll(pictures[0]), PictureBytes);
            ASSERT_EQ(kit.size(), 4u);
            EXPECT_NE(decodedTransform(kit[2]).find(R"({"JumpToSlide":"last"},{"InsertImage.1":{"alt":"Fox","url":"file:///tmp/user/docs/insertfile/ai_)"),
                      std::string::npos)
                << kit[2];
        }
        else
        {
            EXPECT_TRUE(pictures.empty());
            EXPECT_EQ(kit.size(), 3u);
            EXPECT_NE(result.find("image(s) failed to generate and still show a loading placeholder. Failed "
                                  "prompts: \\\"a fox. Style: "),
                      std::string::npos)
                << result;
        }
        EXPECT_FALSE(capture.contains("sk-secret-123"));
        // The chat's held request ends with its server; nothing of it outlives the case.
        silent.stop();
        transport.waitForRequests();
    }
}
