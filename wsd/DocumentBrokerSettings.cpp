// Settings files the user uploads through the page: stored by the desktop
// host's settings store; a configuration file reaches every open document.

#include <memory>
#include <vector>

#include "common/Log.hpp"
#include "common/SettingsStorage.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/MIRLWSD.hpp"

namespace
{
/// The registered brokers, kept alive while the caller tells them.
std::vector<std::shared_ptr<DocumentBroker>> openBrokers()
{
    std::lock_guard<std::mutex> lock(DocBrokersMutex);
    std::vector<std::shared_ptr<DocumentBroker>> brokers;
    brokers.reserve(DocBrokers.size());
    for (const auto& [docKey, broker] : DocBrokers)
        if (broker)
            brokers.push_back(broker);
    return brokers;
}
} // namespace

void uploadAndApplySettings(const std::string& json)
{
    // The store refuses unsafe names and paths before it writes anything.
    if (!Desktop::uploadSettings(json))
        return;
    for (const std::shared_ptr<DocumentBroker>& broker : openBrokers())
    {
        const std::weak_ptr<DocumentBroker> weak = broker;
        broker->addCallback(
            [weak]
            {
                if (const std::shared_ptr<DocumentBroker> target = weak.lock())
                    target->installUserPresets();
            });
    }
}
