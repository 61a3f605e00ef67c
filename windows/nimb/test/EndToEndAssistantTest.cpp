// The AI assistant through the whole server as the host runs it: the host's
// transport, pages on the client socket, real kits on the stand-in office
// core, and a chat and image provider on 127.0.0.1 with scripted replies.
// Decks are built into presentations the stand-in keeps as one line of text
// per slide object.

#include <gtest/gtest.h>

#include <filesystem>

#include <Poco/Net/ServerSocket.h>

#include "ScriptedProvider.hpp"
#include "common/test/LogCapture.hpp"
#include "windows/nimb/WinHttpTransport.hpp"
#include "wsd/MIRLWSD.hpp"
#include "wsd/test/AIChatHarness.hpp"
#include "wsd/test/EndToEndFixture.hpp"

namespace
{
using componentrt::test::SeenRequest;
using namespace AIChatJson;

const std::string ApiKey = "sk-endtoend-7f3a91";
const std::string ImageKey = "sk-endtoend-image-2c44e0";


/// text as a JSON string, as tool-call arguments come.
std::string jsonString(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text)
    {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

std::string toolRequest(const std::string& name, const std::string& arguments)
{
    return toolReply(toolCall("c1", name, jsonString(arguments)));
}

/// The arguments of the core's calls of postUnoCommand for command, in order.
std::vector<std::string> unoCommands(OfficeCoreTesting& core, const std::string& command)
{
    std::vector<std::string> found;
    for (const CoreCall& call : core.calls())
        if (call.name == "postUnoCommand" && call.args.size() > 1 && call.args[0] == command)
            found.push_back(call.args[1]);
    return found;
}

/// The index of the first of lines that holds text; lines.size() when none does.
std::size_t firstLineWith(const std::vector<std::string>& lines, const std::string& text)
{
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& line) { return line.find(text) != std::string::npos; }) -
           lines.begin();
}

/// The name of the client session made for the document at path, empty when none.
std::string sessionOf(const std::vector<std::string>& lines, const std::string& path)
{
    const std::string marker = "ClientSession ctor [";
    for (const std::string& line : lines)
        if (const std::size_t at = line.find(marker); at != std::string::npos && line.find(path) != std::string::npos)
            return line.substr(at + marker.size(), line.find(']', at) - at - marker.size());
    return std::string();
}

/// A port on 127.0.0.1 that nothing listens on.
unsigned short closedPort()
{
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const unsigned short port = socket.address().port();
    socket.close();
    return port;
}

class AssistantEndToEnd : public EndToEndTest
{
protected:
    void SetUp() override
    {
        static const bool registered = []
        {
            registerAIHttpTransport();
            MIRLWSD::FileServerRoot = FILE_SERVER_ROOT;
            return true;
        }();
        ASSERT_TRUE(registered);
        provider().reset();
        std::map<std::string, std::string> settings = serverSettings();
        settings["ai.api_url"] = provider().server.url() + "/v1";
        settings["ai.api_key"] = ApiKey;
        settings["ai.model"] = "test-model";
        settings["ai.image_model"] = "image-model";
        settings["ai.image_api_key"] = ImageKey;
        ASSERT_TRUE(serverRunning(settings)) << "the server did not start listening";
    }

    void TearDown() override
    {
        // The capture saw the server's own lines.
        EXPECT_TRUE(_log.contains("AIToolLoop: sending request ["));
        for (const std::string& line : _log.lines())
        {
            ASSERT_EQ(line.find(ApiKey), std::string::npos) << "the key was logged: " << line;
            ASSERT_EQ(line.find(ImageKey), std::string::npos) << "the image key was logged: " << line;
        }
    }

    /// The provider of every test of the process.
    static ScriptedProvider& provider()
    {
        static ScriptedProvider instance;
        return instance;
    }

    /// A loaded page of a new document whose view took the configured AI settings and viewSettings.
    std::unique_ptr<Page> openAssistant(const std::string& name, const std::string& viewSettings = "{}",
                                        const std::string& content = "Hello")
    {
        _url = writeDocument(name, content);
        return openView(_url, viewSettings);
    }

