// Pictures: the image request and its reply, a picture for the chat, and the
// pictures of a transform written into a temporary jail and inserted in
// their placeholders' place.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include <Poco/AutoPtr.h>
#include <Poco/Util/MapConfiguration.h>

#include "common/ConfigUtil.hpp"
#include "common/Uri.hpp"
#include "common/Util.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"
#include "wsd/test/AIChatHarness.hpp"

namespace
{
using namespace AIChatJson;

// These bytes carry no PNG signature, so tests can compare the copied placeholder byte for byte
// and tell it from a picture built by png().
const std::string PlaceholderBytes = "placeholder-png";

/// Text behind the PNG signature: enough for a picture to be taken.
std::string png(const std::string& text) { return std::string("\x89PNG\r\n\x1A\n", 8) + text; }

// Builds a provider reply the way a picture arrives: bytes in base64 inside the first data
// element. The bytes need not be a PNG, which lets tests feed in pictures that must be refused.
std::string imageReply(const std::string& bytes)
{
    return R"({"data":[{"b64_json":")" + Util::base64Encode(bytes) + R"("}]})";
}

// Takes the commands as a comma-separated run of objects without the surrounding brackets, so
// literals can be joined before they are wrapped.
std::string wrap(const std::string& commands) { return R"({"Transforms":{"SlideCommands":[)" + commands + "]}}"; }

/// A presentation request "r1" (its own provider request held) whose document has a jail.
struct ImagesRun
{
    // No reply is scripted yet when "r1" is sent, so its own provider request stays held for the
    // whole test. That is why tests count picture requests from the second one and release with
    // newest set: the oldest held request is the chat's.
    ImagesRun()
    {
        std::filesystem::create_directories(jail);
        std::filesystem::create_directories(temp / "web/browser/dist/images");
        temp.write("web/browser/dist/images/ai-loading-placeholder.png", PlaceholderBytes);
        // The owner's plain fields have no lock and the chat reads them on the poll thread, so
        // they are set there too. Both roots are in place before the request starts.
        harness.run(
            [&]
            {
                harness.owner->jailRoot = jail;
                harness.owner->fileServerRoot = temp / "web";
            });
        harness.send(request("r1", R"(,"docType":"presentation")"));
        transport.waitForRequests(1);
    }
    AIChatSession& chat() { return harness.owner->chat(); }
    // Call it on the poll thread. It returns null once the request has ended, for example after a
    // cancel.
    ToolLoopState* loop() { return AIChatSessionTestAccess::loop(chat()); }
    /// Sends the transform the way an approval does.
    void prepare(const std::string& transform, int32_t slideCount = 1)
    {
        // Fills in the pending fields an approval would have left and starts the picture step in
        // the same callback, so nothing else on the poll thread can run in between. On return the
        // step itself has run, but pictures are not yet requested: that waits for the kit's reply
        // to the transform.
        harness.run(
            [&]
            {
                loop()->pendingPayload = transform;
                loop()->pendingToolName = "transform_document_structure";
                loop()->pendingToolCallId = "call1";
                AIChatSessionTestAccess::processTransformImageGenerations(chat(), slideCount);
            });
    }
    // Plays the kit's answer and returns whether the chat took it. The same message answers the
    // transform and, later, each picture insertion, so a test with two inserted pictures calls
    // this three times.
    bool kitReplies(const std::string& payload)
    {
        bool taken = false;
        harness.run([&]
                    { taken = chat().tryConsumeTransformedDocumentStructure(kitReply("transformeddocumentstructure: " + payload)); });
        return taken;
    }
    std::string folder() const { return jail + "/tmp/user/docs/insertfile"; }
    /// The names in the insert-file folder, sorted.
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        // With the error code a missing folder gives an empty list instead of an exception, so
        // tests can ask before anything was written.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder(), ec))
            names.push_back(entry.path().filename().string());
        // Directory order is unspecified. After sorting, "ai-loading-placeholder.png" comes before
        // the "ai_" pictures because '-' sorts before '_'.
        std::sort(names.begin(), names.end());
        return names;
    }
    /// The decoded transform of kit line n.
    std::string kitTransform(std::size_t n)
    {
        const std::string line = harness.waitForKitCommands(n + 1).at(n);
        const std::string prefix = "transformdocumentstructure url=interactive transform=";
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
        return Uri::decode(line.substr(prefix.size()));
    }

