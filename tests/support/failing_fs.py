#!/usr/bin/python3
"""A failing disk for tests: a read-only FUSE file system that shows the
files of a folder and answers reads of chosen byte ranges with EIO, as a disk
with bad sectors does.

    failing_fs.py SOURCE MOUNTPOINT [--fail NAME:FROM-TO[:TIMES]]... [--foreground]

SOURCE      the folder whose regular files are shown (no subfolders)
MOUNTPOINT  an empty folder to mount on
--fail      a read of SOURCE/NAME that touches the bytes [FROM, TO) fails
            with EIO; with TIMES it fails that many times and then reads
            (a sector that reads on a retry). May be given many times.
--foreground
            stay in the foreground until unmounted. Without it the command
            returns once the file system is mounted and serves it in the
            background.

The kernel caches what reads: a page read once is not asked again, so a
range that fails TIMES times counts the kernel's own retries too. Unmount
with `fusermount -u MOUNTPOINT` (or `umount MOUNTPOINT` as root); that also
ends the background process. Exit status 2: bad arguments; 3: no FUSE
binding for Python (Debian package python3-fusepy).
"""
import argparse
import errno
import os
import stat
import sys
import threading

try:
    import fuse  # fusepy as installed by pip
except ImportError:
    try:
        import fusepy as fuse  # Debian's python3-fusepy
    except ImportError:
        sys.stderr.write("failing_fs.py: fusepy is not installed\n")
        sys.exit(3)


class Fault:
    def __init__(self, start, end, times):
        self.start = start
        self.end = end
        self.times = times  # None: for ever

    def fails(self, offset, size):
        if offset >= self.end or offset + size <= self.start:
            return False
        if self.times is None:
            return True
        if self.times > 0:
            self.times -= 1
            return True
        return False


class FailingFs(fuse.Operations):
    def __init__(self, source, faults):
        self.source = os.path.realpath(source)
        self.faults = faults  # name -> [Fault]
        self.lock = threading.Lock()

    def _path(self, path):
        name = path.lstrip("/")
        if "/" in name:
            raise fuse.FuseOSError(errno.ENOENT)
        return os.path.join(self.source, name), name

    def getattr(self, path, fh=None):
        if path == "/":
            st = os.lstat(self.source)
            return {"st_mode": stat.S_IFDIR | 0o555, "st_nlink": 2, "st_size": 0,
                    "st_mtime": st.st_mtime, "st_ctime": st.st_ctime, "st_atime": st.st_atime}
        full, _ = self._path(path)
        try:
            st = os.lstat(full)
        except OSError as error:
            raise fuse.FuseOSError(error.errno)
        if not stat.S_ISREG(st.st_mode):
            raise fuse.FuseOSError(errno.ENOENT)
        return {"st_mode": stat.S_IFREG | 0o444, "st_nlink": 1, "st_size": st.st_size,
                "st_mtime": st.st_mtime, "st_ctime": st.st_ctime, "st_atime": st.st_atime}

    def readdir(self, path, fh):
        names = [n for n in os.listdir(self.source) if os.path.isfile(os.path.join(self.source, n))]
        return [".", ".."] + names

    def open(self, path, flags):
        if flags & (os.O_WRONLY | os.O_RDWR):
            raise fuse.FuseOSError(errno.EROFS)
        full, _ = self._path(path)
        return os.open(full, os.O_RDONLY)

    def read(self, path, size, offset, fh):
        _, name = self._path(path)
        with self.lock:
            failing = any([fault.fails(offset, size) for fault in self.faults.get(name, [])])
        if failing:
            raise fuse.FuseOSError(errno.EIO)
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)
        return 0


def parse_fault(text):
    try:
        name, _, rest = text.partition(":")
        span, _, times = rest.partition(":")
        start, end = (int(v, 0) for v in span.split("-"))
        if not name or start < 0 or end <= start:
            raise ValueError
        return name, Fault(start, end, int(times) if times else None)
    except ValueError:
        raise argparse.ArgumentTypeError("expected NAME:FROM-TO[:TIMES], got %r" % text)


def main():
    parser = argparse.ArgumentParser(description="A FUSE file system whose reads fail over chosen byte ranges.")
    parser.add_argument("source")
    parser.add_argument("mountpoint")
    parser.add_argument("--fail", action="append", type=parse_fault, default=[])
    parser.add_argument("--foreground", action="store_true")
    args = parser.parse_args()
    faults = {}
    for name, fault in args.fail:
        faults.setdefault(name, []).append(fault)
    # One thread: the fault counters are simple, and a test needs no speed.
    fuse.FUSE(FailingFs(args.source, faults), args.mountpoint, foreground=args.foreground,
              nothreads=True, ro=True, fsname="failing_fs")


if __name__ == "__main__":
    main()