    /// A loaded page of the document at url whose view took the configured AI settings and viewSettings.
    static std::unique_ptr<Page> openView(const std::string& url, const std::string& viewSettings = "{}")
    {
        std::unique_ptr<Page> page = openLoadedPage(url);
        page->send("updateviewsettings " + viewSettings);
        EXPECT_NE(page->await("viewsetting: ").find("\"aiConfigured\":true"), std::string::npos) << page->describe();
        return page;
    }

    const LogCapture& log() const { return _log; }

    /// The document of the last openAssistant.
    const std::string& url() const { return _url; }

    /// The page's next result, after waiting up to timeout for it.
    static std::string result(Page& page, std::chrono::seconds timeout = Page::DefaultWait)
    {
        const std::string frame = page.await("aichatresult: ", timeout);
        EXPECT_FALSE(frame.empty()) << page.describe();
        return frame;
    }

private:
    // From the first line of the run, the server's start included.
    LogCapture _log{"trace"};
    std::string _url;
};

const std::string Answer = R"(aichatresult: {"content":"Done","requestId":"r1","success":true})";

TEST_F(AssistantEndToEnd, aTextQuestionIsAnsweredOnThePage)
{
    provider().script(200, textReply("Hi there"));
    const std::unique_ptr<Page> page = openAssistant("q.odt");
    page->send(request("r1", R"(,"docType":"text")"));
    EXPECT_EQ(result(*page), R"(aichatresult: {"content":"Hi there","requestId":"r1","success":true})");
    const std::vector<SeenRequest> seen = provider().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].uri, "/v1/chat/completions");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + ApiKey);
    EXPECT_NE(seen[0].body.find(R"("model":"test-model")"), std::string::npos);
}

TEST_F(AssistantEndToEnd, aPictureIsGeneratedAndSentAsImageData)
{
    provider().script(200, toolRequest("generate_image", R"({"prompt":"a red kite"})"));
    provider().script(200, R"({"data":[{"b64_json":"iVBORw0KGgo="}]})");
    const std::unique_ptr<Page> page = openAssistant("p.odt");
    page->send(request("r1", R"(,"docType":"text")"));
    EXPECT_EQ(result(*page), R"(aichatresult: {"imageData":"iVBORw0KGgo=","requestId":"r1","success":true})");
    const std::vector<SeenRequest> seen = provider().requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].uri, "/v1/images/generations");
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + ImageKey);
    EXPECT_NE(seen[1].body.find(R"("model":"image-model")"), std::string::npos) << seen[1].body;
    EXPECT_NE(seen[1].body.find(R"("prompt":"a red kite")"), std::string::npos) << seen[1].body;
}

TEST_F(AssistantEndToEnd, theConfiguredImageKeyGoesOnlyToTheConfiguredProvider)
{
    // The page chose its own chat provider and key, and no image provider.
    ScriptedProvider pages;
    pages.script(200, toolRequest("generate_image", R"({"prompt":"a red kite"})"));
    provider().script(200, R"({"data":[{"b64_json":"iVBORw0KGgo="}]})");
    const std::unique_ptr<Page> page = openAssistant(
        "own.odt", R"({"aiProviderURL":")" + pages.server.url() + R"(/v1","aiProviderAPIKey":"sk-page-own-key-1"})");
    page->send(request("r1", R"(,"docType":"text")"));
    EXPECT_EQ(result(*page), R"(aichatresult: {"imageData":"iVBORw0KGgo=","requestId":"r1","success":true})");
    const std::vector<SeenRequest> own = pages.requests();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].uri, "/v1/chat/completions");
    EXPECT_EQ(own[0].header("Authorization"), "Bearer sk-page-own-key-1");
    const std::vector<SeenRequest> configured = provider().requests();
    ASSERT_EQ(configured.size(), 1u);
    EXPECT_EQ(configured[0].uri, "/v1/images/generations");
    EXPECT_EQ(configured[0].header("Authorization"), "Bearer " + ImageKey);
}