    // Member order matters. The jail path is built from temp, and the harness comes last so that
    // it is destroyed first: its poll thread is joined while the transport and the folders still
    // exist.
    TempDirectory temp;
    std::string jail = temp / "jail";
    ScriptedTransport transport;
    AIChatHarness harness;
};

// Three pictures on two new slides: p1 on the first, p2 and p3 on the second. They also cover the
// three forms of a picture command: an object with alt text, an object without it, and a bare
// prompt string.
const std::string ThreePictures =
    wrap(R"({"JumpToSlide":"last"},{"InsertMasterSlide":0},{"GenerateImage.1":{"alt":"Chart","prompt":"p1"}},)"
         R"({"InsertMasterSlide":0},{"GenerateImage.1":{"prompt":"p2"}},{"GenerateImage.2":"p3"})");
} // namespace

// A gateway host serves many services: an image URL the page chose on the chat's host gets only the
// view's own keys, never the configured chat key; without one the request is refused as not configured.
TEST(AIChatImageRequest, aPagesImageUrlOnTheChatHostGetsOnlyTheViewsOwnKeys)
{
    Poco::AutoPtr<Poco::Util::MapConfiguration> config = new Poco::Util::MapConfiguration;
    config->setString("ai.api_key", "ck");
    config->setString("ai.api_url", "http://chat.example/v1");
    // From here on "ck" is the configured chat key, so a view whose settings hold "ck" is using
    // the configured key and one holding "vk" has its own.
    ConfigUtil::initialize(config.get());
    // The last two members are the expected key and error. The refused rows show that neither a
    // trailing slash nor another spelling of the same host and port makes a page's URL count as
    // the configured one, which has to match as in the sixth row.
    const struct
    {
        std::string chatKey, imageKey, imageUrl;
        std::string key, error;
    } cases[] = {
        {"ck", "", "http://chat.example/images", "", "imageSettingsNotConfigured"},
        {"ck", "", "http://chat.example/v1/", "", "imageSettingsNotConfigured"},
        {"ck", "", "HTTP://Chat.Example:80/v1", "", "imageSettingsNotConfigured"},
        // The view's own keys go there.
        {"vk", "", "http://chat.example/images", "vk", ""},
        {"ck", "ik", "http://chat.example/images", "ik", ""},
        // The configured URL is no page's: the configured key goes with it, as without an image URL.
        {"ck", "", "http://chat.example/v1", "ck", ""},
        {"ck", "", "", "ck", ""},
    };
    AIChatHarness harness;
    for (const auto& c : cases)
    {
        harness.run(
            [&]
            {
                harness.owner->settings.apiKey = c.chatKey;
                harness.owner->settings.baseUrl = "http://chat.example/v1";
                harness.owner->imageSettings = AIImageSettings{c.imageKey, c.imageUrl, "im", ""};
                const ImageGenRequest request = harness.owner->chat().createImageGenRequest("p");
                EXPECT_EQ(request.errorCode, c.error) << c.imageUrl;
                EXPECT_EQ(request.apiKey, c.key) << c.imageUrl;
                // A request has a body exactly when it has no error code, so callers can test
                // either.
                EXPECT_EQ(request.body.empty(), !c.error.empty()) << c.imageUrl;
            });
    }
    // The configuration is global and was given a raw pointer, so it is reset before config goes
    // out of scope and before another test can see its key.
    ConfigUtil::initialize(nullptr);
}

