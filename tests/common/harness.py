"""Shared by the command-line test scripts.

- Running the program under test: directly, or a Windows build under wine.
- The folders a case starts from and must end with: files, folders, links,
  FIFOs, and containers judged by what they decode to.
- The outcome of each case, with the closing line that test runners read."""

import os
import shutil
import stat
import subprocess
import threading


# The licence line of every program's --version.
LICENCE_LINE = b"Copyright (c) 2026 The kov authors. MIT licence (see LICENSE).\n"


# What the system's loader prints when wine's own process fails at its exit,
# after the Windows program has ended. The cause is a race in the C library's
# clean-up under heavy load. It is never the program's own output.
WINE_LOADER_FAILURE = b"Inconsistency detected by ld.so"


def wine_failed(returncode, out, err):
    """Whether a run under wine failed in wine itself.

    - At start-up: status 1 with no output at all. kov and the launcher never
      give that; their failures are 254 and 255, with a message.
    - At exit: in its loader."""
    return (returncode == 1 and not out and not err) or WINE_LOADER_FAILURE in (err or b"")


def run(command, windows, stdout=subprocess.PIPE, **kwargs):
    """subprocess.run(command, capture_output=True, ...); standard output may
    go elsewhere instead (p.stdout is then None). For a Windows build, the
    console's \\r\\n becomes \\n, and a run that wine itself failed
    (wine_failed) is retried."""
    for attempt in range(3):
        p = subprocess.run(command, stdout=stdout, stderr=subprocess.PIPE, **kwargs)
        if not (windows and wine_failed(p.returncode, p.stdout, p.stderr)):
            break
    if windows:
        if p.stdout is not None:
            p.stdout = p.stdout.replace(b"\r\n", b"\n")
        p.stderr = p.stderr.replace(b"\r\n", b"\n")
    return p


class Tally:
    def __init__(self):
        self.total = 0
        self.failures = 0

    def report(self, name, problems):
        self.total += 1
        if problems:
            self.failures += 1
            print("FAIL", name)
            for p in problems:
                print("   ", p)
        else:
            print("ok  ", name)

    def close(self):
        """Prints the summary line; returns the exit status."""
        print("%d passed, %d failed" % (self.total - self.failures, self.failures))
        return 1 if self.failures else 0


class Link:
    """A symbolic link to `target`, owned by `owner` (a user name) if given."""

    def __init__(self, target, owner=None):
        self.target = target
        self.owner = owner

    def __repr__(self):
        return "Link(%r)" % self.target


class Fifo:
    """A FIFO that a writer fills with `feed` (as an input), or whose reader
    must receive `expect` (as an output)."""

    def __init__(self, feed=None, expect=None):
        self.feed = feed
        self.expect = expect

    def __repr__(self):
        return "Fifo"


class Owned:
    """`data` (anything make() makes) owned by the user and group `uid`,
    which need no account: a file another user planted."""

    def __init__(self, data, uid):
        self.data = data
        self.uid = uid

    def __repr__(self):
        return "Owned(%r, %d)" % (self.data, self.uid)


class Leftover:
    """A staging file as a killed kov or kovtool run leaves it: `data`,
    marked with the extended attribute user.kov.staging = `mark`."""

    def __init__(self, data, mark):
        self.data = data
        self.mark = mark

    def __repr__(self):
        return "Leftover(%r)" % self.mark


def dead_pid():
    """The id of a process that has ended (and is not yet reused)."""
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


class Decodes:
    """A container, whatever its tokens, of `plain`."""

    def __init__(self, plain):
        self.plain = plain

    def __repr__(self):
        return "Decodes(%r)" % self.plain


