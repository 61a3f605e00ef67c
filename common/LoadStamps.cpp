/*
 * Keeps an ordered list of named steady-clock moments and converts it to and from message text.
 * Times enter from the local clock, from a caller or as microsecond values parsed from a message,
 * and leave again as whole microseconds. The list is touched only under the mutex, and entries are
 * appended without looking for an equal name, so duplicates stay.
 */
#include "common/LoadStamps.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace
{
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

constexpr int64_t NsPerUs = 1000;
} // namespace

void LoadStamps::stamp(const std::string& name)
{
    // The clock is read before add takes the mutex, so waiting for the lock does not shift the
    // recorded time.
    add(name, std::chrono::steady_clock::now());
}

void LoadStamps::add(const std::string& name, Util::SteadyTime time)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _stamps.push_back({ name, time });
}

void LoadStamps::addFromMessage(std::string_view message)
{
    std::lock_guard<std::mutex> lock(_mutex);

    const std::size_t colon = message.find(':');
    std::size_t pos = colon == std::string_view::npos ? 0 : colon + 1;
    for (;;)
    {
        while (pos < message.size() && isSpace(message[pos]))
            ++pos;
        if (pos >= message.size())
            break;

        const std::size_t equal = message.find('=', pos);
        if (equal == std::string_view::npos)
            break;

        std::size_t end = message.find_first_of(" \t", equal + 1);
        if (end == std::string_view::npos)
            end = message.size();

        const std::string name(message.substr(pos, equal - pos));
        const std::string value(message.substr(equal + 1, end - equal - 1));
        // Moving on before the number is parsed lets both continue statements below skip the pair;
        // otherwise a bad value would be read again forever.
        pos = end;

        int64_t micros = 0;
        try
        {
            micros = std::stoll(value);
        }
        catch (const std::logic_error&)
        {
            continue;
        }
        // A time that does not fit in nanoseconds is as unreadable as a bad number.
        if (micros > std::numeric_limits<int64_t>::max() / NsPerUs
            || micros < std::numeric_limits<int64_t>::min() / NsPerUs)
            continue;

        _stamps.push_back({ name, Util::SteadyTime(std::chrono::nanoseconds(micros * NsPerUs)) });
    }
}

std::string LoadStamps::toMessage(const std::string& prefix) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_stamps.empty())
        return std::string();

    std::string message = prefix;
    for (const Stamp& stamp : _stamps)
    {
        const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(stamp.time.time_since_epoch()).count();
        message += ' ';
        message += stamp.name;
        message += '=';
        // Division drops the part below a microsecond: 1999 ns is written as 1.
        message += std::to_string(ns / NsPerUs);
    }
    return message;
}
