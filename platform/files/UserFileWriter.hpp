#pragma once
// Writes a user's file as that file: an existing file is written in place, so a symbolic link stays
// a link to it, its other hard-linked names see the new version, and its mode, owner, group and
// extended attributes stay as they are; a file that cannot be opened for writing (read-only,
// immutable) is refused, never replaced. The new bytes are first kept in a flushed file aside, and a
// write that fails half-way puts the old bytes back. A missing file is made anew, never over one that
// appears meanwhile. Owned by the one writing, on its thread; used once.

#include <functional>
#include <string>
#include <string_view>

namespace Platform
{
class UserFileWriter
{
public:
    explicit UserFileWriter(std::string path);

    /// Asked before every file made beside the target: a nonzero errno refuses it, as a folder that
    /// takes no new file does. For tests.
    void refuseNewFiles(std::function<int(const std::string& path)> refusal) { _newFileRefusal = std::move(refusal); }
    /// The last step, the write onto the target, fails with this errno (0: none). For tests.
    void refuseFinalWrite(int error) { _finalRefusal = error; }

    /// Writes content as the file's whole new content; false with step and errorNumber on failure,
    /// the file then as it was (or, should even putting it back fail, see error()).
    bool write(std::string_view content);

    /// The step that failed ("open", "write", ...), empty after a success.
    const std::string& step() const { return _step; }
    int errorNumber() const { return _errno; }
    /// What failed in words: "<step>: <system text>", and where the new version was kept when the
    /// old one could not be put back.
    std::string error() const;
    /// Where the new version was kept when the old one could not be put back; empty otherwise.
    const std::string& keptAs() const { return _keptAs; }

    /// The path that path's chain of symbolic links ends at, existing or not; a relative link is read
    /// from the folder that holds it. 0, or the errno value.
    static int resolveLinks(const std::string& path, std::string& target);

private:
    bool fail(const char* step, int error);
    bool writeNew(const std::string& target, std::string_view content, bool& exists);
    bool writeInPlace(const std::string& target, std::string_view content);
    /// A new file of that mode (less the umask) for writing in folder (empty or ending in '/'), or -1
    /// with errno.
    int createIn(const std::string& folder, std::string& made, bool refusable, unsigned mode);
    /// The new content in a flushed file aside: beside target, else in the temporary folder.
    bool keepAside(const std::string& target, std::string_view content, std::string& aside);

    std::string _path;
    std::function<int(const std::string&)> _newFileRefusal;
    int _finalRefusal = 0;
    std::string _step;
    int _errno = 0;
    std::string _keptAs;
};
} // namespace Platform