// Unlike the test above, this one installs no configured chat key, so "ck" may follow an image URL
// on the chat's own host.
TEST(AIChatImageRequest, settingsDecideUrlKeyAndErrors)
{
    const struct
    {
        std::string chatKey, chatUrl, imageKey, imageUrl, model;
        std::string url, key, error;
    } cases[] = {
        {"ck", "http://chat.example/v1", "", "", "im", "http://chat.example/v1/images/generations", "ck", ""},
        {"ck", "http://chat.example/v1", "", "", "", "", "", "imageModelNotConfigured"},
        {"ck", "http://chat.example", "ik", "https://img.example/v1/", "im", "https://img.example/v1/images/generations",
         "ik", ""},
        {"ck", "http://chat.example", "ik", "ftp://img.example", "im", "", "", "imageProviderUrlInvalid"},
        {"ck", "http://chat.example", "ik", "https:///nohost", "im", "", "", "imageProviderUrlInvalid"},
        // The chat's key never goes to another provider.
        {"ck", "http://chat.example/v1", "", "https://img.example", "im", "", "", "imageSettingsNotConfigured"},
        {"ck", "http://chat.example/v1", "", "http://chat.example:8080", "im", "", "", "imageSettingsNotConfigured"},
        {"ck", "http://chat.example/v1", "", "HTTP://Chat.Example:80/img", "im",
         "http://chat.example/img/v1/images/generations", "ck", ""},
        {"", "", "ik", "http://img.example", "im", "http://img.example/v1/images/generations", "ik", ""},
        {"", "http://chat.example", "", "", "im", "", "", "imageSettingsNotConfigured"},
        {"ck", "", "", "", "im", "", "", "imageSettingsNotConfigured"},
    };
    AIChatHarness harness;
    for (const auto& c : cases)
    {
        harness.run(
            [&]
            {
                harness.owner->settings.apiKey = c.chatKey;
                harness.owner->settings.baseUrl = c.chatUrl;
                harness.owner->imageSettings = AIImageSettings{c.imageKey, c.imageUrl, c.model, ""};
                const ImageGenRequest request = harness.owner->chat().createImageGenRequest("p");
                EXPECT_EQ(request.errorCode, c.error) << c.imageUrl;
                EXPECT_EQ(request.url, c.url) << c.imageUrl;
                EXPECT_EQ(request.apiKey, c.key) << c.imageUrl;
                EXPECT_EQ(request.body.empty(), !c.error.empty());
            });
    }
}

// A size is used only as two plain numbers joined by a lower-case x. Signs, spaces, leading zeros,
// a zero side or trailing text fall back to 1024x1024 and do not fail the request.
TEST(AIChatImageRequest, bodyCarriesModelPromptAndAValidSize)
{
    const std::pair<std::string, std::string> sizes[] = {
        {"800x600", "800x600"},     {"1792x1024", "1792x1024"}, {"800X600", "1024x1024"}, {"800x600px", "1024x1024"},
        {"-1x5", "1024x1024"},      {" 1024x1024", "1024x1024"}, {"01024x1024", "1024x1024"}, {"+512x512", "1024x1024"},
        {"1024x", "1024x1024"},     {"x1024", "1024x1024"},     {"0x512", "1024x1024"},     {"1024x1024x2", "1024x1024"},
        {"", "1024x1024"},
    };
    AIChatHarness harness;
    for (const auto& [setting, size] : sizes)
    {
        harness.run(
            [&]
            {
                // The size is read from the owner for each request, so one harness serves all
                // rows.
                harness.owner->imageSettings.size = setting;
                // The whole body is compared as text: the members come in alphabetical order, and
                // the quotes and line break of the prompt must arrive escaped.
                EXPECT_EQ(harness.owner->chat().createImageGenRequest("say \"hi\"\nnow").body,
                          R"({"model":"image-model","n":1,"prompt":"say \"hi\"\nnow","size":")" + size + "\"}")
                    << setting;
            });
    }
}