// A gateway host serves many services: a picture URL the page chose on the chat's host is no place for
// the configured keys. Without a key of the view's own the picture is refused as not configured.
TEST_F(AssistantEndToEnd, aPagesImageUrlOnTheChatHostGetsNoConfiguredKey)
{
    int document = 0;
    for (const std::string path : {"/images", "/v1/", "/gateway/other/v1"})
    {
        provider().reset();
        provider().script(200, toolRequest("generate_image", R"({"prompt":"a red kite"})"));
        provider().script(200, R"({"data":[{"b64_json":"iVBORw0KGgo="}]})");
        const std::unique_ptr<Page> page =
            openAssistant("gateway" + std::to_string(++document) + ".odt",
                          R"({"aiImageProviderURL":")" + provider().server.url() + path + R"("})");
        page->send(request("r1", R"(,"docType":"text")"));
        const std::string answer = result(*page);
        EXPECT_NE(answer.find(R"("errorCode":"imageSettingsNotConfigured")"), std::string::npos) << path << answer;
        const std::vector<SeenRequest> seen = provider().requests();
        ASSERT_EQ(seen.size(), 1u) << path;
        EXPECT_EQ(seen[0].uri, "/v1/chat/completions") << path;
        EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + ApiKey) << path;
    }
}

TEST_F(AssistantEndToEnd, providerFailuresReachThePage)
{
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(closedPort()) + "/v1";
    const struct
    {
        std::string viewSettings;
        int status;
        std::string errorMembers;
    } cases[] = {
        {"{}", 401, R"("error":"Invalid API key","errorCode":"apiInvalidKey","requestId":"r1","success":false)"},
        {R"({"aiProviderURL":")" + unreachable + R"(","aiProviderAPIKey":"sk-view"})", 0,
         R"("errorCode":"networkError")"},
    };
    for (const auto& c : cases)
    {
        provider().reset();
        if (c.status)
            provider().script(c.status, R"({"error":{"message":"bad key"}})");
        const std::unique_ptr<Page> page = openAssistant(std::to_string(c.status) + ".odt", c.viewSettings);
        page->send(request("r1", R"(,"docType":"text")"));
        EXPECT_NE(result(*page).find(c.errorMembers), std::string::npos) << page->describe();
        EXPECT_EQ(provider().requests().size(), c.status ? 1u : 0u);
    }
}

TEST_F(AssistantEndToEnd, aCancelledRequestSendsNoResult)
{
    provider().script(200, textReply("too late"), 1500);
    provider().script(200, textReply("Done"));
    const std::unique_ptr<Page> page = openAssistant("c.odt");
    page->send(request("r1", R"(,"docType":"text")"));
    ASSERT_TRUE(waitFor([] { return !provider().requests().empty(); }));
    page->send("aichatcancel: r1");
    // The provider answers one request at a time: the second one comes after the first's late answer.
    page->send(request("r2", R"(,"docType":"text")"));
    EXPECT_EQ(result(*page), R"(aichatresult: {"content":"Done","requestId":"r2","success":true})");
    EXPECT_EQ(page->count("aichatresult: "), 1u) << page->describe();
}

TEST_F(AssistantEndToEnd, aDocumentClosedInFlightRunsNothingOfItsSession)
{
    provider().script(200, textReply("too late"), 1500);
    provider().script(200, textReply("Done"));
    std::unique_ptr<Page> page = openAssistant("closed.odt");
    const std::string closedUrl = url();
    page->send(request("r0", R"(,"docType":"text")"));
    ASSERT_TRUE(waitFor([] { return !provider().requests().empty(); }));
    page.reset();
    ASSERT_TRUE(waitFor([&] { return !registered(closedUrl); }));
    // Served after the closed document's late answer, which the server must survive.
    const std::unique_ptr<Page> other = openAssistant("other.odt");
    other->send(request("r1", R"(,"docType":"text")"));
    EXPECT_EQ(result(*other), Answer);
    EXPECT_EQ(provider().requests().size(), 2u);
    // The late reply is dropped, or runs before the session goes: the reply holds it.
    const std::string session = sessionOf(log().lines(), Poco::URI(closedUrl).getPath());
    ASSERT_FALSE(session.empty());
    const std::string destroyed = "~ClientSession dtor [" + session + "]";
    ASSERT_TRUE(waitFor([&] { return log().contains(destroyed); }));
    const std::vector<std::string> lines = log().lines();
    const std::size_t ran = firstLineWith(lines, "raw LLM response [r0]");
    EXPECT_TRUE(ran == lines.size() || ran < firstLineWith(lines, destroyed))
        << "the reply ran after its session was destroyed";
}

