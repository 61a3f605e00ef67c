// The broker's lock context and lock requests, the views' load hook that
// never reaches the storage, and an upload retried for a refreshed token.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <Poco/AutoPtr.h>
#include <Poco/Util/MapConfiguration.h>

#include "common/ConfigUtil.hpp"
#include "common/test/LogCapture.hpp"
#include "wsd/LockContext.hpp"
#include "wsd/test/BrokerSessionFixture.hpp"

namespace
{
using LockState = StorageBase::LockState;

// Compares the context with a freshly made one: not locked, a last lock time still at the clock's
// zero point, and no failures counted. The last two matter because a refused request could leave
// isLocked() false and still stamp a time or raise the failure count.
bool untouched(const LockContext& lockCtx)
{
    return !lockCtx.isLocked() && lockCtx._lastLockTime == std::chrono::steady_clock::time_point() &&
           lockCtx._lockFailures == 0;
}

/// Makes the view read-only by its rights, as a read-only load does.
void readOnlyRights(ClientSession& session)
{
    // The qualified name calls the base class's setter directly, whatever ClientSession declares
    // under the same name. The two rights below are separate switches, so all three calls are
    // needed.
    session.Session::setReadOnly(true);
    session.setWritable(false);
    session.setAllowChangeComments(false);
}

/// The page sends text to a view whose document is open.
void input(const std::shared_ptr<ClientSession>& session, const std::string& text)
{
    // No load message is sent here, so the document URL is set by hand from the view's own public
    // address before the text is handled.
    session->setDocURL(session->getPublicUri().toString());
    session->handleMessage(std::vector<char>(text.begin(), text.end()));
}
} // namespace

/// A broker of a file in the local storage, without its thread and without a kit; uploads are never held back.
class StorageLockTest : public BrokerSessionTest
{
protected:
    void SetUp() override
    {
        // The value has to be installed before the base fixture's set-up runs, so that whatever is
        // built there already reads 0 ms.
        _config->setString("per_document.min_time_between_uploads_ms", "0");
        ConfigUtil::initialize(_config.get());
        BrokerSessionTest::SetUp();
    }

    void TearDown() override
    {
        // Runs in the reverse order of SetUp: the base fixture goes first, while the configuration
        // is still in place. The configuration is unhooked only then, before the member that owns
        // it is destroyed.
        BrokerSessionTest::TearDown();
        ConfigUtil::initialize(nullptr);
    }

    // AutoPtr takes over the reference the new object starts with, so no release by hand is
    // needed.
    Poco::AutoPtr<Poco::Util::MapConfiguration> _config{new Poco::Util::MapConfiguration};
};

TEST(LockContextTest, LogsItsRefreshPeriod)
{
    // With no configuration installed the broker falls back to its built-in refresh period, 900 s.
    // The capture must be open before create(), because the line is logged while the broker is
    // being made.
    ConfigUtil::initialize(nullptr);
    LogCapture capture("debug");
    const std::string uri = "file:///nowhere/a.odt";
    auto broker = DocumentBroker::create(DocumentBroker::ChildType::Interactive, uri, Poco::URI(uri), "/x", "", 3);
    EXPECT_TRUE(capture.contains("Lock will refresh every 900s"));
    EXPECT_EQ(std::chrono::seconds(900), broker->getLockContext().refreshPeriod());
    EXPECT_TRUE(untouched(broker->getLockContext()));
}

TEST_F(StorageLockTest, RefusalsLeaveTheContextUnchanged)
{
    auto expired = join("1");
    input(expired, "resetaccesstoken secret 1"); // expired since 1970
    auto reader = join("2");
    readOnlyRights(*reader);
    ASSERT_TRUE(_broker->getStorage());

    const std::string nowhere = "file:///nowhere/a.odt";
    // This second broker never loads its document, so it has no storage. Its session is therefore
    // built, initialized and disposed by hand instead of through join().
    auto unfetched = DocumentBroker::create(DocumentBroker::ChildType::Interactive, nowhere, Poco::URI(nowhere), "/y",
                                            "", 4);
    auto stranger = std::make_shared<ClientSession>(std::make_shared<ClientRecorder>(), "3", unfetched,
                                                    Poco::URI(nowhere), false, RequestDetails(nowhere));
    stranger->initialize();

    struct Case
    {
        std::shared_ptr<DocumentBroker> broker;
        std::shared_ptr<ClientSession> session;
        std::string error;
    };
    // Each case fails for one reason with its own text. The first two share _broker, so checking
    // the context after each call shows which refusal changed it.
    for (const Case& c : {Case{_broker, expired, "Expired authorization token"},
                          Case{_broker, reader, "Readonly session"}, Case{unfetched, stranger, "Missing storage"}})
    {
        std::string error;
        EXPECT_FALSE(c.broker->attemptLock(c.session, error)) << c.error;
        EXPECT_EQ(c.error, error);
        EXPECT_TRUE(untouched(c.broker->getLockContext())) << c.error;
    }
    stranger->dispose();

    // Unlocking stays open to a read-only view.
    LogCapture capture("debug");
    std::string error;
    // The same read-only view that was just refused a lock is accepted here, so the rights check
    // must depend on the requested state.
    EXPECT_TRUE(_broker->updateStorageLockState(reader, LockState::UNLOCK, error, std::chrono::seconds(0), nullptr,
                                                nullptr));
    EXPECT_TRUE(capture.contains("UNLOCKed docKey [/doc] successfully"));
    EXPECT_FALSE(_broker->getLockContext().isLocked());
}

