/*
 * Checks how an authorization object is built from the query of a storage URI and how its state
 * changes afterwards. Tests parse a query through one helper, then read the type, value, expiry or
 * header flag; others set the expiry, start a token refresh or adjust an expiry directly. Messages
 * are checked through a log capture created before the call under test, with a level that decides
 * what it sees. Expiry times are milliseconds since the Unix epoch.
 */
#include <gtest/gtest.h>

#include <Poco/URI.h>

#include "common/Authorization.hpp"
#include "common/test/LogCapture.hpp"

namespace
{
using Type = Authorization::Type;
using std::chrono::milliseconds;

Authorization fromQuery(const std::string& query)
{
    return Authorization::create(Poco::URI("http://storage/wopi/files/1?" + query));
}

milliseconds nowMs()
{
    return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch());
}
} // namespace

TEST(Authorization, CredentialPrecedence)
{
    struct Case
    {
        const char* query;
        Type type;
        const char* value;
    };
    // A token beats a header in either order. Among repeated headers the first counts, among
    // repeated tokens the last, and an empty token leaves no credential even when a header
    // follows. Names are case-sensitive, and '+' decodes to a blank.
    const Case cases[] = {
        { "access_header=H&access_token=T", Type::Token, "T" },
        { "access_token=T&access_header=H", Type::Token, "T" },
        { "access_header=H1&access_header=H2", Type::Header, "H1" },
        { "access_token=T1&access_token=T2", Type::Token, "T2" },
        { "access_token=&access_header=H", Type::None, "" },
        { "access_token=", Type::None, "" },
        { "other=1", Type::None, "" },
        { "", Type::None, "" },
        { "Access_Token=T", Type::None, "" },
        { "access_header=Bearer+abc", Type::Header, "Bearer abc" },
        // A malformed parameter is skipped, the others are kept.
        { "access_token=abc&x=%zz", Type::Token, "abc" },
        { "%&access_token=abc", Type::Token, "abc" },
        { "access_token=abc&access_token=%zz", Type::Token, "abc" },
        { "%", Type::None, "" },
    };
    for (const Case& c : cases)
    {
        const Authorization auth = fromQuery(c.query);
        EXPECT_EQ(c.type, auth.getType()) << c.query;
        EXPECT_EQ(c.type, auth.getCredentialType()) << c.query;
        EXPECT_EQ(c.value, auth.getValue()) << c.query;
    }
}

TEST(Authorization, TimeToLive)
{
    // Parsing skips leading blanks and stops at the first non-digit: "%2042x" decodes to " 42x"
    // and gives 42. Text without a number, negative values and 2^64, which does not fit 64 bits,
    // give 0. The last ttl counts even if it is invalid, so 5 followed by x gives 0.
    const std::pair<const char*, int64_t> cases[] = {
        { "access_token=T&access_token_ttl=1700000000000", 1700000000000 },
        { "access_token=T&access_token_ttl=%2042x", 42 },
        { "access_token=T&access_token_ttl=%2B7", 7 },
        { "access_token=T&access_token_ttl=abc", 0 },
        { "access_token=T&access_token_ttl=-5", 0 },
        { "access_token=T&access_token_ttl=18446744073709551616", 0 },
        { "access_token=T&access_token_ttl=5&access_token_ttl=x", 0 },
        { "access_token=T", 0 },
    };
    for (const auto& [query, expiry] : cases)
        EXPECT_EQ(milliseconds(expiry), fromQuery(query).getExpiryEpoch()) << query;
}

TEST(Authorization, EmptyCredentialClearsEverything)
{
    // The query sets both the flag and an expiry, yet neither survives an empty token.
    const Authorization auth = fromQuery("access_token=&no_auth_header=1&access_token_ttl=5");
    EXPECT_EQ(Type::None, auth.getType());
    EXPECT_EQ(milliseconds(0), auth.getExpiryEpoch());
    EXPECT_FALSE(auth.isNoHeader());
}

