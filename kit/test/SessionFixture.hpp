#pragma once
// Test helper for ChildSession: one session whose Document is a recording
// stand-in, over the stand-in office core (a document is opened in it only
// when a test asks). Operations are called directly; the core's call log and
// the frames the session sent are what the tests read.

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/StringVector.hpp"
#include "common/test/TempDirectory.hpp"
#include "kit/ChildSession.hpp"
#include "kit/DocumentManagerInterface.hpp"
#include "kit/test/TestOffice.hpp"

/// A Document that keeps what its session sends and asks.
class RecordingDocManager final : public DocumentManagerInterface
{
public:
    struct Frame
    {
        std::string data;
        WSOpCode opCode;
    };

    std::shared_ptr<TOKit> getQVKit() const override { return office; }
    std::shared_ptr<TOKitDocument> getQVKitDocument() const override
    {
        if (!document)
            throw std::runtime_error("Document is not loaded.");
        return document;
    }
    bool sendFrame(const char* buffer, std::size_t length, WSOpCode opCode) override
    {
        if (onSend)
            onSend(opCode);
        frames.push_back(Frame{ std::string(buffer, length), opCode });
        return sendSucceeds;
    }
    bool sendToAllClients(const std::string& message) override
    {
        allClients.push_back(message);
        return true;
    }
    void trimIfInactive() override {}
    const std::string& getDocId() const override { return docId; }
    int getEditorId() const override { return -1; }
    const std::string& getDocPassword() const override { return password; }
    bool haveDocPassword() const override { return passwordProvided; }
    bool isDocPasswordProtected() const override { return passwordProtected; }
    uint8_t getDocPasswordType() const override { return passwordType; }
    bool hasPasswordToModify() const override { return passwordToModify; }
    void onUnload(const ChildSession&) override {}
    int countViews() const override { return document ? document->viewCount() : 0; }
    void notifyViewPart(int viewId, const std::string& part) override { viewParts.emplace_back(viewId, part); }
    bool trackDocModifiedState(const std::string& payload) override
    {
        tracked.push_back(payload);
        return dropModified;
    }
    void updateActiveEditor(int viewId, int count) override { editorReports.emplace_back(viewId, count); }
    std::map<int, std::string> getViewUserNames() const override { return userNames; }

    std::shared_ptr<TOKit> office;
    std::shared_ptr<TOKitDocument> document;
    std::string docId = "1";
    std::string password;
    bool passwordToModify = false;
    /// Returned by isDocPasswordProtected.
    bool passwordProtected = false;
    /// Returned by haveDocPassword.
    bool passwordProvided = false;
    /// Returned by getDocPasswordType (1: the password is one to modify).
    uint8_t passwordType = 0;
    std::map<int, std::string> userNames;

    std::vector<Frame> frames;
    std::vector<std::string> allClients;
    /// Returned by sendFrame.
    bool sendSucceeds = true;
    /// Called before a frame is kept; may throw to fail the send.
    std::function<void(WSOpCode)> onSend;

    std::vector<std::pair<int, std::string>> viewParts;
    std::vector<std::string> tracked;
    /// Returned by trackDocModifiedState.
    bool dropModified = false;
    std::vector<std::pair<int, int>> editorReports;
};

class SessionFixture
{
public:
    /// A session (view 0) without a document.
    explicit SessionFixture(const std::string& sessionId = "s1")
    {
        const TestOffice own;
        office = own.office;
        core = own.testing;
        docs.office = office;
        session = std::make_shared<ChildSession>(nullptr, sessionId, "jail-7", "", &docs);
        session->viewId = 0;
        core->clearCalls();
    }

    /// A session with a loaded document: content is its text, the extension of name gives its type.
    SessionFixture(const std::string& name, const std::string& content)
        : SessionFixture()
    {
        load(name, content);
        session->isDocLoaded = true;
    }

    ~SessionFixture()
    {
        session->resetDocManager();
        session.reset();
        docs.document.reset();
    }

    SessionFixture(const SessionFixture&) = delete;
    SessionFixture& operator=(const SessionFixture&) = delete;

    /// Opens a document in view 0 and clears the call log.
    void load(const std::string& name, const std::string& content)
    {
        const std::string path = dir.write(name, content);
        docs.document.reset(office->documentLoad(("file://" + path).c_str(), ""));
        if (!docs.document)
            throw std::runtime_error("stand-in load failed: " + office->lastErrorText());
        session->viewId = 0;
        core->clearCalls();
    }

    static StringVector tokens(const std::string& line) { return StringVector::tokenize(line); }

    /// The calls on the core since the last clear (only those named so, when given), as "name arg1 arg2 ...".
    std::vector<std::string> calls(const std::string& only = std::string()) const
    {
        std::vector<std::string> result;
        for (const CoreCall& call : core->calls())
        {
            if (!only.empty() && call.name != only)
                continue;
            std::string text = call.name;
            for (const std::string& arg : call.args)
                text += ' ' + arg;
            result.push_back(text);
        }
        return result;
    }

    /// The calls of one name, with their arguments.
    std::vector<std::vector<std::string>> callsOf(const std::string& name) const
    {
        std::vector<std::vector<std::string>> result;
        for (const CoreCall& call : core->calls())
            if (call.name == name)
                result.push_back(call.args);
        return result;
    }

    /// Every message sent to the client, without its "client-<id> " prefix.
    std::vector<std::string> sent() const
    {
        std::vector<std::string> result;
        for (const RecordingDocManager::Frame& frame : docs.frames)
        {
            EXPECT_EQ(0u, frame.data.rfind(prefix(), 0)) << frame.data;
            result.push_back(frame.data.substr(prefix().size()));
        }
        return result;
    }

    /// The text messages sent to the client, without their "client-<id> " prefix.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> result;
        for (const RecordingDocManager::Frame& frame : docs.frames)
            if (frame.opCode == WSOpCode::Text)
                result.push_back(frame.data.substr(frame.data.find(' ') + 1));
        return result;
    }

    /// The frames of one kind as sent, prefix included.
    std::vector<std::string> framesOf(WSOpCode opCode) const
    {
        std::vector<std::string> result;
        for (const RecordingDocManager::Frame& frame : docs.frames)
            if (frame.opCode == opCode)
                result.push_back(frame.data);
        return result;
    }

    /// texts(), and forgets every frame sent so far.
    std::vector<std::string> take()
    {
        std::vector<std::string> result = texts();
        docs.frames.clear();
        return result;
    }

    /// The one text message sent since the last take.
    std::string only()
    {
        const std::vector<std::string> messages = take();
        EXPECT_EQ(1u, messages.size());
        return messages.empty() ? std::string() : messages.front();
    }

    /// Forgets the core's calls and what was sent.
    void clear()
    {
        core->clearCalls();
        docs.frames.clear();
        docs.allClients.clear();
    }

    TempDirectory dir;
    std::shared_ptr<TOKit> office;
    OfficeCoreTesting* core = nullptr;
    RecordingDocManager docs;
    std::shared_ptr<ChildSession> session;

private:
    std::string prefix() const { return "client-" + session->getId() + ' '; }
};