TEST_F(StorageLockTest, ALockConfirmedByTheStorageIsRecorded)
{
    auto view = join("1");
    // Starts from a view already marked as failed, so the success below is reached from the less
    // favourable state.
    view->setLockFailed("locked elsewhere");
    LogCapture capture("trace");
    std::string error;
    // Preset to a value other than the expected one, so OK can only have been written by the call.
    StorageBase::LockUpdateResult::Status status = StorageBase::LockUpdateResult::Status::UNSUPPORTED;
    EXPECT_TRUE(_broker->updateStorageLockState(view, LockState::LOCK, error, std::chrono::seconds(0), nullptr,
                                                &status));
    EXPECT_EQ(StorageBase::LockUpdateResult::Status::OK, status);
    EXPECT_EQ("", error);
    EXPECT_TRUE(capture.contains("Requesting async LOCKing of [/doc] by session #1"));
    EXPECT_TRUE(capture.contains("LOCKed docKey [/doc] successfully"));
    // The request is logged as async, yet the context is already updated when the call returns,
    // because the local storage answers before returning.
    EXPECT_TRUE(_broker->getLockContext().isLocked());
    EXPECT_NE(std::chrono::steady_clock::time_point(), _broker->getLockContext()._lastLockTime);
}

TEST_F(StorageLockTest, LoadCompletionNeverAsksTheStorage)
{
    auto editor = join("1");
    auto reader = join("2");
    readOnlyRights(*reader);
    // Trace level, as in the test that expects this request line, so its absence below is not just
    // a matter of the log threshold.
    LogCapture capture("trace");
    EXPECT_TRUE(kit("1", "loaded: viewid=0 isfirst=true"));
    EXPECT_TRUE(kit("2", "loaded: viewid=1 isfirst=false"));
    EXPECT_EQ(SessionState::LIVE, editor->getState());
    EXPECT_EQ(SessionState::LIVE, reader->getState());
    // The text stops before the state's name, so a LOCK and an UNLOCK request would both be
    // caught.
    EXPECT_FALSE(capture.contains("Requesting async "));
    EXPECT_TRUE(untouched(_broker->getLockContext()));
}

TEST_F(StorageLockTest, RefreshedTokenRetriesOnlyAFailedUpload)
{
    auto view = join("1");
    const std::string path = _uri.substr(7);
    const std::string away = path + ".away";
    // The file cannot be examined: its upload fails.
    ASSERT_EQ(0, std::rename(path.c_str(), away.c_str()));
    _broker->uploadToStorage(view, true);
    // The file is back before the token arrives, so the retry can succeed. The recorded failure
    // count of 1 is what makes the first refresh retry.
    ASSERT_EQ(0, std::rename(away.c_str(), path.c_str()));
    ASSERT_EQ(1u, _broker->getStorageManager().uploadFailureCount());

    LogCapture capture("debug");
    // An expiry of 0 does not count as expired, unlike the 1 used in the refusal test: the upload
    // goes through and the count falls from 1 to 0.
    input(view, "resetaccesstoken secret 0");
    EXPECT_TRUE(capture.contains("Token refreshed for session [1] on docKey [/doc]. Retrying upload"));
    EXPECT_TRUE(capture.contains("Uploading to storage docKey [/doc] for session [1]"));
    EXPECT_EQ(0u, _broker->getStorageManager().uploadFailureCount());

    // Without this the upload line from the first refresh would still be in the capture and fail
    // the last check.
    capture.clear();
    input(view, "resetaccesstoken secret 0");
    EXPECT_TRUE(capture.contains("Token refreshed for session [1] on docKey [/doc] but no upload needs retrying"));
    EXPECT_FALSE(capture.contains("Uploading to storage"));
}
