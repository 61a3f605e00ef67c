// The schedule tests' kit held to the real one: short scripts of what a broker
// sends, in rounds, go through the kit's own queue and drain (a Document on
// the stand-in office, on the test's thread) and through KitModel; both must
// answer the same, in the same order. A round is what the kit reads at once;
// a round marked long holds the kit in its save until the next round has
// come, as a busy core does.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "kit/Document.hpp"
#include "kit/test/DocumentFixture.hpp"
#include "wsd/test/KitModel.hpp"

namespace
{
using Lines = std::vector<std::string>;
using std::chrono::milliseconds;

struct Round
{
    Lines lines;
    /// Its saves keep the core busy until the next round is in the kit's socket.
    bool longSaves = false;
    /// Its saves fail in the core.
    bool failingSaves = false;
};

struct Script
{
    const char* name;
    std::vector<Round> rounds;
    /// The answers both kits give, as answerOf() shows them.
    Lines expected;
};

const std::string Load = "load";
const std::string Save = "save background= {\"DontTerminateEdit\" : { \"type\":\"boolean\", \"value\":true }}";
const std::string SaveIfModified = "save background= {\"DontTerminateEdit\" : { \"type\":\"boolean\", \"value\":true },"
                                   "\"DontSaveIfUnmodified\" : { \"type\":\"boolean\", \"value\":true }}";

std::string child(const std::string& id, const std::string& command) { return "child-" + id + ' ' + command; }
std::string session(const std::string& id) { return "session " + id + " doc-key 1"; }

/// What the broker and the page act on, in short: "s1 status viewid=0", "s1 viewinfo 0,1", "s1 editor 0",
/// "s1 loaded viewid=0 views=1 isfirst=true", "s1 save ok|unmodified|failed wasModified=true|false",
/// "s1 disconnected", "s1 modified|unmodified", "s1 error: ..."; empty for everything else a kit sends.
std::string answerOf(const std::string& message)
{
    if (!message.starts_with("client-"))
        return std::string();
    const std::size_t blank = message.find(' ');
    const std::string id = message.substr(7, blank - 7);
    const std::string body = message.substr(blank + 1);
    if (body.starts_with("loaded: "))
        return id + " loaded " + body.substr(8);
    if (body.starts_with("status: "))
    {
        const auto status = Poco::JSON::Parser().parse(body.substr(8)).extract<Poco::JSON::Object::Ptr>();
        return id + " status viewid=" + status->getValue<std::string>("viewid");
    }
    if (body.starts_with("viewinfo: "))
    {
        const auto views = Poco::JSON::Parser().parse(body.substr(10)).extract<Poco::JSON::Array::Ptr>();
        std::string ids;
        for (std::size_t i = 0; i < views->size(); ++i)
            ids += (i ? "," : "") + views->getObject(static_cast<unsigned>(i))->getValue<std::string>("id");
        return id + " viewinfo " + ids;
    }
    if (body.starts_with("editor: "))
        return id + " editor " + body.substr(8);
    if (body.starts_with("disconnected:"))
        return id + " disconnected";
    if (body.starts_with("error:"))
        return id + ' ' + body;
    if (body.starts_with("statechanged: .uno:ModifiedStatus="))
        return id + (body.ends_with("=true") ? " modified" : " unmodified");
    if (!body.starts_with("unocommandresult:") || body.find(".uno:Save") == std::string::npos)
        return std::string();
    const auto result =
        Poco::JSON::Parser().parse(body.substr(body.find('{'))).extract<Poco::JSON::Object::Ptr>();
    const std::string wasModified =
        std::string(" wasModified=") + (result->has("wasModified") ? result->get("wasModified").toString() : "absent");
    if (result->getValue<bool>("success"))
        return id + " save ok" + wasModified;
    const std::string value = result->getObject("result")->getValue<std::string>("value");
    return id + (value == "unmodified" ? " save unmodified" : " save failed") + wasModified;
}

void keepAnswer(Lines& answers, const std::string& message)
{
    const std::string answer = answerOf(message);
    if (!answer.empty())
        answers.push_back(answer);
}

/// The real kit's side: "session" lines as KitWebSocketHandler takes them, the rest queued.
Lines runRealKit(const Script& script)
{
    DocumentFixture kit;
    Lines answers;
    const auto drain = [&]
    {
        kit.document->drainQueue();
        for (std::string message = kit.pair.read(0); message != "<timeout>"; message = kit.pair.read(0))
            keepAnswer(answers, message);
    };
    for (const Round& round : script.rounds)
    {
        for (std::string line : round.lines)
        {
            if (line.starts_with("session "))
            {
                kit.document->createSession(line.substr(8, line.find(' ', 8) - 8));
                continue;
            }
            if (line.ends_with(' ' + Load))
                line += " url=" + kit.url + " jail=" + kit.url + " xjail=" + kit.url;
            if (round.failingSaves && line.find(" save ") != std::string::npos)
                kit.office.testing->failNext(".uno:Save", "boom");
            kit.document->queueMessage(std::vector<char>(line.begin(), line.end()));
        }
        // A long save holds the run loop: the next round is read before the quick pass that
        // would deliver what the save left queued.
        drain();
        while (!round.longSaves && (kit.document->getQueue().callbackSize() > 0 || kit.document->getQueue().size() > 0))
            drain();
    }
    while (kit.document->getQueue().callbackSize() > 0 || kit.document->getQueue().size() > 0)
        drain();
    return answers;
}

Lines runModel(const Script& script)
{
    Lines answers;
    const Round* current = nullptr;
    KitModel::Choices choices;
    choices.duration = [&](const std::string&, const std::string& command)
    { return current && current->longSaves && command.starts_with("save ") ? milliseconds(10) : milliseconds(0); };
    choices.saveFails = [&](const std::string&) { return current && current->failingSaves; };
    choices.wasModified = true;
    KitModel model([&](const std::string& message) { keepAnswer(answers, message); }, choices);
    // Round i is sent at 10i and the kit runs at 10i + 9: a long save ends as the next round runs.
    milliseconds at(0);
    for (const Round& round : script.rounds)
    {
        current = &round;
        for (const std::string& line : round.lines)
            model.receive(line, at);
        model.run(at + milliseconds(9));
        at += milliseconds(10);
    }
    current = nullptr;
    model.run(at + milliseconds(1000));
    return answers;
}

void PrintTo(const Script& script, std::ostream* out) { *out << script.name; }

const Round OneView{{session("s1"), child("s1", Load)}};
const Round TwoViews{{session("s1"), child("s1", Load), session("s2"), child("s2", Load)}};

const Script Scripts[] = {
    {"SaveThenDisconnectInOneRound",
     {OneView, {{child("s1", "textinput id=0 text=a"), child("s1", Save), child("s1", "disconnect")}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s1 editor -1", "s1 loaded viewid=0 views=1 isfirst=true",
      "s1 modified", "s1 unmodified", "s1 save ok wasModified=true", "s1 disconnected"}},
    {"SaveThenDisconnectBehindALongSave",
     {TwoViews, {{child("s1", "textinput id=0 text=a"), child("s1", Save)}, true},
      {{child("s2", Save), child("s2", "disconnect")}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s2 viewinfo 0", "s1 editor -1",
      "s1 loaded viewid=0 views=1 isfirst=true", "s2 status viewid=1", "s1 viewinfo 0,1", "s2 viewinfo 0,1",
      "s2 editor -1", "s2 loaded viewid=1 views=2 isfirst=false", "s1 modified", "s2 modified", "s1 unmodified",
      "s2 unmodified", "s1 save ok wasModified=true", "s2 save ok wasModified=false", "s2 disconnected",
      "s1 viewinfo 0"}},
    {"SaveAfterADisconnectIsDropped",
     {TwoViews, {{child("s2", "disconnect"), child("s2", Save)}}, {{child("s1", Save)}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s2 viewinfo 0", "s1 editor -1",
      "s1 loaded viewid=0 views=1 isfirst=true", "s2 status viewid=1", "s1 viewinfo 0,1", "s2 viewinfo 0,1",
      "s2 editor -1", "s2 loaded viewid=1 views=2 isfirst=false", "s2 disconnected", "s1 viewinfo 0",
      "s1 save ok wasModified=false"}},
    {"AnotherViewsSaveAnswersBeforeAViewLeaves",
     {TwoViews, {{child("s1", Save), child("s2", "disconnect")}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s2 viewinfo 0", "s1 editor -1",
      "s1 loaded viewid=0 views=1 isfirst=true", "s2 status viewid=1", "s1 viewinfo 0,1", "s2 viewinfo 0,1",
      "s2 editor -1", "s2 loaded viewid=1 views=2 isfirst=false", "s1 save ok wasModified=false", "s2 disconnected",
      "s1 viewinfo 0"}},
    {"LoadBehindALongSave",
     {OneView, {{child("s1", "textinput id=0 text=a"), child("s1", Save)}, true},
      {{session("s2"), child("s2", Load), child("s1", "disconnect")}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s1 editor -1", "s1 loaded viewid=0 views=1 isfirst=true",
      "s1 modified", "s1 unmodified", "s1 save ok wasModified=true", "s2 status viewid=1", "s1 viewinfo 0,1",
      "s2 viewinfo 0,1", "s2 editor -1", "s2 loaded viewid=1 views=2 isfirst=false", "s1 disconnected",
      "s2 viewinfo 1"}},
    {"UnmodifiedUnlessEdited",
     {OneView, {{child("s1", SaveIfModified)}}, {{child("s1", "textinput id=0 text=a"), child("s1", SaveIfModified)}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s1 editor -1", "s1 loaded viewid=0 views=1 isfirst=true",
      "s1 save unmodified wasModified=false", "s1 modified", "s1 unmodified", "s1 save ok wasModified=true"}},
    {"FailedSaveThenDisconnect",
     {OneView, {{child("s1", "textinput id=0 text=a"), child("s1", Save), child("s1", "disconnect")}, false, true}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s1 editor -1", "s1 loaded viewid=0 views=1 isfirst=true",
      "s1 modified", "s1 save failed wasModified=true", "s1 disconnected"}},
    {"SaveBeforeTheLoad",
     {{{session("s1"), child("s1", Save), child("s1", Load)}}},
     {"s1 error: cmd=save kind=nodocloaded", "s1 status viewid=0", "s1 viewinfo 0", "s1 editor -1",
      "s1 loaded viewid=0 views=1 isfirst=true"}},
    {"AnEditGoesOutBeforeAnotherViewsFailedSaveAndDisconnect",
     {TwoViews, {{child("s1", "textinput id=0 text=a"), child("s2", Save), child("s2", "disconnect")}, false, true}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s2 viewinfo 0", "s1 editor -1",
      "s1 loaded viewid=0 views=1 isfirst=true", "s2 status viewid=1", "s1 viewinfo 0,1", "s2 viewinfo 0,1",
      "s2 editor -1", "s2 loaded viewid=1 views=2 isfirst=false", "s1 modified", "s2 modified",
      "s2 save failed wasModified=true", "s2 disconnected", "s1 viewinfo 0"}},
    {"AnEditIsHeardByAViewNotYetLoaded",
     {OneView, {{session("s2"), child("s1", "textinput id=0 text=a")}}, {{child("s2", Load)}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s1 editor -1", "s1 loaded viewid=0 views=1 isfirst=true",
      "s1 modified", "s2 status viewid=1", "s1 viewinfo 0,1", "s2 viewinfo 0,1", "s2 editor -1",
      "s2 loaded viewid=1 views=2 isfirst=false"}},
    {"SaveForAnUnknownSessionIsDropped",
     {TwoViews, {{child("s3", Save), child("s1", "disconnect")}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s2 viewinfo 0", "s1 editor -1",
      "s1 loaded viewid=0 views=1 isfirst=true", "s2 status viewid=1", "s1 viewinfo 0,1", "s2 viewinfo 0,1",
      "s2 editor -1", "s2 loaded viewid=1 views=2 isfirst=false", "s1 disconnected", "s2 viewinfo 1"}},
    {"EveryCommandBeforeTheLoadIsRefusedButWhatItTakesBefore",
     {{{session("s1"), child("s1", "userpersistence true"), child("s1", "textinput id=0 text=a"), child("s1", Save),
        child("s1", "useractive"), child("s1", Load)}},
      {{child("s1", "textinput id=0 text=b")}}},
     {"s1 error: cmd=textinput kind=nodocloaded", "s1 error: cmd=save kind=nodocloaded",
      "s1 error: cmd=useractive kind=nodocloaded", "s1 status viewid=0", "s1 viewinfo 0", "s1 editor -1",
      "s1 loaded viewid=0 views=1 isfirst=true", "s1 modified"}},
    {"ALoadTellsEveryViewWhoIsThere",
     {TwoViews, {{session("s3"), child("s3", Load)}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s2 viewinfo 0", "s1 editor -1",
      "s1 loaded viewid=0 views=1 isfirst=true", "s2 status viewid=1", "s1 viewinfo 0,1", "s2 viewinfo 0,1",
      "s2 editor -1", "s2 loaded viewid=1 views=2 isfirst=false", "s3 status viewid=2", "s1 viewinfo 0,1,2",
      "s2 viewinfo 0,1,2", "s3 viewinfo 0,1,2", "s3 editor -1", "s3 loaded viewid=2 views=3 isfirst=false"}},
    {"AViewThatNeverLoadedLeaves",
     {OneView, {{session("s2"), child("s2", "disconnect")}}, {{child("s1", Save)}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s1 editor -1", "s1 loaded viewid=0 views=1 isfirst=true",
      "s2 disconnected", "s1 save ok wasModified=false"}},
    {"TheLastViewIsKeptForTheNextLoad",
     {OneView, {{child("s1", "disconnect"), session("s2")}}, {{child("s2", Load)}}},
     {"s1 status viewid=0", "s1 viewinfo 0", "s1 editor -1", "s1 loaded viewid=0 views=1 isfirst=true",
      "s1 disconnected", "s2 viewinfo 0", "s2 status viewid=1", "s2 viewinfo 1", "s2 editor -1",
      "s2 loaded viewid=1 views=1 isfirst=false"}},
};

class KitModelConformance : public ::testing::TestWithParam<Script>
{
};
} // namespace

TEST_P(KitModelConformance, ModelAnswersAsTheKit)
{
    const Script& script = GetParam();
    const Lines real = runRealKit(script);
    EXPECT_EQ(script.expected, real) << "the kit";
    EXPECT_EQ(real, runModel(script)) << "the model against the kit";
}

INSTANTIATE_TEST_SUITE_P(Scripts, KitModelConformance, ::testing::ValuesIn(Scripts),
                         [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });
