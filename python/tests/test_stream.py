"""Tests of the kov module's streaming face: kov.open and KovFile,
Decompressor and Compressor, against the kov program's containers, over
damaged containers, and in bounded memory."""

import array
import io
import mmap
import os
import subprocess
import sys
import threading

import pytest
from containers import CORPUS, DAMAGED, MODES, PACKED, PLAIN, PROGRAM, container, copy, fill, raw_header, run, single

import kov


def program_container(path, option, tmp_path):
    out = tmp_path / (path.name + option + ".kov")
    subprocess.run([PROGRAM, "-q", option, "-i", str(path), "-o", str(out)], check=True)
    return out


def pieces(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


def decompress_in_pieces(packed, size, max_length=-1):
    """The output of a Decompressor given packed in pieces of size bytes
    (the last with bytes after the container), and the Decompressor."""
    d = kov.Decompressor()
    out = []
    for piece in pieces(packed, size):
        out.append(d.decompress(piece, max_length))
        while not d.needs_input and not d.eof:
            out.append(d.decompress(b"", max_length))
    return b"".join(out), d


@pytest.mark.parametrize("path", CORPUS, ids=lambda p: p.name)
@pytest.mark.parametrize("mode", MODES)
def test_every_way_in_and_out_gives_the_programs_container(path, mode, tmp_path):
    option, smallest = MODES[mode]
    data = path.read_bytes()
    made = program_container(path, option, tmp_path)
    want = made.read_bytes()

    c = kov.Compressor(smallest=smallest)
    assert [c.compress(p) for p in pieces(data, 70000)] == [b""] * len(pieces(data, 70000))
    assert c.flush() == want
    written = tmp_path / "written.kov"
    with kov.open(written, "wb", smallest=smallest) as f:
        for p in pieces(data, 70000):
            f.write(p)
    assert written.read_bytes() == want

    with kov.open(made) as f:
        assert f.read() == data
    out, d = decompress_in_pieces(want, 65536)
    assert (out, d.eof, d.unused_data) == (data, True, b"")
    # Output bounded by max_length, resumed without new input.
    out, d = decompress_in_pieces(want, 1 << 20, max_length=100000)
    assert (out, d.eof) == (data, True)


SMALL = [
    ("run and copy", PACKED, PLAIN),
    ("empty", kov.compress(b""), b""),
    ("one byte", kov.compress(b"a"), b"a"),
    ("count 0 run and copy of 0", container([run(b""), single(97), copy(1, 0)], 1), b"a"),
    ("fills past a window", container([fill(255, 7)] * 2000, 510000), b"\7" * 510000),
]


@pytest.mark.parametrize("packed, plain", [c[1:] for c in SMALL], ids=[c[0] for c in SMALL])
def test_decompressor_byte_by_byte_and_bytes_after_the_container(packed, plain):
    out, d = decompress_in_pieces(packed[:-1], 1)
    assert not d.eof and d.needs_input
    out += d.decompress(packed[-1:] + b"after")
    assert out == plain
    assert d.eof and not d.needs_input
    assert d.unused_data == b"after"
    with pytest.raises(EOFError):
        d.decompress(b"x")
    out, d = decompress_in_pieces(packed, len(packed), max_length=1)
    assert out == plain and d.eof


def test_decompressor_max_length_and_needs_input():
    d = kov.Decompressor()
    assert d.needs_input and not d.eof
    assert d.decompress(PACKED[:22]) == b""  # the run cut
    assert d.decompress(PACKED[22:23]) == b"abcde"  # the run's five bytes; the copy not yet in
    assert d.needs_input
    assert d.decompress(PACKED[23:] + b"!", max_length=0) == b""
    assert not d.needs_input and not d.eof
    assert d.decompress(b"", max_length=2) == b"ab"
    assert not d.needs_input and not d.eof
    assert d.decompress(b"?") == b"cde"
    assert d.eof and d.unused_data == b"!?"


@pytest.mark.parametrize("packed, reason", [c[1:3] for c in DAMAGED], ids=[c[0] for c in DAMAGED])
def test_damage_is_raised_and_never_given_as_sound(packed, reason, tmp_path):
    """Every damaged container raises its reason through a KovFile, whether
    read whole, by lines or by exactly the bytes its header announces, and
    again on the next read. A Decompressor given it in pieces raises the
    same or, for a cut container, never says eof; either way what it gave
    is short of the header's length."""
    path = tmp_path / "damaged.kov"
    path.write_bytes(packed)
    length = int.from_bytes(packed[12:16], "little") if len(packed) >= 16 else 0
    for read in (lambda f: f.read(), lambda f: list(f), lambda f: f.read(length or 1)):
        with kov.open(path) as f:
            with pytest.raises(kov.KovError) as caught:
                read(f)
            assert caught.value.reason == reason
            with pytest.raises(kov.KovError):
                f.read(1)
    for size in (1, 7, len(packed) or 1):
        d = kov.Decompressor()
        given = []
        try:
            for piece in pieces(packed, size):
                given.append(d.decompress(piece))
        except kov.KovError as e:
            assert e.reason == reason
            with pytest.raises(kov.KovError):
                d.decompress(b"")
        else:
            assert reason in ("truncated", "not_a_container")
            assert not d.eof and d.needs_input
        assert len(b"".join(given)) < length or length == 0


def test_a_header_of_4_gib_in_16_bytes_allocates_nothing_large(tmp_path):
    path = tmp_path / "claim.kov"
    path.write_bytes(raw_header(2**32 - 2, 2**32 - 1, 2**32 - 1))
    with kov.open(path) as f:
        with pytest.raises(kov.KovError) as caught:
            f.read()
    assert caught.value.reason == "truncated"


TEXT = "line one\nzwei – two\r\nthree ✓\n" * 500


def test_kovfile_as_a_file(tmp_path):
    data = TEXT.encode() * 4
    path = tmp_path / "lines.kov"
    path.write_bytes(kov.compress(data))
    with kov.open(path) as f:
        assert isinstance(f, kov.KovFile) and isinstance(f, io.BufferedIOBase)
        assert (f.name, f.mode, f.closed) == (str(path), "rb", False)
        assert f.readable() and f.seekable() and not f.writable()
        assert f.fileno() > 2
        assert f.readline() == b"line one\n"
        assert f.peek(4)[:4] == "zwei".encode()
        assert f.read1(4) == b"zwei"
        b = bytearray(6)
        assert f.readinto(b) == 6 and b == " – t".encode()
        assert f.tell() == 19
        assert f.seek(2, io.SEEK_CUR) == 21
        assert f.read(1) == b"\r"
        with pytest.raises(io.UnsupportedOperation):
            f.seek(0)
        assert f.seek(len(data) - 8) == len(data) - 8
        assert f.read() == "three ✓\n".encode()[-8:]
        assert f.read() == b""
        assert f.seek(10, io.SEEK_END) == len(data)  # past the end stops at the end
    assert f.closed
    with pytest.raises(ValueError):
        f.read()
    with kov.open(path) as f:
        assert list(f) == data.splitlines(keepends=True)
    with kov.open(path) as f:
        assert f.seek(-5, io.SEEK_END) == len(data) - 5 and f.read() == " ✓\n".encode()


@pytest.mark.parametrize("newline", [None, "", "\r\n"])
def test_text_mode_round_trip(newline, tmp_path):
    path = tmp_path / "text.kov"
    with kov.open(path, "wt", encoding="utf-8", newline=newline) as f:
        assert isinstance(f, io.TextIOWrapper)
        f.write(TEXT)
    with open(path, "rb") as raw:
        written = kov.decompress(raw.read())
    assert written == TEXT.encode() if newline in (None, "") else TEXT.replace("\n", "\r\n").encode()
    with kov.open(path, "rt", encoding="utf-8", newline=newline) as f:
        assert f.read() == io.TextIOWrapper(io.BytesIO(written), "utf-8", newline=newline).read()


def test_file_objects_are_used_from_their_position_and_left_open(tmp_path):
    path = tmp_path / "embedded"
    path.write_bytes(b"prefix" + PACKED + b"after")
    with open(path, "rb") as raw:
        raw.seek(6)
        with kov.open(raw) as f:
            assert f.name == str(path)
            assert f.read() == PLAIN
        assert not raw.closed
        assert raw.read() == b"after"  # left at the container's end
    out = io.BytesIO()
    with kov.open(out, "xb") as f:
        assert f.write(memoryview(PLAIN).cast("H")) == len(PLAIN)
        assert f.tell() == len(PLAIN)
        f.flush()
        assert out.getvalue() == b""  # the container comes at close()
    assert out.getvalue() == PACKED and not out.closed
    assert kov.KovFile(io.BytesIO(PACKED)).name == ""


def test_a_pipe_is_read_in_order(tmp_path):
    data = TEXT.encode() * 40
    packed = kov.compress(data)
    r, w = os.pipe()

    def write():
        with open(w, "wb") as pipe:
            for p in pieces(packed, 999):
                pipe.write(p)

    writer = threading.Thread(target=write)
    writer.start()
    with open(r, "rb") as pipe, kov.open(pipe) as f:
        got = f.read()
    writer.join()
    assert got == data


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda p: kov.open(p, "ab"), ValueError),
        (lambda p: kov.open(p, "rw"), ValueError),
        (lambda p: kov.open(p, "rbt"), ValueError),
        (lambda p: kov.open(p, "rb", encoding="utf-8"), ValueError),
        (lambda p: kov.open(p, "rb", smallest=True), ValueError),
        (lambda p: kov.open(p, "xb"), FileExistsError),
        (lambda p: kov.open(p.parent / "missing.kov"), FileNotFoundError),
        (lambda p: kov.open(3.5), TypeError),
        (lambda p: kov.open(p).write(b"x"), io.UnsupportedOperation),
        (lambda p: kov.open(p.parent / "new.kov", "wb").read(), io.UnsupportedOperation),
    ],
    ids=["append", "read and write", "binary and text", "encoding in binary mode", "smallest when reading",
         "x over a file", "missing file", "not a file", "write when reading", "read when writing"],
)
def test_open_refuses(call, error, tmp_path):
    path = tmp_path / "there.kov"
    path.write_bytes(PACKED)
    with pytest.raises(error):
        call(path)
    assert path.read_bytes() == PACKED


