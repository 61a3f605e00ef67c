#pragma once
// FuseMount: a test fixture mounting a passthrough FUSE file system over a fresh backing folder, which
// differs from the disk only in what it is told to refuse (PassthroughMount.py beside this file, run by
// Debian's python3 with python3-fusepy). Owned and used by one test's thread; the constructor returns once
// the mount is up (or has failed), the destructor unmounts it, waits for the serving process to end and
// removes both folders.
//
//     FuseMount mount(FuseMount::Refuse::Link);
//     if (!mount.mounted())
//     {
//         if (!FuseMount::deviceAvailable())
//             GTEST_SKIP() << mount.error();
//         FAIL() << mount.error();
//     }
//     ... files under mount.path() go through FUSE; mount.backing() holds the same files on disk.
//
// Link with the fuse_mount_fixture library.

#include <string>

#include <sys/types.h>

class FuseMount
{
public:
    enum class Refuse
    {
        Nothing,
        /// link(2) answers EPERM.
        Link,
        /// Every new name answers EACCES (new files, folders, links, renames to a free name); existing
        /// files are still written and renamed over.
        Create,
    };

    explicit FuseMount(Refuse refuse);
    ~FuseMount();

    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    /// The mount is up; else error() tells why not.
    bool mounted() const { return _mounted; }
    const std::string& error() const { return _error; }
    /// Where the files are reached through FUSE.
    const std::string& path() const { return _mountPoint; }
    /// The folder on disk that holds them.
    const std::string& backing() const { return _backing; }

    /// The machine has the FUSE device at all: without it a test may skip; with it a mount that fails
    /// is a failure.
    static bool deviceAvailable();

private:
    /// Waits, bounded, until the mount shows in /proc/self/mountinfo or the serving process ends.
    bool waitForMount();
    /// Unmounts and waits for the serving process to end.
    void unmount();

    std::string _folder;
    std::string _backing;
    std::string _mountPoint;
    std::string _log;
    std::string _error;
    pid_t _server = -1;
    int _serverFd = -1; // a pidfd: readable once the serving process ended
    bool _mounted = false;
};
