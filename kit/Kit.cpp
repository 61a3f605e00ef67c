#include "kit/Kit.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include "common/ErrnoText.hpp"
#include "common/Log.hpp"
#include "common/ProcUtil.hpp"
#include "common/ShutdownFlags.hpp"
#include "common/TraceEvent.hpp"
#include "common/Util.hpp"
#include "kit/CallbackTargets.hpp"
#include "kit/Document.hpp"
#include "kit/KitWebSocket.hpp"
#include "kit/OfficeCoreLoader.hpp"
#include "kit/TOKitCallbackNames.hpp"
#include "net/FakeSocket.hpp"
#include "platform/fileurl/FileUrl.hpp"
#include "platform/processenv/ProcessEnvironment.hpp"

namespace
{
// The office core is told to wait this long when it gives no time-out of its own.
constexpr int DefaultMainLoopWaitUs = 64'000'000;
constexpr int MaxPollPasses = 16;

// Guards HostServices; held with no other lock. Copied out before its callbacks run.
std::mutex HostMutex;
KitHostServices HostServices;

// First-kit initialisation: one office per process; a failed load leaves it undone.
// OfficeMutex guards SharedOffice and OfficeLoading; held with no other lock.
// The office loads with it released; the others wait on OfficeLoaded meanwhile.
std::mutex OfficeMutex;
std::condition_variable OfficeLoaded;
bool OfficeLoading = false;
std::shared_ptr<TOKit> SharedOffice;
std::atomic<TOKit*> CurrentOffice{ nullptr };
TOKit* MainLoopOffice = nullptr;

// Guards QVKitVersion; held with no other lock.
std::mutex VersionMutex;
std::string QVKitVersion;

std::atomic<ProcUtil::ThreadId> RunLoopThreadId{ 0 };

// Guards KitPollRegistry; held with no other lock. The run loop waits on
// RegistryCv with it released; the polls it finds are used after it.
std::mutex RegistryMutex;
std::condition_variable RegistryCv;
std::vector<std::weak_ptr<KitSocketPoll>> KitPollRegistry;

// Alive polls only, oldest first. MainPoll names the oldest, which is the first
// kit's poll that the run loop keeps for good, so callbacks queued on it are
// never dropped with an ending kit.
// WakeListMutex guards the list and MainPoll: a poll leaves the list under it
// before it goes, so a poll found there may be queued on or woken under it.
// Taken before a poll's queue lock, the fake sockets' lock and the callback
// targets' lock, never after them.
std::mutex WakeListMutex;
std::vector<KitSocketPoll*> KitPollWakeList;
KitSocketPoll* MainPoll = nullptr;

/// Takes poll out of the wake list; the oldest poll left becomes the main one.
void leaveWakeList(const KitSocketPoll* poll)
{
    std::lock_guard<std::mutex> lock(WakeListMutex);
    KitPollWakeList.erase(std::remove(KitPollWakeList.begin(), KitPollWakeList.end(), poll), KitPollWakeList.end());
    MainPoll = KitPollWakeList.empty() ? nullptr : KitPollWakeList.front();
}

/// Every kit poll that is still alive, oldest first.
std::vector<std::shared_ptr<KitSocketPoll>> livePolls()
{
    std::vector<std::shared_ptr<KitSocketPoll>> polls;
    std::lock_guard<std::mutex> lock(RegistryMutex);
    for (const auto& weak : KitPollRegistry)
        if (auto poll = weak.lock())
            polls.push_back(std::move(poll));
    return polls;
}

KitHostServices hostServices()
{
    std::lock_guard<std::mutex> lock(HostMutex);
    return HostServices;
}

std::string profileUrl(const std::string& dataFolder)
{
    Poco::Path path(dataFolder);
    path.makeAbsolute();
    return Platform::fileUrlOfPath(path.toString());
}

void runLoopMain(std::promise<TOKit*> promise, std::shared_ptr<KitSocketPoll> firstPoll)
{
    ProcUtil::setThreadName("qvkit_runloop");
    RunLoopThreadId = ProcUtil::getThreadId();

    const KitHostServices host = hostServices();
    const std::string profile = profileUrl(host.dataFolderPath);
    TOKit* office = loadOfficeCore(host.installationFolder.c_str(), profile.c_str());
    promise.set_value(office);
    if (!office)
    {
        // Nothing to run: the waiting kit reports it, and a later kit starts a new loop.
        RunLoopThreadId = 0;
        return;
    }

    // Waits for the set-up thread to make SharedOffice.
    std::shared_ptr<TOKit> sharedOffice = getSharedOffice();

    startMainLoop(office, sharedOffice, firstPoll);
    std::abort();
}

/// Publishes the outcome of a load (null: failed, a later kit tries again) and wakes the waiters.
std::shared_ptr<TOKit> endOfficeLoading(TOKit* office)
{
    std::shared_ptr<TOKit> shared;
    {
        std::lock_guard<std::mutex> lock(OfficeMutex);
        if (office)
            SharedOffice = std::shared_ptr<TOKit>(office);
        shared = SharedOffice;
        OfficeLoading = false;
    }
    OfficeLoaded.notify_all();
    return shared;
}

/// The office of the process, loading it first when no kit has done so yet; null on failure.
std::shared_ptr<TOKit> sharedOfficeFor(const std::shared_ptr<KitSocketPoll>& poll)
{
    {
        std::unique_lock<std::mutex> lock(OfficeMutex);
        // One kit loads the office; a kit starting meanwhile takes its outcome.
        OfficeLoaded.wait(lock, [] { return !OfficeLoading; });
        if (SharedOffice)
            return SharedOffice;
        OfficeLoading = true;
    }

    TOKit* office = nullptr;
    try
    {
        office = startOfficeThread(poll).get();
    }
    catch (...)
    {
        endOfficeLoading(nullptr);
        throw;
    }
    return endOfficeLoading(office);
}
} // namespace