TEST(Authorization, HeaderIgnoresTtlWithWarningWithoutCredential)
{
    LogCapture capture("warning");
    const Authorization auth = fromQuery("access_header=Bearer%20secret&access_token_ttl=99&access_token=");
    EXPECT_EQ(Type::None, auth.getType()) << "a later empty token still replaces the header";

    capture.clear();
    const Authorization header = fromQuery("access_header=Bearer%20secret&access_token_ttl=99");
    EXPECT_EQ(Type::Header, header.getType());
    EXPECT_EQ(milliseconds(0), header.getExpiryEpoch());
    ASSERT_EQ(1u, capture.lines().size());
    EXPECT_TRUE(capture.contains("Ignoring invalid access_token_ttl with [Type::Header] authorization type in uri "
                                 "[http://storage/wopi/files/1?access_header=<hidden>&access_token_ttl=99]"));
    // The warning quotes the whole URI, so the credential in it must be masked.
    EXPECT_FALSE(capture.contains("secret"));

    capture.clear();
    EXPECT_EQ(Type::Header, fromQuery("access_header=H&access_token_ttl=0").getType());
    EXPECT_TRUE(capture.lines().empty());
}

TEST(Authorization, ValuesAreDecodedTwice)
{
    // The first pass turns "a%2525b" into "a%25b", the second into "a%b".
    EXPECT_EQ("a%b", fromQuery("access_token=a%2525b").getValue());
    // A second decoding that fails keeps the value decoded once.
    EXPECT_EQ("a%zz", fromQuery("access_token=a%25zz").getValue());
    EXPECT_EQ("h%", fromQuery("access_header=h%25").getValue());
    // %2531 becomes %31, then 1, so the flag is decoded twice as well.
    EXPECT_TRUE(fromQuery("access_token=T&no_auth_header=%2531").isNoHeader());
}

TEST(Authorization, NoAuthHeaderFlag)
{
    const std::pair<const char*, bool> cases[] = {
        { "true", true }, { "1", true }, { "TRUE", false }, { "yes", false }, { "", false }, { "0", false },
    };
    for (const auto& [flag, expected] : cases)
        EXPECT_EQ(expected, fromQuery(std::string("access_token=T&no_auth_header=") + flag).isNoHeader()) << flag;

    // Once set, the flag stays set: a later "no" does not clear it, and it may come before the
    // token.
    EXPECT_TRUE(fromQuery("no_auth_header=1&access_token=T&no_auth_header=no").isNoHeader());
}

TEST(Authorization, AdjustExpiryEpoch)
{
    // A non-zero expiry, even a negative one, is returned unchanged. Only 0 is replaced, and only
    // if the lifetime in minutes is positive.
    EXPECT_EQ(milliseconds(1234), Authorization::adjustExpiryEpoch(milliseconds(1234), 5));
    EXPECT_EQ(milliseconds(-3), Authorization::adjustExpiryEpoch(milliseconds(-3), 5));
    EXPECT_EQ(milliseconds(0), Authorization::adjustExpiryEpoch(milliseconds(0), 0));
    EXPECT_EQ(milliseconds(0), Authorization::adjustExpiryEpoch(milliseconds(0), -1));
    // The built-in default lifetime is 0.
    EXPECT_EQ(milliseconds(0), Authorization::adjustExpiryEpoch(milliseconds(0)));

    LogCapture capture("trace");
    const milliseconds before = nowMs();
    const milliseconds expiry = Authorization::adjustExpiryEpoch(milliseconds(0), 5);
    const milliseconds after = nowMs();
    // The clock moves during the call, so the expiry is bounded by readings taken before and after
    // it.
    EXPECT_GE(expiry, before + std::chrono::minutes(5));
    EXPECT_LE(expiry, after + std::chrono::minutes(5));
    EXPECT_TRUE(capture.contains("No access_token_ttl provided, using default lifetime of 5m, expiry at "
                                 + std::to_string(expiry.count()) + "ms"));
}