def test_compressor_takes_bytes_like_pieces_and_is_done_after_flush():
    c = kov.Compressor()
    for piece in (b"abc", bytearray(b"de"), memoryview(b"xxabcdexx")[2:7], array.array("B")):
        assert c.compress(piece) == b""
    assert c.flush() == PACKED
    with pytest.raises(ValueError):
        c.compress(b"more")
    with pytest.raises(ValueError):
        c.flush()
    with pytest.raises(BufferError):
        kov.Compressor().compress(memoryview(PACKED * 2)[::2])
    with pytest.raises(TypeError):
        kov.Compressor(True)


def test_an_input_past_the_format_limit_is_refused_as_it_is_given(tmp_path):
    c = kov.Compressor()
    assert c.compress(b"abcde") == b""
    # Address space only: the pages are never touched.
    with mmap.mmap(-1, 1 << 31) as big:
        with pytest.raises(kov.KovError) as caught:
            c.compress(big)
        assert caught.value.reason == "too_large"
        path = tmp_path / "big.kov"
        f = kov.open(path, "wb")
        with pytest.raises(kov.KovError):
            f.write(big)
    f.close()
    assert path.read_bytes() == b""  # no container of a part
    assert c.compress(b"abcde") == b""  # the refused piece was not gathered
    assert c.flush() == PACKED


