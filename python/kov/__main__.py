"""python -m kov: packs files into .kov containers and unpacks them, as
python -m gzip does for gzip.

- Each FILE is packed into FILE.kov, the container `kov -c` writes. With
  -b it is the one `kov -b` writes. With -d a FILE.kov is unpacked into FILE.
- Input files are kept.
- An output is written under a temporary name in its folder. It takes its
  name only once complete and on disk. So a failed or interrupted run leaves
  nothing half-written.
- An existing output is refused unless -f replaces it.
- With -c the result goes to standard output. An unpacked one goes there
  only once its container is checked whole; meanwhile the output waits in
  memory, then in a temporary file.
- '-', or no FILE, is standard input to standard output.

Status: 0 when every file was done; 1 when one was not (a damaged container,
with the library's words; an output that exists); 2 for a bad command line.
"""

import argparse
import os
import shutil
import signal
import stat
import sys
import tempfile

import kov

PROG = "python -m kov"
_CHUNK = 1 << 20
# Output of -d -c held in memory before it goes to a temporary file.
_SPOOL_IN_MEMORY = 16 << 20


class Failed(Exception):
    """A file not done: the message names it and why."""


class Signalled(BaseException):
    """A terminating signal, raised where the run is, so its files are tidied."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _say(message):
    if sys.stderr is not None:
        try:
            print(f"{PROG}: {message}", file=sys.stderr, flush=True)
        except OSError:
            pass


def _why(error):
    """An OSError's words, as the system gives them."""
    return error.strerror or str(error)


def _made_bits(source):
    """The bits an output gets: its input's read, write and execute bits.
    For an input that is no regular file, 0666 less the umask."""
    try:
        st = os.fstat(source.fileno())
        if stat.S_ISREG(st.st_mode):
            return st.st_mode & 0o777
    except (OSError, ValueError, AttributeError):
        pass
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


def _exists(name):
    return Failed(f"{name} already exists; not overwritten (-f replaces it)")


class _Staged:
    """An output written under a temporary name in its folder.

    Once complete and flushed to disk, it is linked to its name (with force,
    renamed). It is removed if the run fails or is interrupted."""

    def __init__(self, name, force, bits):
        self.name, self.force, self.bits = name, force, bits

    def __enter__(self):
        if not self.force and os.path.lexists(self.name):
            raise _exists(self.name)
        folder = os.path.dirname(self.name) or os.curdir
        try:
            # Not the name kov's own staging files take (".kov" and six letters).
            fd, self.temp = tempfile.mkstemp(dir=folder, prefix=".kov-", suffix=".part")
        except OSError as e:
            raise Failed(f"{self.name}: {_why(e)}") from None
        self.file = os.fdopen(fd, "wb")
        return self.file

    def __exit__(self, kind, error, trace):
        published = False
        try:
            if kind is None:
                self.file.flush()
                os.fsync(self.file.fileno())
            self.file.close()
            if kind is None:
                os.chmod(self.temp, self.bits)
                self._publish()
                published = True
        except OSError as e:
            if kind is None:
                raise Failed(f"{self.name}: {_why(e)}") from None
        finally:
            if not published:
                try:
                    os.unlink(self.temp)
                except OSError:
                    pass

    def _publish(self):
        if self.force:
            os.replace(self.temp, self.name)
            return
        # A link never replaces a file that appeared meanwhile.
        try:
            os.link(self.temp, self.name)
        except FileExistsError:
            raise _exists(self.name) from None
        except OSError:
            # A file system without hard links: the name is checked once more.
            if os.path.lexists(self.name):
                raise _exists(self.name) from None
            os.rename(self.temp, self.name)
            return
        os.unlink(self.temp)


def _stdout():
    if sys.stdout is None:
        raise Failed("standard output is closed")
    return sys.stdout.buffer


def _stdin():
    if sys.stdin is None:
        raise Failed("standard input is closed")
    return sys.stdin.buffer


