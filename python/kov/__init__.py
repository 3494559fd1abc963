"""Packs and unpacks .kov containers in memory.

    import kov
    packed = kov.compress(data)           # the container `kov -c` writes
    smallest = kov.compress(data, smallest=True)   # the one `kov -b` writes
    assert kov.decompress(packed) == data
    kov.header(packed).original_length    # the header's counts

Any bytes-like object is read in place (bytes, bytearray, memoryview, mmap,
array); the work runs with the GIL released, so a thread pool packs several
files at once. A damaged container raises KovError, a ValueError whose
`reason` names the damage.
"""

from ._kov import Header, KovError, __version__, compress, decompress, header

__all__ = ["Header", "KovError", "__version__", "compress", "decompress", "header"]
