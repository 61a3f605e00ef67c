#include "common/AppDocRegistry.hpp"

#include <map>
#include <utility>

namespace
{
struct Registry
{
    // Guards the map; held with no other lock. Replaced entries are released after it.
    std::mutex mutex;
    std::map<uint32_t, std::shared_ptr<AppDocEntry>> entries;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

/// Removes appDocId when it holds only (any entry when only is null); the entry goes after the lock.
void removeIf(uint32_t appDocId, const AppDocEntry* only)
{
    std::shared_ptr<AppDocEntry> removed;
    {
        Registry& reg = registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        const auto it = reg.entries.find(appDocId);
        if (it == reg.entries.end() || (only && it->second.get() != only))
            return;
        removed = std::move(it->second);
        reg.entries.erase(it);
    }
}
} // namespace

std::shared_ptr<TOKitDocument> AppDocEntry::getDocument() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _document.lock();
}

void AppDocEntry::setDocument(const std::shared_ptr<TOKitDocument>& document)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _document = document;
}

std::shared_ptr<DocumentBroker> AppDocEntry::getBroker() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _broker.lock();
}

void AppDocEntry::setBroker(const std::weak_ptr<DocumentBroker>& broker)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _broker = broker;
}

std::shared_ptr<AppDocEntry> AppDocRegistry::allocate(uint32_t appDocId)
{
    auto entry = std::make_shared<AppDocEntry>();
    std::shared_ptr<AppDocEntry> previous;
    {
        Registry& reg = registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        previous = std::exchange(reg.entries[appDocId], entry);
    }
    // The replaced entry is released outside the lock.
    return entry;
}

std::shared_ptr<AppDocEntry> AppDocRegistry::get(uint32_t appDocId)
{
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    // A look-up never adds: ids of start pages and released documents stay unknown.
    const auto it = reg.entries.find(appDocId);
    return it == reg.entries.end() ? nullptr : it->second;
}

std::shared_ptr<TOKitDocument> AppDocRegistry::document(uint32_t appDocId)
{
    const std::shared_ptr<AppDocEntry> entry = get(appDocId);
    return entry ? entry->getDocument() : nullptr;
}

void AppDocRegistry::deallocate(uint32_t appDocId) { removeIf(appDocId, nullptr); }

void AppDocRegistry::deallocate(uint32_t appDocId, const std::shared_ptr<AppDocEntry>& entry)
{
    if (entry)
        removeIf(appDocId, entry.get());
}
