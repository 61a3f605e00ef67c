/*
 * Runs RecentFiles against real files in a temporary folder. The tests seed the list file as plain
 * text, load it with a limit, change it through add, remove or save, then compare the bytes on
 * disk or the JSON built for the page. The list file is the state that several instances share, so
 * some tests change it from a second instance or from outside while the first still holds its
 * older copy. Others put a FIFO, an oversized file, a full disk or a missing folder in the way.
 * Each test calls load first, since that gives the instance its path and limit.
 */
#include <gtest/gtest.h>

#include "common/JsonUtil.hpp"
#include "common/RecentFiles.hpp"
#include "common/test/FileSizeLimit.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Path.h>
#include <Poco/URI.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// GoogleTest builds a new fixture object for each test, so dir is a new TempDirectory every time.
class RecentFilesTest : public ::testing::Test
{
protected:
    std::string listFile() const { return dir / "recentFiles.txt"; }

    // A document that exists on disk, as its file URI.
    std::string document(const std::string& name) const
    {
        // Poco::URI percent-encodes the path, so a name with a space, a quote or a line break
        // still gives a URI that fits on one line of the list.
        return Poco::URI(Poco::Path(dir.write(name, "doc"))).toString();
    }

    // Writes the list file with one entry per (first line, timestamp line).
    void writeList(const std::vector<std::pair<std::string, std::string>>& entries) const
    {
        std::string text;
        for (const auto& [first, second] : entries)
            text += first + '\n' + second + '\n';
        dir.write("recentFiles.txt", text);
    }

    static Poco::JSON::Array::Ptr parse(const std::string& json)
    {
        // The parser throws on text that is not JSON, and extract throws when the root is not an
        // array, so either one fails the calling test.
        return Poco::JSON::Parser().parse(json).extract<Poco::JSON::Array::Ptr>();
    }

    /// The names that the JSON for the page shows, in order.
    std::vector<std::string> shownNames(const RecentFiles& recent) const
    {
        // The argument names the documents that are open and to be left out; an empty one leaves
        // out none.
        const Poco::JSON::Array::Ptr shown = parse(recent.serializeAsJSON({}));
        std::vector<std::string> names;
        for (std::size_t i = 0; i < shown->size(); ++i)
            names.push_back(shown->getObject(i)->getValue<std::string>("name"));
        return names;
    }

    /// Whether a process waits for an flock on the file with this inode, as /proc/locks shows it.
    static bool waitsForLock(ino_t inode)
    {
        std::ifstream locks("/proc/locks");
        // The inode ends the major:minor:inode field and a space follows it. With both delimiters
        // in the search text, inode 12 matches neither 123 nor 512.
        const std::string file = ':' + std::to_string(inode) + ' ';
        // A blocked request is listed with "->" before its type, while a lock that is held has no
        // arrow. The holder's own line therefore does not count as waiting.
        for (std::string line; std::getline(locks, line);)
            if (line.find("-> FLOCK") != std::string::npos && line.find(file) != std::string::npos)
                return true;
        return false;
    }

    TempDirectory dir;
};

TEST_F(RecentFilesTest, AddingAListedDocumentMovesItToTheFront)
{
    writeList({{"file:///a", "5"}, {"file:///b", "6"}, {"file:///c", "7"}});
    RecentFiles recent;
    recent.load(listFile(), 10);
    recent.add("file:///c", "");
    const std::string saved = readAll(listFile());
    EXPECT_TRUE(saved.starts_with("file:///c\n")) << saved;
    // The documents that were not added keep their order and their old timestamps.
    EXPECT_TRUE(saved.ends_with("\nfile:///a\n5\nfile:///b\n6\n")) << saved;
    // Three entries of two lines each: the old line for c is gone, not repeated further down.
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 6);
    EXPECT_GT(std::stoull(saved.substr(10)), 16000000000000000ull); // now, after 2020
}