void KitSocketPoll::TerminationData::terminate()
{
    std::lock_guard<std::mutex> lock(mutex);
    flag = true;
    cv.notify_all();
}

void KitSocketPoll::TerminationData::wait()
{
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return flag; });
}

KitSocketPoll::KitSocketPoll()
    : SocketPoll("kit")
    , _terminationData(std::make_shared<TerminationData>())
{
}

KitSocketPoll::~KitSocketPoll()
{
    leaveWakeList(this);
    _terminationData.reset();
    _document.reset();
}

void KitSocketPoll::endKitLoop()
{
    // Out of the list first: a caller that found this poll there queued under
    // the list's lock, so what it queued is taken by the end below.
    leaveWakeList(this);
    endLoop();
}

std::shared_ptr<KitSocketPoll> KitSocketPoll::create()
{
    std::shared_ptr<KitSocketPoll> poll(new KitSocketPoll());

    {
        std::lock_guard<std::mutex> lock(RegistryMutex);
        KitPollRegistry.push_back(poll);
    }
    {
        std::lock_guard<std::mutex> lock(WakeListMutex);
        KitPollWakeList.push_back(poll.get());
        MainPoll = KitPollWakeList.front();
    }

    RegistryCv.notify_all();
    return poll;
}

void KitSocketPoll::wakeupHook() { _pollEnd = std::chrono::steady_clock::now(); }

bool KitSocketPoll::needsQuickPass() const
{
    if (!_document)
        return false;
    return _document->needsQuickPoll();
}

int KitSocketPoll::kitPoll(int timeoutUs)
{
    ProfileZone profileZone("KitSocketPoll::kitPoll");

    if (ShutdownFlags::getTerminationFlag())
    {
        Log::trace("Termination of unipoll mainloop flagged");
        return -1;
    }

    auto now = std::chrono::steady_clock::now();
    int count = 0;
    if (timeoutUs < 0)
    {
        // Only what is ready now.
        while (poll(0) > 0 && ++count < MaxPollPasses - 1)
        {
        }
    }
    else
    {
        _pollEnd = now + std::chrono::microseconds(timeoutUs);
        do
        {
            const int passTimeout = needsQuickPass() ? 0 : timeoutUs;
            if (poll(passTimeout) <= 0)
                break;

            now = std::chrono::steady_clock::now();
            if (_document)
                _document->drainQueue();

            timeoutUs = static_cast<int>(
                std::chrono::duration_cast<std::chrono::microseconds>(_pollEnd - now).count());
            ++count;
        } while (timeoutUs > 0 && !ShutdownFlags::getTerminationFlag() && count < MaxPollPasses);
    }

    if (_document)
        _document->drainQueue();
    if (_document)
        _document->trimAfterInactivity();

    return count;
}

