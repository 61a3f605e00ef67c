#!/usr/bin/python3
"""Test fixture: mounts a passthrough of a backing folder that differs from the disk only in what it is
told to refuse, and serves it in the foreground until unmounted.

  --refuse link    link(2) answers EPERM, as on file systems without hard links.
  --refuse create  every new name answers EACCES: a new file, folder, node or link, and a rename to a name
                   not taken yet. Existing files are still read, written, truncated and renamed over.

Usage: PassthroughMount.py [--refuse link|create]... BACKING MOUNTPOINT
Needs Debian's python3-fusepy (module fusepy) and /dev/fuse."""

import argparse
import errno
import os
import sys

import fusepy


class Passthrough(fusepy.Operations):
    use_ns = True

    def __init__(self, backing, refused):
        self.backing = os.path.realpath(backing)
        self.refused = refused

    def _full(self, path):
        return os.path.join(self.backing, path.lstrip('/'))

    def _newName(self):
        if 'create' in self.refused:
            raise fusepy.FuseOSError(errno.EACCES)

    def getattr(self, path, fh=None):
        st = os.fstat(fh) if fh is not None else os.lstat(self._full(path))
        return {
            'st_mode': st.st_mode, 'st_ino': st.st_ino, 'st_nlink': st.st_nlink, 'st_uid': st.st_uid,
            'st_gid': st.st_gid, 'st_size': st.st_size, 'st_blocks': st.st_blocks,
            'st_atime': st.st_atime_ns, 'st_mtime': st.st_mtime_ns, 'st_ctime': st.st_ctime_ns,
        }

    def readdir(self, path, fh):
        return ['.', '..'] + os.listdir(self._full(path))

    def readlink(self, path):
        return os.readlink(self._full(path))

    def statfs(self, path):
        st = os.statvfs(self._full(path))
        return {key: getattr(st, key) for key in (
            'f_bavail', 'f_bfree', 'f_blocks', 'f_bsize', 'f_favail', 'f_ffree', 'f_files', 'f_flag',
            'f_frsize', 'f_namemax')}

    def mknod(self, path, mode, dev):
        self._newName()
        os.mknod(self._full(path), mode, dev)

    def mkdir(self, path, mode):
        self._newName()
        os.mkdir(self._full(path), mode)

    def symlink(self, target, source):
        self._newName()
        os.symlink(source, self._full(target))

    def link(self, target, source):
        if 'link' in self.refused:
            raise fusepy.FuseOSError(errno.EPERM)
        self._newName()
        os.link(self._full(source), self._full(target))

    def rename(self, old, new):
        if not os.path.lexists(self._full(new)):
            self._newName()
        os.rename(self._full(old), self._full(new))

    def unlink(self, path):
        os.unlink(self._full(path))

    def rmdir(self, path):
        os.rmdir(self._full(path))

    def chmod(self, path, mode):
        os.chmod(self._full(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._full(path), uid, gid)

    def truncate(self, path, length, fh=None):
        if fh is not None:
            os.ftruncate(fh, length)
        else:
            os.truncate(self._full(path), length)

    def utimens(self, path, times=None):
        os.utime(self._full(path), ns=times, follow_symlinks=False)

    def create(self, path, mode, fi=None):
        self._newName()
        # The kernel asks only for a name it found free: one that appeared in the backing folder meanwhile
        # is not opened.
        return os.open(self._full(path), os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)

    def open(self, path, flags):
        # The kernel places appended writes itself; pwrite on an O_APPEND descriptor would ignore it.
        return os.open(self._full(path), flags & ~os.O_APPEND)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        if datasync:
            os.fdatasync(fh)
        else:
            os.fsync(fh)

    def release(self, path, fh):
        os.close(fh)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--refuse', action='append', default=[], choices=['link', 'create'])
    parser.add_argument('backing')
    parser.add_argument('mountpoint')
    args = parser.parse_args()
    # No caching of names or attributes: a file changed in the backing folder shows at once, as on
    # the disk. Inode numbers are the backing folder's, so a file replaced by another is told apart; a
    # file removed while open goes at once instead of being hidden under another name in the folder.
    fusepy.FUSE(Passthrough(args.backing, set(args.refuse)), args.mountpoint, foreground=True,
                fsname='tarnwick-passthrough', use_ino=True, hard_remove=True, attr_timeout=0,
                entry_timeout=0, negative_timeout=0)
    return 0


if __name__ == '__main__':
    sys.exit(main())
