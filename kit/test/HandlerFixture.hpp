/*
 * Lets a test call ChildSession handlers directly and see both of their effects:
 * docManager.texts() gives what would have gone to the client, calls() what reached the core. The
 * constructor loads the office library, fetches its test interface, opens a document and then puts
 * a session into the state that a finished load would leave. RecordingDocManager takes the place
 * of the real document and stores frames instead of sending them. The session holds a plain
 * pointer to it, so the session has to go first.
 */
#pragma once
// Test helper for ChildSession handlers: a stand-in office with its test
// interface, one loaded stand-in document, and a session whose document
// manager records every frame the session sends.

#include <dlfcn.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/StringVector.hpp"
#include "common/test/TempDirectory.hpp"
#include "kit/ChildSession.hpp"
#include "kit/OfficeCoreLoader.hpp"
#include "platform/officecore/OfficeCoreTesting.hpp"

/// A document manager that keeps what its sessions send.
class RecordingDocManager final : public DocumentManagerInterface
{
public:
    struct Frame
    {
        std::string text;
        WSOpCode opCode;
    };

    std::shared_ptr<TOKit> getQVKit() const override { return office; }
    std::shared_ptr<TOKitDocument> getQVKitDocument() const override
    {
        // Throws instead of returning null, so a test can reset document to see how a handler
        // copes with an unloaded one.
        if (!document)
            throw std::runtime_error("not loaded");
        return document;
    }
    bool sendFrame(const char* buffer, std::size_t length, WSOpCode opCode) override
    {
        // Runs before the frame is stored, so a send that fails by throwing leaves no trace in
        // frames.
        if (onSend)
            onSend(opCode);
        frames.push_back({ std::string(buffer, length), opCode });
        return true;
    }
    bool sendToAllClients(const std::string& message) override { return sendFrame(message.data(), message.size(), WSOpCode::Text); }
    void trimIfInactive() override {}
    const std::string& getDocId() const override { return docId; }
    int getEditorId() const override { return -1; }
    // haveDocPassword() answers false; the id merely provides a string to which a reference can be
    // returned.
    const std::string& getDocPassword() const override { return docId; }
    bool haveDocPassword() const override { return false; }
    bool isDocPasswordProtected() const override { return false; }
    uint8_t getDocPasswordType() const override { return 0; }
    bool hasPasswordToModify() const override { return passwordToModify; }
    void onUnload(const ChildSession&) override {}
    int countViews() const override { return 1; }
    void notifyViewPart(int, const std::string&) override {}
    bool trackDocModifiedState(const std::string&) override { return false; }
    void updateActiveEditor(int, int) override {}

    /// The text frames, without their "client-<id> " prefix.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> result;
        // Cuts after the first blank: "client-s1 status: x" gives "status: x". Without a blank,
        // find returns npos, adding 1 wraps to 0 and the whole text is kept. Binary frames are
        // skipped.
        for (const Frame& frame : frames)
            if (frame.opCode == WSOpCode::Text)
                result.push_back(frame.text.substr(frame.text.find(' ') + 1));
        return result;
    }

    std::shared_ptr<TOKit> office;
    std::shared_ptr<TOKitDocument> document;
    bool passwordToModify = false;
    std::string docId = "1";
    std::vector<Frame> frames;
    /// Called before a frame is kept; may throw to fail the send.
    std::function<void(WSOpCode)> onSend;
};

class HandlerFixture
{
public:
    /// content: the stand-in document's text; the extension of name gives its type.
    explicit HandlerFixture(const std::string& name = "drawing.odg", const std::string& content = "Shapes\n")
    {
        const std::string folder = std::filesystem::path(OFFICECORE_LIBRARY).parent_path().string();
        office.reset(loadOfficeCore(folder.c_str(), "file:///tmp/tarnwick-profile"));
        // RTLD_NOLOAD yields a handle to the library that loadOfficeCore has just loaded and does
        // not load it itself, so this must come after that call. The dlclose below gives back this
        // extra reference and leaves the library loaded.
        void* library = ::dlopen(OFFICECORE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
        auto hook = reinterpret_cast<OfficeCoreTestingHook>(::dlsym(library, "tokit_standin_testing"));
        ::dlclose(library);
        testing = hook(office.get());

        const std::string url = "file://" + dir.write(name, content);
        docManager.office = office;
        docManager.document.reset(office->documentLoad(url.c_str(), ""));
        if (!docManager.document)
            throw std::runtime_error("stand-in load failed: " + office->lastErrorText());

        session = std::make_shared<ChildSession>(nullptr, "s1", "jail", "", &docManager);
        // No load message passes through the session, so the fields that handlers depend on are
        // set by hand. The first view of a new document has id 0.
        session->viewId = 0;
        session->isDocLoaded = true;
        // Forgets the calls made by the load, so calls() starts with those of the handler under
        // test.
        testing->clearCalls();
    }

    ~HandlerFixture()
    {
        // The session goes first because it points to docManager, then the document, while the
        // office it came from is still held.
        session.reset();
        docManager.document.reset();
    }

    static StringVector tokens(const std::string& line) { return StringVector::tokenize(line); }

    /// The calls made on the core since the last clear, as "name arg1 arg2 ...".
    std::vector<std::string> calls(const std::string& only = std::string()) const
    {
        // A call dropView with the argument 1 becomes "dropView 1". The filter compares the whole
        // name, and the name stays in the result even when it is filtered.
        std::vector<std::string> result;
        for (const CoreCall& call : testing->calls())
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

    TempDirectory dir;
    std::shared_ptr<TOKit> office;
    OfficeCoreTesting* testing = nullptr;
    RecordingDocManager docManager;
    std::shared_ptr<ChildSession> session;
};
