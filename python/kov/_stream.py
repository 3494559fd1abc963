"""kov.Decompressor, kov.KovFile and kov.open, over the library's streaming
decoder (kov._kov.Decoder) and kov.Compressor.

The format has no checksum. A container is judged sound only once every
token is checked and its last byte seen. The decoder hands out output as it
is made. So output before that point is provisional: discard it if a later
call raises KovError. The piece that completes the output comes only with
the container checked whole."""

import builtins
import io
import os
import threading

from ._kov import Compressor, Decoder, KovError

# What a KovFile reads from its file at a time. It is also the most output
# it asks of the decoder at a time; the decoder makes at most 256 KiB a call.
_CHUNK = 128 << 10


def _byte_view(data):
    """A flat memoryview of unsigned bytes over a bytes-like object.

    It is taken as the module's functions take it: BufferError for one that
    is not one block."""
    view = memoryview(data)
    if not view.c_contiguous:
        raise BufferError("the buffer is not one contiguous block")
    return view if view.format == "B" and view.ndim == 1 else view.cast("B")


class Decompressor:
    """Unpacks one .kov container given in pieces, as lzma.LZMADecompressor.

    decompress(data) returns the output the pieces so far make.

    - The output is provisional until eof is True. The format has no
      checksum, and the container is judged sound only at its last byte.
      So a KovError from a later call means: discard everything returned
      before it.
    - The piece that completes the output is returned only with that check
      done. So output that holds every byte is output of a sound container.
    - A container cut short leaves eof False (and needs_input True). A
      caller whose input has ended before eof has no container.
    """

    def __init__(self):
        self._decoder = Decoder()
        self._lock = threading.Lock()
        # Views of this object's own copies. A call that gives no new bytes
        # copies nothing.
        self._input = memoryview(b"")  # bytes given and not yet taken
        self._fed = 0  # the container offset of _input's first byte
        self._pending = memoryview(b"")  # output made past a max_length, not yet returned
        self._unused = b""
        self._eof = False
        self._needs_input = True
        self._failed = False

    @property
    def eof(self):
        """True once the whole container is decoded, checked and returned."""
        return self._eof

    @property
    def needs_input(self):
        """False when decompress() can return more output without more input."""
        return self._needs_input

    @property
    def unused_data(self):
        """The bytes given after the container's end."""
        return self._unused

    def _held_work(self):
        # Every byte of the container taken, yet not finished: the decoder
        # makes the rest of the output without new bytes.
        header = self._decoder.header
        return (header is not None and not self._decoder.finished
                and self._decoder.next_offset == header.container_size)

    def decompress(self, data, /, max_length=-1):
        """Decodes data, the container's next bytes, and returns the output made.

        max_length >= 0 returns at most that many bytes. The rest is kept
        for the next call, whose data may then be b''. needs_input tells
        whether more is to come without new input.

        Raises KovError on a damaged container (reason as for
        kov.decompress), and on every call after. Raises EOFError once eof
        is True.
        """
        with self._lock:
            if self._eof:
                raise EOFError("the container has already ended")
            if self._failed:
                self._decoder.decode(self._fed, b"")  # raises its verdict again
            view = _byte_view(data)
            limit = None if max_length < 0 else max_length
            out = []
            got = 0
            if self._pending:
                take = len(self._pending) if limit is None else min(limit, len(self._pending))
                out.append(self._pending[:take])
                self._pending = self._pending[take:]
                got = take
            if not self._input:
                given, own = view, False
            elif not view:
                given, own = self._input, True
            else:
                given, own = memoryview(b"".join((self._input, view))), True
            pos = 0
            try:
                while limit is None or got < limit:
                    if pos < len(given):
                        consumed, piece = self._decoder.decode(self._fed, given[pos:])
                    elif self._held_work():
                        consumed, piece = self._decoder.decode(self._fed, b"")
                    else:
                        break
                    pos += consumed
                    self._fed += consumed
                    if limit is not None and got + len(piece) > limit:
                        self._pending = memoryview(piece)[limit - got:]
                        piece = piece[:limit - got]
                    out.append(piece)
                    got += len(piece)
                    if self._decoder.finished:
                        break
            except KovError:
                self._failed = True
                self._input = self._pending = memoryview(b"")
                self._needs_input = False
                raise
            if self._decoder.finished:
                self._unused += given[pos:]
                self._input = memoryview(b"")
                self._eof = not self._pending
            else:
                self._input = given[pos:] if own else memoryview(given[pos:].tobytes())
            self._needs_input = not (self._eof or self._pending or self._input or self._held_work())
            return b"".join(out)


