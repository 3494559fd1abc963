from typing import Final, Literal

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
