/*
 * Drives the settings functions of Desktop against a temporary data folder. Uploads arrive as JSON
 * records and are written below settings/, from where single files are fetched and the whole tree
 * is listed; preferences live in preferences.json directly in the data folder. The folder path is
 * process-wide state, set before each test and reset after it. These functions report failures
 * through an empty or false result and a log message, so the tests check both, along with what is
 * left on disk.
 */
#include <gtest/gtest.h>

#include "common/DataFolder.hpp"
#include "common/SettingsStorage.hpp"
#include "common/test/FileSizeLimit.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <filesystem>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{
class SettingsStorageTest : public ::testing::Test
{
protected:
    SettingsStorageTest()
        : data(root / "data")
    {
        fs::create_directories(data);
        // The functions under test take no folder argument, so this has to be set before any of
        // them is called.
        setDataFolderPath(Poco::Path::forDirectory(data));
    }
    // Without the reset, later tests in the same process would still point at this test's folder.
    ~SettingsStorageTest() override { setDataFolderPath(Poco::Path()); }

    std::string file(const std::string& relative, const std::string& content)
    {
        const fs::path path = fs::path(data) / relative;
        fs::create_directories(path.parent_path());
        // The stream is a temporary that closes at the end of the statement, so the content is in
        // the file when the path is returned. Binary mode keeps "\r\n" and zero bytes as given.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    // Building the record with Poco escapes backslashes and quotes, so paths such as
    // "settings\\xcu" reach the parser intact.
    static std::string upload(const std::string& path, const std::string& name, const std::string& content)
    {
        Poco::JSON::Object record;
        record.set("filePath", path);
        record.set("fileName", name);
        record.set("content", content);
        std::ostringstream text;
        record.stringify(text);
        return text.str();
    }

    static Poco::JSON::Object::Ptr parse(const std::string& text)
    {
        return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
    }

    // Must stay declared before data: members are built in declaration order, and the constructor
    // forms data from root.
    TempDirectory root;
    LogCapture log;
    std::string data;
};

TEST_F(SettingsStorageTest, UploadWritesTheFileAndTellsConfigurationFiles)
{
    struct Case
    {
        const char* filePath;
        const char* fileName;
        bool configuration;
        const char* written;
    };
    // Backslashes count as separators, a trailing separator is allowed and "." is dropped. Only
    // the xcu folder itself marks a configuration file; xcu-old does not.
    const Case cases[] = {
        {"settings/userconfig/xcu", "a.xcu", true, "settings/userconfig/xcu/a.xcu"},
        {"settings\\userconfig\\xcu\\", "b.xcu", true, "settings/userconfig/xcu/b.xcu"},
        {"settings/userconfig/autotext/", "c.bau", false, "settings/userconfig/autotext/c.bau"},
        {"settings/./xcu-old", "d.xcu", false, "settings/xcu-old/d.xcu"},
        {"settings", "e.txt", false, "settings/e.txt"},
    };
    for (const Case& c : cases)
    {
        // The result tells whether a configuration file was stored, not whether the write worked:
        // the false cases are written too, as the next check shows.
        EXPECT_EQ(Desktop::uploadSettings(upload(c.filePath, c.fileName, "<x>\r\n\xc3\xa9")), c.configuration)
            << c.filePath;
        EXPECT_EQ(readAll(data + '/' + c.written), "<x>\r\n\xc3\xa9") << c.written;
    }
    // A second upload under the same name replaces the content.
    EXPECT_TRUE(Desktop::uploadSettings(upload("settings/userconfig/xcu", "a.xcu", "new")));
    EXPECT_EQ(readAll(data + "/settings/userconfig/xcu/a.xcu"), "new");
}

TEST_F(SettingsStorageTest, UploadWritesAFileWhoseNameIsAsLongAsAllowed)
{
    // Linux file systems commonly allow 255 bytes for a name, which leaves 5 spare. A write that
    // went through a helper file with a longer suffix would fail here.
    const std::string name = std::string(246, 'n') + ".xcu"; // 250 bytes
    EXPECT_TRUE(Desktop::uploadSettings(upload("settings/userconfig/xcu", name, "new")));
    EXPECT_EQ(readAll(data + "/settings/userconfig/xcu/" + name), "new");
    EXPECT_FALSE(log.contains("uploadSettings failed"));
}

TEST_F(SettingsStorageTest, UploadRefusesBadRecordsAndPathsAndWritesNothing)
{
    // The first three are a record without content, text that is no JSON, and JSON that is no
    // object. The others climb out of the folder, start at a root or a drive, put folders in the
    // file name or leave it empty, or name a folder other than settings.
    const std::string records[] = {
        "{\"fileName\":\"a.xcu\",\"filePath\":\"settings/xcu\"}",
        "not json",
        "[1,2]",
        upload("../settings/xcu", "a.xcu", "x"),
        upload("settings/../../xcu", "a.xcu", "x"),
        upload("/tmp/settings", "a.xcu", "x"),
        upload("\\settings\\xcu", "a.xcu", "x"),
        upload("C:\\settings\\xcu", "a.xcu", "x"),
        upload("settings/xcu", "../../a.xcu", "x"),
        upload("settings/xcu", "", "x"),
        upload("settings/xcu", "sub/a.xcu", "x"),
        upload("other/xcu", "a.xcu", "x"),
        upload("", "preferences.json", "x"),
    };
    for (const std::string& record : records)
    {
        // Cleared so that each record has to produce its own message.
        log.clear();
        EXPECT_FALSE(Desktop::uploadSettings(record)) << record;
        EXPECT_TRUE(log.contains("uploadSettings failed: ")) << record;
    }
    // Not even the settings folder may be created for a refused record.
    EXPECT_TRUE(fs::is_empty(data));
    // The data folder is the only entry in root, so nothing landed one level up, where
    // "../settings/xcu" would lead.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);
}

TEST_F(SettingsStorageTest, UploadIntoAFolderThatIsAFileReportsTheOpenFailure)
{
    // This makes a.xcu itself a folder, so the path is acceptable but cannot be opened as a file.
    fs::create_directories(data + "/settings/xcu/a.xcu");
    EXPECT_FALSE(Desktop::uploadSettings(upload("settings/xcu", "a.xcu", "x")));
    EXPECT_TRUE(log.contains("uploadSettings failed: Could not open " + data + "/settings/xcu/a.xcu for writing"));
}

TEST_F(SettingsStorageTest, FetchSettingsFile)
{
    // The length is given because the literal holds a zero byte, at which a plain conversion would
    // stop after "bin".
    file("settings/userconfig/xcu/a.xcu", std::string("bin\0ary\r\n", 9));
    const FileResult found = Desktop::fetchSettingsFile("settings/userconfig/xcu/a.xcu");
    EXPECT_EQ(found.fileName, "a.xcu");
    EXPECT_EQ(found.mimeType, "text/plain");
    EXPECT_EQ(found.content, std::string("bin\0ary\r\n", 9));

    const FileResult missing = Desktop::fetchSettingsFile("settings/none.xcu");
    EXPECT_TRUE(missing.fileName.empty() && missing.mimeType.empty() && missing.content.empty());
    // A file that does not exist is an ordinary answer and is not logged. This has to be checked
    // before the next fetch, which does log.
    EXPECT_FALSE(log.contains("fetchSettingsFile"));

    // A folder exists but cannot be read as a file, so it counts as a failure.
    const FileResult folder = Desktop::fetchSettingsFile("settings/userconfig/xcu");
    EXPECT_TRUE(folder.fileName.empty() && folder.mimeType.empty() && folder.content.empty());
    EXPECT_TRUE(log.contains("fetchSettingsFile failed: Could not open " + data + "/settings/userconfig/xcu"));
}

TEST_F(SettingsStorageTest, FetchSettingsFileRefusesPathsOutsideTheSettings)
{
    // Both files really exist, so an empty result means the path was refused and not that nothing
    // was found. The first lies beside the data folder, the second in it but outside settings.
    root.write("secret", "s");
    file("preferences.json", "{}");
    for (const char* path : {"../secret", "settings/../../secret", "/etc/passwd", "C:/secret", "preferences.json",
                             "settings/..\\..\\secret"})
    {
        log.clear();
        const FileResult result = Desktop::fetchSettingsFile(path);
        EXPECT_TRUE(result.fileName.empty() && result.content.empty()) << path;
        // The message sets a refusal apart from a missing file, which gives the same empty result
        // in silence.
        EXPECT_TRUE(log.contains("fetchSettingsFile failed: ")) << path;
    }
}

TEST_F(SettingsStorageTest, ListingWithoutSettingsFolderIsJustTheKind)
{
    // The "kind" entry is there even when there is nothing to list.
    EXPECT_EQ(Desktop::fetchSettingsConfig(), "{\"kind\":\"user\"}");
}

TEST_F(SettingsStorageTest, ListingGroupsFilesByTheirFolder)
{
    file("settings/userconfig/xcu/a.xcu", "a");
    file("settings/userconfig/xcu/b.xcu", "b");
    file("settings/top.txt", "t");
    file("settings/userconfig/wordbook/en.dic", "d");
    fs::create_directories(data + "/settings/empty");
    // Following this link would list the files of userconfig a second time under other paths.
    fs::create_symlink(data + "/settings/userconfig", data + "/settings/loop");

    const Poco::JSON::Object::Ptr listing = parse(Desktop::fetchSettingsConfig());
    EXPECT_EQ(listing->getValue<std::string>("kind"), "user");
    // The four keys are kind, xcu, settings and wordbook. The empty folder gets no key, and
    // neither does the link.
    EXPECT_EQ(listing->size(), 4u);

    const Poco::JSON::Array::Ptr xcu = listing->getArray("xcu");
    ASSERT_TRUE(xcu);
    // Directory order is not defined, so the URIs are compared as a set.
    std::set<std::string> uris;
    for (std::size_t i = 0; i < xcu->size(); ++i)
    {
        EXPECT_EQ(xcu->getObject(i)->getValue<std::string>("stamp"), "");
        uris.insert(xcu->getObject(i)->getValue<std::string>("uri"));
    }
    EXPECT_EQ(uris, (std::set<std::string>{"settings/userconfig/xcu/a.xcu", "settings/userconfig/xcu/b.xcu"}));
    // The key is the name of the folder that directly holds the file, so a file at the top goes
    // under "settings".
    EXPECT_EQ(listing->getArray("settings")->getObject(0)->getValue<std::string>("uri"), "settings/top.txt");
    EXPECT_EQ(listing->getArray("wordbook")->size(), 1u);
}

TEST_F(SettingsStorageTest, ListingFailsWhenAFolderClashesWithTheKind)
{
    // Files in a folder named "kind" would need the key that already holds "user". The listing
    // then falls back to the kind alone.
    file("settings/kind/a.txt", "a");
    EXPECT_EQ(Desktop::fetchSettingsConfig(), "{\"kind\":\"user\"}");
    EXPECT_TRUE(log.contains("fetchSettingsConfig failed: "));
}

TEST_F(SettingsStorageTest, SyncSendsTheFirstListedViewSetting)
{
    std::vector<std::string> sent;
    const auto send = [&sent](const std::vector<char>& message) { sent.emplace_back(message.begin(), message.end()); };

    Desktop::syncSettings(send);
    // With no view setting stored, the callback is not called at all; the log tells why.
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(log.contains("syncSettings failed: no viewsetting found"));

    file("settings/userconfig/viewsetting/one.json", "{\"a\":1}");
    file("settings/userconfig/viewsetting/two.json", "{\"b\":2}");
    // Which of the two files comes first depends on directory order, so the expected one is taken
    // from the listing itself.
    const std::string first =
        parse(Desktop::fetchSettingsConfig())->getArray("viewsetting")->getObject(0)->getValue<std::string>("uri");
    Desktop::syncSettings(send);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "viewsetting: " + readAll(data + '/' + first));
}