class _Reader(io.RawIOBase):
    """The output of the container in a binary file, read forward.

    A file that can seek is read where the decoder asks. That keeps its
    memory bounded whatever the container's size. Any other (a pipe) is read
    in order; the decoder then keeps the container's flag stream, a quarter
    of a byte per token. Reading ends (0 bytes) only once the container is
    checked whole."""

    def __init__(self, fp):
        self._fp = fp
        self._decoder = Decoder()
        try:
            self._seekable = fp.seekable()
        except (AttributeError, OSError):
            self._seekable = False
        self._start = fp.tell() if self._seekable else 0
        self._reads = []  # seekable: up to two (container offset, bytes) read
        self._chunk = memoryview(b"")  # in order: bytes read and not yet taken
        self._fed = 0
        self._piece = memoryview(b"")  # output made and not yet read
        self._pos = 0  # output bytes read

    def readable(self):
        return True

    def seekable(self):
        return True

    def _read_at(self, offset):
        for start, data in self._reads:
            if start <= offset < start + len(data):
                return data[offset - start:]
        self._fp.seek(self._start + offset)
        data = memoryview(self._fp.read(_CHUNK) or b"")
        # The flag stream and the operand stream are asked for in turns: one read of each is kept.
        self._reads = self._reads[-1:] + [(offset, data)]
        return data

    def _next_piece(self):
        """Decodes on until there is output or the container is finished."""
        decoder = self._decoder
        while not self._piece and not decoder.finished:
            if self._seekable:
                at = decoder.next_offset
                data = self._read_at(at)
            else:
                if not self._chunk:
                    self._chunk = memoryview(self._fp.read(_CHUNK) or b"")
                at, data = self._fed, self._chunk
            consumed, piece = decoder.decode(at, data)
            if not self._seekable:
                self._chunk = data[consumed:]
                self._fed += consumed
            self._piece = memoryview(piece)
            if decoder.finished and self._seekable:
                self._fp.seek(self._start + decoder.header.container_size)
                self._reads = []
        return self._piece

    def readinto(self, b):
        with memoryview(b) as view, view.cast("B") as out:
            piece = self._next_piece()
            n = min(len(out), len(piece))
            out[:n] = piece[:n]
            self._piece = piece[n:]
            self._pos += n
            return n

    def readall(self):
        pieces = []
        while piece := self._next_piece():
            pieces.append(piece)
            self._pos += len(piece)
            self._piece = memoryview(b"")
        return b"".join(pieces)

    def tell(self):
        return self._pos

    def length(self):
        """The original length, from the header (decoded up to it)."""
        while self._decoder.header is None:  # the first piece of output comes with it
            self._next_piece()
        return self._decoder.header.original_length

    def seek(self, offset, whence=io.SEEK_SET):
        target = {io.SEEK_SET: 0, io.SEEK_CUR: self._pos}.get(whence)
        target = (self.length() if target is None else target) + offset
        if target < self._pos:
            raise io.UnsupportedOperation("a KovFile seeks forward only: the output is decoded in order")
        # Forward: decoded and passed over; past the end stops at the end.
        while self._pos < target:
            piece = self._next_piece()
            if not piece:
                break
            n = min(len(piece), target - self._pos)
            self._piece = piece[n:]
            self._pos += n
        return self._pos