TEST(AIChatImageRequest, repliesBecomeAPictureOrAnError)
{
    // Status 0 stands for a timeout and -1 for a network error; both have fixed messages and no
    // argument. For HTTP errors the argument repeats the message, which is the provider's
    // error.message when there is one and "HTTP 401" or the like when error is no object.
    const struct
    {
        int status;
        std::string body;
        std::string image, message, code, arg;
    } cases[] = {
        {200, R"({"data":[{"b64_json":"AAAA"},{"b64_json":"BBBB"}]})", "AAAA", "", "", ""},
        {200, R"({"data":[{"url":"http://x"}]})", "", "No image data in response", "noImageGenerated", ""},
        {200, R"({"data":[]})", "", "No image generated", "noImageGenerated", ""},
        {200, "{}", "", "No image generated", "noImageGenerated", ""},
        {200, R"({"data":["AAAA"]})", "", "No image generated", "noImageGenerated", ""},
        {200, "plain text", "", "Failed to parse response", "aiBadResponse", ""},
        {400, R"({"error":{"message":"Invalid size"}})", "", "Invalid size", "imageGenFailed", "Invalid size"},
        {500, "", "", "HTTP 500", "imageGenFailed", "HTTP 500"},
        {401, R"({"error":"denied"})", "", "HTTP 401", "imageGenFailed", "HTTP 401"},
        {0, "", "", "Request timeout", "requestTimeout", ""},
        {-1, "", "", "Network error - please check your connection", "networkError", ""},
    };
    for (const auto& c : cases)
    {
        // Parsing is static and needs no view. It passes the base64 text on undecoded, which is
        // why "AAAA" comes back as it is.
        const ImageGenResult result = AIChatSession::parseImageGenResponse(c.status, c.body);
        EXPECT_EQ(result.imageData, c.image) << c.body;
        EXPECT_EQ(result.errorMessage, c.message) << c.body;
        EXPECT_EQ(result.errorCode, c.code) << c.body;
        EXPECT_EQ(result.errorArg, c.arg) << c.body;
    }
}

TEST(AIChatChatPicture, thePictureEndsTheRequestEvenAfterACancel)
{
    LogCapture capture("debug");
    ImagesRun run;
    // Puts a user, a password and a query into the base URL so that the log checks below have
    // something to find. This works after the chat request has started because the image request
    // reads the settings anew.
    run.harness.run([&] { run.harness.owner->settings.baseUrl = "http://user:pw@127.0.0.1:9/v1?token=q"; });
    const std::vector<std::string> before = run.harness.owner->frames();
    run.harness.run([&] { AIChatSessionTestAccess::execute(run.chat(), "c1", "generate_image", R"({"prompt":"a cat"})"); });
    // Index 0 is the chat's own held request, index 1 the picture's.
    const AIHttpRequest posted = run.transport.waitForRequests(2).at(1);
    EXPECT_NE(posted.url.find("127.0.0.1:9/v1/images/generations"), std::string::npos) << posted.url;
    EXPECT_EQ(posted.authorization, "Bearer sk-secret-123");
    EXPECT_EQ(posted.body, R"({"model":"image-model","n":1,"prompt":"a cat","size":"1024x1024"})");
    // The cancel arrives while the picture is in flight. The picture is still delivered
    // afterwards, because it ends the request by itself and does not depend on the tool loop.
    run.harness.run([&] { run.chat().handleCancel("aichatcancel: r1"); });
    // Newest is needed here: without it the held chat request would get the picture's reply.
    run.transport.release(200, R"({"data":[{"b64_json":"iVBORw0KGgo="}]})", true);
    const std::vector<std::string> frames = run.harness.owner->waitForFrames(before.size() + 1);
    EXPECT_EQ(frames.back(), R"(aichatresult: {"imageData":"iVBORw0KGgo=","requestId":"r1","success":true})");
    // Exactly one frame more than before, so neither the tool call nor the cancel sent one of its
    // own.
    EXPECT_EQ(frames.size(), before.size() + 1);
    // The logged URL keeps host, port and path but has lost the user part and the query.
    EXPECT_TRUE(capture.contains("AIImageGeneration: sending request [r1] to http://127.0.0.1:9/v1/images/generations"));
    EXPECT_FALSE(capture.contains("pw@"));
    EXPECT_FALSE(capture.contains("token=q"));
}

TEST(AIChatChatPicture, providerErrorsAreLoggedWithoutSecrets)
{
    LogCapture capture("debug");
    ImagesRun run;
    run.harness.run([&] { AIChatSessionTestAccess::execute(run.chat(), "c1", "generate_image", R"({"prompt":"a cat"})"); });
    run.transport.waitForRequests(2);
    // The provider's error body echoes the chat key, so the test shows that the body is masked
    // before it is logged, while the message still reaches the page.
    run.transport.release(400, R"({"error":{"api_key":"sk-secret-123","message":"Invalid size"}})", true);
    EXPECT_EQ(run.harness.owner->waitForFrames(1).back(),
              R"(aichatresult: {"error":"Invalid size","errorArg":"Invalid size","errorCode":"imageGenFailed",)"
              R"("requestId":"r1","success":false})");
    EXPECT_TRUE(capture.contains("AIImageGeneration: HTTP 400: "));
    EXPECT_FALSE(capture.contains("sk-secret-123"));
}

TEST(AIChatChatPicture, missingSettingsOrAGoneBrokerSendNothingMore)
{
    ImagesRun run;
    // Clearing the model makes the request fail while it is built, so the error frame goes out at
    // once and the transport sees nothing beyond the chat's request.
    run.harness.run([&] { run.harness.owner->imageSettings.model.clear(); });
    run.harness.run([&] { AIChatSessionTestAccess::execute(run.chat(), "c1", "generate_image", R"({"prompt":"a cat"})"); });
    EXPECT_EQ(run.harness.owner->frames(),
              std::vector<std::string>{R"(aichatresult: {"error":"Image model not configured",)"
                                       R"("errorCode":"imageModelNotConfigured","requestId":"r1","success":false})"});
    EXPECT_EQ(run.transport.requests().size(), 1u);

    // The failed picture ended "r1", so a second request can start on the same view. Its provider
    // request is the second one and the picture's below is the third.
    run.harness.send(request("r2"));
    run.transport.waitForRequests(2);
    run.harness.run(
        [&]
        {
            run.harness.owner->imageSettings.model = "image-model";
            // With the broker gone the owner hands out an empty poll pointer. The picture is still
            // posted, but its reply has no thread to return to and is dropped.
            run.harness.owner->brokerAlive = false;
            AIChatSessionTestAccess::execute(run.chat(), "c1", "generate_image", R"({"prompt":"a cat"})");
        });
    run.transport.waitForRequests(3);
    run.transport.release(200, R"({"data":[{"b64_json":"iVBORw0KGgo="}]})", true);
    // An empty run lets callbacks queued before it finish, so a frame sent by mistake would
    // already be counted below.
    run.harness.run([] {});
    // The one frame is the error from "r1".
    EXPECT_EQ(run.harness.owner->frames().size(), 1u);
}

TEST(AIChatTransformPictures, threePicturesAreWrittenAndInsertedOneByOne)
{
    ImagesRun run;
    // Replies are used in order, and the chat's request is already held, so "one", "two" and
    // "three" go to p1, p2 and p3.
    for (const char* bytes : {"one", "two", "three"})
        run.transport.script(200, imageReply(png(bytes)));
    run.prepare(ThreePictures);
    // Before the kit has answered the transform only the placeholder is in the folder.
    EXPECT_EQ(run.files(), std::vector<std::string>{"ai-loading-placeholder.png"});
    EXPECT_EQ(readAll(run.folder() + "/ai-loading-placeholder.png"), PlaceholderBytes);
    std::vector<TransformImageJob> jobs;
    // The jobs belong to the poll thread, so they are copied there. They tell where each picture
    // belongs when the insertions are checked.
    run.harness.run([&] { jobs = run.loop()->imageJobs; });
    ASSERT_EQ(jobs.size(), 3u);

    // The extra "main" member marks this reply, so it can be recognised below as the one that
    // becomes the tool result.
    EXPECT_TRUE(run.kitReplies(R"({"success":true,"main":1})"));
    // Four lines: the transform and one insertion for each picture.
    run.harness.waitForKitCommands(4);
    const std::vector<std::string> files = run.files();
    ASSERT_EQ(files.size(), 4u);
    // A name is 16 upper-case hex digits followed by the picture's index in the job list.
    const std::regex name("ai_([0-9A-F]{16})_([0-2])\\.png");
    std::vector<std::string> hex;
    EXPECT_EQ(files[0], "ai-loading-placeholder.png");
    for (std::size_t i = 1; i < 4; ++i)
    {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(files[i], match, name)) << files[i];
        hex.push_back(match[1]);
        const std::size_t index = std::stoul(match[2]);
        EXPECT_EQ(readAll(run.folder() + "/" + files[i]), png(std::vector<std::string>({"one", "two", "three"})[index]));
        const std::string url = "file:///tmp/user/docs/insertfile/" + files[i];
        const std::string key =
            "InsertImageAt." + std::to_string(jobs[index].slide) + "." + std::to_string(jobs[index].key);
        // Alt text turns the insertion's value into an object with alt and url; without it the
        // value is the bare URL, even if the command was an object.
        EXPECT_EQ(run.kitTransform(index + 1),
                  wrap("{\"" + key + "\":" + (index == 0 ? R"({"alt":"Chart","url":")" + url + "\"}" : '"' + url + '"') +
                       "}"));
    }
    EXPECT_NE(hex[0], hex[1]);
    EXPECT_NE(hex[1], hex[2]);

    // Completes only when every insertion was answered.
    EXPECT_TRUE(run.kitReplies(R"({"success":true})"));
    EXPECT_TRUE(run.kitReplies(R"({"success":true})"));
    // Two of the three insertions are answered, so the conversation does not yet end in a tool
    // result.
    EXPECT_EQ(run.harness.lastToolResult(), "");
    EXPECT_TRUE(run.kitReplies(R"({"success":true})"));
    // The result is the kit's reply to the transform, not one of the later insertion replies.
    EXPECT_EQ(run.harness.lastToolResult(), R"({"success":true,"main":1})");
    std::vector<std::string> progress;
    // Other frames, such as the one for the next round, may be in between, so only the picture
    // progress is counted.
    for (const std::string& frame : run.harness.owner->frames())
        if (frame.find("generatingImage") != std::string::npos)
            progress.push_back(frame);
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress[2], R"(aichatprogress: {"requestId":"r1","status":"Generating image 3 of 3...",)"
                           R"("statusArgs":["3","3"],"statusKey":"generatingImage","toolName":"transform_document_structure"})");
}

