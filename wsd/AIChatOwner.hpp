#pragma once
// AIChatOwner: what the AI chat assistant needs of the client session that owns
// it: frames to the client, the AI settings, the document broker's poll, kit
// and jail, the web client's files, and a strong reference that keeps the
// owner alive for a completion.
// Implemented by ClientSession; called on the document broker's thread.

#include <memory>
#include <string>

class SocketPoll;

/// The AI provider settings of one view, as texts.
struct AIChatSettings
{
    std::string apiKey;
    std::string model;
    std::string baseUrl;
    /// The view's "aiRequestTimeout" setting; may be empty.
    std::string requestTimeout;
};

/// The image provider settings of one view; an empty key or URL falls back to the chat's.
struct AIImageSettings
{
    std::string apiKey;
    std::string baseUrl;
    std::string model;
    std::string size;
};

class AIChatOwner
{
public:
    virtual ~AIChatOwner() = default;

    /// Queues a text frame for the client; false once the client is closed.
    virtual bool sendChatFrame(const std::string& text) = 0;
    virtual AIChatSettings getAIChatSettings() const = 0;
    virtual AIImageSettings getAIImageSettings() const = 0;
    /// True while the document broker exists.
    virtual bool hasDocumentBroker() const = 0;
    /// True when the document has changes the kit's saved file does not hold, or its broker is gone.
    virtual bool isDocumentModified() const = 0;
    /// Claims the document's only slide for a deck's first slide: true for the first claim of the
    /// document's views, false after it and when the broker is gone.
    virtual bool claimOnlySlide() = 0;
    /// The broker's poll; empty when the broker is gone or has none.
    virtual std::weak_ptr<SocketPoll> getBrokerPoll() const = 0;
    /// Sends a text command to the kit for this view; false when the broker is gone.
    virtual bool forwardToKit(const std::string& message) = 0;
    /// A strong reference to the owner (and so to its assistant).
    virtual std::shared_ptr<void> keepAlive() = 0;
    /// The local root of the document's jail; empty when the broker is gone or has no jail.
    virtual std::string getDocumentJailRoot() const = 0;
    /// The folder of the web client's files.
    virtual std::string getFileServerRoot() const = 0;
};
