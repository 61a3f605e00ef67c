#include "RuleAssembler.hpp"

#include "components/grammar/tamselcheck/RuleFile.hpp"

#include <gtest/gtest.h>

#include <functional>

using tamsel::RuleFile;
using tamsel::test::Layout;
using tamsel::test::put32;
using tamsel::test::RuleAssembler;
using tamsel::test::RuleSpec;

namespace
{
// A sound file: two languages, two options of one name, one rule, a set, a map and an expression.
RuleAssembler soundFile()
{
    RuleAssembler a;
    a.names("Module", "Display", "third");
    a.language("en-US");
    a.language("de");
    a.option("opt", true);
    a.option("opt", false);
    a.option("other", false);
    a.rule(RuleSpec("ab+c").named({{"g", 0}, {"h", 0}}));
    a.set({"zeta", "alpha", "alp", "\xC3\xA9t\xC3\xA9"});
    a.map({{"key", "value"}, {"b", "bee"}});
    a.expression("x+", 2);
    return a;
}
} // namespace

TEST(RuleFileTest, SoundFileAnswersLookups)
{
    auto file = RuleFile::fromBytes(soundFile().build());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->configurationName(), u"Module");
    EXPECT_EQ(file->displayName(), u"Display");
    ASSERT_EQ(file->languages().size(), 2u);
    EXPECT_EQ(file->languages()[1], u"de");
    EXPECT_EQ(file->poolString(file->rule(0).pattern), u"ab+c");
    EXPECT_EQ(file->rule(1).pattern, 0u) << "an index past the count reads as zeros";
    EXPECT_EQ(file->optionIndex(u"opt"), 0) << "duplicate option names keep the first index";
    EXPECT_EQ(file->optionIndex(u"other"), 2);
    EXPECT_EQ(file->optionIndex(u"none"), -1);

    EXPECT_TRUE(file->tableContains(0, "alp"));
    EXPECT_TRUE(file->tableContains(0, "\xC3\xA9t\xC3\xA9"));
    EXPECT_FALSE(file->tableContains(0, "alph"));
    EXPECT_TRUE(file->tableContains(1, "key")) << "a map answers membership too";
    EXPECT_FALSE(file->tableContains(2, "x")) << "an expression table holds no keys";
    EXPECT_FALSE(file->tableContains(3, "alp"));
    EXPECT_EQ(file->tableValue(1, "b"), u"bee");
    EXPECT_FALSE(file->tableValue(1, "c"));
    EXPECT_FALSE(file->tableValue(0, "alp")) << "a set has no values";
    EXPECT_EQ(file->tableSize(0), 4u);
    EXPECT_EQ(file->tableSize(1), 0u);
    EXPECT_EQ(file->tableItem(0, 0), u"alp") << "entries are byte-sorted, a prefix first";
    EXPECT_EQ(file->tableItem(0, 3), u"\u00E9t\u00E9");
    EXPECT_EQ(file->tableItem(0, 4), u"");
    EXPECT_EQ(file->codeAt(0), nullptr);
}

TEST(RuleFileTest, SizeBounds)
{
    std::vector<std::uint8_t> bytes(87, 0);
    EXPECT_FALSE(RuleFile::fromBytes(bytes));
    // 88 bytes are judged by their contents: here the header alone is the rule table and the
    // pool, whose first string is the magic.
    bytes = {'T', 'M', 'S', 'R', 'U', 'L', 0, 0};
    bytes.resize(88, 0);
    put32(bytes, 8, 3);
    put32(bytes, 44, 1);  // one rule at offset 0
    put32(bytes, 80, 88); // pool over the whole file
    auto file = RuleFile::fromBytes(bytes);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->configurationName(), u"TMSRUL");
    EXPECT_EQ(file->rule(0).trigramKey, 3u);
}

