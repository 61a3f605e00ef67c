#pragma once
// Test helper for ChildSession handlers: one session whose Document is a
// recording stand-in, over a document opened directly in the stand-in office
// core. Handlers are called directly; the core's call log and the frames the
// session sent are what the tests read.

#include <dlfcn.h>

#include <filesystem>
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
#include "kit/OfficeCoreLoader.hpp"
#include "platform/officecore/OfficeCoreTesting.hpp"

/// A Document that keeps what the session sends.
class HandlerDocManager final : public DocumentManagerInterface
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
    const std::string& getDocPassword() const override { return docId; }
    bool haveDocPassword() const override { return false; }
    bool isDocPasswordProtected() const override { return false; }
    uint8_t getDocPasswordType() const override { return 0; }
    bool hasPasswordToModify() const override { return false; }
    void onUnload(const ChildSession&) override {}
    int countViews() const override { return document ? document->viewCount() : 0; }
    void notifyViewPart(int, const std::string&) override {}
    bool trackDocModifiedState(const std::string&) override { return false; }
    void updateActiveEditor(int, int) override {}
    std::map<int, std::string> getViewUserNames() const override { return userNames; }

    std::shared_ptr<TOKit> office;
    std::shared_ptr<TOKitDocument> document;
    std::vector<Frame> frames;
    std::vector<std::string> allClients;
    std::map<int, std::string> userNames;
    bool sendSucceeds = true;
    std::string docId = "1";
};

class HandlerTest : public testing::Test
{
protected:
    HandlerTest()
    {
        const std::string folder = std::filesystem::path(OFFICECORE_LIBRARY).parent_path().string();
        docs.office.reset(loadOfficeCore(folder.c_str(), "file:///tmp/tarnwick-profile"));
        void* library = ::dlopen(OFFICECORE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
        auto hook = reinterpret_cast<OfficeCoreTestingHook>(::dlsym(library, "tokit_standin_testing"));
        ::dlclose(library);
        core = hook(docs.office.get());
        session = std::make_shared<ChildSession>(nullptr, "s1", "jail-7", "", &docs);
    }

    ~HandlerTest() override
    {
        session.reset();
        docs.document.reset();
    }

    /// Opens a document (the extension decides its type) in view 0 and clears the call log.
    void load(const std::string& name, const std::string& content)
    {
        const std::string path = dir.write(name, content);
        docs.document.reset(docs.office->documentLoad(("file://" + path).c_str(), ""));
        ASSERT_TRUE(docs.document) << docs.office->lastErrorText();
        session->viewId = 0;
        core->clearCalls();
    }

    static StringVector tokens(const std::string& line) { return StringVector::tokenize(line); }

    /// The calls on the core since the last clear, each as "name arg1 arg2 ...".
    std::vector<std::string> calls() const
    {
        std::vector<std::string> result;
        for (const CoreCall& call : core->calls())
        {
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

    /// The messages sent to the client, without the "client-s1 " prefix.
    std::vector<std::string> sent() const
    {
        std::vector<std::string> result;
        for (const HandlerDocManager::Frame& frame : docs.frames)
        {
            EXPECT_EQ(0u, frame.data.rfind("client-s1 ", 0));
            result.push_back(frame.data.substr(10));
        }
        return result;
    }

    void clear()
    {
        core->clearCalls();
        docs.frames.clear();
        docs.allClients.clear();
    }

    TempDirectory dir;
    HandlerDocManager docs;
    OfficeCoreTesting* core = nullptr;
    std::shared_ptr<ChildSession> session;
};
