/*
 * Checks the JSON helpers: parsing an object out of a message, reading members by name with
 * conversion, escaping and writing text, and turning a save result into a code. Most tests build
 * their object with parse() and pass it to the helper under test. Values come back through a
 * reference that a missing member leaves alone, so the tests preset it and look at it afterwards.
 * LogCapture shows what was logged, which matters as much as the result where values are long or
 * secret.
 */
#include <gtest/gtest.h>

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>

#include "common/JsonUtil.hpp"
#include "common/test/LogCapture.hpp"

namespace
{
// A failed parse is reported but does not stop the test, and the pointer returned is then null.
// Tests that dereference it themselves check isNull() first.
JsonUtil::ObjectPtr parse(const std::string& text)
{
    JsonUtil::ObjectPtr object;
    EXPECT_TRUE(JsonUtil::parseJSON(text, object)) << text;
    return object;
}
} // namespace

TEST(JsonUtil, ParseJSON)
{
    LogCapture capture("trace");
    // Parsing begins at the opening brace, so the word in front of it is skipped.
    const JsonUtil::ObjectPtr object = parse("commandvalues: {\"a\": 1}");
    ASSERT_FALSE(object.isNull());
    EXPECT_EQ(object->getValue<int>("a"), 1);

    JsonUtil::ObjectPtr kept = object;
    // Text without a brace is simply not JSON: the result is false and nothing is logged. Only an
    // object that is begun and broken is worth a line.
    EXPECT_FALSE(JsonUtil::parseJSON("no object here", kept));
    EXPECT_FALSE(JsonUtil::parseJSON("", kept));
    EXPECT_TRUE(capture.lines().empty());

    // The 6 bytes in the message are counted from the brace, without the "x: " before it. The
    // caller's pointer still holds the earlier object after the failure.
    EXPECT_FALSE(JsonUtil::parseJSON("x: {\"a\": ", kept));
    EXPECT_EQ(kept.get(), object.get());
    EXPECT_TRUE(capture.contains("parseJSON: failed to parse 6 bytes '{\"a\": ': '"));

    // Text from outside is logged by its head alone, however long.
    const std::string large = "{\"a\": \"" + std::string(100000, 'x');
    EXPECT_FALSE(JsonUtil::parseJSON(large, kept));
    // 7 bytes of opening text and 100000 of filling give 100007: the full size is logged even
    // though the text is cut.
    ASSERT_TRUE(capture.contains("parseJSON: failed to parse 100007 bytes '{\"a\": \"xxx"));
    for (const std::string& line : capture.lines())
        EXPECT_LT(line.size(), 1000u);

    // A number too large for a double or a 64-bit integer fails the whole parse instead of being
    // clamped, and the earlier object stays.
    for (const char* outOfRange : {"{\"a\":1e400}", "{\"a\":-1e400}", "{\"a\":99999999999999999999999}"})
    {
        EXPECT_FALSE(JsonUtil::parseJSON(outOfRange, kept)) << outOfRange;
        EXPECT_EQ(kept.get(), object.get());
    }
}

TEST(JsonUtil, FindJSONValueNearMisses)
{
    LogCapture capture("trace");
    int width = 42;
    // A near miss only yields a hint in the log; the value is not taken and width keeps 42.
    // Distance 0 between "Width" and "width" shows that case is ignored when measuring, though not
    // when looking up.
    EXPECT_FALSE(JsonUtil::findJSONValue(parse("{\"Width\": 5}"), "width", width));
    EXPECT_EQ(width, 42);
    EXPECT_TRUE(capture.contains("Incorrect JSON property [Width]. Did you mean [width] ? (Levenshtein distance: 0)"));

    capture.clear();
    EXPECT_FALSE(JsonUtil::findJSONValue(parse("{\"widht\": 5}"), "width", width));
    // Two swapped letters cost 2, since a swap counts as two substitutions.
    EXPECT_TRUE(capture.contains("Incorrect JSON property [widht]. Did you mean [width] ? (Levenshtein distance: 2)"));

    capture.clear();
    EXPECT_FALSE(JsonUtil::findJSONValue(parse("{\"height\": 5}"), "width", width));
    // A name too far off gets no hint. The default reported is whatever the variable held on
    // entry.
    EXPECT_TRUE(capture.contains("Missing JSON property [width] will default to [42]"));
    EXPECT_EQ(width, 42);

    capture.clear();
    // Values are converted to the type of the variable: the string "7" to a number here, the
    // boolean to "true" below.
    EXPECT_TRUE(JsonUtil::findJSONValue(parse("{\"width\": \"7\"}"), "width", width));
    EXPECT_EQ(width, 7);
    EXPECT_TRUE(capture.contains("Found JSON property [width] => [7]"));

    std::string name = "default";
    EXPECT_TRUE(JsonUtil::findJSONValue(parse("{\"name\": true}"), "name", name));
    EXPECT_EQ(name, "true");
}

