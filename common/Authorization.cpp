/*
 * Picks one credential out of a document URL's query and decides when it stops counting as valid.
 * create walks the parameters, decodes the chosen value a second time and, for a token, passes the
 * expiry through adjustExpiryEpoch, which fills in the configured default when none came. The type
 * is held twice: _credentialType keeps what was received, while _type moves on through refresh and
 * expiry. Expiry is measured on the system clock, the refresh start on the steady clock.
 */
#include "common/Authorization.hpp"

#include <algorithm>
#include <limits>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "common/Assertion.hpp"
#include "common/ConfigUtil.hpp"
#include "common/Log.hpp"
#include "common/Util.hpp"
#include "common/Uri.hpp"

namespace
{
// The value of a whole or leading decimal number; 0 when there is none or it is out of range.
uint64_t readUInt64(std::string_view text)
{
    std::size_t pos = 0;
    const auto [value, status] = Util::parseUInt64(text, pos);
    // Relies on the order of the status values: those up to ParseTrailing carry a usable number.
    return status <= Util::ParseTrailing ? value : 0;
}

int defaultLifetimeMins()
{
    // Read once, at the first call: a later change of the setting has no effect, and a bad value
    // is logged only once.
    static const int minutes = []
    {
        try
        {
            return ConfigUtil::getInt("storage.wopi.access_token.default_lifetime_mins", 0);
        }
        catch (const Poco::Exception& exc)
        {
            Log::error("Invalid storage.wopi.access_token.default_lifetime_mins: ", exc.displayText());
            return 0;
        }
    }();
    return minutes;
}

// Query values arrive decoded once; credentials are encoded twice in the URL.
std::string decodeAgain(const std::string& value)
{
    try
    {
        return Uri::decode(value);
    }
    catch (const Poco::SyntaxException&)
    {
        return value;
    }
}

std::chrono::milliseconds nowEpochMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Util::systemNow().time_since_epoch());
}
} // namespace

Authorization::Authorization(Type type, std::string value, bool noHeader)
    : _value(std::move(value))
    , _type(type)
    , _credentialType(type)
    , _noHeader(noHeader)
{
}

Authorization Authorization::create(const Poco::URI& uri)
{
    std::string value;
    Type type = Type::None;
    bool noHeader = false;
    uint64_t ttl = 0;
    for (const auto& [paramName, paramValue] : Uri::queryParameters(uri.getRawQuery()))
    {
        if (paramName == "access_token")
        {
            value = decodeAgain(paramValue);
            type = Type::Token;
        }
        else if (paramName == "access_header")
        {
            // A token wins over a header wherever it stands in the query; among repeats the last
            // token counts, but the first header.
            if (type == Type::None)
            {
                value = decodeAgain(paramValue);
                type = Type::Header;
            }
        }
        else if (paramName == "no_auth_header")
        {
            const std::string flag = decodeAgain(paramValue);
            if (flag == "true" || flag == "1")
                noHeader = true;
        }
        else if (paramName == "access_token_ttl")
            ttl = readUInt64(paramValue);
    }

    // Without a value the no-header flag and the ttl are dropped too.
    if (value.empty())
        return Authorization();

    Authorization auth(type, std::move(value), noHeader);
    if (type == Type::Token)
    {
        // Despite its name, ttl is taken as a point in time in epoch milliseconds. The cap keeps a
        // value above the int64_t maximum from turning negative in the cast, which would read as
        // no expiry.
        const auto ttlMs = std::chrono::milliseconds(
            static_cast<int64_t>(std::min<uint64_t>(ttl, std::numeric_limits<int64_t>::max())));
        const std::chrono::milliseconds expiry = adjustExpiryEpoch(ttlMs);
        if (expiry.count() > 0)
            auth.setExpiryEpoch(expiry);
    }
    else if (ttl > 0)
    {
        Log::warn("Ignoring invalid access_token_ttl with [", name(type), "] authorization type in uri [",
                  Uri::hideCredentials(uri.toString()), ']');
    }
    return auth;
}

std::chrono::milliseconds Authorization::adjustExpiryEpoch(std::chrono::milliseconds expiryEpoch)
{
    if (expiryEpoch.count() != 0)
        return expiryEpoch;
    return adjustExpiryEpoch(expiryEpoch, defaultLifetimeMins());
}

std::chrono::milliseconds Authorization::adjustExpiryEpoch(std::chrono::milliseconds expiryEpoch,
                                                           int defaultLifetimeMins)
{
    if (expiryEpoch.count() != 0 || defaultLifetimeMins <= 0)
        return expiryEpoch;

    // With a default of 60, the expiry falls 3,600,000 ms from now.
    const std::chrono::milliseconds expiry = nowEpochMs() + std::chrono::minutes(defaultLifetimeMins);
    Log::trace("No access_token_ttl provided, using default lifetime of ", defaultLifetimeMins, "m, expiry at ",
               expiry.count(), "ms");
    return expiry;
}

const char* Authorization::name(Type type)
{
    switch (type)
    {
        case Type::None: return "Type::None";
        case Type::Token: return "Type::Token";
        case Type::Header: return "Type::Header";
        case Type::TokenRefresh: return "Type::TokenRefresh";
        case Type::Expired: return "Type::Expired";
    }
    return "Type::None";
}

void Authorization::setExpiryEpoch(std::chrono::milliseconds epochMs)
{
    Assertion::precondition(epochMs.count() == 0 || _type == Type::Token,
                            "epochMs == duration::zero() || _type == Type::Token");
    _expiryEpoch = epochMs;
}

void Authorization::startTokenRefresh(std::chrono::seconds timeout)
{
    // Tests the credential type, since _type may already be Expired here; a failed check is
    // logged, but the refresh state is still set.
    Assertion::precondition(_credentialType == Type::Token, "_credentialType == Type::Token");
    _type = Type::TokenRefresh;
    _tokenRefreshStart = std::chrono::steady_clock::now();
    _tokenRefreshTimeout = timeout;
}

bool Authorization::isExpired() const
{
    if (_type == Type::TokenRefresh || _type == Type::Expired)
        return true;
    // An expiry of 0 means the credential has none; the exact moment of expiry already counts as
    // expired.
    return _expiryEpoch.count() > 0 && nowEpochMs() >= _expiryEpoch;
}