TEST(AIChatTransformPictures, failedPicturesKeepTheirPlaceholderAndAreNoted)
{
    // Only the second picture goes bad; an empty body means an HTTP 500. "!!!!" has characters
    // outside base64, "AAA" has valid ones but is not a multiple of four long, and the last three
    // decode well but lack the full eight-byte PNG signature, one of them by a single byte.
    const struct
    {
        std::string second;
        std::string failure;
    } cases[] = {
        {"", "HTTP 500"},
        {R"({"data":[{"b64_json":"!!!!"}]})", "the image data is not base64"},
        {R"({"data":[{"b64_json":"AAA"}]})", "the image data could not be decoded"},
        {imageReply("GIF89a"), "the image data is not a PNG picture"},
        {imageReply(png("").substr(0, 7)), "the image data is not a PNG picture"},
        {imageReply("<svg onload=\"x()\"/>"), "the image data is not a PNG picture"},
    };
    for (const auto& c : cases)
    {
        LogCapture capture("warning");
        ImagesRun run;
        run.transport.script(200, imageReply(png("one")));
        run.transport.script(c.second.empty() ? 500 : 200, c.second);
        run.transport.script(200, imageReply(png("three")));
        run.prepare(ThreePictures);
        run.kitReplies(R"({"success":true})");
        // Three lines are the transform and the insertions of p1 and p3. Waiting for them makes
        // sure the two replies below answer insertions that were really sent.
        run.harness.waitForKitCommands(3);
        run.kitReplies(R"({"success":true})");
        run.kitReplies(R"({"success":true})");
        // One failed picture does not fail the transform: the kit's reply is kept and the note
        // with the failed prompt is added after it.
        EXPECT_EQ(run.harness.lastToolResult(), "{\"success\":true}\n\nNote: 1 image(s) failed to generate and still "
                                                "show a loading placeholder. Failed prompts: \"p2\"");
        // The placeholder and two pictures; the refused data was not written.
        EXPECT_EQ(run.files().size(), 3u);
        EXPECT_EQ(run.harness.kitCommands().size(), 3u);
        EXPECT_TRUE(capture.contains("TransformImageGen: " + c.failure)) << c.failure;
    }
}

