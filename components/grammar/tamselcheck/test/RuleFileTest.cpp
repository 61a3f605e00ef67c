/*
 * Assembles rule files in memory, opens them with RuleFile::fromBytes and checks what reads back,
 * which defects fail the open and how much memory long lists may take. Most tests start from
 * soundFile and overwrite single fields, at fixed header offsets or at those that build reports in
 * a Layout, so they depend on the order in which soundFile adds its parts. Tests that expect a
 * reason for a refusal put keepLine in as the log sink around the open and read the shared list of
 * lines afterwards.
 */
#include "RuleAssembler.hpp"

#include "PeakGrowth.hpp"

#include "components/grammar/tamselcheck/CheckLog.hpp"
#include "components/grammar/tamselcheck/RuleFile.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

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
    // The order of these calls fixes the indexes that the tests use: options 0 and 1 share a name
    // and "other" is 2, while table 0 is the set, 1 the map and 2 the expression. A test that
    // needs more parts appends them to the result.
    RuleAssembler a;
    a.names("Module", "Display", "third");
    a.language("en-US");
    a.language("de");
    a.option("opt", true);
    a.option("opt", false);
    a.option("other", false);
    // Both names stand for group 0. They make a named-group table of exactly two entries, which
    // the patches of that table count on.
    a.rule(RuleSpec("ab+c").named({{"g", 0}, {"h", 0}}));
    // Given unsorted, with one entry a prefix of another and one outside ASCII, so that lookups
    // and item order are put to the test.
    a.set({"zeta", "alpha", "alp", "\xC3\xA9t\xC3\xA9"});
    a.map({{"key", "value"}, {"b", "bee"}});
    a.expression("x+", 2);
    return a;
}

// Shared by the tests, so each clears it before it puts keepLine in as the sink.
std::vector<std::string> logged;
void keepLine(std::string_view line) { logged.emplace_back(line); }

// A file that cannot be opened gives an empty vector, not an error, so the caller has to check the
// size.
std::vector<std::uint8_t> corpusFile(const char* name)
{
    std::ifstream in(std::string(RULE_FILE_CORPUS) + "/" + name, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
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
    // "alp" and "alpha" are both entries and "alph" lies between them, so a search that stopped at
    // a common prefix would answer wrongly.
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
    // The lead byte C3 is above the ASCII letters when bytes compare unsigned, so this entry comes
    // after "zeta".
    EXPECT_EQ(file->tableItem(0, 3), u"\u00E9t\u00E9");
    EXPECT_EQ(file->tableItem(0, 4), u"");
    EXPECT_EQ(file->codeAt(0), nullptr);
}

TEST(RuleFileTest, SizeBounds)
{
    // One byte short of the 88-byte header.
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
    // The rule lies at offset 0, so its key, 8 bytes in, is the version 3 written above.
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
    // Offsets are not all checked at the open: a table of kind 2 whose offset equals the pool
    // length fails it, while a rule's pattern offset may lie there and reads as empty. Table
    // entries take 16 bytes, so 2 * 16 reaches the expression table. "code past the end" sets a
    // length one byte greater than what remains from the code's start.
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
             // In 32 bits 0xFFFFFFFF + 2 wraps to 1, which would look like an end within the table
             // of two.
             put32(b, l.rules + 36, 0xFFFFFFFFu);
             put32(b, l.rules + 40, 2);
         },
         false},
        {"no named groups, first past the table",
         [](auto& b, const auto& l)
         {
             // With a count of 0 the first index selects nothing, so 1000 does not matter.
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
    // Code positions count from 1: of the 88 bytes, position 1 is the "T" of the magic, 88 the
    // last, and 89 lies outside.
    EXPECT_EQ(*file->codeAt(1), 'T');
    EXPECT_EQ(file->codeAt(89), nullptr);
}

TEST(RuleFileTest, InvalidUtf8IsReplaced)
{
    RuleAssembler a = soundFile();
    // The byte FF occurs nowhere in UTF-8. It costs one replacement character, not the file.
    a.rule(RuleSpec("a\xFF"));
    auto file = RuleFile::fromBytes(a.build());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->poolString(file->rule(1).pattern), u"a\uFFFD");
}