TEST_F(SettingsStorageTest, DarkModeRoundTrip)
{
    // No preferences file yet: the answer is "not set", which differs from false.
    EXPECT_FALSE(Desktop::getDarkMode().has_value());
    Desktop::setDarkMode(true);
    EXPECT_EQ(Desktop::getDarkMode(), std::optional<bool>(true));
    Desktop::setDarkMode(false);
    EXPECT_EQ(Desktop::getDarkMode(), std::optional<bool>(false));
    EXPECT_EQ(readAll(data + "/preferences.json"), "{\"darkMode\":false}");

    // The key is present but holds no boolean, so the value counts as not set and the failure is
    // logged.
    file("preferences.json", "{\"darkMode\":null}");
    EXPECT_FALSE(Desktop::getDarkMode().has_value());
    EXPECT_TRUE(log.contains("getDarkMode failed: "));
}

TEST_F(SettingsStorageTest, WritePreferenceKeepsOtherKeysAndReplacesADamagedFile)
{
    file("preferences.json", "{\"zoom\":1.5,\"name\":\"x\"}");
    Desktop::setDarkMode(true);
    const Poco::JSON::Object::Ptr kept = parse(readAll(data + "/preferences.json"));
    // Writing one key must read the file first and put the other keys back.
    EXPECT_EQ(kept->getValue<double>("zoom"), 1.5);
    EXPECT_EQ(kept->getValue<std::string>("name"), "x");
    EXPECT_TRUE(kept->getValue<bool>("darkMode"));

    // Broken JSON, JSON that is no object, and an empty file.
    for (const char* damaged : {"{not json", "[1]", ""})
    {
        file("preferences.json", damaged);
        // A damaged file loads as an empty object and not as null, so the next write starts from
        // nothing and replaces the file.
        EXPECT_EQ(Desktop::loadPreferences()->size(), 0u);
        Desktop::writePreference("darkMode", true);
        EXPECT_EQ(readAll(data + "/preferences.json"), "{\"darkMode\":true}") << damaged;
    }
}

