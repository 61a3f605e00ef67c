/*
 * Lets a test drive a real ChildSession and read what it sends. A Relay owns a RecordingDocManager
 * and a session pointing at it; what the session sends through the manager is stored in vectors,
 * and take or only then hands the text frames to the test and empties them. Documents come from
 * loadStandInDocument and have to be put into docs.document by the test, since the manager starts
 * without one. The office is one static object, so tests in a process share its state.
 */
#pragma once
// A ChildSession on a recording stand-in for its Document, with the stand-in
// office core behind it when a test needs a loaded document.

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kit/ChildSession.hpp"
#include "kit/OfficeCoreLoader.hpp"
#include "platform/officecore/OfficeCoreTesting.hpp"

namespace relaytest
{
/// The stand-in office through the real loader, shared by the tests.
struct StandInOffice
{
    StandInOffice()
    {
        const std::string folder = std::filesystem::path(OFFICECORE_LIBRARY).parent_path().string();
        office.reset(loadOfficeCore(folder.c_str(), "file:///tmp/tarnwick-profile"));
        // RTLD_NOLOAD gets a handle to the copy the loader already opened rather than loading
        // another, so the testing hook belongs to the same library that made the office. The
        // dlclose below gives back just the reference taken here.
        void* library = ::dlopen(OFFICECORE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
        auto hook = reinterpret_cast<OfficeCoreTestingHook>(::dlsym(library, "tokit_standin_testing"));
        ::dlclose(library);
        testing = hook(office.get());
    }

    std::shared_ptr<TOKit> office;
    OfficeCoreTesting* testing = nullptr;
};

inline StandInOffice& standIn()
{
    static StandInOffice instance;
    return instance;
}

/// A document file of the stand-in core; its extension gives its type.
inline std::shared_ptr<TOKitDocument> loadStandInDocument(const std::string& extension)
{
    const std::filesystem::path path = std::filesystem::temp_directory_path() / ("relay-test" + extension);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the core opens it. Each call with the same extension overwrites the same file.
    std::ofstream(path) << "First\fSecond\fThird\n";
    TOKitDocument* document = standIn().office->documentLoad(("file://" + path.string()).c_str(), "");
    if (!document)
        throw std::runtime_error("stand-in core did not open " + path.string());
    return std::shared_ptr<TOKitDocument>(document);
}

/// The session's Document as the relay sees it: records what reaches it.
class RecordingDocManager final : public DocumentManagerInterface
{
public:
    std::shared_ptr<TOKit> getQVKit() const override { return standIn().office; }
    std::shared_ptr<TOKitDocument> getQVKitDocument() const override
    {
        // Throws instead of returning null, so a session that reaches for a document fails loudly
        // unless the test has set one.
        if (!document)
            throw std::runtime_error("Document test is not loaded.");
        return document;
    }
    bool sendFrame(const char* buffer, std::size_t length, WSOpCode opCode) override
    {
        (opCode == WSOpCode::Binary ? binary : frames).emplace_back(buffer, length);
        return true;
    }
    bool sendToAllClients(const std::string& message) override { return sendFrame(message.data(), message.size(), WSOpCode::Text); }
    void trimIfInactive() override {}
    const std::string& getDocId() const override { return empty; }
    int getEditorId() const override { return -1; }
    const std::string& getDocPassword() const override { return empty; }
    bool haveDocPassword() const override { return false; }
    bool isDocPasswordProtected() const override { return false; }
    uint8_t getDocPasswordType() const override { return 0; }
    bool hasPasswordToModify() const override { return false; }
    void onUnload(const ChildSession&) override {}
    int countViews() const override { return 1; }
    void notifyViewPart(int viewId, const std::string& part) override { viewParts.emplace_back(viewId, part); }
    bool trackDocModifiedState(const std::string& payload) override
    {
        tracked.push_back(payload);
        return dropModified;
    }
    void updateActiveEditor(int viewId, int count) override { editorReports.emplace_back(viewId, count); }
    std::map<int, std::string> getViewUserNames() const override { return {}; }

    std::shared_ptr<TOKitDocument> document;
    std::vector<std::string> frames;
    std::vector<std::string> binary;
    std::vector<std::pair<int, std::string>> viewParts;
    std::vector<std::string> tracked;
    bool dropModified = false;
    std::vector<std::pair<int, int>> editorReports;

private:
    std::string empty;
};

struct Relay
{
    explicit Relay(const std::string& docType = "text")
    {
        session = std::make_shared<ChildSession>(std::shared_ptr<ProtocolHandlerInterface>(), "7", "jail", "", &docs);
        session->viewId = 0;
        session->docType = docType;
    }

    // The session was given a plain pointer to docs, and a test may keep a shared_ptr to the
    // session past this object, so the link is cut while docs still exists.
    ~Relay() { session->resetDocManager(); }

    /// What the client received, without the "client-7 " prefix, and forgets it.
    std::vector<std::string> take()
    {
        // Nine characters are cut from each frame, the length of the prefix that the session id
        // "7" gives. Binary messages are left in docs.binary.
        std::vector<std::string> messages;
        for (const std::string& frame : docs.frames)
            messages.push_back(frame.substr(std::string("client-7 ").size()));
        docs.frames.clear();
        return messages;
    }

    std::string only()
    {
        // Empties the frames even when the count is wrong, so one failure does not spill into the
        // next call.
        const std::vector<std::string> messages = take();
        EXPECT_EQ(1u, messages.size());
        return messages.empty() ? std::string() : messages.front();
    }

    RecordingDocManager docs;
    std::shared_ptr<ChildSession> session;
};

using Messages = std::vector<std::string>;
} // namespace relaytest
