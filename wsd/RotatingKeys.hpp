#pragma once
// RotatingKeys: a current and a previous random key of fixed length, such as
// a client view's clipboard keys. Owned by its client session; any thread
// may read or rotate it, each operation under the pair's own mutex.

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>

#include "common/Rng.hpp"

class RotatingKeys
{
public:
    /// Two rotations: both keys are random from the start.
    explicit RotatingKeys(std::size_t length)
        : _length(length)
    {
        rotate();
        rotate();
    }

    void rotate()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _previous = std::exchange(_current, Util::rng::getHexString(_length));
    }

    std::string current() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _current;
    }

    std::string previous() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _previous;
    }

private:
    /// Guards both keys; held with no other lock.
    mutable std::mutex _mutex;
    std::string _current;
    std::string _previous;
    const std::size_t _length;
};
