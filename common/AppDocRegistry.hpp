#pragma once
// Process-wide meeting point of the desktop host and the kit: maps each
// application document id to the entry that holds the window's loaded office
// document and its broker. Any thread; the map and every entry's fields are
// guarded. Entries are shared, so one handed out stays valid after it has
// been removed or replaced in the map.

#include <cstdint>
#include <memory>
#include <mutex>

class DocumentBroker;
class TOKitDocument;

/// The loaded document of one desktop document window.
class AppDocEntry
{
public:
    /// The core document; empty until the kit has loaded it, or once it is gone.
    std::shared_ptr<TOKitDocument> getDocument() const;
    void setDocument(const std::shared_ptr<TOKitDocument>& document);

    std::shared_ptr<DocumentBroker> getBroker() const;
    void setBroker(const std::weak_ptr<DocumentBroker>& broker);

private:
    // Guards _document and _broker; held with no other lock.
    mutable std::mutex _mutex;
    // Not owned: the kit's document owns the core document.
    std::weak_ptr<TOKitDocument> _document;
    std::weak_ptr<DocumentBroker> _broker;
};

class AppDocRegistry
{
public:
    /// Stores a new, empty entry under appDocId, replacing any earlier one, and returns it.
    static std::shared_ptr<AppDocEntry> allocate(uint32_t appDocId);

    /// The entry under appDocId; empty for an id never allocated or already removed.
    static std::shared_ptr<AppDocEntry> get(uint32_t appDocId);

    /// The loaded core document under appDocId; empty when the id is unknown or nothing is loaded yet.
    static std::shared_ptr<TOKitDocument> document(uint32_t appDocId);

    /// Removes appDocId; nothing when unknown.
    static void deallocate(uint32_t appDocId);

    /// Removes appDocId only while it still holds entry: whoever filled an entry removes
    /// that one and never one that took its place.
    static void deallocate(uint32_t appDocId, const std::shared_ptr<AppDocEntry>& entry);
};
