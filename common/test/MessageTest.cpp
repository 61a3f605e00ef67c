/*
 * Builds messages from raw text and checks what the class derives from it: a leading forward
 * token, the payload, its type, its tokens and first line, the JSON part, the id and the log form.
 * The helper make() supplies most of the messages, outgoing unless told otherwise. Ids come from a
 * counter that outlives a single test, so only differences between ids are compared.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/Message.hpp"
#include "common/test/LogCapture.hpp"

namespace
{
Message make(const std::string& raw, Message::Dir dir = Message::Dir::Out)
{
    return Message(raw.data(), raw.size(), dir);
}
} // namespace

TEST(Message, ForwardTokenPayloadAndType)
{
    // The first token decides before the last byte does: "zstdvectorprimitivesdelta: x}" is Binary
    // despite its brace, while "text: not json]" is JSON for its closing bracket alone. "list:
    // [1,2" opens a bracket but does not end in one, so it stays Text.
    const struct
    {
        std::string raw;
        const char* forward;
        const char* payload;
        Message::Type type;
    } cases[] = {
        {"client-5 tile: nviewid=0", "client-5", "tile: nviewid=0", Message::Type::Binary},
        {"tile: nviewid=0", "", "tile: nviewid=0", Message::Type::Binary},
        {"status: {\"a\":1}", "", "status: {\"a\":1}", Message::Type::JSON},
        {"tiles: x", "", "tiles: x", Message::Type::Text},
        {"client-5", "client-5", "", Message::Type::Text},
        {"hello-world", "hello-world", "", Message::Type::Text},
        {"abc-def  xyz", "abc-def", "xyz", Message::Type::Text},
        {"   hello", "", "hello", Message::Type::Text},
        {"list: [1,2", "", "list: [1,2", Message::Type::Text},
        {"text: not json]", "", "text: not json]", Message::Type::JSON},
        {"zstdvectorprimitivesdelta: x}", "", "zstdvectorprimitivesdelta: x}", Message::Type::Binary},
        {"", "", "", Message::Type::Text},
    };
    for (const auto& c : cases)
    {
        const Message m = make(c.raw);
        EXPECT_EQ(m.forwardToken(), c.forward) << c.raw;
        EXPECT_EQ(std::string(m.text()), c.payload) << c.raw;
        EXPECT_EQ(m.size(), std::string(c.payload).size()) << c.raw;
        EXPECT_EQ(m.type(), c.type) << c.raw;
        EXPECT_EQ(m.detectType(), c.type) << c.raw;
    }
    EXPECT_TRUE(make("client-5").tokens().empty());
    // A null pointer gives an empty message even though the length claims 4 bytes.
    EXPECT_EQ(Message(nullptr, 4, Message::Dir::In).size(), 0u);
}

TEST(Message, BinaryPayloadFirstLine)
{
    // The explicit length keeps the NUL byte, at which a plain C string would end; 27 counts up to
    // and including it.
    const std::string raw = std::string("client-1 tile: part=0\n\x89PNG\0}", 27);
    Message m = make(raw);
    ASSERT_EQ(m.tokens().size(), 2u);
    EXPECT_EQ(m.tokens()[1], "part=0");
    EXPECT_EQ(m.firstLine(), "tile: part=0");
    EXPECT_EQ(m.type(), Message::Type::Binary);
    // "client-1" and its blank take 9 bytes, so 27 - 9 = 18 remain, newline and binary bytes
    // included.
    EXPECT_EQ(m.size(), raw.size() - 9);
    EXPECT_EQ(make("plain").firstLine(), "plain");
}

TEST(Message, JsonPayloadFromTheSecondToken)
{
    // The JSON must begin right at the second token of the payload, after any forward token: "x"
    // in between, or JSON as the first token, gives an empty string.
    for (const auto& [raw, payload] : std::vector<std::pair<std::string, std::string>>{
             {"client-1 commandvalues: {\"a\":1}", "{\"a\":1}"},
             {"result:  [1,\n2]", "[1,\n2]"},
             {"status: x {\"a\":1}", ""},
             {"status:", ""},
             {"status: ", ""},
             {"{\"a\":1}", ""}})
        EXPECT_EQ(payload, make(raw).getJsonPayload()) << raw;
}

TEST(Message, IdsCountAcrossDirections)
{
    const Message a = make("a", Message::Dir::Out);
    const Message b = make("b", Message::Dir::In);
    ASSERT_EQ(a.id()[0], 'o');
    ASSERT_EQ(b.id()[0], 'i');
    // Both directions draw from one counter, so no other message may be made between a and b.
    EXPECT_EQ(std::stoul(b.id().substr(1)), std::stoul(a.id().substr(1)) + 1);
    Message c = make("c");
    EXPECT_EQ(c.queueHash(), 0u);
    c.setQueueHash(42);
    EXPECT_EQ(c.queueHash(), 42u);
}

TEST(Message, AbbrIsLoggedWithoutSecrets)
{
    // The capture must exist before the message, or a line logged while it is made would be
    // missed.
    LogCapture capture("trace");
    const Message m = make("child-3 load url=file:///x.odt password=topsecret\nmore");
    EXPECT_EQ(m.abbr(), m.id() + " load url=file:///x.odt password=***...");
    EXPECT_TRUE(capture.contains("Message " + m.abbr()));
    EXPECT_FALSE(capture.contains("topsecret"));
}