TEST_F(SettingsStorageTest, AFullDiskKeepsEveryOldFile)
{
    const std::string settings = file("settings/userconfig/xcu/a.xcu", "old settings");
    const std::string preferences = file("preferences.json", "{\"darkMode\":false,\"zoom\":1.5}");
    // Files cannot grow beyond 8 bytes in the child: writes fail as on a full disk.
    const int result = runWithFileSizeLimit(8, [&] {
        // The child needs its own capture, since what it logs has to be checked before it ends.
        LogCapture childLog("error");
        const bool uploaded = Desktop::uploadSettings(upload("settings/userconfig/xcu", "a.xcu", "new settings"));
        const bool stored = Desktop::setDarkMode(true);
        const bool logged =
            childLog.contains("uploadSettings failed: Could not open " + settings + " for writing (write: EFBIG") &&
            childLog.contains("writePreference failed: could not open " + preferences + " (write: EFBIG");
        // Each failure has its own bit: 1 for an upload that claimed success, 2 for a preference
        // that did, 4 for a missing message. 0 means both writes were refused and logged.
        return (uploaded ? 1 : 0) | (stored ? 2 : 0) | (logged ? 0 : 4);
    });
    EXPECT_EQ(0, result);
    EXPECT_EQ("old settings", readAll(settings));
    EXPECT_EQ("{\"darkMode\":false,\"zoom\":1.5}", readAll(preferences));
    // The old value is still readable, so the failed write did not truncate the file first.
    EXPECT_EQ(Desktop::getDarkMode(), std::optional<bool>(false));
    // No half-written file is left beside them.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(data + "/settings/userconfig/xcu"), fs::directory_iterator()));
    // The two entries are the settings folder and preferences.json.
    EXPECT_EQ(2, std::distance(fs::directory_iterator(data), fs::directory_iterator()));

    // Without the limit the same upload goes through, so nothing left by the failure blocks it.
    EXPECT_TRUE(Desktop::uploadSettings(upload("settings/userconfig/xcu", "a.xcu", "new settings")));
    EXPECT_EQ("new settings", readAll(settings));
}

