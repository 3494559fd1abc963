"""Packs and unpacks .kov containers in memory.

    import kov
    packed = kov.compress(data)           # the container `kov -c` writes
    smallest = kov.compress(data, smallest=True)   # the one `kov -b` writes
    assert kov.decompress(packed) == data
    kov.header(packed).original_length    # the header's counts
    kov.is_exact(packed)                  # what compress() makes of its content?
    kov.decompress(untrusted, max_length=1 << 20)  # refuses more, unallocated

Any bytes-like object is read in place (bytes, bytearray, memoryview, mmap,
array); the work runs with the GIL released, so a thread pool packs several
files at once. A damaged container raises KovError, a ValueError whose
`reason` names the damage.
"""

from ._kov import Header, KovError, __version__, compress, decompress, header, is_exact

__all__ = ["Header", "KovError", "__version__", "compress", "decompress", "header", "is_exact"]