// Each defect makes the file unusable; the sound file itself opens.
TEST(RuleFileTest, DefectsFailTheOpen)
{
    struct Case
    {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&, const Layout&)> patch;
        bool opens;
    };
    const Case cases[] = {
        {"sound", [](auto&, const auto&) {}, true},
        {"version 2", [](auto& b, const auto&) { put32(b, 8, 2); }, false},
        {"version 4", [](auto& b, const auto&) { put32(b, 8, 4); }, false},
        {"magic", [](auto& b, const auto&) { b[5] = 'X'; }, false},
        {"trigram 8191", [](auto& b, const auto& l) { put32(b, l.rules + 8, 8191); }, true},
        {"trigram 8192", [](auto& b, const auto& l) { put32(b, l.rules + 8, 8192); }, false},
        {"kind 2 at pool length", [](auto& b, const auto& l) { put32(b, l.tables + 2 * 16 + 8, l.poolLength); }, false},
        {"pattern at pool length", [](auto& b, const auto& l) { put32(b, l.rules, l.poolLength); }, true},
        {"set past the data area", [](auto& b, const auto& l) { put32(b, l.tables + 4, 100); }, false},
        {"language list out of the file", [](auto& b, const auto&) { put32(b, 32, 0xFFFFFFF0u); }, false},
        {"rule table out of the file", [](auto& b, const auto&) { put32(b, 44, 0x10000000u); }, false},
        {"code past the end", [](auto& b, const auto& l) { put32(b, 64, std::uint32_t(b.size()) - l.code + 1); }, false},
        {"pool unterminated", [](auto& b, const auto&) { b.back() = 'x'; }, false},
        {"pool empty", [](auto& b, const auto&) { put32(b, 80, 0); }, false},
        {"no rules", [](auto& b, const auto&) { put32(b, 44, 0); }, false},
        {"empty configuration name", [](auto& b, const auto&) { put32(b, 16, 0); }, false},
        {"named groups to the table's end", [](auto& b, const auto& l) { put32(b, l.rules + 36, 0); }, true},
        {"named-group count past the table", [](auto& b, const auto& l) { put32(b, l.rules + 40, 134217729); }, false},
        {"first named group past the table", [](auto& b, const auto& l) { put32(b, l.rules + 36, 1); }, false},
        {"named-group run wrapping 32 bits",
         [](auto& b, const auto& l)
         {
             put32(b, l.rules + 36, 0xFFFFFFFFu);
             put32(b, l.rules + 40, 2);
         },
         false},
        {"no named groups, first past the table",
         [](auto& b, const auto& l)
         {
             put32(b, l.rules + 36, 1000);
             put32(b, l.rules + 40, 0);
         },
         true},
        {"named-group table shortened", [](auto& b, const auto&) { put32(b, 52, 1); }, false},
        {"configuration name past the pool", [](auto& b, const auto& l) { put32(b, 16, l.poolLength + 5); }, false},
    };
    for (const Case& c : cases)
    {
        Layout layout;
        auto bytes = soundFile().build(&layout);
        c.patch(bytes, layout);
        EXPECT_EQ(RuleFile::fromBytes(bytes) != nullptr, c.opens) << c.name;
    }
}

TEST(RuleFileTest, OutOfRangeOffsetsReadEmpty)
{
    Layout layout;
    auto bytes = soundFile().build(&layout);
    put32(bytes, layout.rules, layout.poolLength);
    put32(bytes, 88, layout.poolLength + 100); // first language tag
    auto file = RuleFile::fromBytes(bytes);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->poolString(file->rule(0).pattern), u"");
    EXPECT_EQ(file->languages()[0], u"");
    EXPECT_EQ(file->poolString(0xFFFFFFFFu), u"");
}

TEST(RuleFileTest, RegionsMayOverlapTheHeader)
{
    Layout layout;
    auto bytes = soundFile().build(&layout);
    put32(bytes, 60, 0);  // code from offset 0
    put32(bytes, 64, 88); // over the whole header
    auto file = RuleFile::fromBytes(bytes);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file->codeAt(1), 'T');
    EXPECT_EQ(file->codeAt(89), nullptr);
}

TEST(RuleFileTest, InvalidUtf8IsReplaced)
{
    RuleAssembler a = soundFile();
    a.rule(RuleSpec("a\xFF"));
    auto file = RuleFile::fromBytes(a.build());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->poolString(file->rule(1).pattern), u"a\uFFFD");
}