# The child reads a container through kov.open in 1 MiB reads and prints how
# much its peak resident size grew meanwhile: VmHWM, its own address space's
# (ru_maxrss may keep the parent's peak across exec).
READ_AND_MEASURE = """
import re, sys, kov
def peak():
    with open("/proc/self/status") as status:
        return int(re.search(r"VmHWM:\\s*(\\d+) kB", status.read()).group(1))
before = peak()
total = 0
with kov.open(sys.argv[1]) as f:
    while chunk := f.read(1 << 20):
        total += len(chunk)
print(total, peak() - before)
"""


LARGE = [
    # 4 million fills of 127 bytes: a 9 MB container of 508 MB.
    ("508 MB of output", 4_000_000, 127, b"\xaa", bytes([127, 1])),
    # 48 million singles: 12 MB of flags, 48 MB of operands and 48 MB of output.
    ("a 60 MB container of single bytes", 48_000_000, 1, b"\0", b"s"),
]


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="the peak is read from /proc/self/status")
@pytest.mark.parametrize("count, each, flag_byte, operands", [c[1:] for c in LARGE], ids=[c[0] for c in LARGE])
def test_a_large_container_is_read_in_bounded_memory(count, each, flag_byte, operands, tmp_path):
    """Containers built field by field; the reader grows by far less than
    the output, and than the flag stream, which it never holds whole."""
    path = tmp_path / "large.kov"
    with open(path, "wb") as f:
        f.write(raw_header(2 * count, len(operands) * count, each * count))
        f.write(flag_byte * (count // 4))
        f.write(operands * count)
    environment = dict(os.environ)
    if "ASAN_OPTIONS" in environment:  # freed blocks would wait in the sanitizer's quarantine
        environment["ASAN_OPTIONS"] += ":quarantine_size_mb=1"
    p = subprocess.run([sys.executable, "-c", READ_AND_MEASURE, str(path)], capture_output=True, env=environment,
                       check=True)
    total, grown = map(int, p.stdout.split())
    assert total == each * count
    assert grown < 8 << 10  # KiB