TEST(JsonUtil, FindJSONValueOfNullMember)
{
    LogCapture capture("trace");
    int number = 9;
    // A null member counts as found, so the result is true and the preset 9 is overwritten with 0.
    // The failed number conversion is logged; for a string the value becomes empty.
    EXPECT_TRUE(JsonUtil::findJSONValue(parse("{\"a\": null}"), "a", number));
    EXPECT_EQ(number, 0);
    EXPECT_TRUE(capture.contains("getJSONValue for [a]: "));
    std::string text = "x";
    EXPECT_TRUE(JsonUtil::findJSONValue(parse("{\"a\": null}"), "a", text));
    EXPECT_EQ(text, "");
    // A null object throws instead of answering false, so callers must check the pointer first.
    EXPECT_THROW(JsonUtil::findJSONValue(JsonUtil::ObjectPtr(), "a", number), Poco::NullPointerException);
}

TEST(JsonUtil, SecretValuesStayOutOfTheLog)
{
    LogCapture capture("trace");
    std::string key;
    EXPECT_TRUE(JsonUtil::findJSONValue(parse("{\"apiKey\": \"sk-live-1\"}"), "apiKey", key));
    EXPECT_EQ(key, "sk-live-1");
    // The property's name decides on the masking; the caller still receives the real value.
    EXPECT_TRUE(capture.contains("Found JSON property [apiKey] => [***]"));
    // "hunter2" is no number, so this takes the path that logs a failed conversion, which must not
    // quote the value either.
    EXPECT_EQ(JsonUtil::getJSONValue<int>("password", Poco::Dynamic::Var("hunter2")), 0);
    // key still holds "sk-live-1" from above and is therefore the default that would be logged; it
    // has to be masked too.
    EXPECT_FALSE(JsonUtil::findJSONValue(parse("{\"x\": 1}"), "zoteroKey", key));
    EXPECT_TRUE(capture.contains("Missing JSON property [zoteroKey] will default to [***]"));
    for (const auto& line : capture.lines())
    {
        EXPECT_EQ(line.find("sk-live-1"), std::string::npos) << line;
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    }
}

TEST(JsonUtil, GetJSONValue)
{
    LogCapture capture("trace");
    EXPECT_EQ(JsonUtil::getJSONValue<int>("n", Poco::Dynamic::Var("letters")), 0);
    EXPECT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.contains("getJSONValue for [n]: "));
    EXPECT_EQ(JsonUtil::getJSONValue<int>("n", Poco::Dynamic::Var(true)), 1);
    // A value from outside that does not convert is logged by its head alone, on one line.
    capture.clear();
    // The text starts with a 1 but must convert as a whole, so the result is 0. Its line break
    // would begin a second log line if it were written out raw.
    EXPECT_EQ(JsonUtil::getJSONValue<int>("n", Poco::Dynamic::Var("1 " + std::string(100000, 'x') + "\nforged")), 0);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_LT(capture.lines()[0].size(), 1000u);
    EXPECT_EQ(capture.lines()[0].find("forged"), std::string::npos) << capture.lines()[0];
    EXPECT_EQ(JsonUtil::getJSONValue<std::string>("n", Poco::Dynamic::Var(12)), "12");
}

TEST(JsonUtil, Levenshtein)
{
    // Three edits: k to s, e to i, and a g added at the end.
    EXPECT_EQ(JsonUtil::levenshteinDistance("kitten", "sitting"), 3);
    EXPECT_EQ(JsonUtil::levenshteinDistance("", "abc"), 3);
    EXPECT_EQ(JsonUtil::levenshteinDistance("abc", ""), 3);
    EXPECT_EQ(JsonUtil::levenshteinDistance("same", "same"), 0);
}

