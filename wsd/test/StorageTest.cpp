/*
 * Checks how a document URI is sorted into a kind of storage, and how the storage of a local file
 * then reports, downloads, uploads, locks and dumps that file. Enabling local storage and
 * numbering local users change state of the whole process, so the tests that need it untouched run
 * in a fresh child process. The others enable local storage themselves and do not depend on their
 * order. Files live in a temporary directory and get fixed modification times, so time strings can
 * be compared exactly. Log captures and dumps are also searched for the token put in the URI,
 * which must not appear there.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/URI.h>

#include "common/Authorization.hpp"
#include "common/DesktopUserName.hpp"
#include "common/Exceptions.hpp"
#include "common/test/FileTime.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/PermissionBitsScope.hpp"
#include "common/test/TempDirectory.hpp"
#include "wsd/LockContext.hpp"
#include "wsd/Storage.hpp"

using StorageType = StorageBase::StorageType;

namespace
{
// Enables local storage on every call, since file URIs are refused until that has happened, so
// each test can run alone. The cast gives access to methods that only the local class has, such as
// getLocalPath(), and release() hands the ownership over to the returned pointer.
std::unique_ptr<LocalStorage> makeLocalStorage(const std::string& uri)
{
    StorageBase::initialize();
    std::unique_ptr<StorageBase> storage = StorageBase::create(Poco::URI(uri), "", "/tmp/user/docs/x", false, {});
    return std::unique_ptr<LocalStorage>(dynamic_cast<LocalStorage*>(storage.release()));
}

std::string fileUri(const std::string& path) { return "file://" + path; }

constexpr int64_t May1st2024 = 1714558830; // 2024-05-01 10:20:30 UTC
} // namespace

TEST(StorageDeathTest, LocalStorageOffUntilInitialized)
{
    // The "threadsafe" style starts the test program anew for the child, where a plain fork would
    // inherit an initialize() already made by another test. Expectations that fail in the child
    // would not reach the parent, so the result travels as the exit code: 0 only if both checks
    // hold.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process: local storage has not been enabled there.
    EXPECT_EXIT(
        {
            LogCapture capture("debug");
            const bool refused = StorageBase::validate(Poco::URI("file:///x.odt"), false) == StorageType::Unsupported;
            const bool logged = capture.contains(" DBG  Local Storage is disabled by default. Enable in the config "
                                                 "file or on the command-line to enable.|") &&
                                capture.contains(" DBG  No Storage configured or invalid URI [file:///x.odt]|");
            std::_Exit(refused && logged ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Storage, Validate)
{
    StorageBase::initialize();
    struct Case
    {
        std::string uri;
        bool takeOwnership;
        StorageType expected;
        std::string line;
    };
    const Case cases[] = {
        {"file:///D:/docs/a.odt", false, StorageType::FileSystem, "Validated URI [file:///D:/docs/a.odt] as FileSystem"},
        {"doc.odt", false, StorageType::FileSystem, "Validated URI [doc.odt] as FileSystem"},
        {"file:///D:/docs/a.odt", true, StorageType::Conversion, "Validated URI [file:///D:/docs/a.odt] as Conversion"},
        {"file://host", true, StorageType::Unsupported, "Invalid path to document to convert [file://host]"},
        {"https://host/a.odt", false, StorageType::Unsupported, "No Storage configured or invalid URI [https://host/a.odt]"},
        {"FILE:///a.odt", false, StorageType::FileSystem, "Validated URI [file:///a.odt] as FileSystem"},
        {"https://host/a.odt?access_token=secret", true, StorageType::Unsupported,
         "No Storage configured or invalid URI [https://host/a.odt?access_token=<hidden>]"},
    };
    for (const Case& c : cases)
    {
        // A new capture for each case, so a line logged for an earlier URI cannot satisfy the
        // check.
        LogCapture capture("debug");
        EXPECT_EQ(StorageBase::validate(Poco::URI(c.uri), c.takeOwnership), c.expected) << c.uri;
        EXPECT_TRUE(capture.contains(c.line)) << c.uri;
        EXPECT_FALSE(capture.contains("secret")) << c.uri;
    }
}

TEST(Storage, CreateMakesLocalStorageWithBlankedTokensAndNoExtraFiles)
{
    StorageBase::initialize();
    // Handed to create() only to show that the local storage does not keep it: the list of
    // additional files is expected to be empty below.
    const AdditionalFilePocoUris extra{{"a", Poco::URI("file:///x/b.png?access_token=t2")}};
    for (const std::string uri : {"file:///D:/docs/a.odt?access_token=secret&x=1", "doc.odt?access_token=secret"})
    {
        LogCapture capture;
        std::unique_ptr<StorageBase> storage = StorageBase::create(Poco::URI(uri), "root", "jail", false, extra);
        ASSERT_NE(dynamic_cast<LocalStorage*>(storage.get()), nullptr) << uri;
        // Only the value goes, the parameter stays: "access_token=secret&x=1" keeps
        // "access_token=" but no longer contains "secret".
        EXPECT_EQ(storage->getUri().getRawQuery().find("secret"), std::string::npos) << uri;
        EXPECT_NE(storage->getUri().toString().find("access_token="), std::string::npos) << uri;
        EXPECT_TRUE(storage->getAdditionalFileUris().empty());
        // A placeholder owner. The record is not valid until getLocalFileInfo() has filled it in,
        // and the owner then reads "LocalOwner".
        EXPECT_EQ(storage->getFileInfo().getOwnerId(), "mirl");
        EXPECT_FALSE(storage->getFileInfo().isValid());
        EXPECT_FALSE(storage->isDownloaded());
        EXPECT_TRUE(capture.contains("LocalStorage ctor with localStorePath: [root], jailPath: [jail], uri: ["));
        EXPECT_FALSE(capture.contains("secret")) << uri;
    }
}

TEST(Storage, CreateRefusesOtherSchemes)
{
    StorageBase::initialize();
    LogCapture capture;
    // Caught by hand rather than with EXPECT_THROW, because the message is checked too: it carries
    // the URI and must not carry the token.
    try
    {
        StorageBase::create(Poco::URI("https://host/a.odt?access_token=secret"), "", "", false, {});
        FAIL() << "no exception";
    }
    catch (const BadRequestException& exc)
    {
        EXPECT_STREQ(exc.what(), "No Storage configured or invalid URI https://host/a.odt?access_token=<hidden>]");
    }
    EXPECT_TRUE(capture.contains(" ERR  Unsupported URI [https://host/a.odt?access_token=<hidden>] or no storage "
                                 "configured|"));
    EXPECT_FALSE(capture.contains("secret"));
}

TEST(Storage, BlankAccessTokenEmptiesEveryCredential)
{
    // Both access_token parameters of the first row are emptied, not just the first one, and the
    // parameters between them keep their place. access_header is treated alike. The "a+b" row
    // shows that a query without credentials comes back unchanged, with its plus sign not
    // re-encoded.
    const std::pair<const char*, const char*> cases[] = {
        {"file:///a.odt?x=1&access_token=t1&y=2&access_token=t2",
         "file:///a.odt?x=1&access_token=&y=2&access_token="},
        {"file:///a.odt?access_header=Bearer+abc&z=3", "file:///a.odt?access_header=&z=3"},
        {"file:///a.odt?x=a+b", "file:///a.odt?x=a+b"},
        {"file:///a.odt", "file:///a.odt"},
    };
    for (const auto& [input, expected] : cases)
    {
        Poco::URI uri(input);
        // Changes the URI in place, which is why each case works on its own copy.
        StorageBase::blankAccessToken(uri);
        EXPECT_EQ(uri.toString(), expected) << input;
    }
}

// Assigning a FileInfo copies the name, owner and time but leaves the target's size alone: 5 stays
// 5 although the source says 10. Copy construction does take the size, so replacing one form with
// the other changes the result.
TEST(Storage, FileInfoAssignmentKeepsSize)
{
    StorageBase::FileInfo target(5, "a.odt", "o1", "t1");
    const StorageBase::FileInfo source(10, "b.odt", "o2", "t2");
    target = source;
    EXPECT_EQ(target.getSize(), 5u);
    EXPECT_EQ(target.getFilename(), "b.odt");
    EXPECT_EQ(target.getOwnerId(), "o2");
    EXPECT_EQ(target.getModifiedTime(), "t2");
    EXPECT_EQ(StorageBase::FileInfo(source).getSize(), 10u);
    // An empty file name alone makes the record invalid, even with a size, an owner and a time
    // present.
    EXPECT_FALSE(StorageBase::FileInfo(7, "", "owner", "time").isValid());

    std::ostringstream os;
    source.dumpState(os, "\n ");
    // The indent is written before every field and holds the line break itself, so the dump starts
    // with a new line and ends without one.
    EXPECT_EQ(os.str(), "\n filename: [b.odt]\n size: 10\n ownerId: [o2]\n modifiedTime: [t2]");
}

TEST(StorageDeathTest, LocalUsersAreNumberedAcrossDocuments)
{
    // The child is started anew, so numbers used up by other tests do not count, and the desktop
    // user name set in it does not leak into them. Each getLocalFileInfo() call takes the next
    // number, even for a document seen before: a.odt gets 0 and later 2. The desktop name replaces
    // only the shown name, while the user id stays numbered. The files need not exist for this.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process, so the numbering starts at 0.
    EXPECT_EXIT(
        {
            auto first = makeLocalStorage("file:///nonexistent/a.odt")->getLocalFileInfo();
            auto second = makeLocalStorage("file:///nonexistent/b.odt")->getLocalFileInfo();
            desktopUserName = "Ann Smith";
            auto third = makeLocalStorage("file:///nonexistent/a.odt")->getLocalFileInfo();
            const bool ok = first->getUserId() == "LocalUser0" && first->getUsername() == "LocalUser#0" &&
                            second->getUserId() == "LocalUser1" && second->getUsername() == "LocalUser#1" &&
                            third->getUserId() == "LocalUser2" && third->getUsername() == "Ann Smith";
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LocalStorage, LocalPathDropsTheSlashBeforeADriveLetter)
{
    // "/D:/docs/a.odt" loses its leading slash, but the bare root "/D:/" with nothing after it
    // keeps it. The path is also decoded, so %20 becomes a space.
    const std::pair<const char*, const char*> cases[] = {
        {"file:///D:/docs/a.odt", "D:/docs/a.odt"},
        {"file:///home/u/a.odt", "/home/u/a.odt"},
        {"file:///D:/", "/D:/"},
        {"file:///home/u/a%20b.odt", "/home/u/a b.odt"},
    };
    for (const auto& [uri, path] : cases)
        EXPECT_EQ(makeLocalStorage(uri)->getLocalPath(), path) << uri;
}

TEST(LocalStorage, FileInfoOfRealFiles)
{
    TempDirectory dir;
    const std::string writable = dir.write("a.odt", "12345");
    const std::string readOnly = dir.write("b.ODT", "1234567");
    ::chmod(readOnly.c_str(), 0444);
    // Set after the files are written, since writing would replace the time. The two times differ
    // by one second, so a record taken from the wrong file would show.
    setFileTime(writable, May1st2024);
    setFileTime(readOnly, May1st2024 + 1);

    struct Case
    {
        std::string path;
        uint64_t size;
        std::string name;
        std::string time;
        bool writable;
    };
    const PermissionBitsScope noOverride; // root, too, cannot write the protected file
    // If the override could not be dropped, root would find the 0444 file writable and the second
    // case would fail for a reason outside the storage, so the test stops here.
    ASSERT_TRUE(noOverride.held());
    // The missing file is not an error: its name still comes from the URI, its time is the epoch,
    // and it counts as not writable.
    const Case cases[] = {
        {writable, 5, "a.odt", "2024-05-01T10:20:30.000000Z", true},
        {readOnly, 7, "b.ODT", "2024-05-01T10:20:31.000000Z", false},
        {dir / "missing.odt", 0, "missing.odt", "1970-01-01T00:00:00.000000Z", false},
    };
    for (const Case& c : cases)
    {
        auto storage = makeLocalStorage(fileUri(c.path));
        // Has to come before getFileInfo() is read: besides returning the user's details, this
        // call fills in the storage's own record of the file.
        const auto info = storage->getLocalFileInfo();
        EXPECT_EQ(info->isWritable(), c.writable) << c.path;
        const StorageBase::FileInfo& fileInfo = storage->getFileInfo();
        EXPECT_EQ(fileInfo.getFilename(), c.name);
        EXPECT_EQ(fileInfo.getOwnerId(), "LocalOwner");
        EXPECT_EQ(fileInfo.getModifiedTime(), c.time);
        // The assignment keeps the storage's initial size.
        EXPECT_EQ(fileInfo.getSize(), 0u);
    }
}

TEST(LocalStorage, DownloadNamesTheDocumentItself)
{
    TempDirectory dir;
    // Never created. The test shows that a download neither needs the file nor makes one.
    const std::string missing = dir / "new.odt";
    auto storage = makeLocalStorage(fileUri(missing));
    LockContext lockCtx;
    // The result is the document's own path, not a copy in a jail, so later edits work on the
    // user's file itself. Naming a template in the next call changes nothing.
    EXPECT_EQ(storage->downloadStorageFileToLocal(Authorization(), lockCtx, ""), missing);
    EXPECT_EQ(storage->downloadStorageFileToLocal(Authorization(), lockCtx, "template"), missing);
    // Says only that the download step has run, not that a file is there: the path still does not
    // exist below.
    EXPECT_TRUE(storage->isDownloaded());
    EXPECT_EQ(storage->getRootFilePath(), missing);
    EXPECT_EQ(storage->getRootFilePathUploading(), missing);
    EXPECT_FALSE(std::filesystem::exists(missing));
    // Checks the whole directory, so a copy or temporary file under another name would be noticed
    // too.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(LocalStorage, UploadRecordsTheNewTime)
{
    TempDirectory dir;
    const std::string path = dir.write("a.odt", "123456");
    auto storage = makeLocalStorage(fileUri(path));
    // Records the time the file was written. The file's time is changed only afterwards, so the
    // 2024 value seen in the callback must have been read by the upload.
    storage->getLocalFileInfo();
    setFileTime(path, May1st2024);

    LockContext lockCtx;
    int calls = 0;
    // Captures locals by reference, which holds because the storage calls it before the upload
    // call returns.
    auto callback = [&](const StorageBase::AsyncUpload& upload)
    {
        ++calls;
        EXPECT_EQ(upload.state(), StorageBase::AsyncUpload::State::Complete);
        EXPECT_EQ(upload.result().getResult(), StorageBase::UploadResult::Result::OK);
        EXPECT_EQ(upload.result().getReason(), "");
        // The storage's record is already up to date when the callback runs.
        EXPECT_EQ(storage->getFileInfo().getModifiedTime(), "2024-05-01T10:20:30.000000Z");
    };
    // Returns the file's size in bytes, 6 for "123456".
    EXPECT_EQ(storage->uploadLocalFileToStorageAsync(Authorization(), lockCtx, "", "", false, {}, nullptr, callback),
              6u);
    // Checked straight after the call with no polling in between: the callback has run exactly
    // once by then.
    EXPECT_EQ(calls, 1);

    setFileTime(path, May1st2024 + 60);
    // An empty callback is accepted, and the record is still brought up to date: 60 seconds later
    // than 10:20:30 gives 10:21:30.
    EXPECT_EQ(storage->uploadLocalFileToStorageAsync(Authorization(), lockCtx, "", "", false, {}, nullptr, {}), 6u);
    EXPECT_EQ(storage->getFileInfo().getModifiedTime(), "2024-05-01T10:21:30.000000Z");
    // The upload was finished within the call, so nothing is left in progress to ask about.
    EXPECT_EQ(storage->queryAsyncUploadState().state(), StorageBase::AsyncUpload::State::Idle);
}

TEST(LocalStorage, UploadOfAMissingFileFails)
{
    TempDirectory dir;
    auto storage = makeLocalStorage(fileUri(dir / "gone.odt"));
    storage->getLocalFileInfo();
    LockContext lockCtx;
    // Stays empty if the callback is never called, which keeps "not called" apart from "called
    // with a failure".
    std::optional<StorageBase::UploadResult> seen;
    const std::size_t size = storage->uploadLocalFileToStorageAsync(
        Authorization(), lockCtx, "", "", false, {}, nullptr,
        [&](const StorageBase::AsyncUpload& upload)
        {
            // Complete means that the attempt is over, not that it worked: a failed upload ends in
            // the same state, and only the result tells them apart.
            EXPECT_EQ(upload.state(), StorageBase::AsyncUpload::State::Complete);
            seen = upload.result();
        });
    EXPECT_EQ(size, 0u);
    // Must stop the test on failure, because the lines below dereference the optional.
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->getResult(), StorageBase::UploadResult::Result::FAILED);
    EXPECT_EQ(seen->getReason(), "Internal error");
    // The record keeps the epoch time it got for the missing file, so a failed upload leaves no
    // new time behind.
    EXPECT_EQ(storage->getFileInfo().getModifiedTime(), "1970-01-01T00:00:00.000000Z");
}

TEST(LocalStorage, SizesBeyondFourGigabytes)
{
    TempDirectory dir;
    const std::string path = dir / "big.odt";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The 5 is widened to off_t before the shift, as a 32-bit int would overflow. The size is
    // 5368709123 bytes, and cutting it to 32 bits would give 1073741827, so a narrowed value
    // cannot pass.
    const off_t size = (off_t{5} << 30) + 3; // sparse: no disk space used
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    auto storage = makeLocalStorage(fileUri(path));
    LockContext lockCtx;
    EXPECT_EQ(storage->uploadLocalFileToStorageAsync(Authorization(), lockCtx, "", "", false, {}, nullptr, {}),
              static_cast<std::size_t>(size));
}

TEST(LocalStorage, LocksAlwaysSucceed)
{
    auto storage = makeLocalStorage("file:///x/a.odt");
    LockContext lockCtx;
    for (const auto state : {StorageBase::LockState::LOCK, StorageBase::LockState::UNLOCK})
    {
        // Run for both states with one context: the blocking form answers at once with the state
        // asked for, no reason and no time to retry after.
        const auto result = storage->updateLockState(Authorization(), lockCtx, state, {}, std::chrono::seconds(5),
                                                     nullptr);
        EXPECT_EQ(result.getStatus(), StorageBase::LockUpdateResult::Status::OK);
        EXPECT_EQ(result.getLockState(), state);
        EXPECT_EQ(result.getReason(), "");
        EXPECT_FALSE(result.getRetryAfter());

        // Reset for each state, so the check below proves one callback per request and that it ran
        // before the call returned.
        int calls = 0;
        storage->updateLockStateAsync(Authorization(), lockCtx, state, {}, nullptr,
                                      [&](const StorageBase::AsyncLockUpdate& update)
                                      {
                                          ++calls;
                                          EXPECT_EQ(update.state(), StorageBase::AsyncLockUpdate::State::Complete);
                                          EXPECT_EQ(update.result().getLockState(), state);
                                      });
        EXPECT_EQ(calls, 1);
        // As with uploads, an empty callback must be accepted.
        storage->updateLockStateAsync(Authorization(), lockCtx, state, {}, nullptr, {});
    }
    // The storage only reports success and does not touch the context. Recording the lock is left
    // to the caller, as the broker does when it asks for one.
    EXPECT_FALSE(lockCtx.isLocked());
    EXPECT_EQ(lockCtx._refreshSeconds, std::chrono::seconds(900));
    EXPECT_STREQ(StorageBase::name(StorageBase::LockState::LOCK), "LOCK");
    EXPECT_STREQ(StorageBase::name(StorageBase::LockState::UNLOCK), "UNLOCK");
}

TEST(LocalStorage, DumpState)
{
    TempDirectory dir;
    const std::string path = dir.write("a.odt", "12");
    setFileTime(path, May1st2024);
    // The token is put in the URI so that the dump has something to hide. The file's time was set
    // before, because the dump shows it.
    auto storage = makeLocalStorage(fileUri(path) + "?access_token=secret");
    storage->getLocalFileInfo();
    std::ostringstream os;
    storage->dumpState(os, "\n  ");
    const std::string dump = os.str();
    // The caller's indent starts each line and the token's value is replaced, while the rest of
    // the URI stays readable.
    EXPECT_NE(dump.find("\n  StorageBase:\n  uri: file://" + path + "?access_token=<hidden>\n  isDownloaded: false"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("\n  rootFilePathUploading: [" + path + "], 2024-05-01T10:20:30.000000Z"), std::string::npos)
        << dump;
    // The nested record is dumped with a longer indent, two spaces deeper than the storage's own
    // fields.
    EXPECT_NE(dump.find("\n  fileInfo: \n    filename: [a.odt]"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("secret"), std::string::npos);

    std::ostringstream attrs;
    StorageBase::Attributes attributes;
    // Only two attributes are set, so the exact text below also fixes the defaults of the other
    // three flags: all false.
    attributes.setForced(true);
    attributes.setExtendedData("x");
    attributes.dumpState(attrs, "\n      ");
    EXPECT_EQ(attrs.str(), "\n      StorageBase::Attributes:\n      forced: true\n      user-modified: false"
                           "\n      auto-save: false\n      exit-save: false\n      extended-data: x");
}
