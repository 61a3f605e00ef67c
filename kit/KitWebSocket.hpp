#pragma once
// KitWebSocketHandler: the kit's end of its connection to the server. Reads
// every server line, creates the kit's Document on the first "session" line,
// queues the document's work and ends the kit on "exit" or disconnection.
// Owned by its socket in the kit's poll; runs on "qvkit_runloop" only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/TOKit.hpp"
#include "net/WebSocketHandler.hpp"

class Document;
class KitSocketPoll;

class KitWebSocketHandler final : public WebSocketHandler
{
public:
    KitWebSocketHandler(const std::string& socketName, const std::shared_ptr<TOKit>& office,
                        const std::string& jailId, const std::shared_ptr<KitSocketPoll>& ksPoll,
                        uint32_t mobileAppDocId);
    ~KitWebSocketHandler() override;

    void enableProcessInput(bool enable = true) override;
    void onDisconnect() override;
    void handleMessage(const std::vector<char>& data) override;

    const std::shared_ptr<Document>& getDocument() const { return _document; }

private:
    void handleSessionMessage(const class StringVector& tokens);
    void handleExit();
    void queueMessage(const std::string& firstToken, const std::vector<char>& data);

    const std::string _socketName;
    std::shared_ptr<TOKit> _office;
    const std::string _jailId;
    std::string _docKey;
    std::shared_ptr<Document> _document;
    std::shared_ptr<KitSocketPoll> _ksPoll;
    const uint32_t _mobileAppDocId;
};
