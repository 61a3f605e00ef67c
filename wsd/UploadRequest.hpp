#pragma once
// UploadRequest: a document broker's record of the upload in flight. Owned by
// the broker and used on its thread only.

#include <chrono>
#include <memory>
#include <string>
#include <utility>

class ClientSession;

class UploadRequest
{
public:
    UploadRequest(std::string uriAnonym, std::chrono::system_clock::time_point newFileModifiedTime,
                  const std::shared_ptr<ClientSession>& session, bool isSaveAs, bool isExport, bool isRename)
        : _startTime(std::chrono::steady_clock::now())
        , _uriAnonym(std::move(uriAnonym))
        , _newFileModifiedTime(newFileModifiedTime)
        , _session(session)
        , _isSaveAs(isSaveAs)
        , _isExport(isExport)
        , _isRename(isRename)
    {
    }

    std::chrono::steady_clock::time_point startTime() const { return _startTime; }
    const std::string& uriAnonym() const { return _uriAnonym; }
    /// Whole seconds; the epoch when the file could not be examined.
    std::chrono::system_clock::time_point newFileModifiedTime() const { return _newFileModifiedTime; }
    std::shared_ptr<ClientSession> session() const { return _session.lock(); }
    bool isSaveAs() const { return _isSaveAs; }
    bool isExport() const { return _isExport; }
    bool isRename() const { return _isRename; }
    bool isComplete() const { return _complete; }
    void setComplete() { _complete = true; }

private:
    std::chrono::steady_clock::time_point _startTime;
    std::string _uriAnonym;
    std::chrono::system_clock::time_point _newFileModifiedTime;
    std::weak_ptr<ClientSession> _session;
    bool _isSaveAs;
    bool _isExport;
    bool _isRename;
    bool _complete = false;
};