TEST(JsonUtil, ObjectToStringIsCompactAndOrdered)
{
    // Keys come out in ascending byte order whatever the insertion order; only
    // the quotation mark, the backslash and control bytes are escaped.
    JsonUtil::ObjectPtr inner = new Poco::JSON::Object();
    inner->set("prompt", "a/b \"q\" \\ \xc3\xa9\xf0\x9f\x98\x80\n\x01");
    inner->set("alt", "");
    JsonUtil::ObjectPtr object = new Poco::JSON::Object();
    object->set("b", 1);
    object->set("B", true);
    object->set("a", inner);
    EXPECT_EQ(R"({"B":true,"a":{"alt":"","prompt":"a/b \"q\" \\ )"
              "\xc3\xa9\xf0\x9f\x98\x80"
              R"(\n\u0001"},"b":1})",
              JsonUtil::objectToString(object));
    EXPECT_THROW(JsonUtil::objectToString(JsonUtil::ObjectPtr()), Poco::NullPointerException);
}

TEST(JsonUtil, EscapeJSONString)
{
    // Unlike objectToString, this also escapes the forward slash.
    EXPECT_EQ(JsonUtil::escapeJSONString("a\"b\\c/d\b\t\n\f\r"), "a\\\"b\\\\c\\/d\\b\\t\\n\\f\\r");
    // U+2028 and U+2029 are escaped, but U+2026 shares their first two bytes and must pass
    // unchanged, so the third byte decides.
    EXPECT_EQ(JsonUtil::escapeJSONString("x\xe2\x80\xa8y\xe2\x80\xa9z\xe2\x80\xa6"), "x\\u2028y\\u2029z\xe2\x80\xa6");
    // The explicit length keeps the zero byte, which would otherwise end the string.
    EXPECT_EQ(JsonUtil::escapeJSONString(std::string("\x01\0\x1f", 3)), "\\u0001\\u0000\\u001f");
}

TEST(JsonUtil, EscapedControlBytesParseBack)
{
    // The length of 10 covers all bytes including the final 0x7f. Reading the escaped text back
    // must restore each of them.
    const std::string name("Al\x01\x07\x1b\tice\x7f", 10);
    const JsonUtil::ObjectPtr object = parse("{\"username\":\"" + JsonUtil::escapeJSONString(name) + "\"}");
    ASSERT_FALSE(object.isNull());
    EXPECT_EQ(object->getValue<std::string>("username"), name);
}

TEST(JsonUtil, ParseSaveResult)
{
    using Result = std::pair<uint8_t, std::string>;
    // The code is 0 for success, 1 for a failure whose value is "unmodified", 2 for other failures
    // and 3 when there is no success member. The flag may be a boolean or the same word as a
    // string.
    EXPECT_EQ(Util::parseSaveResult(parse("{\"success\": true}")), Result(0, ""));
    EXPECT_EQ(Util::parseSaveResult(parse("{\"success\": \"true\"}")), Result(0, ""));
    EXPECT_EQ(Util::parseSaveResult(
                  parse("{\"success\": false, \"result\": {\"type\": \"string\", \"value\": \"unmodified\"}}")),
              Result(1, "unmodified"));
    EXPECT_EQ(Util::parseSaveResult(
                  parse("{\"success\": false, \"result\": {\"type\": \"string\", \"value\": \"disk full\"}}")),
              Result(2, "disk full"));
    EXPECT_EQ(Util::parseSaveResult(parse("{\"success\": \"false\"}")), Result(2, ""));
    EXPECT_EQ(Util::parseSaveResult(parse("{}")), Result(3, ""));
    EXPECT_EQ(Util::parseSaveResult(parse("{\"result\": {\"type\": \"void\"}}")), Result(3, ""));
    // A result that is not an object, or has no type, throws instead of giving a code.
    EXPECT_THROW(Util::parseSaveResult(parse("{\"result\": 5}")), Poco::Exception);
    EXPECT_THROW(Util::parseSaveResult(parse("{\"result\": {}}")), Poco::Exception);
    EXPECT_THROW(Util::parseSaveResult(JsonUtil::ObjectPtr()), Poco::NullPointerException);
}
