#pragma once
// The byte queue behind a stream socket's input and output: appended at the
// back, consumed from the front through a read offset that is compacted only
// when cheap or when the consumed prefix has grown large. Owned by one socket
// and used by its thread only.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

class Buffer
{
public:
    uint64_t size() const { return _storage.size() - _offset; }
    bool empty() const { return _offset == _storage.size(); }
    /// The first unconsumed byte; null when empty.
    const char* getBlock() const { return empty() ? nullptr : _storage.data() + _offset; }
    char* getBlock() { return empty() ? nullptr : _storage.data() + _offset; }
    /// Allocated bytes of the storage, consumed prefix included.
    uint64_t capacity() const { return _storage.capacity(); }

    const char* begin() const { return _storage.data() + _offset; }
    const char* end() const { return _storage.data() + _storage.size(); }
    char operator[](uint64_t index) const { return _storage[_offset + index]; }

    void append(const char* data, uint64_t count) { _storage.insert(_storage.end(), data, data + count); }
    void append(std::string_view text) { append(text.data(), text.size()); }

    /// Removes up to count bytes from the front.
    void eraseFirst(uint64_t count);
    /// Empties the buffer, releasing storage above 32 KiB.
    void clear();

    void dumpHex(std::ostream& os, const std::string& title, const std::string& indent) const;

private:
    void releaseLargeStorage();

    uint64_t _offset = 0;
    std::vector<char> _storage;
};