TEST_F(AssistantEndToEnd, aStalledProviderTimesOut)
{
    // Answers well after the time-out, and soon enough not to hold up the tests run after it.
    provider().script(200, textReply("too late"), 14000);
    const std::unique_ptr<Page> page = openAssistant("slow.odt", R"({"aiRequestTimeout":"10"})");
    page->send(request("r1", R"(,"docType":"text")"));
    EXPECT_NE(result(*page, std::chrono::seconds(60)).find(R"("errorCode":"requestTimeout")"), std::string::npos)
        << page->describe();
}

TEST_F(AssistantEndToEnd, aFormulaIsEvaluatedByTheKitOutOfThePagesSight)
{
    provider().script(200, toolRequest("evaluate_formula", R"j({"cell":"B2","formula":"=SUM(1,2)"})j"));
    provider().script(200, textReply("Done"));
    const std::unique_ptr<Page> page = openAssistant("sheet.ods");
    // The core is there once a kit loaded the document.
    core().setCommandValues(".uno:EvaluateFormula?cell=B2&formula=" + Uri::encode("=SUM(1,2)", "&#"),
                            R"({"commandName":".uno:EvaluateFormula","value":"3"})");
    page->send(request("r1", R"(,"docType":"spreadsheet")"));
    EXPECT_EQ(result(*page), Answer);
    const std::vector<SeenRequest> seen = provider().requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[1].body.find(R"(\"value\":\"3\")"), std::string::npos) << seen[1].body;
    EXPECT_EQ(page->count("commandvalues: {\"commandName\":\".uno:EvaluateFormula\""), 0u) << page->describe();
}

TEST_F(AssistantEndToEnd, approvedFormulasReachTheCore)
{
    provider().script(200, toolRequest("set_cell_formula", R"({"formulas":[{"cell":"C3","formula":"=A1*2"}]})"));
    provider().script(200, textReply("Done"));
    const std::unique_ptr<Page> page = openAssistant("formulas.ods");
    // The core is shared by every test of the process: only this test's calls count.
    core().clearCalls();
    page->send(request("r1", R"(,"docType":"spreadsheet")"));
    EXPECT_NE(page->await("aichatapproval: ").find("\"toolName\":\"set_cell_formula\""), std::string::npos)
        << page->describe();
    page->send(R"(aichatapprove: {"action":"approve","requestId":"r1"})");
    EXPECT_EQ(result(*page), Answer);
    // The commands go to the kit while the loop goes on to the provider: the answer may reach the page
    // before the kit's thread has handed them to the core.
    ASSERT_TRUE(waitFor([] { return !unoCommands(core(), ".uno:GoToCell").empty(); }));
    EXPECT_EQ(unoCommands(core(), ".uno:SetCellFormula"),
              std::vector<std::string>{
                  R"({"Cell":{"type":"string","value":"C3"},"Formula":{"type":"string","value":"=A1*2"}})"});
    EXPECT_EQ(unoCommands(core(), ".uno:GoToCell"),
              std::vector<std::string>{R"({"ToPoint":{"type":"string","value":"C3"}})"});
}

TEST_F(AssistantEndToEnd, anApprovedInspectionSendsTheDocumentStructure)
{
    provider().script(200, toolRequest("extract_document_structure", R"({"filter":"text"})"));
    provider().script(200, textReply("Done"));
    const std::unique_ptr<Page> page = openAssistant("inspect.odt");
    core().setCommandValues(".uno:ExtractDocumentStructure?filter=text",
                            R"({"DocStructure":{"paragraphs":["Hello from the core"]}})");
    page->send(request("r1", R"(,"docType":"text")"));
    EXPECT_FALSE(page->await("aichatapproval: ").empty()) << page->describe();
    page->send(R"(aichatapprove: {"action":"approve","requestId":"r1"})");
    EXPECT_EQ(result(*page), Answer);
    const std::vector<SeenRequest> seen = provider().requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[1].body.find("Hello from the core"), std::string::npos) << seen[1].body;
}

