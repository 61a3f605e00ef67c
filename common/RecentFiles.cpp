#include "common/RecentFiles.hpp"

#include "common/ErrnoText.hpp"
#include "common/FileAccess.hpp"
#include "common/FileReplace.hpp"
#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Uri.hpp"
#include "common/Util.hpp"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;

constexpr std::uint64_t TicksPerSecond = 10000000;
constexpr std::uint64_t SecondsPerDay = 86400;
/// Far beyond twice the limit of entries of any real list.
constexpr int MaxListFileSize = 4 * 1024 * 1024;

std::uint64_t nowTicks()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<Ticks>(since).count());
}

struct CivilDate
{
    std::uint64_t year;
    unsigned month;
    unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01 (no day before it occurs).
CivilDate civilFromDays(std::uint64_t days)
{
    const std::uint64_t z = days + 719468;
    const std::uint64_t era = z / 146097;
    const std::uint64_t dayOfEra = z - era * 146097;
    const std::uint64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::uint64_t mp = (5 * dayOfYear + 2) / 153;
    const unsigned day = static_cast<unsigned>(dayOfYear - (153 * mp + 2) / 5 + 1);
    const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return CivilDate{yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::string displayName(const Poco::URI& uri)
{
    std::vector<std::string> segments;
    uri.getPathSegments(segments);
    return segments.empty() ? uri.getPathEtc() : segments.back();
}

// ISO 8601 in UTC with the seven decimals of the ticks.
std::string formatTimestamp(std::uint64_t ticks)
{
    const std::uint64_t seconds = ticks / TicksPerSecond;
    const CivilDate date = civilFromDays(seconds / SecondsPerDay);
    const std::uint64_t secondOfDay = seconds % SecondsPerDay;
    char text[64];
    std::snprintf(text, sizeof text, "%04llu-%02u-%02uT%02u:%02u:%02u.%07lluZ",
                  static_cast<unsigned long long>(date.year), date.month, date.day,
                  static_cast<unsigned>(secondOfDay / 3600), static_cast<unsigned>(secondOfDay / 60 % 60),
                  static_cast<unsigned>(secondOfDay % 60), static_cast<unsigned long long>(ticks % TicksPerSecond));
    return text;
}

std::string quoted(const std::string& text) { return '"' + JsonUtil::escapeJSONString(text) + '"'; }

/// The list's lock, a file beside it, held while a change is read, merged and written: another
/// copy of the program waits meanwhile. A lock that cannot be had is logged and done without.
class ListLock
{
public:
    explicit ListLock(const std::string& listPath)
    {
        const std::string path = listPath + ".lock";
        // No FIFO or device may hold the host, nor a link lead the lock elsewhere.
        _fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        int error = _fd < 0 ? errno : 0;
        struct stat status{};
        if (!error && (::fstat(_fd, &status) != 0 || !S_ISREG(status.st_mode)))
            error = S_ISREG(status.st_mode) ? errno : EINVAL;
        while (!error && ::flock(_fd, LOCK_EX) != 0)
            error = errno == EINTR ? 0 : errno;
        if (!error)
            return;
        Log::warn("Recent documents: no lock [", path, "] (", Util::errnoText(error), "); written without it");
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }
    ~ListLock()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

private:
    int _fd = -1;
};
} // namespace

void RecentFiles::load(const std::string& path, int limit)
{
    _path = path;
    _limit = limit;
    _entries.clear();
    _unsaved.clear();
    readEntries(path, limit, _entries);
}

bool RecentFiles::readEntries(const std::string& path, int limit, std::vector<Entry>& entries)
{
    entries.clear();
    // As the settings are read: a FIFO or a device at path must not hold start-up.
    std::vector<char> bytes;
    if (FileUtil::readFile(path, bytes, MaxListFileSize) < 0)
        return false;
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    for (int round = 0; !in.eof() && !in.bad() && round < 2 * limit; ++round)
    {
        std::string first;
        if (!std::getline(in, first) || first.empty())
            break;
        std::string second;
        if (!std::getline(in, second) || second.empty())
            break;
        Entry entry;
        const std::size_t tab = first.find('\t');
        entry.uri = first.substr(0, tab);
        if (tab != std::string::npos)
            entry.displayUri = first.substr(tab + 1);
        std::istringstream(second) >> entry.timestamp;
        entries.push_back(std::move(entry));
    }
    return true;
}

void RecentFiles::add(const std::string& uri, const std::string& displayUri)
{
    update(Change{true, Entry{Uri::encodeControlCharacters(uri), Uri::encodeControlCharacters(displayUri), nowTicks()}});
}

void RecentFiles::remove(const std::string& uri)
{
    update(Change{false, Entry{Uri::encodeControlCharacters(uri), std::string(), 0}});
}

void RecentFiles::update(Change change)
{
    const ListLock lock(_path);
    // What the other copies of the program wrote since is kept; without a list to read (none
    // yet, or none that can be read), the one in memory is the best there is.
    std::vector<Entry> list;
    if (!readEntries(_path, _limit, list))
        list = _entries;
    _unsaved.push_back(std::move(change));
    bool changed = false;
    for (const Change& made : _unsaved)
    {
        const auto it = std::find_if(list.begin(), list.end(),
                                     [&made](const Entry& e) { return e.uri == made.entry.uri; });
        if (it != list.end())
        {
            list.erase(it);
            changed = true;
        }
        if (made.add)
        {
            list.insert(list.begin(), made.entry);
            changed = true;
        }
    }
    _entries = std::move(list);
    // Removing what is not listed writes nothing.
    if (!changed || write(_entries))
        _unsaved.clear();
}

bool RecentFiles::save() const { return write(_entries); }

bool RecentFiles::write(const std::vector<Entry>& entries) const
{
    std::string text;
    for (const Entry& entry : entries)
    {
        text += entry.uri;
        if (!entry.displayUri.empty())
            text += '\t' + entry.displayUri;
        text += '\n' + std::to_string(entry.timestamp) + '\n';
    }
    std::string error;
    if (!FileUtil::writeFileAtomic(_path, text, error))
    {
        Log::error("Could not open '", _path, "' for writing (", error, ')');
        return false;
    }
    return true;
}

std::string RecentFiles::serializeAsJSON(std::set<std::string> exclude) const
{
    std::string json = "[ ";
    int written = 0;
    for (const Entry& entry : _entries)
    {
        if (written >= _limit)
            break;
        if (exclude.count(entry.uri))
            continue;
        const std::string object = entryAsJSON(entry);
        if (object.empty())
            continue;
        json += (written++ ? ", " : "") + object;
    }
    return json + " ]";
}

// Empty when the document's file cannot be read any more, or is no regular file.
std::string RecentFiles::entryAsJSON(const Entry& entry) const
{
    try
    {
        const Poco::URI uri(entry.uri);
        if (!FileUtil::isReadableRegularFile(Uri::localPathOfFileUri(uri)))
            return std::string();
        std::string object = "{ \"uri\": " + quoted(entry.uri) + ", \"name\": " + quoted(displayName(uri)) + ", ";
        if (!entry.displayUri.empty())
            object += "\"displayUri\": " + quoted(entry.displayUri) + ", ";
        return object + "\"timestamp\": \"" + formatTimestamp(entry.timestamp) + "\" }";
    }
    catch (const Poco::Exception& error)
    {
        Log::warn("Recent document with a malformed URI [", entry.uri, "]: ", error.displayText());
        return std::string();
    }
}
