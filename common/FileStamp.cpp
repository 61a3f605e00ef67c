// FileStamp: a file version's time, size and identity, read from stat(2) and
// carried in JSON.

#include "common/FileStamp.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>

#include "common/Log.hpp"

namespace
{
constexpr int64_t NanosPerSecond = 1'000'000'000;
} // namespace

FileStamp FileStamp::of(const struct stat& status)
{
    FileStamp stamp;
    // The seconds are widened before multiplying so that the product is computed in 64 bits: 2 s
    // and 5 ns give 2000000005.
    stamp.mtimeNs = static_cast<int64_t>(status.st_mtim.tv_sec) * NanosPerSecond + status.st_mtim.tv_nsec;
    stamp.size = static_cast<uint64_t>(status.st_size);
    stamp.dev = static_cast<uint64_t>(status.st_dev);
    stamp.ino = static_cast<uint64_t>(status.st_ino);
    return stamp;
}

std::optional<FileStamp> FileStamp::of(const std::string& path)
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return of(status);
}

std::string FileStamp::jsonMember() const
{
    // The text has no outer braces, so addedTo can splice it into an existing object; the values
    // are plain numbers and need no escaping.
    return std::string("\"") + JsonMember + "\":{\"mtimeNs\":" + std::to_string(mtimeNs) +
           ",\"size\":" + std::to_string(size) + ",\"dev\":" + std::to_string(dev) + ",\"ino\":" +
           std::to_string(ino) + '}';
}

std::string FileStamp::addedTo(const std::string& objectText) const
{
    const std::size_t open = objectText.find_first_not_of(" \t\r\n");
    const std::size_t close = objectText.find_last_not_of(" \t\r\n");
    // Blank text leaves both positions at npos, so that test must come before the indexing. Only
    // the outer braces are checked, not the JSON between them.
    if (open == std::string::npos || objectText[open] != '{' || objectText[close] != '}')
        return objectText;
    // The text the core wrote stays as it is: the member goes before its last brace.
    const bool empty = objectText.find_first_not_of(" \t\r\n", open + 1) == close;
    // {"a":1} gains a comma before the member, { } does not; whitespace after the closing brace is
    // kept.
    return objectText.substr(0, close) + (empty ? "" : ",") + jsonMember() + objectText.substr(close);
}

std::optional<FileStamp> FileStamp::from(const JsonUtil::ObjectPtr& object)
{
    // A missing member is an ordinary case and returns without the warning that a malformed one
    // gets.
    if (!object || !object->has(JsonMember))
        return std::nullopt;
    try
    {
        const Poco::JSON::Object::Ptr stamp = object->getObject(JsonMember);
        // A member of another type comes back as a null pointer; throwing sends it down the same
        // logged path as a bad number.
        if (!stamp)
            throw Poco::DataFormatException("not an object");
        FileStamp result;
        // A missing or unconvertible value throws out of the block, so a partly filled stamp is
        // never returned.
        result.mtimeNs = stamp->get("mtimeNs").convert<int64_t>();
        result.size = stamp->get("size").convert<uint64_t>();
        result.dev = stamp->get("dev").convert<uint64_t>();
        result.ino = stamp->get("ino").convert<uint64_t>();
        return result;
    }
    catch (const Poco::Exception& exc)
    {
        Log::warn("Ignoring a malformed ", JsonMember, ": ", exc.displayText());
    }
    return std::nullopt;
}

std::string FileStamp::toString() const
{
    int64_t seconds = mtimeNs / NanosPerSecond;
    int64_t nanos = mtimeNs % NanosPerSecond;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ns
    // gives 0 s and -1 ns, corrected here to -1 s and 999999999 ns.
    if (nanos < 0)
    {
        --seconds;
        nanos += NanosPerSecond;
    }
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    char text[64] = "?";
    // If the time cannot be broken down, the text stays "?" and the other fields are still
    // printed.
    if (::gmtime_r(&time, &utc))
        std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(nanos));
    return std::string(text) + " size " + std::to_string(size) + " dev " + std::to_string(dev) + " ino " +
           std::to_string(ino);
}
