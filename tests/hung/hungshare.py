#!/usr/bin/python3
# A tiny file system that stands in for a network share whose server stops
# answering: while the file hang-OP exists in the control folder, each
# statfs, getattr, opendir or readdir request (OP) blocks until the file is
# removed.
# A blocked request first creates entered-OP there, so a test knows the
# program really reached the hang. While the file "delay" there holds a number
# of seconds, every getattr, statfs, opendir and readdir takes that long, as
# on a share over a slow link, and the root keeps the time it was mounted at,
# as a real share's root does.
#
#   hungshare.py MOUNTPOINT -f -o fsname=user@server:/export,subtype=sshfs
# with the control folder in the environment variable HUNGSHARE_CONTROL.
import errno
import os
import stat
import sys
import time

import fuse

fuse.fuse_python_api = (0, 2)
CONTROL = os.environ["HUNGSHARE_CONTROL"]
FILES = {"readme.txt": b"shared notes\n"}
MOUNTED_AT = int(time.time())


def delay():
    try:
        with open(os.path.join(CONTROL, "delay")) as f:
            seconds = float(f.read().strip() or 0)
    except (OSError, ValueError):
        return False
    time.sleep(seconds)
    return True


def wait_while_hung(op):
    flag = os.path.join(CONTROL, "hang-" + op)
    if not os.path.exists(flag):
        return
    with open(os.path.join(CONTROL, "entered-" + op), "w"):
        pass
    while os.path.exists(flag):
        time.sleep(0.05)


class HungShare(fuse.Fuse):
    def getattr(self, path):
        wait_while_hung("getattr")
        st = fuse.Stat()
        now = MOUNTED_AT if delay() else int(time.time())
        # The root looks freshly changed every time, so a reader cannot rely
        # on an earlier listing and must read the directory again.
        st.st_atime = st.st_mtime = st.st_ctime = now
        if path == "/":
            st.st_mode = stat.S_IFDIR | 0o755
            st.st_nlink = 2
            return st
        data = FILES.get(path.lstrip("/"))
        if data is None:
            return -errno.ENOENT
        st.st_mode = stat.S_IFREG | 0o644
        st.st_nlink = 1
        st.st_size = len(data)
        return st

    def opendir(self, path):
        delay()
        wait_while_hung("opendir")
        return 0 if path == "/" else -errno.ENOENT

    def readdir(self, path, offset):
        delay()
        wait_while_hung("readdir")
        for name in [".", ".."] + sorted(FILES):
            yield fuse.Direntry(name)

    def open(self, path, flags):
        return 0 if path.lstrip("/") in FILES else -errno.ENOENT

    def read(self, path, size, offset):
        return FILES[path.lstrip("/")][offset:offset + size]

    def statfs(self):
        delay()
        wait_while_hung("statfs")
        st = fuse.StatVfs()
        st.f_bsize = st.f_frsize = 4096
        st.f_blocks = 262144
        st.f_bfree = st.f_bavail = 131072
        st.f_files = 1000
        st.f_ffree = 990
        st.f_namemax = 255
        return st


def main():
    server = HungShare(version="%prog " + fuse.__version__, usage=fuse.Fuse.fusage, dash_s_do="setsingle")
    server.parse(errex=1)
    server.main()


if __name__ == "__main__":
    main()
