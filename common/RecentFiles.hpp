#pragma once
// The desktop host's list of recently opened documents, kept in "recentFiles.txt" (two
// lines per entry: the URI, with a tab and the display URI when there is one, then the
// time in 100 ns ticks since 1970) and shown by the pages as JSON. One process-wide
// object of the host, used only on its UI thread; every change is written back at once,
// merged under a lock into what the file holds, so that copies of the program running
// at the same time keep each other's documents.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

class RecentFiles
{
public:
    struct Entry
    {
        std::string uri;
        /// Shown instead of the URI when not empty.
        std::string displayUri;
        /// 100 ns ticks since 1970-01-01 00:00:00 UTC.
        std::uint64_t timestamp = 0;
    };

    /// Reads at most 2 x limit entries of the file; a missing file, or one that is no
    /// regular file or holds more than 4 MiB, gives an empty list.
    void load(const std::string& path, int limit);

    /// Puts the document at the front (its URIs with control characters percent-encoded, so
    /// that it stays on its lines of the file) with the current time; then, under
    /// the list's lock, the file is read again, this and any change not yet written are made
    /// to what it holds, and the result is written and kept.
    void add(const std::string& uri, const std::string& displayUri);

    /// Removes the document, written as add writes; nothing when it is not listed.
    void remove(const std::string& uri);

    /// Replaces the file with the whole list; false (logged, the old file kept)
    /// when it cannot be written.
    bool save() const;

    /// "[ {...}, ... ]" of at most limit documents that are regular files this process
    /// can read and are not excluded.
    std::string serializeAsJSON(std::set<std::string> exclude) const;

private:
    /// One change of the list: an added entry, or a removed URI (an entry with no timestamp).
    struct Change
    {
        bool add = false;
        Entry entry;
    };

    /// Makes the change to the list that the file now holds, after the changes not yet written.
    void update(Change change);
    /// The entries of the file at path, at most 2 x limit; false when it cannot be read.
    static bool readEntries(const std::string& path, int limit, std::vector<Entry>& entries);
    /// Writes entries as the whole file; false (logged, the old file kept) when it cannot.
    bool write(const std::vector<Entry>& entries) const;
    std::string entryAsJSON(const Entry& entry) const;

    std::string _path;
    int _limit = 0;
    std::vector<Entry> _entries;
    /// Changes that could not be written yet, in order: made again on the next write.
    std::vector<Change> _unsaved;
};
