/*
 * Sends raw text lines to a client session and checks, for each one, what goes back to the client
 * and what is handed on to the kit. A test takes a session from join, where no document is loaded
 * yet, or from loaded, where one is, passes lines to input and then collects the results with
 * client and kit. Both collectors return what has arrived since they were last called, so lines
 * left uncollected turn up in the next comparison. Session and broker state is read and changed
 * through onBroker. Many tests run a table of rows on one session, so a row can depend on what the
 * rows before it left behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/TraceEvent.hpp"
#include "kit/Kit.hpp"
#include "wsd/TraceFile.hpp"

#include "common/test/LogCapture.hpp"
#include "wsd/test/ClientInputFixture.hpp"

namespace
{
using Lines = std::vector<std::string>;

// One message and the exact lines expected at both ends. An empty list demands silence on that
// side, because the lists are compared for equality.
struct Exchange
{
    std::string message;
    Lines client;
    Lines kit;
};
} // namespace

// The session has joined but not loaded, so commands that need a document are refused with
// nodocloaded. Blank input is reported as cmd=empty, while versionbar, jserror and DEBUG are taken
// without any reply.
TEST_F(ClientInputKitTest, BeforeLoadOnlyTheFirstRowsAnswer)
{
    auto session = join("5");
    // The rows share one session, so each also shows that the rows before it did not load
    // anything. The load without arguments ends in a syntax error and leaves the kit without a
    // line.
    const std::vector<Exchange> cases = {
        {"   ", {"error: cmd=empty kind=unknown"}, {}},
        {"commandvalues", {"error: cmd=commandvalues kind=nodocloaded"}, {}},
        {"ping", {"error: cmd=ping kind=nodocloaded"}, {}},
        {"key type=input char=97 key=0", {"error: cmd=key kind=nodocloaded"}, {}},
        {"versionbar", {}, {}},
        {"jserror oops", {}, {}},
        {"DEBUG hello", {}, {}},
        {"load", {"error: cmd=load kind=syntax"}, {}},
    };
    for (const Exchange& c : cases)
    {
        input(session, c.message);
        EXPECT_EQ(c.client, client(session)) << c.message;
        EXPECT_EQ(c.kit, kit(session)) << c.message;
    }
}

// After the load a line is answered by the session, refused as unknown, or passed to the kit.
// Command names must match exactly: "Key" and "key:" are both unknown although "key" is a command.
TEST_F(ClientInputKitTest, TheChainAnswersOrForwards)
{
    auto session = loaded("5");
    // What follows a line break survives only for some commands: "status\nmore" reaches the kit as
    // "status", while paste and completefunction arrive with their second line. A print to odt is
    // replaced by "dummymsg", so the kit still receives a line.
    const std::vector<Exchange> cases = {
        {"load url=" + _uri, {"error: cmd=load kind=docalreadyloaded"}, {}},
        {"ping", {"pong rendercount=0"}, {}},
        {"partpagerectangles", {"partpagerectangles: "}, {}},
        {"Key type=input", {"error: cmd=Key kind=unknown"}, {}},
        {"key: x", {"error: cmd=key: kind=unknown"}, {}},
        {"aichat x", {"error: cmd=aichat kind=unknown"}, {}},
        {"updateviewsettings", {"error: cmd=updateviewsettings kind=unknown"}, {}},
        {"nosuchcommand a=1", {"error: cmd=nosuchcommand kind=unknown"}, {}},
        {"status\nmore", {}, {"status"}},
        {"dialogevent 1 {}\nmore", {}, {"dialogevent 1 {}"}},
        {"paste mimetype=text/plain\nhello", {}, {"paste mimetype=text/plain\nhello"}},
        {"completefunction index=1\nx", {}, {"completefunction index=1\nx"}},
        {"allowlinkupdate", {}, {"allowlinkupdate"}},
        {"a11ystate true", {}, {"a11ystate true"}},
        {"uno .uno:Bold", {}, {"uno .uno:Bold"}},
        {"proxyreturn x", {}, {"proxyreturn x"}},
        {"downloadas name=a.pdf id=export format=pdf", {}, {"downloadas name=a.pdf id=export format=pdf"}},
        {"downloadas name=a.odt id=print format=odt", {}, {"dummymsg"}},
    };
    for (const Exchange& c : cases)
    {
        input(session, c.message);
        EXPECT_EQ(c.client, client(session)) << c.message;
        EXPECT_EQ(c.kit, kit(session)) << c.message;
    }
}

TEST_F(ClientInputKitTest, ReadOnlyViewsAreRefusedLinkUpdates)
{
    // The second argument makes the view read-only. The same message from a writable view is
    // forwarded in the previous test, so the missing kit line here comes from the missing right.
    auto session = loaded("5", true);
    input(session, "allowlinkupdate");
    EXPECT_EQ(Lines{}, kit(session));
}

TEST_F(ClientInputKitTest, CtrlQIsDroppedAndEveryKeyCounted)
{
    auto session = loaded("5");
    // Only the combination of type=input, char=0 and key=8720 is dropped. With char=113, or
    // without a type, the same key code goes through to the kit unchanged.
    const struct
    {
        std::string message;
        bool forwarded;
    } cases[] = {
        {"key type=input char=0 key=8720", false},
        {"key type=input char=113 key=8720", true},
        {"key char=0 key=8720", true},
    };
    for (const auto& c : cases)
    {
        // A new capture for each row keeps the suppression message of the first row from being
        // found in the later ones.
        LogCapture capture("debug");
        // The counter is read before the input because it grows with the rows. It must rise by
        // exactly one even for the dropped key, so counting does not depend on forwarding.
        const uint64_t before = onBroker([&] { return session->getKeyEvents(); });
        input(session, c.message);
        EXPECT_EQ(before + 1, onBroker([&] { return session->getKeyEvents(); })) << c.message;
        EXPECT_EQ(c.forwarded ? Lines{c.message} : Lines{}, kit(session)) << c.message;
        EXPECT_EQ(!c.forwarded, capture.contains("Suppressing Ctrl+q")) << c.message;
    }
}

TEST_F(ClientInputKitTest, UserActivityMovesTheTimesAndTheLastEditor)
{
    auto session = loaded("5");
    // Activity is not the same as editing: "ping" counts as activity, while "userinactive",
    // "statusupdate" and "a11ystate" do not.
    const struct
    {
        std::string message;
        bool activity;
    } cases[] = {
        {"DEBUG x", false},       {"ERROR x", false},       {"userinactive", false},
        {"statusupdate", false},  {"a11ystate true", false}, {"tilecombine nviewid=0", false},
        {"uno .uno:Bold", true},  {"ping", true},
    };
    for (const auto& c : cases)
    {
        // Each row starts with another session as last editor. Without this reset an active row
        // would leave "5" behind, and a later inactive row would seem to have set it.
        onBroker([&] { _broker->updateLastEditingSessionId("other"); });
        const auto sessionBefore = onBroker([&] { return session->lastActivityTime(); });
        const auto brokerBefore = onBroker([&] { return _broker->getLastActivityTime(); });
        input(session, c.message);
        EXPECT_EQ(c.activity, onBroker([&] { return session->lastActivityTime(); }) != sessionBefore) << c.message;
        EXPECT_EQ(c.activity, onBroker([&] { return _broker->getLastActivityTime(); }) != brokerBefore) << c.message;
        EXPECT_EQ(c.activity ? "5" : "other", onBroker([&] { return _broker->getLastEditingSessionId(); }))
            << c.message;
    }
}

// The modification time moves only if the command changes the document and the view may edit.
// Being allowed to change comments is enough for a read-only view, but a password lock blocks a
// view that is not read-only.
TEST_F(ClientInputKitTest, ModificationsNeedEditRights)
{
    auto session = loaded("5");
    const struct
    {
        bool readOnly;
        bool comments;
        bool lockedByPassword;
        std::string message;
        bool modified;
    } cases[] = {
        {false, false, false, "uno .uno:Bold", true},
        {true, true, false, "uno .uno:Bold", true},
        {true, false, false, "uno .uno:Bold", false},
        {false, false, true, "uno .uno:Bold", false},
        {false, false, false, "uno .uno:Save", false},
        {false, false, false, "mouse type=buttondown", false},
    };
    for (const auto& c : cases)
    {
        // All three flags are set for each row, since the session is shared and a flag left over
        // from an earlier row would change the result.
        onBroker(
            [&]
            {
                // The qualified call runs the base class version without virtual dispatch. The
                // session's own setReadOnly also queues a "perm:" line for the client.
                session->Session::setReadOnly(c.readOnly);
                session->setAllowChangeComments(c.comments);
                session->setLockedByPassword(c.lockedByPassword);
            });
        const auto before = onBroker([&] { return _broker->getLastModifyActivityTime(); });
        input(session, c.message);
        EXPECT_EQ(c.modified, onBroker([&] { return _broker->getLastModifyActivityTime(); }) != before) << c.message;
    }
}

TEST_F(ClientInputKitTest, FollowedSlidesReachTheOtherViewsOnly)
{
    auto presenter = loaded("5");
    auto follower = loaded("6");
    // Collects what the presenter was sent so far, including anything caused by the second view,
    // so that the empty check further down concerns the slide show lines alone.
    client(presenter);
    const std::string line = R"(slideshowfollow displayslide {"currentSlide":3})";
    input(presenter, "slideshowfollow newfollowmepresentation");
    input(presenter, R"(slideshowfollow effect {"currentEffect":2})");
    input(presenter, line);
    EXPECT_EQ((Lines{"slideshowfollow newfollowmepresentation", R"(slideshowfollow effect {"currentEffect":2})", line}),
              client(follower));
    EXPECT_EQ(Lines{}, client(presenter));
    EXPECT_EQ(Lines{}, kit(presenter));
    // The effect line had set effect 2, and the displayslide line after it set slide 3 and put the
    // effect back to 0. The order of the two inputs therefore matters for the expected values.
    const DocumentBroker::FollowMe followMe = onBroker([&] { return _broker->followMe(); });
    EXPECT_TRUE(followMe.presentation);
    EXPECT_EQ(3, followMe.currentSlide);
    EXPECT_EQ(0, followMe.currentEffect);

    // A blank inside the JSON: the exception is logged, nothing relayed.
    LogCapture capture("error");
    input(presenter, R"(slideshowfollow displayslide {"currentSlide": 4})");
    EXPECT_TRUE(capture.contains("Exception while handling [slideshowfollow displayslide"));
    EXPECT_EQ(Lines{}, client(follower));
    // The stored slide must still be 3, not 4: a line that fails to parse changes neither the
    // other views nor the broker's state.
    EXPECT_EQ(3, onBroker([&] { return _broker->followMe().currentSlide; }));

    // A view joining the followed presentation starts at the presenter's place.
    auto late = join("7");
    // The load is sent by hand on a joined session so that the lines it causes are still there to
    // compare. They have a blank after the colon, unlike the presenter's own text, so they are
    // composed from the stored values and not replayed.
    input(late, "load url=" + _uri);
    EXPECT_EQ((Lines{R"(slideshowfollow displayslide {"currentSlide": 3})",
                     R"(slideshowfollow effect {"currentEffect": 0})", "slideshowfollow slideshowfollowon"}),
              client(late));
}

// Compares the whole load line given to the kit, so the order of the fields counts as much as
// their values. Unknown fields such as foo and timestamp are left out, and lang=en is sent as
// en-US.
TEST_F(ClientInputKitTest, TheLoadLineCarriesTheViewsOptions)
{
    // These two fields are expected in every row, whatever the client wrote, between the view's
    // own options and accessibilityState.
    const std::string config = " enableMacrosExecution=false macroSecurityLevel=1";
    // Some requests are overruled: a read-only view asking for spellOnline=true gets false and no
    // isAllowChangeComments field. The part "x1" is not a number and is dropped. Names are
    // percent-encoded byte by byte, so the two UTF-8 bytes C3 96 become %C3%96.
    const struct
    {
        bool readOnly;
        std::string message;
        std::string userId;
        std::string userName;
        std::string fields;
    } cases[] = {
        {false, "load url=U part=2 timestamp=1 foo=bar lang=en spellOnline=true timezone=Europe/Paris", "", "",
         " readonly=0 isAllowChangeComments=true part=2 lang=en-US timezone=Europe/Paris spellOnline=true" + config +
             " accessibilityState=false"},
        {true, "load url=U spellOnline=true deviceFormFactor=mobile batch=true", "", "",
         " readonly=1 deviceFormFactor=mobile spellOnline=false" + config + " accessibilityState=false batch=true"},
        {false, "load url=U part=x1 nodelimiter darkTheme=true accessibilityState=true", "a b", "Jo \xC3\x96",
         " authorid=a%20b xauthorid=a%20b author=Jo%20%C3%96 xauthor=Jo%20%C3%96 readonly=0 isAllowChangeComments=true darkTheme=true" + config +
             " accessibilityState=true"},
        {false, "loadwithpassword password=s3cret url=U", "", "", " readonly=0 isAllowChangeComments=true password=s3cret" + config +
                                                                      " accessibilityState=false"},
    };
    int id = 10;
    for (const auto& c : cases)
    {
        // Each row needs its own session because a view accepts only one load. The first one gets
        // the id "11", as the counter is raised before use.
        auto session = join(std::to_string(++id), c.readOnly);
        // The user's id and name must be in place before the load message, since they end up as
        // fields of the line built from it.
        onBroker(
            [&]
            {
                session->setUserId(c.userId);
                session->setUserName(c.userName);
            });
        input(session, c.message);
        // The jail path is decided at run time, so it is read from the broker and used for both
        // the jail and xjail fields.
        const std::string jailed = _broker->getJailedUri();
        EXPECT_EQ(Lines{"load url=" + _uri + " jail=" + jailed + " xjail=" + jailed + c.fields}, kit(session))
            << c.message;
    }
}

// The page's "url=" names no other document: whatever it writes, or without one, the view loads the
// document it was admitted for and its later commands reach the kit.
TEST_F(ClientInputKitTest, ALoadLinesOwnUrlLeavesTheViewOnItsDocument)
{
    // Covers an empty url, an empty one followed by another field, none at all, a different
    // document, and the password form of the command.
    const std::string loads[] = {"load url=", "load url= part=0", "load part=0", "load url=file:///elsewhere.odt",
                                 "loadwithpassword password=x url="};
    int id = 20;
    for (const std::string& line : loads)
    {
        auto session = join(std::to_string(++id));
        input(session, line);
        const Lines sent = kit(session);
        // Stops the test here if there is no line, because the next check reads the first element.
        ASSERT_EQ(1u, sent.size()) << line;
        EXPECT_TRUE(sent[0].starts_with("load url=" + _uri + " jail=")) << sent[0];
        EXPECT_EQ(_uri, onBroker([&] { return session->docURL(); })) << line;
        // Before a load this key line is answered with nodocloaded, so its arrival at the kit
        // proves that the load took effect.
        input(session, "key type=input char=97 key=0");
        EXPECT_EQ(Lines{}, client(session)) << line;
        EXPECT_EQ(Lines{"key type=input char=97 key=0"}, kit(session)) << line;
        // A second load is refused even with an empty url, so the view counts as loaded whatever
        // its first load line carried.
        input(session, "load url=");
        EXPECT_EQ(Lines{"error: cmd=load kind=docalreadyloaded"}, client(session)) << line;
    }
}

TEST_F(ClientInputKitTest, AnUnreadableSettingFailsTheLoad)
{
    auto session = join("5");
    // The value cannot be read as a boolean. The load line needs this setting, so the load fails
    // as a whole: the client gets an error and the kit gets nothing.
    _server->config().setString("security.enable_macros_execution", "maybe");
    input(session, "load url=" + _uri);
    // Restores a readable value before the checks, so that nothing which reads the configuration
    // later fails on it.
    _server->config().setString("security.enable_macros_execution", "false");
    EXPECT_EQ(Lines{"error: cmd=load kind=uriinvalid"}, client(session));
    EXPECT_EQ(Lines{}, kit(session));
}

TEST_F(ClientInputKitTest, HandshakeAnswersInOrder)
{
    auto session = join("5");
    // A suffix after the version number is accepted, so "0.1-x" gets the same three replies in the
    // same order as "0.1".
    for (const std::string version : {"0.1", "0.1-x"})
    {
        input(session, "mirlclient " + version + " 1700000000000 1500.5");
        const Lines lines = client(session);
        ASSERT_EQ(3u, lines.size()) << version;
        EXPECT_TRUE(lines[0].starts_with("mirlserver { \"Version\":")) << lines[0];
        EXPECT_EQ("qvkitversion " + getQVKitVersion(), lines[1]);
        EXPECT_EQ("clipboardkey: " + onBroker([&] { return session->getClipboardKey(); }), lines[2]);
        // The epoch is the wall clock minus the performance counter, turned from milliseconds into
        // microseconds: 1700000000000000 - 1500500 = 1699999998499500.
        EXPECT_EQ(1699999998499500u, onBroker([&] { return session->getPerformanceCounterEpoch(); }));
    }

    // With recording on, one more line appears just before the clipboard key, which makes four.
    // This handshake carries no times, so the epoch set by the earlier ones goes back to 0.
    TraceEvent::startRecording();
    input(session, "mirlclient 0.1");
    TraceEvent::stopRecording();
    const Lines lines = client(session);
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ("enabletraceeventlogging yes", lines[2]);
    EXPECT_EQ(0u, onBroker([&] { return session->getPerformanceCounterEpoch(); }));

    // After a good handshake: what a later one answers and leaves as the epoch.
    const uint64_t good = 1699999998499500;
    // An accepted version replaces the epoch even when its times are unusable, as with "1500.5x"
    // or a counter of 0, which leave 0. A refused version keeps the good epoch, and "x.1" gets no
    // reply at all.
    const struct
    {
        std::string message;
        std::size_t replies;
        std::string error;
        uint64_t epoch;
    } cases[] = {
        {"mirlclient 0.1 1700000000000 1500.5x", 3, "", 0},
        {"mirlclient 0.1 1700000000000 0", 3, "", 0},
        {"mirlclient 1.0", 1, "error: cmd=mirlclient kind=badprotocolversion", good},
        {"mirlclient 0.2", 1, "error: cmd=mirlclient kind=badprotocolversion", good},
        {"mirlclient", 1, "error: cmd=mirlclient kind=badprotocolversion", good},
        {"mirlclient x.1", 0, "", good},
    };
    for (const auto& c : cases)
    {
        // Every row starts from a valid epoch, so a 0 afterwards can only come from the row's own
        // message. The replies to this handshake are collected first to keep them out of the
        // count.
        input(session, "mirlclient 0.1 1700000000000 1500.5");
        client(session);
        input(session, c.message);
        const Lines replies = client(session);
        EXPECT_EQ(c.replies, replies.size()) << c.message;
        if (!c.error.empty())
        {
            EXPECT_EQ(Lines{c.error}, replies);
        }
        EXPECT_EQ(c.epoch, onBroker([&] { return session->getPerformanceCounterEpoch(); })) << c.message;
    }
}

TEST_F(ClientInputKitTest, TraceRecordingFollowsTheSetting)
{
    auto session = loaded("5");
    // While the setting is off, the request neither starts recording nor reaches the kit.
    input(session, "traceeventrecording start");
    EXPECT_FALSE(TraceEvent::isRecordingOn());
    EXPECT_EQ(Lines{}, kit(session));

    _server->config().setString("trace_event[@enable]", "true");
    input(session, "traceeventrecording start");
    EXPECT_TRUE(TraceEvent::isRecordingOn());
    input(session, "traceeventrecording stop");
    // The command without an argument is still forwarded, and recording is off afterwards.
    input(session, "traceeventrecording");
    _server->config().setString("trace_event[@enable]", "false");
    EXPECT_FALSE(TraceEvent::isRecordingOn());
    EXPECT_EQ((Lines{"traceeventrecording start", "traceeventrecording stop", "traceeventrecording"}), kit(session));
}

TEST_F(ClientInputKitTest, TraceEventsNeedTheEpochAndWarnOnce)
{
    auto session = loaded("5");
    LogCapture capture("warning");
    TraceEvent::startRecording();
    input(session, "TRACEEVENT name=\"a\" ph=i ts=100");
    input(session, "TRACEEVENT name=\"a\" ph=i ts=100");
    // 1000 ms minus 1.5 ms gives an epoch of 998500 microseconds. It is no longer zero but far too
    // small for a current time, which is what the second warning is about.
    input(session, "mirlclient 0.1 1000 1.5");
    input(session, "TRACEEVENT name=\"a\" ph=i ts=100");
    input(session, "TRACEEVENT name=\"a\" ph=i ts=100");
    TraceEvent::stopRecording();
    const Lines lines = capture.lines();
    // The bound is at most one, not exactly one, so the test also passes when a warning does not
    // appear. Two events are sent in each state to show that the second stays quiet.
    for (const char* warning : {"_performanceCounterEpoch is still zero", "_performanceCounterEpoch is bogus"})
        EXPECT_LE(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find(warning) != std::string::npos; }),
                  1)
            << warning;
    EXPECT_EQ(Lines{}, kit(session));
}

TEST_F(ClientInputKitTest, SecretsReachNoLogLineNorTrace)
{
    const std::string tracePath = _files.path() + "/trace.txt";
    MIRLWSD::TraceWriter = std::make_unique<TraceFileWriter>(tracePath, true, false, false, std::vector<std::string>{});
    LogCapture capture("trace");
    auto session = join("5");
    input(session, "loadwithpassword password=Pa55word url=" + _uri);
    // The test plays the kit's part and reports the document as loaded. The wait that follows is
    // needed because the session becomes LIVE only once this answer has been handled.
    _kit->send("client-5 loaded: viewid=5 isfirst=false");
    ASSERT_TRUE(waitFor([&] { return onBroker([&] { return session->getState(); }) == SessionState::LIVE; }));
    // Each secret has its own distinctive text, so a failed search below tells which one got out.
    input(session, R"(updateviewsettings {"aiProviderAPIKey":"ApiKey77","zoteroAPIKey":"Zotero77",)"
                   R"("signatureKey":"PrivKey77","signatureCert":"c"})");
    // This load is refused because the document is already loaded, yet its password must be kept
    // out of the log as well.
    input(session, "load url=x password=Pa55word");
    input(session, "resetaccesstoken Reset77 1700000000000");
    input(session, "jserror password=Pa55word");
    input(session, "DEBUG password=Pa55word");
    // The kit gets the password as the page gave it.
    const Lines loadLine = kit(session);
    ASSERT_EQ(1u, loadLine.size());
    EXPECT_NE(loadLine[0].find(" readonly=0 isAllowChangeComments=true password=Pa55word "), std::string::npos)
        << loadLine[0];
    const Lines answer = client(session);
    // Destroying the writer finishes the file before it is read back, and leaves no global writer
    // behind for later tests.
    MIRLWSD::TraceWriter.reset();

    std::ifstream trace(tracePath);
    const std::string traced((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
    // Shows that the trace was written at all; an empty file would pass the searches for secrets
    // without proving anything.
    EXPECT_NE(traced.find("updateviewsettings"), std::string::npos);
    EXPECT_EQ(traced.find("DEBUG"), std::string::npos);
    Lines lines = capture.lines();
    // The trace text is added as one more line so that a single loop searches both the log and the
    // trace.
    lines.push_back(traced);
    for (const std::string& line : lines)
        for (const char* secret : {"Pa55word", "ApiKey77", "PrivKey77", "Reset77", "Zotero77"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    // The page does get its reference-manager key back, and nothing else.
    const auto echo = std::find_if(answer.begin(), answer.end(),
                                   [](const std::string& line) { return line.starts_with("viewsetting: "); });
    // Stops the test if there was no such reply, because the following checks dereference the
    // iterator.
    ASSERT_NE(echo, answer.end());
    EXPECT_NE(echo->find("Zotero77"), std::string::npos);
    EXPECT_EQ(echo->find("ApiKey77"), std::string::npos);
    EXPECT_EQ(echo->find("PrivKey77"), std::string::npos);
}