TEST(AIChatTransformPictures, withoutAnImageModelEveryPictureFailsAtOnce)
{
    ImagesRun run;
    run.harness.run([&] { run.harness.owner->imageSettings.model.clear(); });
    run.prepare(ThreePictures);
    // One reply is enough to finish, since no picture was inserted and none is waited for.
    run.kitReplies(R"({"success":true})");
    EXPECT_EQ(run.harness.lastToolResult(), "{\"success\":true}\n\nNote: 3 image(s) failed to generate and still show "
                                            "a loading placeholder. Failed prompts: \"p1\", \"p2\", \"p3\"");
    EXPECT_EQ(run.transport.requests().size(), 2u); // the chat's own and the next round after the result
    EXPECT_EQ(run.files(), std::vector<std::string>{"ai-loading-placeholder.png"});
    const std::vector<std::string> frames = run.harness.owner->frames();
    EXPECT_NE(frames.back().find("Thinking..."), std::string::npos);
    // Progress is reported for pictures that fail at once too. The last frame belongs to the next
    // round, so the third picture's is the one before it.
    EXPECT_NE(frames[frames.size() - 2].find("Generating image 3 of 3..."), std::string::npos);
}

TEST(AIChatTransformPictures, aCancelOrANewerTransformDropsThePictureInFlight)
{
    for (const bool cancel : {true, false})
    {
        ImagesRun run;
        run.prepare(wrap(R"({"GenerateImage.1":"p1"})"));
        run.kitReplies(R"({"success":true})");
        // The picture must really be in flight before the cancel or the new transform, so the test
        // waits for its request.
        run.transport.waitForRequests(2);
        if (cancel)
            run.harness.run([&] { run.chat().handleCancel("aichatcancel: r1"); });
        else
            run.prepare(wrap(R"({"GenerateImage.1":"q1"})"));
        // Counted after the cancel or the new transform, because the latter sends a kit line
        // itself.
        const std::size_t kit = run.harness.kitCommands().size();
        // The late picture is valid, so only its belonging to a dropped transform can keep it from
        // being written.
        run.transport.release(200, imageReply(png("late")), true);
        run.harness.run([] {});
        EXPECT_EQ(run.harness.kitCommands().size(), kit);
        EXPECT_EQ(run.files(), std::vector<std::string>{"ai-loading-placeholder.png"});
        run.harness.run(
            [&]
            {
                if (cancel)
                {
                    EXPECT_EQ(run.loop(), nullptr);
                    return;
                }
                // The late reply neither advanced the new job list nor counted as a failure in it.
                // The kit has not answered the new transform, so q1 is still to be requested.
                EXPECT_EQ(run.loop()->nextImageJob, 0u);
                EXPECT_TRUE(run.loop()->failedImagePrompts.empty());
                EXPECT_EQ(run.loop()->imageJobs.at(0).prompt, "q1");
            });
    }
}

TEST(AIChatTransformPictures, placeholderCopyNeedsAFolderInsideTheJail)
{
    const struct
    {
        std::string setup;
        std::string warning;
    } cases[] = {
        {"no jail", "TransformImageGen: the document has no jail to put pictures into"},
        {"no placeholder", "TransformImageGen: placeholder not found at "},
        {"escaping link", "is outside the jail"},
    };
    for (const auto& c : cases)
    {
        LogCapture capture("warning");
        ImagesRun run;
        if (c.setup == "no jail")
            run.harness.run([&] { run.harness.owner->jailRoot.clear(); });
        if (c.setup == "no placeholder")
            std::filesystem::remove(run.temp / "web/browser/dist/images/ai-loading-placeholder.png");
        if (c.setup == "escaping link")
        {
            // The insert-file folder becomes a link to a folder beside the jail, so a plain write
            // into it would land outside.
            std::filesystem::create_directories(run.jail + "/tmp/user/docs");
            std::filesystem::create_directories(run.temp / "outside");
            std::filesystem::create_directory_symlink(run.temp / "outside", run.folder());
        }
        run.prepare(ThreePictures);
        EXPECT_TRUE(capture.contains(c.warning)) << c.setup;
        // A failed placeholder copy is only a warning: the transform still goes to the kit with
        // its picture commands replaced.
        EXPECT_NE(run.kitTransform(0).find("\"InsertImage.1\""), std::string::npos) << c.setup;
        if (c.setup == "escaping link")
        {
            // The target is checked itself, since a copy through the link would show up here.
            EXPECT_TRUE(std::filesystem::is_empty(run.temp / "outside"));
        }
        if (c.setup == "no jail")
        {
            EXPECT_FALSE(std::filesystem::exists(run.folder()));
        }
    }
}

