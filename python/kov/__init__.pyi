import io
import os
from typing import BinaryIO, Final, Literal, final, overload

from _typeshed import ReadableBuffer, structseq

__version__: Final[str]

Reason = Literal[
    "not_a_container",
    "truncated",
    "length_impossible",
    "operands_past_end",
    "copy_before_start",
    "output_overflow",
    "output_short",
    "too_large",
    "changed",
]

class KovError(ValueError):
    """A container the library refuses, or an input too large for one."""

    reason: Reason

@final
class Header(structseq[int], tuple[int, int, int]):
    """The counts of a .kov container's header."""

    __match_args__: Final = ("flag_bits", "data_length", "original_length")

    @property
    def flag_bits(self) -> int: ...
    @property
    def data_length(self) -> int: ...
    @property
    def original_length(self) -> int: ...
    @property
    def container_size(self) -> int: ...

def compress(data: ReadableBuffer, /, *, smallest: bool = False, threads: int = 0) -> bytes:
    """Packs a bytes-like object into a .kov container."""

def decompress(data: ReadableBuffer, /, *, max_length: int | None = None) -> bytes:
    """Unpacks the .kov container at the start of a bytes-like object."""

def is_exact(data: ReadableBuffer, /, *, smallest: bool = False, threads: int = 0) -> bool:
    """Whether data is exactly the container compress() makes of its content."""

def header(data: ReadableBuffer, /) -> Header:
    """Reads and checks a container's 16-byte header."""

@final
class Compressor:
    """Packs data given in pieces into one .kov container: compress() gathers
    them and returns b''; flush() returns the whole container."""

    def __init__(self, *, smallest: bool = False) -> None: ...
    def compress(self, data: ReadableBuffer, /) -> bytes:
        """Gathers data's bytes and returns b''."""
    def flush(self) -> bytes:
        """Returns the whole container of everything given to compress()."""

class Decompressor:
    """Unpacks one .kov container given in pieces; output before eof is
    provisional: a later KovError voids it."""

    def __init__(self) -> None: ...
    @property
    def eof(self) -> bool: ...
    @property
    def needs_input(self) -> bool: ...
    @property
    def unused_data(self) -> bytes: ...
    def decompress(self, data: ReadableBuffer, /, max_length: int = -1) -> bytes:
        """Decodes data, the container's next bytes, and returns the output made."""

_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]
_ReadMode = Literal["r", "rb"]
_WriteMode = Literal["w", "wb", "x", "xb"]

class KovFile(io.BufferedIOBase, BinaryIO):  # type: ignore[misc]
    """A .kov container read (in bounded memory, seeking forward only) or
    written (the exact container, at close()) as a binary file."""

    def __init__(self, file: _Path | BinaryIO, mode: _ReadMode | _WriteMode = "rb", *,
                 smallest: bool = False) -> None: ...
    @property
    def name(self) -> str | bytes: ...  # type: ignore[override]
    @property
    def mode(self) -> Literal["rb", "wb"]: ...  # type: ignore[override]
    def peek(self, size: int = 0) -> bytes: ...
    def __enter__(self) -> KovFile: ...

@overload
def open(file: _Path | BinaryIO, mode: _ReadMode | _WriteMode = "rb", *, smallest: bool = False,
         encoding: None = None, errors: None = None, newline: None = None) -> KovFile: ...
@overload
def open(file: _Path | BinaryIO, mode: Literal["rt", "wt", "xt"], *, smallest: bool = False,
         encoding: str | None = None, errors: str | None = None, newline: str | None = None) -> io.TextIOWrapper: ...