TEST_F(AssistantEndToEnd, aTransformWithTwoPicturesGoesWithPlaceholdersAndThenThePictures)
{
    const std::string transform =
        R"({"Transforms":{"SlideCommands":[{"GenerateImage.1":"a kite"},{"GenerateImage.2":"a boat"}]}})";
    provider().script(200, toolRequest("transform_document_structure",
                                       R"({"transform":)" + jsonString(transform) + R"(,"summary":"pictures"})"));
    provider().script(200, R"({"data":[{"b64_json":"iVBORw0KGgpvbmU="}]})");
    provider().script(200, R"({"data":[{"b64_json":"iVBORw0KGgp0d28="}]})");
    provider().script(200, textReply("Done"));
    const std::unique_ptr<Page> page = openAssistant("deck.odp");
    page->send(request("r1", R"(,"docType":"presentation")"));
    EXPECT_FALSE(page->await("aichatapproval: ").empty()) << page->describe();
    page->send(R"(aichatapprove: {"action":"approve","requestId":"r1"})");
    EXPECT_EQ(result(*page), Answer);

    const std::string placeholder = "file:///tmp/user/docs/insertfile/ai-loading-placeholder.png";
    const std::vector<std::string> sent = unoCommands(core(), ".uno:TransformDocumentStructure");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                            [&](const std::string& args) { return args.find(placeholder) != std::string::npos; }),
              1);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(MIRLWSD::ChildRoot))
        if (entry.path().parent_path().filename() == "insertfile")
            files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 3u) << page->describe();
    EXPECT_EQ(files[0], "ai-loading-placeholder.png");
    // Each picture is inserted by a transform of its own.
    for (std::size_t i = 1; i < 3; ++i)
        EXPECT_EQ(std::count_if(sent.begin() + 1, sent.end(), [&](const std::string& args)
                                { return args.find("file:///tmp/user/docs/insertfile/" + files[i]) != std::string::npos; }),
                  1)
            << files[i];
    EXPECT_EQ(provider().requests().at(1).uri, "/v1/images/generations");
}
const std::string TwoSlideOutline =
    R"({"title":"Deck","slides":[{"part":"opening","intent":"title","title":"Hello","gist":"g"},)"
    R"({"part":"body","intent":"bullets","title":"Points","gist":"g"}]})";

/// Scripts the provider for a request that proposes the two-slide outline and writes its slides.
void scriptTwoSlideDeck(ScriptedProvider& provider)
{
    provider.script(200, toolRequest("propose_outline", R"({"outline":)" + TwoSlideOutline + "}"));
    provider.script(200, toolReply(toolCall("s1", "write_slide", R"({"slide":{"title":"x"}})")));
    provider.script(200, toolReply(toolCall("s2", "write_slide",
                                            R"({"slide":{"blocks":[{"kind":"bullets","items":["a","b"]}]}})")));
}

/// The page's request r<n> for a deck, approved; returns the result.
std::string buildDeck(Page& page, int n)
{
    const std::string id = "r" + std::to_string(n);
    page.send(request(id, R"(,"docType":"presentation")"));
    EXPECT_FALSE(page.await("aichatoutline: ").empty()) << page.describe();
    page.send(R"(aichatapprove: {"action":"approve","requestId":")" + id + "\"}");
    return page.await("aichatresult: ");
}

/// The slide texts of the deck's two slides, as the stand-in keeps them.
const std::string DeckSlides = "Hello\n\f\nPoints\na b";