TEST(AIChatTransformPictures, moreThanTwentyPicturesAreCapped)
{
    LogCapture capture("warning");
    ImagesRun run;
    std::string commands;
    for (int i = 1; i <= 25; ++i)
        commands += std::string(i > 1 ? "," : "") + R"({"GenerateImage.)" + std::to_string(i) + R"(":"p"})";
    run.prepare(wrap(commands));
    EXPECT_TRUE(capture.contains("TransformImageGen: capping image generations from 25 to 20"));
    // The cap applies to the pictures to be generated. The commands past it are still replaced, as
    // the count of 25 below shows, because the kit must not receive a GenerateImage command.
    run.harness.run([&] { EXPECT_EQ(run.loop()->imageJobs.size(), 20u); });
    const std::string sent = run.kitTransform(0);
    std::size_t placeholders = 0;
    // The quote in front ties each match to the start of a member name.
    for (std::size_t at = sent.find("\"InsertImage."); at != std::string::npos; at = sent.find("\"InsertImage.", at + 1))
        ++placeholders;
    EXPECT_EQ(placeholders, 25u);
}

TEST(AIChatTransformPictures, aTransformWithoutPicturesIsSentAsItIs)
{
    ImagesRun run;
    const std::string transform = wrap(R"({"SetText.0":"a b \"q\" x/y:z=w"})");
    run.prepare(transform);
    // The full line pins the encoding: quotes, spaces, braces, brackets and backslashes are
    // escaped, while colon, slash and equals sign stay as they are.
    EXPECT_EQ(run.harness.kitCommands(),
              std::vector<std::string>{"transformdocumentstructure url=interactive transform=%7B%22Transforms%22:%7B%"
                                       "22SlideCommands%22:%5B%7B%22SetText.0%22:%22a%20b%20%5C%22q%5C%22%20x/y:z=w%"
                                       "22%7D%5D%7D%7D"});
    // Without pictures there is no placeholder to copy, so the folder is not even created.
    EXPECT_FALSE(std::filesystem::exists(run.folder()));
    run.kitReplies(R"({"success":true})");
    EXPECT_EQ(run.harness.lastToolResult(), R"({"success":true})");

    // A stored transform that is not JSON goes as it is.
    run.harness.run([&] { run.harness.owner->kitCommands.clear(); });
    run.prepare("not json {");
    EXPECT_EQ(run.harness.kitCommands(),
              std::vector<std::string>{"transformdocumentstructure url=interactive transform=not%20json%20%7B"});
}

TEST(AIChatTransformPictures, aSecondTransformResetsTheImageState)
{
    ImagesRun run;
    // Without a model no picture request can go out, so what changes the state below is the second
    // transform alone.
    run.harness.run([&] { run.harness.owner->imageSettings.model.clear(); });
    run.prepare(ThreePictures);
    run.harness.run(
        [&]
        {
            // Leftovers of a transform stopped halfway. If they survived, index 2 would lie past
            // the new list of one job, the open insertion would hold up the result, and the old
            // reply and prompt would appear in it.
            run.loop()->failedImagePrompts = {"old"};
            run.loop()->nextImageJob = 2;
            run.loop()->pendingImageInsertions = 1;
            run.loop()->transformReply = "old";
        });
    run.prepare(wrap(R"({"GenerateImage.1":"q1"})"));
    run.harness.run(
        [&]
        {
            const ToolLoopState& loop = *run.loop();
            ASSERT_EQ(loop.imageJobs.size(), 1u);
            EXPECT_EQ(loop.imageJobs[0].prompt, "q1");
            EXPECT_EQ(loop.nextImageJob, 0u);
            EXPECT_EQ(loop.pendingImageInsertions, 0);
            EXPECT_TRUE(loop.failedImagePrompts.empty());
            EXPECT_TRUE(loop.transformReply.empty());
            // Set again for the new transform, whose picture waits for the kit's reply.
            EXPECT_TRUE(loop.imagesPending);
        });
}
