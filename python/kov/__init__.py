"""Packs and unpacks .kov containers, in memory, in pieces and as files.

    import kov
    packed = kov.compress(data)           # the container `kov -c` writes
    smallest = kov.compress(data, smallest=True)   # the one `kov -b` writes
    assert kov.decompress(packed) == data
    kov.header(packed).original_length    # the header's counts
    kov.is_exact(packed)                  # what compress() makes of its content?
    kov.decompress(untrusted, max_length=1 << 20)  # refuses more, unallocated

    with kov.open("logo.tim.kov") as f:   # read as a file, in bounded memory
        first = f.read(16)
    with kov.open("notes.txt.kov", "wt", encoding="utf-8") as f:
        f.write("written as kov -c writes it, at close()\n")
    d = kov.Decompressor()                # as lzma.LZMADecompressor
    c = kov.Compressor()                  # compress() gathers, flush() packs

Any bytes-like object is read in place (bytes, bytearray, memoryview, mmap,
array). The work runs with the GIL released, so a thread pool packs several
files at once. A damaged container raises KovError, a ValueError whose
`reason` names the damage. `python -m kov` packs and unpacks files.
"""

from ._kov import Compressor, Header, KovError, __version__, compress, decompress, header, is_exact
from ._stream import Decompressor, KovFile, open

__all__ = ["Compressor", "Decompressor", "Header", "KovError", "KovFile", "__version__", "compress", "decompress",
           "header", "is_exact", "open"]
