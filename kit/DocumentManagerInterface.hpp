#pragma once
// What a ChildSession may ask of the Document that owns it. The Document
// alone implements it; sessions hold it through a plain pointer that the
// Document clears when it goes. Used on "qvkit_runloop" only.

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "kit/TOKit.hpp"
#include "net/WebSocketHandler.hpp"

class ChildSession;

/// The message kinds of RFC 6455 that the kit sends.
enum class WSOpCode : unsigned char
{
    Text = 1,
    Binary = 2
};

class DocumentManagerInterface
{
public:
    virtual ~DocumentManagerInterface() = default;

    /// The office object of the process.
    virtual std::shared_ptr<TOKit> getQVKit() const = 0;
    /// The loaded office document; throws std::runtime_error when there is none.
    virtual std::shared_ptr<TOKitDocument> getQVKitDocument() const = 0;

    /// Sends one message to the server; false when it could not be handed over.
    virtual bool sendFrame(const char* buffer, std::size_t length, WSOpCode opCode = WSOpCode::Text) = 0;
    /// Sends "client-all " + message.
    virtual bool sendToAllClients(const std::string& message) = 0;
    virtual void trimIfInactive() = 0;

    virtual const std::string& getDocId() const = 0;
    virtual int getEditorId() const = 0;
    virtual const std::string& getDocPassword() const = 0;
    virtual bool haveDocPassword() const = 0;
    virtual bool isDocPasswordProtected() const = 0;
    virtual uint8_t getDocPasswordType() const = 0;
    virtual bool hasPasswordToModify() const = 0;

    /// Destroys the session's office view, or keeps it as the document's last one.
    virtual void onUnload(const ChildSession& session) = 0;
    /// The office document's views; 0 when none is loaded.
    virtual int countViews() const = 0;

    // ---- relay ----
    /// Tells every other view that viewId now shows part.
    virtual void notifyViewPart(int viewId, const std::string& part) = 0;
    /// Follows a ".uno:ModifiedStatus=" report; true when the notification is to be dropped.
    virtual bool trackDocModifiedState(const std::string& payload) = 0;
    /// Another cursor move of viewId; count is its moves of the last 15 seconds.
    virtual void updateActiveEditor(int viewId, int count) = 0;

    // ---- handlers1 ----
    /// The user name of each view that has a user, by view id.
    virtual std::map<int, std::string> getViewUserNames() const = 0;
};
