// A document broker and a version of its file that another program wrote:
// the one rule that tells the document's own version. Runs on the broker's
// thread. The stamp misses a write that leaves time, size and identity equal
// (see FileStamp).

#include "wsd/DocumentBroker.hpp"

std::string DocumentBroker::storedFilePath() const
{
    return _storage ? _storage->getRootFilePathUploading() : std::string();
}

bool DocumentBroker::isFileOwnVersion() const
{
    if (!_storage || !_ownFileStamp)
        return true;
    const std::optional<FileStamp> now = FileStamp::of(storedFilePath());
    // A file that is gone holds nothing of another program's: writing it anew loses nothing.
    return !now || *now == *_ownFileStamp;
}
