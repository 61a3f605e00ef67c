/*
 * Drops bytes from the front of the queue, either by advancing _offset or by moving the rest to
 * the start, and gives back large storage once nothing is left.
 */
#include "net/Buffer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace
{
constexpr uint64_t LazyMinStorage = 16385;
constexpr uint64_t LazyMinSize = 513;
constexpr uint64_t LazyMaxOffset = 0xFFFFF;
constexpr uint64_t KeptCapacity = 32768;
} // namespace

void Buffer::eraseFirst(uint64_t count)
{
    const uint64_t n = std::min(count, size());
    if (n == 0)
        return;
    // Consuming from the front of a large buffer only moves the offset.
    if (_storage.size() >= LazyMinStorage && size() >= LazyMinSize && n < size() && _offset <= LazyMaxOffset)
    {
        _offset += n;
        return;
    }
    const uint64_t from = _offset + n;
    const uint64_t remaining = _storage.size() - from;
    if (remaining > 0)
        std::memmove(_storage.data(), _storage.data() + from, remaining);
    _storage.resize(remaining);
    _offset = 0;
    if (_storage.empty())
        releaseLargeStorage();
}

void Buffer::clear()
{
    _storage.clear();
    releaseLargeStorage();
    _offset = 0;
}

void Buffer::releaseLargeStorage()
{
    // Emptying a vector keeps its capacity; swapping with a temporary frees it.
    if (_storage.capacity() > KeptCapacity)
        std::vector<char>().swap(_storage);
}

void Buffer::dumpHex(std::ostream& os, const std::string& title, const std::string& indent) const
{
    os << indent << title << " size: " << size() << " offset: " << _offset << '\n';
    char line[8];
    for (uint64_t i = 0; i < _storage.size(); ++i)
    {
        if (i % 16 == 0)
            os << (i ? "\n" : "") << indent;
        // Without the cast a negative char would print as ffffff80, not 80.
        std::snprintf(line, sizeof line, "%02x ", static_cast<unsigned char>(_storage[i]));
        os << line;
    }
    if (!_storage.empty())
        os << '\n';
}