TEST_F(AssistantEndToEnd, anApprovedDeckWritesOverNoSlideOfTheUser)
{
    const struct
    {
        std::string name;
        std::string content;
        std::string saved;
    } cases[] = {
        {"titled.odp", "Quarterly review", "Quarterly review\n\f\n" + DeckSlides},
        {"new.odp", "", DeckSlides},
        {"blank.odp", " ", " \n\f\n" + DeckSlides},
        {"marks.odp", "%#", "%#\n\f\n" + DeckSlides},
        {"utf8 \xC3\xBC.odp", "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9D\x84\x9E", "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9D\x84\x9E\n\f\n" + DeckSlides},
        {"two.odp", "\n\f\n", "\n\f\n\n\f\n" + DeckSlides},
    };
    for (const auto& c : cases)
    {
        provider().reset();
        scriptTwoSlideDeck(provider());
        const std::unique_ptr<Page> page = openAssistant(c.name, "{}", c.content);
        core().clearCalls();
        EXPECT_NE(buildDeck(*page, 1).find(R"("displayCode":"deckReady")"), std::string::npos) << page->describe();
        const std::vector<std::string> sent = unoCommands(core(), ".uno:TransformDocumentStructure");
        ASSERT_EQ(sent.size(), 2u) << c.name;
        // The user's slide, even one holding blanks only, is not written over: the first slide goes onto
        // the only slide of a new, empty presentation and after the last one in any other.
        EXPECT_EQ(sent[0].find("InsertMasterSlide") == std::string::npos, c.content.empty()) << sent[0];
        page->send("save dontTerminateEdit=0 dontSaveIfUnmodified=0");
        EXPECT_TRUE(waitFor([&] { return savedContent(url()) == c.saved; })) << c.name << ": " << savedContent(url());
    }
}

// The user types on the only slide of a new presentation while the kit is busy and the deck's first
// slide is on its way: the kit is asked about the slides after the typing, and tells the slide as it
// holds it, with the user's text (the saved file still holds an empty slide).
TEST_F(AssistantEndToEnd, textTypedWhileTheDeckIsOnItsWayIsKept)
{
    provider().reset();
    scriptTwoSlideDeck(provider());
    const std::unique_ptr<Page> page = openAssistant("typed.odp", "{}", "");
    page->send(request("r1", R"(,"docType":"presentation")"));
    EXPECT_FALSE(page->await("aichatoutline: ").empty()) << page->describe();
    const std::shared_ptr<DocumentBroker> broker = registered(url());
    ASSERT_TRUE(broker);
    const auto forwarded = [&](const std::string& line)
    {
        std::size_t count = 0;
        for (const std::string& logged : log().lines())
            count += logged.find("Forwarding payload to child [") != std::string::npos &&
                     logged.find(line) != std::string::npos;
        return count;
    };
    core().clearCalls();
    {
        KitLoopHold hold;
        ASSERT_TRUE(hold.held);
        page->send("textinput id=0 text=Mine");
        ASSERT_TRUE(waitFor([&] { return forwarded("textinput id=0 text=Mine") == 1; }));
        page->send(R"(aichatapprove: {"action":"approve","requestId":"r1"})");
        ASSERT_TRUE(waitFor([&] { return forwarded("extractdocumentstructure url=interactive filter=slides") == 1; }));
        // The broker writes to the kit in the loop pass after the one that forwarded.
        onBroker(broker, [] { return true; });
        onBroker(broker, [] { return true; });
    }
    EXPECT_NE(page->await("aichatresult: ").find(R"("displayCode":"deckReady")"), std::string::npos)
        << page->describe();
    const std::vector<std::string> sent = unoCommands(core(), ".uno:TransformDocumentStructure");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].find("InsertMasterSlide"), std::string::npos) << sent[0];
    page->send("save dontTerminateEdit=0 dontSaveIfUnmodified=0");
    EXPECT_TRUE(waitFor([&] { return savedContent(url()) == "Mine\n\f\n" + DeckSlides; })) << savedContent(url());
}

TEST_F(AssistantEndToEnd, aSecondViewsDeckGoesAfterTheFirstViewsDeck)
{
    provider().reset();
    scriptTwoSlideDeck(provider());
    scriptTwoSlideDeck(provider());
    const std::unique_ptr<Page> first = openAssistant("views.odp", "{}", "");
    const std::unique_ptr<Page> second = openView(url());
    EXPECT_NE(buildDeck(*first, 1).find(R"("displayCode":"deckReady")"), std::string::npos) << first->describe();
    EXPECT_NE(buildDeck(*second, 2).find(R"("displayCode":"deckReady")"), std::string::npos) << second->describe();
    first->send("save dontTerminateEdit=0 dontSaveIfUnmodified=0");
    EXPECT_TRUE(waitFor([&] { return savedContent(url()) == DeckSlides + "\n\f\n" + DeckSlides; }))
        << savedContent(url());
}