TEST_F(SettingsStorageTest, OnlyRegularFilesOfBoundedSizeAreRead)
{
    const std::string fifo = data + "/settings/userconfig/pipe";
    fs::create_directories(data + "/settings/userconfig");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // No writer ever comes: the reads must not wait for one.
    const FileResult piped = Desktop::fetchSettingsFile("settings/userconfig/pipe");
    EXPECT_TRUE(piped.fileName.empty() && piped.content.empty());
    EXPECT_TRUE(log.contains("fetchSettingsFile failed: Could not open " + fifo));
    // The preferences get the same check: a FIFO in their place must load as an empty object
    // without blocking.
    ASSERT_EQ(0, ::mkfifo((data + "/preferences.json").c_str(), 0600));
    EXPECT_EQ(Desktop::loadPreferences()->size(), 0u);

    // A sparse file beyond the bound is refused without being read.
    const std::string huge = file("settings/userconfig/huge.xcu", "");
    // One byte over 64 MiB. Only the size is set, so the file takes almost no space on disk.
    fs::resize_file(huge, 64 * 1024 * 1024 + 1);
    EXPECT_TRUE(Desktop::fetchSettingsFile("settings/userconfig/huge.xcu").content.empty());
    EXPECT_TRUE(log.contains("fetchSettingsFile failed: Could not open " + huge));
}

TEST_F(SettingsStorageTest, UserConfigPathIsBelowTheDataFolder)
{
    // Poco ends a directory path with a slash, which lets callers append a file name to it.
    EXPECT_EQ(Desktop::getUserConfigPath().toString(), data + "/settings/userconfig/");
}
} // namespace