TEST_F(RecentFilesTest, ControlCharactersAreKeptEncoded)
{
    writeList({{"file:///a", "5"}});
    RecentFiles recent;
    recent.load(listFile(), 10);
    // Line breaks separate the lines of the list and a tab separates URI from display name, so any
    // of these written raw would split the entry when it is read back.
    recent.add("file:///d/x\ny\tz\r\x7f.odt", "shown\n\x01");
    const std::string saved = readAll(listFile());
    EXPECT_TRUE(saved.starts_with("file:///d/x%0Ay%09z%0D%7F.odt\tshown%0A%01\n")) << saved;
    EXPECT_TRUE(saved.ends_with("\nfile:///a\n5\n")) << saved;
    // Named as it was given, or as it was kept, it is the same document.
    recent.add("file:///d/x%0Ay%09z%0D%7F.odt", "");
    recent.remove("file:///d/x\ny\tz\r\x7f.odt");
    // Just the old entry is left. Had the raw and the encoded spelling counted as two documents,
    // the removal would have left one of them behind.
    EXPECT_EQ("file:///a\n5\n", readAll(listFile()));
}

TEST_F(RecentFilesTest, TwoProgramsKeepEachOthersDocuments)
{
    writeList({{"file:///a", "5"}});
    RecentFiles first;
    RecentFiles second;
    first.load(listFile(), 10);
    // Both instances load before either makes a change, so neither has the other's document in
    // memory.
    second.load(listFile(), 10);
    first.add("file:///first", "");
    second.add("file:///second", "");
    first.remove("file:///a");
    RecentFiles restarted;
    restarted.load(listFile(), 10);
    restarted.save();
    const std::string saved = readAll(listFile());
    // Four lines are two entries: a was removed, and both added documents survived.
    ASSERT_EQ(std::count(saved.begin(), saved.end(), '\n'), 4) << saved;
    EXPECT_TRUE(saved.starts_with("file:///second\n")) << saved;
    EXPECT_NE(saved.find("\nfile:///first\n"), std::string::npos) << saved;
}