TEST(RuleFileTest, ListsNamingOneLongStringLoadInLittleMemory)
{
    // Each entry decoded apart held entries x length: 200 MB to gigabytes for these files.
    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool opens;
    };
    // Every added entry names the same string. With 1,000 entries of 100,000 characters, a copy
    // for each at two bytes a unit would take 200 MB.
    auto manyEntries = [](int count, std::size_t length, bool languages)
    {
        RuleAssembler a = soundFile();
        const std::string name(length, 'q');
        for (int i = 0; i < count; ++i)
            languages ? a.language(name) : a.option(name, true);
        return a.build();
    };
    // A rule's named groups are looked up at every "\\g<name>" of its templates.
    auto manyGroups = [](int count, std::size_t length)
    {
        RuleAssembler a = soundFile();
        const std::string name(length, 'q');
        a.rule(RuleSpec("(x)").suggestion("\\g<" + name + ">").named(
            std::vector<std::pair<std::string, std::uint32_t>>(count, {name, 1})));
        return a.build();
    };
    // The first six must be refused for a name's length. The last three use the longest permitted
    // name and stay cheap even if each entry is decoded: 20,000 x 256 units x 2 bytes is about 10
    // MB, below the limit of 32 MB.
    std::vector<Case> cases;
    cases.push_back({"20,000 named groups of 100,000 bytes", manyGroups(20000, 100000), false});
    cases.push_back({"2,500 languages of 400,000 bytes", manyEntries(2500, 400000, true), false});
    cases.push_back({"1,000 languages of 100,000 bytes", manyEntries(1000, 100000, true), false});
    cases.push_back({"1,000 options of 100,000 bytes", manyEntries(1000, 100000, false), false});
    cases.push_back({"fuzzer's file", corpusFile("one-string-many-languages.tmr"), false});
    cases.push_back({"fuzzer's second file", corpusFile("one-string-many-languages-2.tmr"), false});
    cases.push_back({"2,500 languages of the longest name", manyEntries(2500, RuleFile::MaxNameUnits, true), true});
    cases.push_back({"2,500 options of the longest name", manyEntries(2500, RuleFile::MaxNameUnits, false), true});
    cases.push_back({"20,000 named groups of the longest name", manyGroups(20000, RuleFile::MaxNameUnits), true});
    for (Case& c : cases)
    {
        // A corpus file that is not found comes back empty and would be refused as well, but for
        // its size, which tells nothing about names.
        ASSERT_GT(c.bytes.size(), 88u) << c.name;
        logged.clear();
        const tamsel::LogSink before = tamsel::setLogSink(&keepLine);
        // Measuring starts after the input is built and ends before the checks, so that it covers
        // the open alone. The input is moved in, not copied.
        const tamsel::test::PeakGrowth memory;
        auto file = RuleFile::fromBytes(std::move(c.bytes));
        const long grown = memory.kibibytes();
        tamsel::setLogSink(before);
        EXPECT_TRUE(memory.readable()) << c.name;
        EXPECT_LT(grown, 32 * 1024) << c.name;
        EXPECT_EQ(file != nullptr, c.opens) << c.name;
        if (c.opens)
        {
            EXPECT_TRUE(logged.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(logged.size(), 1u) << c.name;
        EXPECT_NE(logged[0].find("refused: "), std::string::npos) << logged[0];
        EXPECT_NE(logged[0].find("is longer than 256 characters"), std::string::npos) << logged[0];
    }
}

TEST(RuleFileTest, OneNameOfAListTooLongRefusesTheFile)
{
    RuleAssembler a = soundFile();
    a.option(std::string(RuleFile::MaxNameUnits, 'o'), false);
    auto longest = RuleFile::fromBytes(a.build());
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->optionIndex(std::u16string(RuleFile::MaxNameUnits, u'o')), 3);
    EXPECT_EQ(longest->optionName(3).getLength(), sal_Int32(RuleFile::MaxNameUnits));
    EXPECT_EQ(longest->optionName(4), u"");

    RuleAssembler b = soundFile();
    // One unit too many refuses the whole file. The log counts tags from 0, so the third language
    // is tag 2.
    b.language(std::string(RuleFile::MaxNameUnits + 1, 'l'));
    logged.clear();
    const tamsel::LogSink before = tamsel::setLogSink(&keepLine);
    EXPECT_FALSE(RuleFile::fromBytes(b.build()));
    tamsel::setLogSink(before);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("language tag 2 is longer than 256 characters"), std::string::npos) << logged[0];
}

// A sanitizer's allocator ends the process where the allocation fails.
#ifndef TAMSEL_TESTS_SANITIZED
TEST(RuleFileTest, AFileTooLargeForMemoryIsRefusedWithoutThrowing)
{
    // A sparse file of 3 GB, read with 1 GB of address space to spare: the reading's allocation
    // fails, and the open answers nothing where it threw.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("tamsel-large-" + std::to_string(getpid()) + ".tmr");
    {
        // The length is given because the literal holds zero bytes, and the block closes the
        // stream before the file is resized.
        std::ofstream(path, std::ios::binary).write("TMSRUL\0\0", 8);
    }
    std::filesystem::resize_file(path, 3ull << 30);
    const rtl::OUString url = rtl::OUString::fromUtf8("file://" + path.string());
    auto openWithLittleMemory = [&]
    {
        // The limit counts all address space of the process, so the gigabyte to spare is added to
        // the present size; shifting KiB by 10 gives bytes.
        const rlim_t spare = (rlim_t(tamsel::test::statusKiB("VmSize:")) << 10) + (1ull << 30);
        const rlimit limit{spare, spare};
        setrlimit(RLIMIT_AS, &limit);
        logged.clear();
        tamsel::setLogSink(&keepLine);
        const bool opened = RuleFile::open(url) != nullptr;
        const bool told = logged.size() == 1 && logged[0].find(path.string() + " refused: ") != std::string::npos;
        // The exit status carries both answers, refused and logged, to the parent. _Exit runs no
        // destructors or exit handlers under the tight limit.
        std::_Exit(!opened && told ? 0 : 1);
    };
    // Runs in a child process, so the address space limit does not stay for the tests that follow.
    EXPECT_EXIT(openWithLittleMemory(),
        ::testing::ExitedWithCode(0), "");
    std::filesystem::remove(path);
}
#endif
