#pragma once
// Test helper: a folder of a test's own that holds a few files and takes nothing more, as on a
// full disk, also for root. Where the test may mount, it is a tmpfs without a free inode, mounted
// in a mount namespace of the calling thread's own, which the thread leaves again when the helper
// goes; elsewhere, a folder whose path leaves no room for a folder name below it (only for names
// of at most 12 bytes). The files stay for the test to see; the test's own folder removes them.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/test/TempDirectory.hpp"

class FullFolder
{
public:
    using Files = std::vector<std::pair<std::string, std::string>>;

    /// The folder below base, holding files (name, content).
    FullFolder(const TempDirectory& base, const Files& files)
    {
        _path = base / "full";
        std::filesystem::create_directory(_path);
        _mounted = mountWithoutFreeInodes(files.size());
        if (!_mounted)
            _path = longPathBelow(base.path());
        for (const auto& [name, content] : files)
            base.write(_path.substr(base.path().size() + 1) + '/' + name, content);
    }

    ~FullFolder()
    {
        if (!_mounted)
            return;
        ::umount2(_path.c_str(), MNT_DETACH);
        if (::setns(_home, CLONE_NEWNS) != 0)
            ADD_FAILURE() << "The test's thread stays in its own mount namespace: " << std::strerror(errno);
        ::close(_home);
    }

    FullFolder(const FullFolder&) = delete;
    FullFolder& operator=(const FullFolder&) = delete;

    const std::string& path() const { return _path; }
    /// Whether the folder is a full tmpfs (else a path without room).
    bool isTmpfs() const { return _mounted; }

private:
    bool mountWithoutFreeInodes(std::size_t files)
    {
        _home = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (_home < 0)
            return false;
        if (::unshare(CLONE_NEWNS) != 0)
        {
            ::close(_home);
            return false;
        }
        // Nothing mounted here reaches the rest of the system; the folder's root takes one inode.
        const std::string options = "size=1m,mode=0700,nr_inodes=" + std::to_string(files + 1);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
            && ::mount("tmpfs", _path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
            return true;
        ::setns(_home, CLONE_NEWNS);
        ::close(_home);
        return false;
    }

    /// 4082 bytes: "/" and a 12-byte name still fit in a path, "/mirl-" and 16 more do not.
    static std::string longPathBelow(std::string path)
    {
        constexpr std::size_t Length = 4082;
        while (path.size() < Length)
        {
            const std::size_t left = Length - path.size();
            path += '/' + std::string(left > 202 ? 200 : left - 1, 'd');
            std::filesystem::create_directory(path);
        }
        return path;
    }

    std::string _path;
    bool _mounted = false;
    int _home = -1;
};