TEST_F(AssistantEndToEnd, aViewClosedWhileTheKitIsAskedWritesNothing)
{
    provider().reset();
    scriptTwoSlideDeck(provider());
    std::unique_ptr<Page> page = openAssistant("closing.odp", "{}", "");
    const std::string closedUrl = url();
    page->send(request("r1", R"(,"docType":"presentation")"));
    EXPECT_FALSE(page->await("aichatoutline: ").empty()) << page->describe();
    core().clearCalls();
    {
        // The kit takes the question on the presentation's slides only once the view has gone.
        KitLoopHold hold;
        ASSERT_TRUE(hold.held);
        page->send(R"(aichatapprove: {"action":"approve","requestId":"r1"})");
        ASSERT_TRUE(waitFor([&] { return log().contains("extractdocumentstructure url=interactive filter=slides"); }));
        const std::string session = sessionOf(log().lines(), Poco::URI(closedUrl).getPath());
        ASSERT_FALSE(session.empty());
        page.reset();
        ASSERT_TRUE(waitFor([&] { return log().contains("~ClientSession dtor [" + session + "]"); }));
    }
    ASSERT_TRUE(waitFor([&] { return !registered(closedUrl); }));
    EXPECT_TRUE(unoCommands(core(), ".uno:TransformDocumentStructure").empty());
    EXPECT_EQ(savedContent(closedUrl), "");
    // The server goes on serving.
    provider().script(200, textReply("Done"));
    const std::unique_ptr<Page> other = openAssistant("after.odt");
    other->send(request("r1", R"(,"docType":"text")"));
    EXPECT_EQ(result(*other), Answer);
}
TEST_F(AssistantEndToEnd, twoViewsToldTheOnlySlideIsEmptyWriteOneDeckOntoIt)
{
    const std::string outline = R"({"title":"Deck","slides":[{"part":"body","intent":"bullets","title":"Points","gist":"g"}]})";
    provider().reset();
    for (int i = 0; i < 2; ++i)
        provider().script(200, toolRequest("propose_outline", R"({"outline":)" + outline + "}"));
    for (int i = 0; i < 2; ++i)
        provider().script(200, toolReply(toolCall("s", "write_slide",
                                                  R"({"slide":{"blocks":[{"kind":"bullets","items":["a","b"]}]}})")));
    const std::unique_ptr<Page> first = openAssistant("both.odp", "{}", "");
    const std::unique_ptr<Page> second = openView(url());
    std::vector<Page*> pages{first.get(), second.get()};
    for (Page* page : pages)
    {
        page->send(request("r1", R"(,"docType":"presentation")"));
        EXPECT_FALSE(page->await("aichatoutline: ").empty()) << page->describe();
    }
    const auto asked = [&]
    {
        std::size_t count = 0;
        for (const std::string& line : log().lines())
            count += line.find("Forwarding payload to child [") != std::string::npos &&
                     line.find("extractdocumentstructure url=interactive filter=slides") != std::string::npos;
        return count;
    };
    const std::size_t before = asked();
    {
        // Both views are told the presentation is one empty slide before either deck writes.
        KitLoopHold hold;
        ASSERT_TRUE(hold.held);
        for (Page* page : pages)
            page->send(R"(aichatapprove: {"action":"approve","requestId":"r1"})");
        ASSERT_TRUE(waitFor([&] { return asked() == before + 2; }));
    }
    for (Page* page : pages)
        EXPECT_NE(page->await("aichatresult: ").find(R"("displayCode":"deckReady")"), std::string::npos)
            << page->describe();
    first->send("save dontTerminateEdit=0 dontSaveIfUnmodified=0");
    EXPECT_TRUE(waitFor([&] { return savedContent(url()) == "Points\na b\n\f\nPoints\na b"; })) << savedContent(url());
}
} // namespace