def _pack(name, args):
    if name == "-":
        source, out = _stdin(), None
    else:
        if name.endswith(".kov") and not args.stdout:
            raise Failed(f"{name} already ends in .kov; not packed again")
        source, out = open(name, "rb"), name + ".kov"
    try:
        if out is None or args.stdout:
            target = _stdout()
            if target.isatty() and not args.force:
                raise Failed("a container is not written to a terminal (-f writes it)")
            with kov.open(target, "wb", smallest=args.smallest) as f:
                shutil.copyfileobj(source, f, _CHUNK)
            target.flush()
        else:
            with _Staged(out, args.force, _made_bits(source)) as staged:
                with kov.open(staged, "wb", smallest=args.smallest) as f:
                    shutil.copyfileobj(source, f, _CHUNK)
    finally:
        if name != "-":
            source.close()


def _unpack(name, args):
    if name == "-":
        source, out = _stdin(), None
        if source.isatty() and not args.force:
            raise Failed("a container is not read from a terminal (-f reads it)")
    else:
        if not name.endswith(".kov"):
            raise Failed(f"{name} does not end in .kov; not unpacked")
        out = name[:-len(".kov")]
        if not os.path.basename(out):
            raise Failed(f"{name}: no name is left without .kov")
        source = open(name, "rb")
    try:
        with kov.open(source) as f:
            if out is None or args.stdout:
                target = _stdout()
                # Nothing reaches the output before the container is checked whole.
                with tempfile.SpooledTemporaryFile(_SPOOL_IN_MEMORY) as spool:
                    shutil.copyfileobj(f, spool, _CHUNK)
                    spool.seek(0)
                    shutil.copyfileobj(spool, target, _CHUNK)
                target.flush()
            else:
                with _Staged(out, args.force, _made_bits(source)) as staged:
                    shutil.copyfileobj(f, staged, _CHUNK)
    finally:
        if name != "-":
            source.close()


def _on_signal(signum, frame):
    raise Signalled(signum)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Packs each FILE into FILE.kov, or unpacks FILE.kov into FILE (-d), keeping the input. "
                    "An existing output is replaced only with -f. '-' (the default) is standard input to "
                    "standard output.",
        epilog="Status: 0 every file done, 1 a file not done (a damaged container, an output that exists), "
               "2 a bad command line.")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("-d", "--decompress", action="store_true", help="unpack FILE.kov into FILE")
    mode.add_argument("-b", "--smallest", action="store_true",
                      help="pack into the smallest container the format's tokens can make (as kov -b)")
    parser.add_argument("-c", "--stdout", action="store_true",
                        help="write to standard output (an unpacked file once its container is checked whole)")
    parser.add_argument("-f", "--force", action="store_true",
                        help="replace existing outputs; read or write a container on a terminal")
    parser.add_argument("files", nargs="*", default=["-"], metavar="FILE")
    args = parser.parse_args(argv)
    if not args.decompress and (len(args.files) if args.stdout else args.files.count("-")) > 1:
        parser.error("standard output takes one container: pack one FILE with -c")

    # The terminating signals that were not ignored at the start raise where
    # the run is. So its temporary file is removed. The process then ends by
    # the signal, as it would have.
    for name in ("SIGTERM", "SIGHUP"):
        signum = getattr(signal, name, None)
        if signum is not None and signal.getsignal(signum) == signal.SIG_DFL:
            signal.signal(signum, _on_signal)
    status = 0
    try:
        for name in args.files:
            try:
                (_unpack if args.decompress else _pack)(name, args)
            except Failed as e:
                _say(e)
                status = 1
            except kov.KovError as e:
                _say(f"{name}: {e}")
                status = 1
            except BrokenPipeError:
                raise
            except OSError as e:
                _say(f"{e.filename if e.filename is not None else name}: {_why(e)}")
                status = 1
    except (KeyboardInterrupt, Signalled, BrokenPipeError) as e:
        # The temporary file is gone. The process ends by the signal that
        # stopped it (for a closed pipe, SIGPIPE), as it would by default.
        if isinstance(e, KeyboardInterrupt):
            signum = signal.SIGINT
        elif isinstance(e, BrokenPipeError):
            signum = getattr(signal, "SIGPIPE", None)
        else:
            signum = e.signum
        if signum is not None:
            signal.signal(signum, signal.SIG_DFL)
            os.kill(os.getpid(), signum)
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
