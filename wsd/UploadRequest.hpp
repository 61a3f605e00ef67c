#pragma once
// UploadRequest: a document broker's record of the upload in flight. Owned by
// the broker and used on its thread only.

#include <chrono>

class UploadRequest
{
public:
    explicit UploadRequest(std::chrono::steady_clock::time_point start)
        : _startTime(start)
    {
    }

    std::chrono::steady_clock::time_point startTime() const { return _startTime; }
    bool isComplete() const { return _complete; }
    void setComplete() { _complete = true; }

private:
    std::chrono::steady_clock::time_point _startTime;
    bool _complete = false;
};
