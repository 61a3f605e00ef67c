#pragma once
// The desktop host's list of recently opened documents, kept in "recentFiles.txt" (two
// lines per entry: the URI, with a tab and the display URI when there is one, then the
// time in 100 ns ticks since 1970) and shown by the pages as JSON. One process-wide
// object of the host, used only on its UI thread; every change is written back at once.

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

    /// Puts the document at the front with the current time, then saves.
    void add(const std::string& uri, const std::string& displayUri);

    /// Removes the document and saves; nothing when it is not listed.
    void remove(const std::string& uri);

    /// Replaces the file with the whole list; false (logged, the old file kept)
    /// when it cannot be written.
    bool save() const;

    /// "[ {...}, ... ]" of at most limit documents that are regular files this process
    /// can read and are not excluded.
    std::string serializeAsJSON(std::set<std::string> exclude) const;

private:
    std::string entryAsJSON(const Entry& entry) const;

    std::string _path;
    int _limit = 0;
    std::vector<Entry> _entries;
};
