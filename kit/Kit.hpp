#pragma once
// The kit's entry and its process-wide state: qvkit_main runs one kit on its
// own set-up thread; the first kit starts "qvkit_runloop", which loads the
// office core once and runs its main loop; KitSocketPoll is the kit's poll,
// driven by that main loop alone. The office object and the run-loop thread
// live until the process ends.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kit/TOKit.hpp"
#include "kit/WireId.hpp"
#include "net/SocketPoll.hpp"

class Document;

/// The kit's poll: holds the kit's connection and, once the first "session"
/// line arrived, its Document. It has no thread: "qvkit_runloop" polls it
/// from the office core's main loop, and ends its loop (endKitLoop) when it
/// lets the poll go or when that main loop returns.
class KitSocketPoll final : public SocketPoll
{
public:
    /// The hand-over between the kit's handler and qvkit_main: set once the kit has ended.
    struct TerminationData
    {
        /// Guards flag; held with no other lock. Waiters wait on cv with it released.
        std::mutex mutex;
        std::condition_variable cv;
        bool flag = false;

        /// Sets the flag and wakes every waiter.
        void terminate();
        /// Blocks until the flag is set.
        void wait();
    };

    ~KitSocketPoll() override;

    /// A new poll, registered with the run loop and made the main poll.
    static std::shared_ptr<KitSocketPoll> create();

    /// Serves the poll for up to timeoutUs (negative: only what is ready now).
    /// Returns the number of passes that handled events, -1 when terminating.
    int kitPoll(int timeoutUs);

    /// Queues callback on "qvkit_runloop" when called on another thread; false
    /// when the caller is on the run loop or the poll refused the call, and
    /// must run it itself. A queued call whose data was a callback target
    /// (kit/CallbackTargets.hpp) is dropped when that target went away.
    static bool pushToMainThread(TOKitCallback callback, TOKitCallbackType type, const char* payload, void* data);

    const std::shared_ptr<Document>& getDocument() const { return _document; }
    void setDocument(const std::shared_ptr<Document>& document) { _document = document; }

    const std::shared_ptr<TerminationData>& getTerminationData() const { return _terminationData; }

    /// Ends the poll's loop on the thread that drives it, once nothing will
    /// drive it again: it leaves the wake list (core callbacks go to the next
    /// poll from here on), then what its queues accepted runs and its sockets
    /// go. Its queues refuse from then on.
    void endKitLoop();

protected:
    void wakeupHook() override;

private:
    KitSocketPoll();

    bool needsQuickPass() const;

    std::chrono::steady_clock::time_point _pollEnd;
    std::shared_ptr<Document> _document;
    std::shared_ptr<TerminationData> _terminationData;
};

/// What the desktop host gives the kit; set before the first kit starts.
struct KitHostServices
{
    /// The folder that holds the office core's libraries, with a trailing separator.
    std::string installationFolder;
    /// The per-user data folder; the core's profile is a "file" URI of it.
    std::string dataFolderPath;
    /// Called on "qvkit_runloop" with the office object before its main loop
    /// starts: hands the host's dialog, folder, clipboard and file callbacks to it.
    std::function<void(TOKit&)> installCallbacks;
};

void setKitHostServices(KitHostServices services);

/// The kit entry, on its own set-up thread: connects to the server's kit
/// socket serverFd and returns when the kit has ended (at once on failure).
void qvkit_main(int serverFd, const std::string& userInterface, std::size_t mobileAppDocId);

/// A kit's first message to the server: "hello", a blank and the document id it was
/// started for, so that the server hands it to that document's broker only.
std::string kitHello(uint32_t appDocId);
/// The document id that a kit's first message names; empty when it names none.
std::optional<uint32_t> appDocIdOfKitHello(std::string_view hello);

/// Starts "qvkit_runloop" with the first kit's poll; the future yields the
/// office object, or null when the core could not be loaded.
std::future<TOKit*> startOfficeThread(const std::shared_ptr<KitSocketPoll>& firstPoll);

/// Sets the environment the office core reads before it is loaded.
void setupKitEnvironment(const std::string& userInterface);

/// Names the loading document's own folder of trust anchors for the office core; empty when it
/// has none. Every load writes it.
inline constexpr const char* CertificateAuthorityVariable = "OV_CERTIFICATE_AUTHORITY_PATH";

/// Puts every variable the kit writes into the environment: the office core's
/// (setupKitEnvironment, in the "notebookbar" mode) and an empty certificate folder. The
/// program's main calls it before its first thread, since later writes may only change values.
void setupKitStartUpEnvironment();

/// Hands the kit's and host's callbacks to the office and runs its main loop;
/// returns only when the main loop returns.
void startMainLoop(TOKit* office, const std::shared_ptr<TOKit>& sharedOffice,
                   const std::shared_ptr<KitSocketPoll>& firstPoll);

/// Asks the office to write its configuration, on the kits' run loop once
/// their work in the core is done; waits at most limit for it. Nothing
/// before the first kit.
void flushKitConfig(std::chrono::milliseconds limit = std::chrono::seconds(10));

/// The office core's version information, as the latest kit stored it.
std::string getQVKitVersion();

/// The office object of the process, null until a kit has loaded it; waits for a load under way.
std::shared_ptr<TOKit> getSharedOffice();

/// The office as startMainLoop received it; null before the main loop runs.
TOKit* getMainLoopOffice();

/// True on "qvkit_runloop", and on a thread while it holds a RunLoopStandIn.
bool isRunLoopThread();

/// Test seam: while it lives, the thread that made it counts as the run loop, so the core's
/// callbacks raised on it are handled there and then. A test's own office has no run loop:
/// its test thread serves it, also once a kit has started "qvkit_runloop" for the shared office.
class RunLoopStandIn
{
public:
    RunLoopStandIn();
    ~RunLoopStandIn();
    RunLoopStandIn(const RunLoopStandIn&) = delete;
    RunLoopStandIn& operator=(const RunLoopStandIn&) = delete;
};

/// Queues work for "qvkit_runloop"; false on that thread or while no kit runs.
bool postToRunLoop(std::function<void()> work);

/// Around long core calls (load, save): the kit's main poll, when there is
/// one, stops and restarts counting time for its watchdog.
void clearMainPollWatchdogStamp();
void setMainPollWatchdogStamp();

/// Office main-loop callbacks.
int pollCallback(void* data, int timeoutUs);
void wakeCallback(void* data);
bool inputPendingCallback(void* data);
void wakeAllKitPolls();
