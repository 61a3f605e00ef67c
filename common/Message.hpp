#pragma once
// Message: one frame between a document's kit and its clients, split once
// into forward token, payload and first-line tokens. Shared read-only after
// construction; built on any thread, used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/StringVector.hpp"

class Message
{
public:
    enum class Dir : uint8_t
    {
        In = 0,
        Out = 1
    };

    enum class Type : uint8_t
    {
        Text = 0,
        JSON = 1,
        Binary = 2
    };

    Message(const char* data, std::size_t size, Dir dir);

    /// The leading word when it holds a '-' ("client-5"), else empty.
    const std::string& forwardToken() const { return _forwardToken; }
    /// The payload: what reaches the peer, without the forward token.
    const std::vector<char>& data() const { return _data; }
    std::size_t size() const { return _data.size(); }
    std::string_view text() const { return std::string_view(_data.data(), _data.size()); }
    /// Tokens of the payload's first line.
    const StringVector& tokens() const { return _tokens; }
    /// "o" or "i" and a process-wide number.
    const std::string& id() const { return _id; }
    Type type() const { return _type; }

    /// The payload up to its first line feed.
    const std::string& firstLine() const;
    /// The text from the second token on when that token begins with '{' or '[', else empty.
    std::string getJsonPayload() const;
    /// The id and the abbreviated, redacted payload, as log lines name a message.
    std::string abbr() const;
    Type detectType() const;

    /// Scratch value of the client's outgoing queue; never used here.
    uint32_t queueHash() const { return _queueHash; }
    void setQueueHash(uint32_t hash) { _queueHash = hash; }

private:
    std::string _forwardToken;
    std::vector<char> _data;
    StringVector _tokens;
    std::string _id;
    mutable std::string _firstLine; // cache, filled on first use
    Type _type;
    uint32_t _queueHash = 0;
};