def reference_decode(c):
    """What a container encodes, or None when kov must refuse it."""
    if len(c) < 16 or c[:4] != b"KOV\0":
        return None
    flag_bits, data_length, original_length = (int.from_bytes(c[i:i + 4], "little") for i in (4, 8, 12))
    nflags = (flag_bits + 7) // 8
    if len(c) < 16 + nflags + data_length:
        return None
    flags, data = c[16:16 + nflags], c[16 + nflags:16 + nflags + data_length]
    out, ip = bytearray(), 0
    for i in range(flag_bits // 2):
        kind = flags[i // 4] >> (6 - 2 * (i % 4)) & 3
        if ip + (1 if kind < 2 else 2) > len(data):
            return None
        if kind == 0:
            out.append(data[ip])
            ip += 1
        elif kind == 1:
            n = data[ip]
            if ip + 1 + n > len(data):
                return None
            out += data[ip + 1:ip + 1 + n]
            ip += 1 + n
        elif kind == 2:
            out += bytes([data[ip + 1]]) * data[ip]
            ip += 2
        else:
            d, n = data[ip] << 4 | data[ip + 1] >> 4, data[ip + 1] & 15
            ip += 2
            if n and (d == 0 or d > len(out)):
                return None
            for _ in range(n):
                out.append(out[-d])
        if len(out) > original_length:
            return None
    return bytes(out) if len(out) == original_length else None


def folder_of(work, name):
    """A descriptor of the folder that holds `name` (a path of any length
    under `work`), made as needed, and the last component."""
    parts = name.rstrip("/").split("/")
    fd = os.open(work, os.O_RDONLY | os.O_DIRECTORY)
    for part in parts[:-1]:
        try:
            os.mkdir(part, dir_fd=fd)
        except FileExistsError:
            pass
        inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = inner
    return fd, parts[-1]


class FifoEnd(threading.Thread):
    """The far end of a FIFO: writes `feed` into it, or reads what arrives."""

    def __init__(self, path, feed):
        super().__init__(daemon=True)
        self.path, self.feed, self.received = path, feed, {}

    def run(self):
        try:
            if self.feed is not None:
                with open(self.path, "wb") as f:
                    f.write(self.feed)
            else:
                with open(self.path, "rb") as f:
                    self.received[self.path] = f.read()
        except OSError:
            pass

    def release(self):
        """Opens the other end, so that an end the program never opened stops waiting."""
        if self.is_alive():
            try:
                os.close(os.open(self.path, (os.O_RDONLY if self.feed is not None else os.O_WRONLY) | os.O_NONBLOCK))
            except OSError:
                pass
            self.join(timeout=10)


def make(work, name, data, threads):
    """Makes the entry `name` of a case's folder.

    It is a folder (a name ending in /), a Link, a Fifo (its far end a thread
    added to `threads`), a sparse file of an int's size, or a file of bytes."""
    fd, last = folder_of(work, name)
    try:
        if isinstance(data, Owned):
            make(work, name, data.data, threads)
            os.chown(last, data.uid, data.uid, dir_fd=fd, follow_symlinks=False)
        elif isinstance(data, Leftover):
            make(work, name, data.data, threads)
            os.setxattr(os.path.join(work, name), "user.kov.staging", data.mark)
        elif isinstance(data, Link):  # to a file, or (named with a final /) to a folder
            os.symlink(data.target, last, dir_fd=fd)
            if data.owner:
                import pwd
                os.chown(last, pwd.getpwnam(data.owner).pw_uid, -1, dir_fd=fd, follow_symlinks=False)
        elif isinstance(data, Fifo):
            os.mkfifo(last, dir_fd=fd)
            threads.append(FifoEnd(os.path.join(work, name), data.feed))
            threads[-1].start()
        elif name.endswith("/"):
            os.mkdir(last, dir_fd=fd)
        else:
            f = os.open(last, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=fd)
            with os.fdopen(f, "wb") as out:
                if isinstance(data, int):  # a sparse file of that size
                    out.truncate(data)
                else:
                    out.write(data)
    finally:
        os.close(fd)


def make_tree(work, files, threads, open_to_all=False):
    """Makes every entry of `files` under `work` with make().

    A folder comes before what it holds. A (data, mode) pair, or a folder's
    mode, sets permissions once everything exists. open_to_all: before that,
    anyone may read and write every entry (for a run as another user).
    Returns the names whose modes were set."""
    modes = {}
    for name, data in sorted(files.items(), key=lambda item: item[0]):
        if isinstance(data, tuple):
            data, modes[name] = data
        elif name.endswith("/") and isinstance(data, int):
            modes[name] = data
        make(work, name, data, threads)
    if open_to_all:
        os.chmod(work, 0o777)
        for root, dirs, names, rootfd in os.fwalk(work):
            for n in dirs + names:
                os.chmod(n, 0o777 if n in dirs else 0o666, dir_fd=rootfd, follow_symlinks=False)
    for name, mode in modes.items():
        os.chmod(os.path.join(work, name), mode)
    return list(modes)


def compare_folder(work, want, fifo_received=None):
    """The folder holds exactly the entries of `want` (content None: any) and
    the folders they are in, paths of any length included."""
    problems = []
    expected = set(want)
    for name in want:
        parts = name.rstrip("/").split("/")
        expected.update("/".join(parts[:i]) + "/" for i in range(1, len(parts)))
    have = set()
    for root, dirs, files, rootfd in os.fwalk(work):
        rel = os.path.relpath(root, work)
        for d in dirs:
            have.add(os.path.normpath(os.path.join(rel, d)) + "/")
        for f in files:
            name = os.path.normpath(os.path.join(rel, f))
            have.add(name)
            if name in want:
                problems += compare_entry(name, want[name], rootfd, f, (fifo_received or {}).get(
                    os.path.join(work, name)))
    if have != expected:  # a leftover temporary file shows here too
        problems.append("files %s left, %s missing" % (sorted(have - expected), sorted(expected - have)))
    return problems


def compare_entry(name, data, rootfd, f, received):
    if isinstance(data, Owned):
        data = data.data
    st = os.stat(f, dir_fd=rootfd, follow_symlinks=False)
    if isinstance(data, Link):
        if not stat.S_ISLNK(st.st_mode) or os.readlink(f, dir_fd=rootfd) != data.target:
            return ["%s is not a link to %s" % (name, data.target)]
        return []
    if stat.S_ISLNK(st.st_mode):
        return ["%s is a link, expected a file" % name]
    if isinstance(data, Fifo):
        if not stat.S_ISFIFO(st.st_mode):
            return ["%s is no longer a FIFO" % name]
        if data.expect is not None and received != data.expect:
            return ["%s received %r, expected %r" % (name, (received or b"")[:80], data.expect[:80])]
        return []
    problems = []
    if isinstance(data, tuple):
        data, mode = data
        if stat.S_IMODE(st.st_mode) != mode:
            problems.append("%s has mode %o, expected %o" % (name, stat.S_IMODE(st.st_mode), mode))
    if isinstance(data, (bytes, Decodes)) and stat.S_ISREG(st.st_mode):
        if not st.st_mode & stat.S_IRUSR:
            os.chmod(f, stat.S_IMODE(st.st_mode) | stat.S_IRUSR, dir_fd=rootfd)
        fd = os.open(f, os.O_RDONLY, dir_fd=rootfd)
        with os.fdopen(fd, "rb") as g:
            got = g.read()
        if isinstance(data, Decodes):
            if reference_decode(got) != data.plain:
                problems.append("%s holds %r, expected a container of %r" % (name, got[:80], data.plain[:80]))
        elif got != data:
            problems.append("%s holds %r, expected %r" % (name, got[:80], data[:80]))
    return problems


def without_unnamed_files():
    """A child's start-up that makes every O_TMPFILE open fail.

    A seccomp filter fails it as a file system without unnamed files does
    (EOPNOTSUPP). So every output is staged under a name. None where the
    filter is not known."""
    import ctypes
    import platform
    import struct
    if platform.machine() != "x86_64":
        return None
    openat, tmpfile_bit, eopnotsupp = 257, 0o20000000, 95
    program = b"".join(struct.pack("HBBI", *insn) for insn in (
        (0x20, 0, 0, 0),                 # the system call's number
        (0x15, 0, 3, openat),            # openat? else allow
        (0x20, 0, 0, 32),                # its flags (the third argument)
        (0x45, 0, 1, tmpfile_bit),       # O_TMPFILE? else allow
        (0x06, 0, 0, 0x00050000 | eopnotsupp),
        (0x06, 0, 0, 0x7fff0000)))

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_char_p)]

    def prepare():
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.byref(Program(6, program)), 0, 0) != 0:
            os._exit(99)  # PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP with a filter
    return prepare


def as_user(uid):
    """The command prefix that runs as the user and group `uid`.

    No account is needed. None when the tests are not root and cannot switch
    users."""
    setpriv = shutil.which("setpriv")
    if os.geteuid() != 0 or not setpriv:
        return None
    return [setpriv, "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]


def unprivileged():
    """The command prefix that drops root's power to ignore permissions."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if not setpriv:
        raise SystemExit("running as root without setpriv: the permission cases cannot be run")
    return [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