TEST_F(RecentFilesTest, AChangeWaitsForTheListsLockAndKeepsWhatWasWrittenMeanwhile)
{
    writeList({{"file:///a", "5"}});
    RecentFiles recent;
    recent.load(listFile(), 10);
    // Another copy of the program holds the lock while it rewrites the list.
    const int other = ::open((listFile() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // An flock belongs to the open file description, not to the process. This descriptor therefore
    // blocks a lock that the same program takes through another open of the lock file.
    ASSERT_EQ(0, ::flock(other, LOCK_EX));
    struct stat lock{};
    // The inode is what identifies the lock file in /proc/locks.
    ASSERT_EQ(0, ::fstat(other, &lock));
    std::atomic<bool> added{false};
    std::thread adding([&recent, &added] {
        recent.add("file:///mine", "");
        added = true;
    });
    // Stepped until the change waits for the lock, or has been made without it.
    const auto hangGuard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Three things end the loop: the add finished without waiting, the add is seen waiting, or 20
    // seconds passed. The last keeps a failure from hanging the test run.
    while (!added && !waitsForLock(lock.st_ino) && std::chrono::steady_clock::now() < hangGuard)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    writeList({{"file:///theirs", "6"}, {"file:///a", "5"}});
    ::close(other);
    // Joined before the list is read, so that the add has finished writing.
    adding.join();
    const std::string saved = readAll(listFile());
    EXPECT_TRUE(saved.starts_with("file:///mine\n")) << saved;
    EXPECT_TRUE(saved.ends_with("\nfile:///theirs\n6\nfile:///a\n5\n")) << saved;
}

TEST_F(RecentFilesTest, AChangeNotWrittenIsMadeAgainWithTheNext)
{
    writeList({{"file:///a", "5"}});
    RecentFiles recent;
    recent.load(listFile(), 10);
    {
        // The disk is full for a while: the change stays in memory only.
        const FileSizeLimitScope full(8);
        ASSERT_TRUE(full.held());
        LogCapture log("error");
        recent.add("file:///unsaved", "");
        EXPECT_TRUE(log.contains("Could not open '" + listFile() + "' for writing"));
    }
    EXPECT_EQ("file:///a\n5\n", readAll(listFile()));
    // The limit ended with the block above, so this write succeeds and has to carry the earlier
    // change too.
    recent.add("file:///next", "");
    const std::string saved = readAll(listFile());
    EXPECT_TRUE(saved.starts_with("file:///next\n")) << saved;
    // The older change is placed below the newer one and above the entry from the file, as if both
    // had been written in turn.
    EXPECT_NE(saved.find("\nfile:///unsaved\n"), std::string::npos) << saved;
    EXPECT_TRUE(saved.ends_with("\nfile:///a\n5\n")) << saved;
}

TEST_F(RecentFilesTest, LoadReadsTwiceTheLimit)
{
    std::string first20;
    std::string all;
    for (int i = 0; i < 25; ++i)
    {
        all += "file:///doc" + std::to_string(i) + '\n' + std::to_string(i) + '\n';
        // Index 19 is the twentieth entry, the last one that a load with limit 10 keeps.
        if (i == 19)
            first20 = all;
    }
    dir.write("recentFiles.txt", all);
    RecentFiles recent;
    recent.load(listFile(), 10);
    recent.remove("file:///unknown");
    EXPECT_EQ(readAll(listFile()), all); // nothing removed, nothing written
    // The file still has 25 entries here, but memory holds 20, so an explicit save cuts the file
    // down to those.
    recent.save();
    EXPECT_EQ(readAll(listFile()), first20);
    recent.remove("file:///doc0");
    // The line break in the search text makes it match doc1 exactly and not doc10 to doc19.
    EXPECT_EQ(readAll(listFile()), first20.substr(first20.find("file:///doc1\n")));
}

TEST_F(RecentFilesTest, LoadEdgeCases)
{
    struct Case
    {
        const char* file;
        const char* saved;
    };
    // Each case is what the file holds before load and after save. A second tab survives the round
    // trip, and an entry without a timestamp line is dropped, though that line may lack its final
    // line break. A timestamp without a number becomes 0, and " 42xyz" is read as 42. A list that
    // opens with an empty line loads as empty.
    const Case cases[] = {
        {"file:///a\tshown\tsecond tab\n12\n", "file:///a\tshown\tsecond tab\n12\n"},
        {"file:///a\n1\nfile:///b\n", "file:///a\n1\n"},
        {"file:///a\n1\nfile:///b\n2", "file:///a\n1\nfile:///b\n2\n"},
        {"file:///a\nnone\n", "file:///a\n0\n"},
        {"file:///a\n 42xyz\n", "file:///a\n42\n"},
        {"\nfile:///a\n1\n", ""},
        {"", ""},
    };
    for (const Case& c : cases)
    {
        dir.write("recentFiles.txt", c.file);
        RecentFiles recent;
        recent.load(listFile(), 10);
        // Saving unchanged makes the loaded entries visible, since the file then holds just what
        // load understood.
        recent.save();
        EXPECT_EQ(readAll(listFile()), c.saved) << c.file;
    }
}

TEST_F(RecentFilesTest, JsonShowsExistingDocumentsNotOpenInOrder)
{
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> uris;
    for (int i = 0; i < 12; ++i)
    {
        uris.push_back(document("doc" + std::to_string(i) + ".odt"));
        // All timestamps are equal, so the order shown can come only from the position in the
        // list.
        entries.emplace_back(uris.back(), "0");
    }
    // Removed after its URI was taken: the entry stays in the list but has no file to show.
    std::filesystem::remove(dir / "doc4.odt");
    writeList(entries);
    RecentFiles recent;
    recent.load(listFile(), 10);

    // Of 12 entries one has no file and three are open, which leaves 8, fewer than the limit of
    // 10.
    const Poco::JSON::Array::Ptr shown = parse(recent.serializeAsJSON({uris[0], uris[5], uris[11]}));
    std::vector<std::string> names;
    for (std::size_t i = 0; i < shown->size(); ++i)
        names.push_back(shown->getObject(i)->getValue<std::string>("name"));
    EXPECT_EQ(names, (std::vector<std::string>{"doc1.odt", "doc2.odt", "doc3.odt", "doc6.odt", "doc7.odt",
                                               "doc8.odt", "doc9.odt", "doc10.odt"}));
    // With none open, 11 documents exist and the limit cuts them to 10.
    EXPECT_EQ(parse(recent.serializeAsJSON({}))->size(), 10u); // the limit
}

TEST_F(RecentFilesTest, JsonObjectLayout)
{
    const std::string uri = document("a.odt");
    // The second URI names a.odtx, which does not exist, so it yields no object. The first
    // timestamp counts units of 100 ns: 1741064767 seconds and 1234567 units, shown as
    // 05:06:07.1234567. The "x" of the third reads as 0 and shows as the start of 1970.
    writeList({{uri + "\tdisplay\"uri", "17410647671234567"}, {uri + "x", "0"}, {document("b.odt"), "x"}});
    RecentFiles recent;
    recent.load(listFile(), 10);
    // The whole text is compared, so spacing and key order count as well. The displayUri key is
    // left out for an entry without a display name.
    EXPECT_EQ(recent.serializeAsJSON({}),
              "[ { \"uri\": \"" + JsonUtil::escapeJSONString(uri) +
                  "\", \"name\": \"a.odt\", \"displayUri\": \"display\\\"uri\", \"timestamp\": "
                  "\"2025-03-04T05:06:07.1234567Z\" }, { \"uri\": \"" +
                  JsonUtil::escapeJSONString(document("b.odt")) +
                  "\", \"name\": \"b.odt\", \"timestamp\": \"1970-01-01T00:00:00.0000000Z\" } ]");

    RecentFiles empty;
    // A list file that does not exist loads as an empty list.
    empty.load(dir / "none.txt", 10);
    EXPECT_EQ(empty.serializeAsJSON({}), "[  ]");
}

TEST_F(RecentFilesTest, JsonEscapesNamesAndUrisIntoValidJson)
{
    const std::string uri = document(std::string("q\"uote\nline\x01.odt"));
    writeList({{uri + "\tshown\x02", "0"}});
    RecentFiles recent;
    recent.load(listFile(), 10);
    const std::string json = recent.serializeAsJSON({});
    // The name is decoded from the URI first, which brings back the quote, the line break and the
    // control character, and these then need JSON escapes.
    EXPECT_NE(json.find("q\\\"uote\\nline\\u0001.odt"), std::string::npos) << json;
    const Poco::JSON::Object::Ptr shown = parse(json)->getObject(0);
    EXPECT_EQ(shown->getValue<std::string>("uri"), uri);
    EXPECT_EQ(shown->getValue<std::string>("name"), "q\"uote\nline\x01.odt");
    EXPECT_EQ(shown->getValue<std::string>("displayUri"), "shown\x02");
}

TEST_F(RecentFilesTest, DriveLetterUrisAreLookedUpWithoutTheLeadingSlash)
{
    // On Linux the path D:/Docs/a b.odt is relative to the current folder.
    const std::filesystem::path previous = std::filesystem::current_path();
    // The current folder belongs to the whole process, so it is put back below before the first
    // ASSERT, which would leave the test early on failure.
    std::filesystem::current_path(dir.path());
    std::filesystem::create_directories("D:/Docs");
    dir.write("D:/Docs/a b.odt", "doc");
    writeList({{"file:///D:/Docs/a%20b.odt", "0"}, {"file:///E:/Docs/a%20b.odt", "0"}});
    RecentFiles recent;
    recent.load(listFile(), 10);
    const Poco::JSON::Array::Ptr shown = parse(recent.serializeAsJSON({}));
    std::filesystem::current_path(previous);
    // Only D:/Docs was created, so the E: entry finds no file and is dropped.
    ASSERT_EQ(shown->size(), 1u);
    EXPECT_EQ(shown->getObject(0)->getValue<std::string>("name"), "a b.odt");
}

TEST_F(RecentFilesTest, LocalhostNamesThisMachine)
{
    const std::string path = dir.write("a.odt", "doc");
    // The path begins with a slash, so it follows the host name directly. Both spellings of
    // localhost lead to the local file, while another host's document is not listed.
    writeList({{"file://localhost" + path, "0"}, {"file://LOCALHOST" + path, "0"}, {"file://otherhost" + path, "0"}});
    RecentFiles recent;
    recent.load(listFile(), 10);
    // The same file appears twice, because entries are told apart by their URI and not by the file
    // they lead to.
    EXPECT_EQ(shownNames(recent), (std::vector<std::string>{"a.odt", "a.odt"}));
}

// A FIFO or a huge file at the list's path must not hold the host's start-up.
TEST_F(RecentFilesTest, OnlyARegularListOfBoundedSizeIsRead)
{
    ASSERT_EQ(0, ::mkfifo(listFile().c_str(), 0600));
    // A writer holds the FIFO open with two entries in it: a stream would read them.
    const int writer = ::open(listFile().c_str(), O_RDWR);
    const std::string entries = "file:///a\n1\nfile:///b\n2\n";
    ASSERT_EQ(static_cast<ssize_t>(entries.size()), ::write(writer, entries.data(), entries.size()));
    RecentFiles recent;
    // With limit 1 a load takes at most two entries, as many as the FIFO holds, so even a load
    // that did read it would not block on a third.
    recent.load(listFile(), 1);
    EXPECT_EQ("[  ]", recent.serializeAsJSON({}));
    ::close(writer);
    // The save writes into the FIFO, never over it: with no reader it is refused at once.
    EXPECT_FALSE(recent.save());
    EXPECT_TRUE(std::filesystem::is_fifo(listFile()));

    // No writer at all: the load must not wait for one.
    ASSERT_EQ(0, ::unlink(listFile().c_str()));
    ASSERT_EQ(0, ::mkfifo(listFile().c_str(), 0600));
    recent.load(listFile(), 10);
    EXPECT_EQ("[  ]", recent.serializeAsJSON({}));
    EXPECT_FALSE(recent.save());
    EXPECT_TRUE(std::filesystem::is_fifo(listFile()));

    ASSERT_EQ(0, ::unlink(listFile().c_str()));
    dir.write("recentFiles.txt", "file:///a\n1\n");
    // One byte over 4 MiB. The file keeps its valid first entry, and the rest is filled with zero
    // bytes.
    std::filesystem::resize_file(listFile(), 4 * 1024 * 1024 + 1);
    recent.load(listFile(), 10);
    EXPECT_TRUE(recent.save());
    EXPECT_EQ("", readAll(listFile()));
}

TEST_F(RecentFilesTest, OnlyRegularFilesAreListed)
{
    const std::string pipe = dir / "pipe.odt";
    ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
    std::filesystem::create_directory(dir / "folder.odt");
    // Unlike document(), this only forms the URI and creates no file, so the pipe and the folder
    // stay what they are.
    const auto uriOf = [](const std::string& path) { return Poco::URI(Poco::Path(path)).toString(); };
    // One entry each for a FIFO, a folder, a device and a regular file. All four exist, so
    // existence alone must not be enough to be listed.
    writeList({{uriOf(pipe), "0"}, {uriOf(dir / "folder.odt"), "0"}, {"file:///dev/null", "0"}, {document("a.odt"), "0"}});
    RecentFiles recent;
    recent.load(listFile(), 10);
    // A writer holds the FIFO open, so that opening it would not wait.
    const int writer = ::open(pipe.c_str(), O_RDWR);
    ASSERT_EQ(shownNames(recent), std::vector<std::string>{"a.odt"});
    ::close(writer);
    // No writer at all: the check must not wait for one.
    EXPECT_EQ(shownNames(recent), std::vector<std::string>{"a.odt"});
}

TEST_F(RecentFilesTest, AFullDiskKeepsTheOldList)
{
    writeList({{"file:///a.odt", "1"}});
    const std::string before = readAll(listFile());
    RecentFiles recent;
    recent.load(listFile(), 10);
    // Files cannot grow beyond 8 bytes in the child: writes fail as on a full disk.
    const int result = runWithFileSizeLimit(8, [&] {
        LogCapture log("error");
        // The document itself is 3 bytes ("doc") and fits under the limit; only the rewritten list
        // is too long.
        recent.add(document("b.odt"), "");
        const bool saved = recent.save();
        // The child can hand back just a number, so each failure has its own bit: 1 if the save
        // claimed success, 2 if the error was not logged. 0 means both went as expected.
        return (saved ? 1 : 0) | (log.contains("Could not open '" + listFile() + "' for writing (write: EFBIG") ? 0 : 2);
    });
    EXPECT_EQ(0, result);
    EXPECT_EQ(before, readAll(listFile()));
    // The limit held in the child only, so the same kind of change is written normally here.
    recent.add(document("c.odt"), "");
    EXPECT_TRUE(recent.save());
    EXPECT_TRUE(readAll(listFile()).starts_with(document("c.odt") + '\n'));
}

TEST_F(RecentFilesTest, AFileThatCannotBeWrittenIsReportedAndTheListKept)
{
    LogCapture log;
    RecentFiles recent;
    // The folder "missing" is never created, so the list file cannot be created either.
    const std::string path = dir / "missing/recentFiles.txt";
    recent.load(path, 10);
    recent.add(document("a.odt"), "");
    EXPECT_TRUE(log.contains("Could not open '" + path + "' for writing"));
    // The failed write does not undo the add: the document is still offered from memory.
    EXPECT_EQ(parse(recent.serializeAsJSON({}))->size(), 1u);
}
} // namespace
