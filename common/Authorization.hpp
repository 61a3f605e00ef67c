#pragma once
// The credential that comes with a document's URL: an access token or a ready
// authorization header value, with its expiry and token-refresh state. Held by
// value by a client session or a document broker and used on its owner's thread.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/Util.hpp"

namespace Poco
{
class URI;
}

class Authorization
{
public:
    enum class Type : uint8_t
    {
        None = 0,
        Token = 1,
        Header = 2,
        TokenRefresh = 3,
        Expired = 4
    };

    Authorization() = default;

    /// A credential of the given type (Token or Header) holding value, without expiry.
    Authorization(Type type, std::string value, bool noHeader = false);

    /// The credential of uri's query; never throws.
    static Authorization create(const Poco::URI& uri);

    /// expiryEpoch unchanged when not 0, else now + the configured default lifetime (0 when none).
    static std::chrono::milliseconds adjustExpiryEpoch(std::chrono::milliseconds expiryEpoch);

    /// As above with the default lifetime given in minutes.
    static std::chrono::milliseconds adjustExpiryEpoch(std::chrono::milliseconds expiryEpoch,
                                                       int defaultLifetimeMins);

    /// The name that log lines print for type, such as "Type::Token".
    static const char* name(Type type);

    void setExpiryEpoch(std::chrono::milliseconds epochMs);

    /// Marks a token refresh as awaited for at most timeout.
    void startTokenRefresh(std::chrono::seconds timeout);

    /// Changes the current state; the credential type stays.
    void setType(Type type) { _type = type; }

    const std::string& getValue() const { return _value; }
    Type getType() const { return _type; }
    Type getCredentialType() const { return _credentialType; }
    std::chrono::milliseconds getExpiryEpoch() const { return _expiryEpoch; }
    Util::SteadyTime getTokenRefreshStart() const { return _tokenRefreshStart; }
    std::chrono::seconds getTokenRefreshTimeout() const { return _tokenRefreshTimeout; }
    bool isNoHeader() const { return _noHeader; }

    /// True while refreshing, once expired, or when the expiry time has been reached.
    bool isExpired() const;

private:
    std::string _value;
    Type _type = Type::None;
    Type _credentialType = Type::None;
    std::chrono::milliseconds _expiryEpoch{ 0 };
    Util::SteadyTime _tokenRefreshStart{};
    std::chrono::seconds _tokenRefreshTimeout{ 0 };
    bool _noHeader = false;
};