TEST(Authorization, StartTokenRefresh)
{
    LogCapture capture("debug");
    Authorization token = fromQuery("access_token=T");
    const auto before = std::chrono::steady_clock::now();
    token.startTokenRefresh(std::chrono::seconds(30));
    EXPECT_EQ(Type::TokenRefresh, token.getType());
    // The credential type survives the change of state, so a refreshing token can still be told
    // from a header.
    EXPECT_EQ(Type::Token, token.getCredentialType());
    EXPECT_GE(token.getTokenRefreshStart(), before);
    EXPECT_EQ(std::chrono::seconds(30), token.getTokenRefreshTimeout());
    EXPECT_FALSE(capture.contains("Assertion failure"));

    Authorization header = fromQuery("access_header=H");
    // A header breaks the precondition, which is logged as an error, but the state still changes
    // to TokenRefresh.
    header.startTokenRefresh(std::chrono::seconds(5));
    EXPECT_EQ(Type::TokenRefresh, header.getType());
    EXPECT_EQ(Type::Header, header.getCredentialType());
    EXPECT_TRUE(
        capture.contains("ERROR: Assertion failure: Precondition failed. Condition: _credentialType == Type::Token"));
}

TEST(Authorization, SetExpiryEpochOnHeaderLogsAndSets)
{
    LogCapture capture("debug");
    Authorization header = fromQuery("access_header=H");
    // Zero means no expiry and is accepted for a header; a non-zero value logs the failed
    // precondition and is stored all the same.
    header.setExpiryEpoch(milliseconds(0));
    EXPECT_FALSE(capture.contains("Assertion failure"));
    header.setExpiryEpoch(milliseconds(77));
    EXPECT_EQ(milliseconds(77), header.getExpiryEpoch());
    EXPECT_TRUE(capture.contains("ERROR: Assertion failure: Precondition failed. Condition: epochMs == "
                                 "duration::zero() || _type == Type::Token"));
}

TEST(Authorization, AssertionsAreInvisibleAboveDebug)
{
    LogCapture capture("information");
    Authorization header = fromQuery("access_header=H");
    // This breaks the same precondition as above; at the information level nothing of it may be
    // captured.
    header.startTokenRefresh(std::chrono::seconds(1));
    EXPECT_TRUE(capture.lines().empty());
}

TEST(Authorization, IsExpired)
{
    // Without a ttl the expiry is 0, which must not be taken for a moment in the past.
    Authorization token = fromQuery("access_token=T");
    EXPECT_FALSE(token.isExpired());
    token.setExpiryEpoch(nowMs() + std::chrono::hours(1));
    EXPECT_FALSE(token.isExpired());
    token.setExpiryEpoch(nowMs() - milliseconds(1));
    EXPECT_TRUE(token.isExpired());

    Authorization refreshing = fromQuery("access_token=T");
    // Here the type alone decides: no expiry is set, yet a token under refresh counts as expired.
    refreshing.startTokenRefresh(std::chrono::seconds(1));
    EXPECT_TRUE(refreshing.isExpired());

    Authorization expired = fromQuery("access_header=H");
    expired.setType(Type::Expired);
    EXPECT_TRUE(expired.isExpired());
    EXPECT_EQ(Type::Header, expired.getCredentialType());
}

TEST(Authorization, TypeNames)
{
    EXPECT_STREQ("Type::None", Authorization::name(Type::None));
    EXPECT_STREQ("Type::Token", Authorization::name(Type::Token));
    EXPECT_STREQ("Type::Header", Authorization::name(Type::Header));
    EXPECT_STREQ("Type::TokenRefresh", Authorization::name(Type::TokenRefresh));
    EXPECT_STREQ("Type::Expired", Authorization::name(Type::Expired));
}