bool KitSocketPoll::pushToMainThread(TOKitCallback callback, TOKitCallbackType type, const char* payload, void* data)
{
    if (isRunLoopThread())
        return false;

    std::lock_guard<std::mutex> lock(WakeListMutex);
    if (!MainPoll)
        return false;

    Log::trace("Unusual push callback to main thread");
    std::shared_ptr<std::string> copy;
    if (payload)
        copy = std::make_shared<std::string>(payload);

    // A document or view may go away on the run loop before the call runs there.
    const uint64_t generation = CallbackTargets::generation(data);
    return MainPoll->addCallback([callback, type, copy, data, generation] {
        if (generation != 0 && CallbackTargets::generation(data) != generation)
        {
            Log::warn("Dropping queued core callback ", callbackTypeName(type), ": its document or view is gone");
            return;
        }
        Log::trace("Unusual process callback in main thread");
        callback(type, copy ? copy->c_str() : nullptr, data);
    });
}

int pollCallback(void* /*data*/, int timeoutUs)
{
    std::vector<std::shared_ptr<KitSocketPoll>> polls;
    {
        std::unique_lock<std::mutex> lock(RegistryMutex);
        for (const auto& weak : KitPollRegistry)
            if (auto poll = weak.lock())
                polls.push_back(std::move(poll));

        if (polls.empty())
        {
            // Between documents the run loop sleeps until a kit starts.
            KitPollRegistry.clear();
            RegistryCv.wait(lock, [] { return !KitPollRegistry.empty(); });
            return 0;
        }
    }

    bool handled = false;
    for (const auto& poll : polls)
        if (poll->kitPoll(0) > 0)
            handled = true;

    if (!handled)
        fakeSocketWaitAny(timeoutUs < 0 ? DefaultMainLoopWaitUs : timeoutUs);

    // A poll that only this call still holds goes here, and its loop ends
    // first, on this thread that drove it. The count cannot grow meanwhile:
    // only this thread takes new references, through the registry.
    for (auto& poll : polls)
    {
        if (poll.use_count() == 1)
            poll->endKitLoop();
        poll.reset();
    }
    return 0;
}

void wakeAllKitPolls()
{
    std::lock_guard<std::mutex> lock(WakeListMutex);
    for (KitSocketPoll* poll : KitPollWakeList)
        poll->wakeup();
}

void wakeCallback(void* data)
{
    if (data)
        wakeAllKitPolls();
}

bool inputPendingCallback(void* data) { return data != nullptr; }

void setKitHostServices(KitHostServices services)
{
    std::lock_guard<std::mutex> lock(HostMutex);
    HostServices = std::move(services);
}

void setupKitEnvironment(const std::string& userInterface)
{
    namespace Env = Platform::ProcessEnvironment;
    Env::set("CONFIGURATION_LAYERS",
             "xcsxcu:${BRAND_BASE_DIR}/share/registry res:${BRAND_BASE_DIR}/share/registry "
             "winreg:LOCAL_MACHINE sharedext:${BRAND_BASE_DIR}/share/registry/sharedext.ini "
             "winreg:CURRENT_USER user:!${$BRAND_BASE_DIR/program/bootstrap.ini:UserInstallation}/user/"
             "registrymodifications.xcu");
    Env::set("KIT_DISABLE_SHARED_LIBRARY_LOADER", "1");

    std::string options = "unipoll";
    if (userInterface == "notebookbar")
        options += ":notebookbar";
    options += ":sc_no_grid_bg:sc_print_twips_msgs";
    Env::set("SAL_KIT_OPTIONS", options);
}

void setupKitStartUpEnvironment()
{
    setupKitEnvironment("notebookbar");
    Platform::ProcessEnvironment::set(CertificateAuthorityVariable, "");
}

std::future<TOKit*> startOfficeThread(const std::shared_ptr<KitSocketPoll>& firstPoll)
{
    std::promise<TOKit*> promise;
    std::future<TOKit*> future = promise.get_future();
    std::thread(runLoopMain, std::move(promise), firstPoll).detach();
    return future;
}

void startMainLoop(TOKit* office, const std::shared_ptr<TOKit>& sharedOffice,
                   const std::shared_ptr<KitSocketPoll>& firstPoll)
{
    MainLoopOffice = office;

    office->setInputPendingQuery(inputPendingCallback, firstPoll.get());
    if (const KitHostServices host = hostServices(); host.installCallbacks)
        host.installCallbacks(*sharedOffice);

    Log::info("Kit unipoll loop run");
    office->runMainLoop(pollCallback, wakeCallback, firstPoll.get());
    Log::info("Kit unipoll loop run terminated.");
    // Nothing drives the kit polls any more: their loops end on the thread that drove them.
    for (const auto& poll : livePolls())
        poll->endKitLoop();
}

