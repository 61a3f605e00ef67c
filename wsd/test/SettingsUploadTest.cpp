/*
 * Checks that an uploaded settings file is stored in the data folder and that a configuration file
 * also makes each open document's kit reload its configuration. open starts a real broker thread
 * with a scripted kit and one session, uploadAndApplySettings is called from the test's thread,
 * and resets reads from the kit what arrived. The data folder and the registry of brokers belong
 * to the whole program, so the fixture swaps the first for a temporary one and empties the second
 * at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/DataFolder.hpp"
#include "common/JsonUtil.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"
#include "net/test/PollTestUtil.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/MIRLWSD.hpp"
#include "wsd/RequestDetails.hpp"
#include "wsd/test/KitFixture.hpp"
#include "wsd/test/ClientRecorder.hpp"
#include "wsd/test/ScriptedKit.hpp"

namespace
{
/// What the page sends after "UPLOADSETTINGS ".
std::string upload(const std::string& filePath, const std::string& fileName)
{
    // Both names are escaped, so a control character as in "a\x01.xcu" arrives as part of the name
    // and does not break the JSON around it.
    return "{\"fileName\":\"" + JsonUtil::escapeJSONString(fileName) + "\",\"filePath\":\"" +
           JsonUtil::escapeJSONString(filePath) + "\",\"content\":\"<x/>\"}";
}

/// Open documents, one session each, with scripted kits; the registry lists them.
class SettingsUploadTest : public KitServerTest
{
protected:
    // The old data folder is read before the new one is set, or TearDown would have nothing to go
    // back to.
    void SetUp() override
    {
        KitServerTest::SetUp();
        StorageBase::initialize();
        _dataFolderBefore = getDataFolderPath();
        setDataFolderPath(Poco::Path::forDirectory(_data.path()));
    }

    void TearDown() override
    {
        // All at once: each may take a while to flush its sockets.
        for (const auto& broker : _brokers)
            broker->stop("test");
        for (const auto& broker : _brokers)
            broker->joinThread();
        {
            // Done after the threads have ended. The loops above go over _brokers and not the
            // registry, which may hold an entry without a broker.
            std::lock_guard<std::mutex> lock(DocBrokersMutex);
            DocBrokers.clear();
        }
        // The tests after these read the program's data folder, not an empty one.
        setDataFolderPath(_dataFolderBefore);
        KitServerTest::TearDown();
    }

    /// Opens document n (1, 2, ...) with session n; its kit has had the first "addconfig reset".
    void open(int n)
    {
        // Documents must be opened in the order 1, 2, and so on, since n - 1 is the index of the
        // broker, the session and the kit. A failed ASSERT leaves open, not the test that called
        // it.
        const std::string id = std::to_string(n);
        const std::string uri = "file://" + _files.write(id + ".odt", "text");
        auto [broker, error] = findOrCreateDocBroker(DocumentBroker::ChildType::Interactive, uri, "/" + id, "", id,
                                                     Poco::URI(uri), n);
        ASSERT_TRUE(broker) << error;
        _brokers.push_back(broker);
        const auto poll = broker->getPoll().lock();
        poll->startThread();
        ASSERT_TRUE(waitFor([&] { return broker->getPid() > 1; }));
        // The session is made and added on the broker's own thread, where its state belongs; runOn
        // hands the result back.
        _sessions.push_back(runOn(*poll,
                                  [&]
                                  {
                                      auto session = broker->createNewClientSession(
                                          std::make_shared<ClientRecorder>(), id, Poco::URI(uri), false,
                                          RequestDetails(uri));
                                      broker->addSession(session, nullptr);
                                      return session;
                                  }));
        // Waiting here makes the count start from a known 1, so that a later reset can be told
        // from the one caused by joining.
        ASSERT_TRUE(_kits.kit(n - 1)->waitFor("child-" + id + " addconfig reset"));
    }

    /// How many "addconfig reset" kit n got, once everything posted to its broker so far has run.
    std::size_t resets(int n)
    {
        const std::string id = std::to_string(n);
        const auto& broker = _brokers[n - 1];
        // The probe is queued behind whatever an upload has already posted to this broker. Once
        // the kit has it, every earlier message has arrived as well, so a missing reset is seen
        // without waiting for a timeout.
        runOn(*broker->getPoll().lock(), [&] { broker->forwardToChild(_sessions[n - 1], "probe"); });
        ScriptedKit* kit = _kits.kit(n - 1);
        EXPECT_TRUE(kit->waitFor("child-" + id + " probe"));
        const auto received = kit->received();
        return std::count(received.begin(), received.end(), "child-" + id + " addconfig reset");
    }

    bool stored(const std::string& path) const { return std::filesystem::is_regular_file(_data / path); }

    // Folders are not counted, so a refused upload is judged by files alone.
    std::size_t storedFiles() const
    {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(_data.path()))
            count += entry.is_regular_file();
        return count;
    }

    // Members are destroyed in reverse order, so sessions and brokers go before the folders and
    // the kits they use.
    ScriptedKits _kits;
    TempDirectory _files;
    TempDirectory _data;
    Poco::Path _dataFolderBefore; // given back at the end
    std::vector<std::shared_ptr<DocumentBroker>> _brokers;
    std::vector<std::shared_ptr<ClientSession>> _sessions;
};
} // namespace

TEST_F(SettingsUploadTest, ConfigurationReachesEveryOpenDocumentOnItsThread)
{
    for (int n = 1; n <= 3; ++n)
        open(n);
    {
        // An entry without a broker is skipped.
        std::lock_guard<std::mutex> lock(DocBrokersMutex);
        DocBrokers["/gone"] = nullptr;
    }
    LogCapture capture("error");
    uploadAndApplySettings(upload("settings/userconfig/xcu", "a.xcu"));
    EXPECT_TRUE(stored("settings/userconfig/xcu/a.xcu"));
    // Two for each document: one from open and one from the upload.
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(2u, resets(n)) << n;
    EXPECT_FALSE(capture.contains("Incorrect thread affinity"));
}

TEST_F(SettingsUploadTest, OtherFilesAndRefusedNamesTellNobody)
{
    open(1);
    struct Case
    {
        std::string filePath;
        std::string fileName;
        std::string written;
    };
    // The refused names come first and the accepted one last, because each refusal expects the
    // data folder to hold no file at all.
    const Case cases[] = {
        {"settings/xcu", "a\x01.xcu", ""},
        {"settings/xcu", "..", ""},
        {"settings/../../xcu", "a.xcu", ""},
        {"/settings/xcu", "a.xcu", ""},
        {"C:/settings/xcu", "a.xcu", ""},
        {"settings/userconfig/autotext", "a.bau", "settings/userconfig/autotext/a.bau"},
    };
    for (const Case& c : cases)
    {
        // A new capture for each case, so an earlier refusal's line cannot stand in for a missing
        // one.
        LogCapture capture("error");
        uploadAndApplySettings(upload(c.filePath, c.fileName));
        if (c.written.empty())
        {
            EXPECT_TRUE(capture.contains("uploadSettings failed: ")) << c.filePath;
            EXPECT_EQ(0u, storedFiles()) << c.filePath;
        }
        else
        {
            EXPECT_TRUE(stored(c.written));
        }
    }
    // Just the one from open: neither the refused files nor the stored autotext file made the kit
    // reload.
    EXPECT_EQ(1u, resets(1));
}

TEST_F(SettingsUploadTest, WithoutOpenDocumentsOnlyTheFileIsStored)
{
    uploadAndApplySettings(upload("settings/userconfig/xcu", "a.xcu"));
    EXPECT_TRUE(stored("settings/userconfig/xcu/a.xcu"));
    // With no document open there is nobody to tell, and the upload does not start a kit.
    EXPECT_EQ(0u, _kits.count());
}