class KovFile(io.BufferedIOBase):
    """A .kov container read or written as a binary file.

    file is one of:
    - a path (str, bytes or os.PathLike), opened and closed with the KovFile;
    - a binary file object, used from its position and left open.

    mode:
    - "r"/"rb" reads the container's output through the streaming decoder.
      Memory stays bounded when the file can seek.
    - "w"/"wb" and "x"/"xb" (the file must not exist) gather what is
      written. close() writes the exact container, the one kov.compress()
      makes (smallest=True: `kov -b`'s). Its header comes first and counts
      the whole input, hence the wait.
    - A .kov file holds one container, so there is no append mode.

    Reading:
    - Every token is checked.
    - A damaged container raises KovError, at the latest from the read that
      reaches the end. Discard what was read from it before.
    - Reading ends (b'') only after the container is checked whole. The
      read that returns its last byte comes only with that check done.
    - Bytes after the container are ignored.
    - seek() goes forward only, by decoding and passing over the output.
    """

    def __init__(self, file, mode="rb", *, smallest=False):
        self._fp = None  # closed, until the file is open
        if mode in ("r", "rb"):
            if smallest:
                raise ValueError("smallest is for writing: a container is read the same way whatever made it")
            self._mode = "rb"
        elif mode in ("w", "wb", "x", "xb"):
            self._mode = "wb"
        else:
            raise ValueError(f"invalid mode: {mode!r} (a .kov file holds one container: r, w or x)")
        if isinstance(file, (str, bytes, os.PathLike)):
            # Unbuffered for reading: the reader asks for its own pieces.
            self._fp = builtins.open(file, mode[0] + "b", buffering=0 if self._mode == "rb" else -1)
            self._owns = True
            self._name = os.fspath(file)
        elif hasattr(file, "read" if self._mode == "rb" else "write"):
            self._fp = file
            self._owns = False
            name = getattr(file, "name", "")
            self._name = name if isinstance(name, (str, bytes)) else ""
        else:
            raise TypeError("file must be a path (str, bytes or os.PathLike) or a binary file object")
        self._buffer = None
        self._compressor = None
        self._written = 0
        self._failed = False
        if self._mode == "wb":
            self._compressor = Compressor(smallest=smallest)
            return
        try:
            self._raw = _Reader(self._fp)
            self._buffer = io.BufferedReader(self._raw, _CHUNK)
        except BaseException:
            if self._owns:
                self._fp.close()
            self._fp = None
            raise

    @property
    def name(self):
        return self._name

    @property
    def mode(self):
        return self._mode

    @property
    def closed(self):
        return self._fp is None

    def _check(self, mode):
        if self._fp is None:
            raise ValueError("I/O operation on closed file")
        if mode != self._mode:
            raise io.UnsupportedOperation("not open for " + ("reading" if mode == "rb" else "writing"))

    def close(self):
        """Closes the file; in write mode, writes the container first.

        After a write() that raised, nothing is written. The file never
        holds a container of a part of the input.
        """
        if self._fp is None:
            return
        try:
            if self._buffer is not None:
                self._buffer.close()
            elif not self._failed:
                container = memoryview(self._compressor.flush())
                while container:
                    n = self._fp.write(container)
                    container = container[len(container) if n is None else n:]
                self._fp.flush()
        finally:
            try:
                if self._owns:
                    self._fp.close()
            finally:
                self._fp = None
                self._buffer = None
                self._compressor = None

    def fileno(self):
        self._check(self._mode)
        return self._fp.fileno()

    def readable(self):
        self._check(self._mode)
        return self._mode == "rb"

    def writable(self):
        self._check(self._mode)
        return self._mode == "wb"

    def seekable(self):
        """True when reading: seek() goes forward (never back)."""
        self._check(self._mode)
        return self._mode == "rb"

    def read(self, size=-1):
        self._check("rb")
        return self._buffer.read(size)

    def read1(self, size=-1):
        self._check("rb")
        return self._buffer.read1(size)

    def readinto(self, b):
        self._check("rb")
        return self._buffer.readinto(b)

    def readinto1(self, b):
        self._check("rb")
        return self._buffer.readinto1(b)

    def readline(self, size=-1):
        self._check("rb")
        return self._buffer.readline(size)

    def peek(self, size=0):
        self._check("rb")
        return self._buffer.peek(size)

    def seek(self, offset, whence=io.SEEK_SET):
        """Goes forward to offset, decoding the output between.

        whence is io.SEEK_SET, SEEK_CUR or SEEK_END. Going back raises
        io.UnsupportedOperation."""
        self._check("rb")
        if whence not in (io.SEEK_SET, io.SEEK_CUR, io.SEEK_END):
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        # As an offset from the start. So the buffer goes forward within what
        # it holds, and never back (which it would do within what it holds).
        here = self._buffer.tell()
        target = offset + (0, here, 0)[whence] + (self._raw.length() if whence == io.SEEK_END else 0)
        if target < here:
            raise io.UnsupportedOperation("a KovFile seeks forward only: the output is decoded in order")
        return self._buffer.seek(target)

    def tell(self):
        if self._mode == "wb":
            self._check("wb")
            return self._written
        self._check("rb")
        return self._buffer.tell()

    def write(self, data):
        """Gathers data for the container written at close(); returns its length.

        KovError (reason 'too_large') when the input would pass 2147483647
        bytes; close() then writes nothing.
        """
        self._check("wb")
        n = memoryview(data).nbytes
        try:
            self._compressor.compress(data)
        except KovError:
            self._failed = True
            raise
        self._written += n
        return n

    def flush(self):
        """Only checks that the file is open.

        The container is written whole at close()."""
        self._check(self._mode)


def open(file, mode="rb", *, smallest=False, encoding=None, errors=None, newline=None):
    """Opens a .kov container as a binary or text file, as gzip.open does.

    - mode "r", "rb", "w", "wb", "x" or "xb" gives a KovFile.
    - mode "rt", "wt" or "xt" gives a KovFile in an io.TextIOWrapper, with
      encoding, errors and newline.
    - file is a path or a binary file object.
    - smallest=True (writing) writes the smallest container, as `kov -b`.
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError(f"invalid mode: {mode!r}")
    else:
        for argument, value in (("encoding", encoding), ("errors", errors), ("newline", newline)):
            if value is not None:
                raise ValueError(f"argument '{argument}' not supported in binary mode")
    binary = KovFile(file, mode.replace("t", ""), smallest=smallest)
    if "t" in mode:
        return io.TextIOWrapper(binary, io.text_encoding(encoding), errors, newline)
    return binary