void flushKitConfig(std::chrono::milliseconds limit)
{
    TOKit* office = CurrentOffice.load();
    if (!office)
        return;
    // The core serves one thread: the flush waits on the run loop until the
    // kits' work in the core is done, rather than running beside it.
    auto flushed = std::make_shared<std::promise<void>>();
    std::future<void> done = flushed->get_future();
    if (!postToRunLoop([office, flushed] {
            office->setOfficeOption("flushconfig", "");
            flushed->set_value();
        }))
    {
        // No run loop: no kit is in the core.
        office->setOfficeOption("flushconfig", "");
        return;
    }
    if (done.wait_for(limit) != std::future_status::ready)
        Log::error("The office core did not flush its configuration within ", limit.count(), " ms");
}

std::string getQVKitVersion()
{
    std::lock_guard<std::mutex> lock(VersionMutex);
    return QVKitVersion;
}

std::shared_ptr<TOKit> getSharedOffice()
{
    std::unique_lock<std::mutex> lock(OfficeMutex);
    OfficeLoaded.wait(lock, [] { return !OfficeLoading; });
    return SharedOffice;
}

TOKit* getMainLoopOffice() { return MainLoopOffice; }

void clearMainPollWatchdogStamp()
{
    std::lock_guard<std::mutex> lock(WakeListMutex);
    if (MainPoll)
        MainPoll->clearWatchdogStamp();
}

void setMainPollWatchdogStamp()
{
    std::lock_guard<std::mutex> lock(WakeListMutex);
    if (MainPoll)
        MainPoll->setWatchdogStamp();
}

namespace
{
thread_local int RunLoopStandIns = 0;
}

RunLoopStandIn::RunLoopStandIn() { ++RunLoopStandIns; }

RunLoopStandIn::~RunLoopStandIn() { --RunLoopStandIns; }

bool isRunLoopThread()
{
    if (RunLoopStandIns > 0)
        return true;
    const ProcUtil::ThreadId runLoop = RunLoopThreadId;
    return runLoop != 0 && runLoop == ProcUtil::getThreadId();
}

bool postToRunLoop(std::function<void()> work)
{
    if (isRunLoopThread())
        return false;
    std::lock_guard<std::mutex> lock(WakeListMutex);
    return MainPoll && MainPoll->addCallback(std::move(work));
}

std::string kitHello(uint32_t appDocId) { return "hello " + std::to_string(appDocId); }

std::optional<uint32_t> appDocIdOfKitHello(std::string_view hello)
{
    constexpr std::string_view prefix = "hello ";
    if (!hello.starts_with(prefix))
        return std::nullopt;
    const std::string_view digits = hello.substr(prefix.size());
    uint32_t id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // Decimal digits only, the whole rest, within 32 bits.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9' || error != std::errc() ||
        end != digits.data() + digits.size())
        return std::nullopt;
    return id;
}

void qvkit_main(int serverFd, const std::string& /*userInterface*/, std::size_t mobileAppDocId)
{
    try
    {
        std::shared_ptr<KitSocketPoll> poll = KitSocketPoll::create();
        poll->useCallerThread();

        const std::shared_ptr<TOKit> office = sharedOfficeFor(poll);
        if (!office)
        {
            Log::error("The office core could not be loaded; the kit does not connect.");
            // No run loop ever drove this poll: its loop ends here, where it was made.
            poll->endKitLoop();
            return;
        }

        CurrentOffice = office.get();
        std::string version = office->versionInfoJson();
        {
            std::lock_guard<std::mutex> lock(VersionMutex);
            QVKitVersion = std::move(version);
        }

        auto handler = std::make_shared<KitWebSocketHandler>("child_ws", office, "jailid", poll,
                                                             static_cast<uint32_t>(mobileAppDocId));

        const bool connected =
            poll->insertNewFakeSocket(serverFd, handler, kitHello(static_cast<uint32_t>(mobileAppDocId)));
        if (!connected)
        {
            const int error = errno;
            Log::error("Fatal error connecting to socket #", serverFd, " (", Util::errnoName(error), ": ",
                       std::strerror(error), ")");
        }
        else
            Log::info("New kit client websocket inserted.");

        std::shared_ptr<KitSocketPoll::TerminationData> termination = poll->getTerminationData();
        poll.reset();

        if (connected)
            termination->wait();
    }
    catch (const Poco::Exception& exc)
    {
        const Poco::Exception* nested = exc.nested();
        Log::error("Poco Exception: ", exc.displayText(), nested ? " (" + nested->displayText() + ")" : std::string());
    }
    catch (const std::exception& exc)
    {
        Log::error("Exception: ", exc.what());
    }
}
