#include "kit/HostHooks.hpp"

#include <mutex>

namespace
{
std::mutex HooksMutex;
std::function<void()> OpenNextQueuedFileHook;
DocBrokerLookup BrokerLookup;
std::string JailDocRoot = "/tmp/user/docs/";
} // namespace

void postOpenNextQueuedFile()
{
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(HooksMutex);
        hook = OpenNextQueuedFileHook;
    }
    if (hook)
        hook();
}

void setOpenNextQueuedFileHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(HooksMutex);
    OpenNextQueuedFileHook = std::move(hook);
}

std::weak_ptr<DocumentBroker> findDocBroker(const std::string& docKey)
{
    DocBrokerLookup lookup;
    {
        std::lock_guard<std::mutex> lock(HooksMutex);
        lookup = BrokerLookup;
    }
    return lookup ? lookup(docKey) : std::weak_ptr<DocumentBroker>();
}

void setDocBrokerLookup(DocBrokerLookup lookup)
{
    std::lock_guard<std::mutex> lock(HooksMutex);
    BrokerLookup = std::move(lookup);
}

void setJailDocRoot(const std::string& root)
{
    std::lock_guard<std::mutex> lock(HooksMutex);
    JailDocRoot = root;
}

std::string getJailDocRoot()
{
    std::lock_guard<std::mutex> lock(HooksMutex);
    return JailDocRoot;
}
