"""Tests of the kov Python module's one-shot functions: round trips, the kov
program's containers, damaged containers, threads and the inputs it takes."""

import array
import ast
import inspect
import mmap
import multiprocessing
import os
import random
import signal
import subprocess
import sys
import threading
import time
import tracemalloc
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from containers import CORPUS, DAMAGED, MODES, PACKED, PLAIN, PROGRAM, container, copy, fill, fills, raw_header, single

import kov

@pytest.mark.parametrize("path", CORPUS, ids=lambda p: p.name)
@pytest.mark.parametrize("mode", MODES)
def test_corpus_matches_the_program_and_round_trips(path, mode, tmp_path):
    option, smallest = MODES[mode]
    data = path.read_bytes()
    packed = kov.compress(data, smallest=smallest)
    out = tmp_path / "out.kov"
    subprocess.run([PROGRAM, "-q", option, "-i", str(path), "-o", str(out)], check=True)
    assert packed == out.read_bytes()
    assert kov.decompress(packed) == data
    assert kov.header(packed).original_length == len(data)


@pytest.mark.parametrize(
    "plain",
    [b"", b"a", b"aaa", PLAIN, bytes(range(256)) * 9, random.Random(14).randbytes(5000)],
    ids=["empty", "one byte", "fill of three", "copy", "every byte value", "noise"],
)
@pytest.mark.parametrize("smallest", [False, True], ids=["format", "smallest"])
def test_small_inputs_round_trip(plain, smallest):
    packed = kov.compress(plain, smallest=smallest)
    assert kov.decompress(packed) == plain
    assert kov.header(packed).container_size == len(packed)


@pytest.mark.parametrize(
    "packed, expected",
    [
        (kov.compress(b""), (0, 0, 0, 16)),
        (kov.compress(b"a"), (2, 1, 1, 18)),
        (PACKED, (4, 8, 10, 25)),
        # Only the header need be there.
        (PACKED[:16], (4, 8, 10, 25)),
        (raw_header(2**32 - 2, 2**32 - 1, 2**32 - 1), (2**32 - 2, 2**32 - 1, 2**32 - 1, 16 + 2**29 + 2**32 - 1)),
    ],
    ids=["empty", "one byte", "run and copy", "header alone", "largest counts"],
)
def test_header_fields(packed, expected):
    h = kov.header(packed)
    assert (h.flag_bits, h.data_length, h.original_length, h.container_size) == expected
    assert tuple(h) == expected[:3]
    assert isinstance(h, kov.Header)


@pytest.mark.parametrize("packed, reason, message", [c[1:] for c in DAMAGED], ids=[c[0] for c in DAMAGED])
def test_damaged_container_raises_its_reason(packed, reason, message):
    with pytest.raises(kov.KovError) as caught:
        kov.decompress(packed)
    assert caught.value.reason == reason
    assert str(caught.value) == message
    assert isinstance(caught.value, ValueError)


# What header() alone can tell: it reads the first 16 bytes only.
HEADER_DAMAGE = [c for c in DAMAGED if c[2] in ("not_a_container", "length_impossible")]


@pytest.mark.parametrize("packed, reason", [c[1:3] for c in HEADER_DAMAGE], ids=[c[0] for c in HEADER_DAMAGE])
def test_header_refuses_what_its_counts_show(packed, reason):
    with pytest.raises(kov.KovError) as caught:
        kov.header(packed)
    assert caught.value.reason == reason


def test_input_past_the_format_limit_is_too_large():
    # Address space only: the pages are never touched.
    with mmap.mmap(-1, (1 << 31)) as big:
        with pytest.raises(kov.KovError) as caught:
            kov.compress(big)
    assert caught.value.reason == "too_large"


def test_eight_threads_give_the_same_bytes_as_one():
    files = [p.read_bytes() for p in CORPUS]
    one = [kov.compress(f, threads=1) for f in files]
    one_smallest = [kov.compress(f, smallest=True, threads=1) for f in files]
    with ThreadPoolExecutor(8) as pool:
        assert list(pool.map(kov.compress, files)) == one
        assert list(pool.map(lambda f: kov.compress(f, smallest=True), files)) == one_smallest
        assert list(pool.map(kov.decompress, one)) == files
    assert [kov.compress(f, threads=8) for f in files] == one


@pytest.mark.parametrize(
    "work",
    [lambda big: kov.compress(big, smallest=True, threads=1), kov.decompress],
    ids=["compress", "decompress"],
)
def test_the_gil_is_released_during_the_work(work):
    """With the switch interval far longer than the work, the worker thread
    gives up the GIL only where it releases it: if the main thread runs
    before the work is over, the work released it."""
    big = max((p.read_bytes() for p in CORPUS), key=len) * 4
    if work is kov.decompress:
        big = kov.compress(big * 16)  # unpacking is some fifty times faster than packing
    started, finished = threading.Event(), threading.Event()

    def worker():
        started.set()
        work(big)
        finished.set()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        thread = threading.Thread(target=worker)
        thread.start()
        started.wait()  # wakes as soon as the worker lets go of the GIL
        ran_during_the_work = not finished.is_set()
        thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert ran_during_the_work


def words(n, seed=7):
    """n bytes of text-like words: the parallel encoder's chunks meet at once."""
    rng = random.Random(seed)
    vocabulary = [bytes(rng.choice(b"abcdefghijklmnop") for _ in range(rng.randint(2, 9))) + b" " for _ in range(4000)]
    return b"".join(rng.choice(vocabulary) for _ in range(n // 5))[:n]


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="threads are counted in /proc/self/task")
def test_threads_past_the_cpus_start_no_more_threads():
    # 64 MiB in chunks of 256 KiB: 256 of them, as many threads as asked for
    # up to that, unless the count is capped at the CPUs.
    data = words(64 << 20)
    before = len(os.listdir("/proc/self/task"))
    packed = kov.compress(data, threads=100000)
    after = len(os.listdir("/proc/self/task"))
    assert packed == kov.compress(data, threads=1)
    assert after <= before + len(os.sched_getaffinity(0))


def test_ctrl_c_stops_a_long_call_at_once():
    """SIGINT a fraction of a second into a call that takes seconds: it
    raises KeyboardInterrupt well before the work could have ended."""
    child = (
        "import sys, time, kov\n"
        "data = bytes(range(256)) * 4 + sys.stdin.buffer.read()\n"
        "print('ready', flush=True)\n"
        "start = time.monotonic()\n"
        "try:\n"
        "    kov.compress(data, smallest=True, threads=1)\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted after %.2f s' % (time.monotonic() - start), flush=True)\n"
        "    sys.exit(3)\n"
    )
    # Four letters at random: many short matches, about ten seconds of -b.
    data = random.Random(3).randbytes(48 << 20).translate(bytes(97 + i % 4 for i in range(256)))
    p = subprocess.Popen([sys.executable, "-c", child], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    p.stdin.write(data)
    p.stdin.close()
    assert p.stdout.readline() == b"ready\n"
    time.sleep(0.3)
    p.send_signal(signal.SIGINT)
    sent = time.monotonic()
    p.wait(timeout=60)
    ended = time.monotonic() - sent
    out, err = p.stdout.read(), p.stderr.read()
    assert p.returncode == 3, err
    assert out.startswith(b"interrupted after")
    assert ended < 2.0


@pytest.mark.skipif(not hasattr(os, "fork"), reason="the header is changed by a forked process")
def test_a_header_changed_during_the_call_gives_a_kov_error_or_the_right_bytes():
    # Another process flips the original length between 400, which the tokens
    # make, and 401, which they do not, in a mapping both share.
    good = container([fill(200, 97), fill(200, 98)], 400)
    shared = mmap.mmap(-1, len(good))
    shared[:] = good
    pid = os.fork()
    if pid == 0:
        try:
            while True:
                shared[12] = 0x91
                shared[12] = 0x90
        finally:
            os._exit(0)
    try:
        outcomes = set()
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            for _ in range(1000):
                try:
                    outcomes.add(kov.decompress(shared) == b"a" * 200 + b"b" * 200)
                except kov.KovError as e:
                    outcomes.add(e.reason)
        assert outcomes <= {True, "output_short", "changed"}
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        shared.close()


def mapped(data, tmp_path):
    path = tmp_path / "mapped"
    path.write_bytes(data)
    with open(path, "rb") as f:
        return mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)


BUFFERS = {
    "bytes": lambda data, _: data,
    "bytearray": lambda data, _: bytearray(data),
    "memoryview": lambda data, _: memoryview(data),
    "memoryview slice": lambda data, _: memoryview(b"xx" + data + b"yy")[2:-2],
    "memoryview of 16-bit items": lambda data, _: memoryview(data).cast("H"),
    "array": lambda data, _: array.array("B", data),
    "array of 32-bit items": lambda data, _: array.array("I", data),
    "mmap": mapped,
}


@pytest.mark.parametrize("kind", BUFFERS)
def test_bytes_like_inputs(kind, tmp_path):
    plain = PLAIN * 2  # a whole number of 32-bit items
    assert kov.compress(BUFFERS[kind](plain, tmp_path)) == kov.compress(plain)
    packed = PACKED + bytes(-len(PACKED) % 4)  # bytes after the container are ignored
    assert kov.decompress(BUFFERS[kind](packed, tmp_path)) == PLAIN
    assert kov.header(BUFFERS[kind](packed, tmp_path)) == kov.header(PACKED)


def closed_mmap():
    m = mmap.mmap(-1, 16)
    m.close()
    return m


@pytest.mark.parametrize("function", [kov.compress, kov.decompress, kov.header])
@pytest.mark.parametrize(
    "argument, error",
    [
        (closed_mmap(), ValueError),
        (memoryview(PACKED * 2)[::2], BufferError),  # not one block: refused, as zlib does
        ("KOV", TypeError),
        (None, TypeError),
        (16, TypeError),
    ],
    ids=["closed mmap", "strided memoryview", "str", "None", "int"],
)
def test_inputs_that_are_not_bytes_like(function, argument, error):
    with pytest.raises(error) as caught:
        function(argument)
    assert not isinstance(caught.value, kov.KovError)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: kov.compress(PLAIN, threads=-1), ValueError),
        (lambda: kov.compress(PLAIN, threads=1 << 32), ValueError),
        (lambda: kov.compress(PLAIN, True), TypeError),  # smallest is keyword-only
        (lambda: kov.compress(PLAIN, level=1), TypeError),
        (lambda: kov.compress(), TypeError),
        (lambda: kov.decompress(PACKED, PACKED), TypeError),
    ],
    ids=["negative threads", "threads past 32 bits", "positional smallest", "unknown keyword", "no data",
         "two containers"],
)
def test_bad_arguments(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize(
    "call",
    [kov.compress, kov.decompress, kov.header],
    ids=["compress", "decompress refusing", "header refusing"],
)
def test_input_is_released_after_the_call(call):
    # A bytearray cannot be resized while a buffer of it is held.
    data = bytearray(PLAIN)
    try:
        call(data)
    except kov.KovError:
        pass
    data.extend(b"more")
    assert data == PLAIN + b"more"


@pytest.mark.parametrize(
    "packed, max_length, expected",
    [
        (PACKED, 10, PLAIN),
        (PACKED, 9, "too_large"),
        (PACKED, None, PLAIN),
        (PACKED, 1 << 70, PLAIN),
        (kov.compress(b""), 0, b""),
        (kov.compress(b"a"), 0, "too_large"),
        # Refused by what the header announces, before the rest is looked at.
        (raw_header(2**32 - 2, 2**32 - 1, 2**32 - 1), 1 << 20, "too_large"),
        (PACKED[:-1], 9, "too_large"),
        (PACKED[:-1], 10, "truncated"),
    ],
    ids=["exactly the length", "one byte short", "no limit", "past 64 bits", "empty, limit 0", "one byte, limit 0",
         "4 GiB announced", "cut and too large", "cut within the limit"],
)
def test_decompress_max_length(packed, max_length, expected):
    if isinstance(expected, bytes):
        assert kov.decompress(packed, max_length=max_length) == expected
        return
    with pytest.raises(kov.KovError) as caught:
        kov.decompress(packed, max_length=max_length)
    assert caught.value.reason == expected


def test_decompress_max_length_refuses_before_allocating():
    packed = fills(800_000)  # 1.8 MB that unpack to 101.6 MB
    tracemalloc.start()
    try:
        with pytest.raises(kov.KovError) as caught:
            kov.decompress(packed, max_length=1 << 20)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert caught.value.reason == "too_large"
    assert str(caught.value) == "the container unpacks to 101600000 bytes, more than max_length (1048576)"
    assert peak < 1 << 16
    assert len(kov.decompress(packed, max_length=127 * 800_000)) == 127 * 800_000


@pytest.mark.parametrize(
    "max_length, error", [(-1, ValueError), (-(1 << 70), ValueError), ("10", TypeError), (1.5, TypeError)],
    ids=["negative", "very negative", "str", "float"],
)
def test_decompress_bad_max_length(max_length, error):
    with pytest.raises(error) as caught:
        kov.decompress(PACKED, max_length=max_length)
    assert not isinstance(caught.value, kov.KovError)


TEXT = bytes(range(256)) * 9 + PLAIN * 50
IS_EXACT = [
    ("the format's own", kov.compress(TEXT), False, True),
    ("the smallest, against the format's own", kov.compress(TEXT, smallest=True), False, False),
    ("the smallest, against the smallest", kov.compress(TEXT, smallest=True), True, True),
    ("hand-built as the encoder writes it", PACKED, False, True),
    ("a byte after the container", PACKED + b"\0", False, False),
    ("a single and a copy where the encoder writes a fill", container([single(97), copy(1, 3)], 4), False, False),
    ("empty", kov.compress(b""), False, True),
    ("cut short", PACKED[:-1], False, "truncated"),
    ("damaged", container([single(97), copy(2, 2)], 3), False, "copy_before_start"),
    ("not a container", b"KOX" + PACKED[3:], False, "not_a_container"),
]


@pytest.mark.parametrize("packed, smallest, expected", [c[1:] for c in IS_EXACT], ids=[c[0] for c in IS_EXACT])
def test_is_exact(packed, smallest, expected):
    if isinstance(expected, bool):
        assert kov.is_exact(packed, smallest=smallest) is expected
        assert kov.is_exact(bytearray(packed), smallest=smallest, threads=4) is expected
        return
    with pytest.raises(kov.KovError) as caught:
        kov.is_exact(packed, smallest=smallest)
    assert caught.value.reason == expected


def test_header_is_a_struct_sequence_of_the_three_counts():
    h = kov.header(PACKED)
    assert (h.n_sequence_fields, h.n_fields) == (3, 4)
    assert h.__match_args__ == ("flag_bits", "data_length", "original_length")
    flag_bits, data_length, original_length = h
    assert (flag_bits, data_length, original_length, h.container_size) == (4, 8, 10, 25)


def stub_parameters(f, method):
    """The (name, kind) pairs and the defaults a stub's function declares;
    a method's self left out."""
    a = f.args
    declared = [(p.arg, inspect.Parameter.POSITIONAL_ONLY) for p in a.posonlyargs]
    declared += [(p.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD) for p in a.args]
    declared += [(p.arg, inspect.Parameter.KEYWORD_ONLY) for p in a.kwonlyargs]
    defaults = [ast.literal_eval(d) for d in a.defaults + [d for d in a.kw_defaults if d is not None]]
    return declared[1:] if method else declared, defaults


def runtime_parameters(function, method):
    parameters = list(inspect.signature(function).parameters.values())[1 if method else 0:]
    return [(p.name, p.kind) for p in parameters], [p.default for p in parameters if p.default is not p.empty]


def test_the_stub_declares_what_the_module_has():
    """kov/__init__.pyi names each public function, class and method with
    the parameters, kinds and defaults the module's signatures give."""
    stub = ast.parse((Path(kov.__file__).parent / "__init__.pyi").read_text())
    functions = {}
    for f in stub.body:
        if isinstance(f, ast.FunctionDef):
            functions.setdefault(f.name, f)  # an overloaded function's first form
    classes = {c.name: c for c in stub.body if isinstance(c, ast.ClassDef)}
    assert set(kov.__all__) - {"__version__"} == set(functions) | set(classes)
    for name, f in functions.items():
        assert runtime_parameters(getattr(kov, name), False) == stub_parameters(f, False), name
    for name, c in classes.items():
        for f in c.body:
            if not isinstance(f, ast.FunctionDef) or f.decorator_list or f.name in ("__enter__",):
                continue
            if f.name == "__init__":
                actual = runtime_parameters(getattr(kov, name), False)
            else:
                actual = runtime_parameters(getattr(getattr(kov, name), f.name), True)
            assert actual == stub_parameters(f, True), f"{name}.{f.name}"


# Across fork: the library's pool of threads belongs to the process that made
# it. Each child has a deadline, so a hang fails instead of stopping the suite.
# Python 3.12 and later warn of forking a process with threads, which is the
# point here.
FORK_DEADLINE = 60
forking_with_threads = pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")


def pack_on(data_and_threads):
    data, threads = data_and_threads
    return kov.compress(data, threads=threads)


@forking_with_threads
def test_a_forked_multiprocessing_pool_packs_after_the_parent_packed_on_threads():
    big = random.Random(22).randbytes(10 << 20)
    want = kov.compress(big, threads=8)  # the pool is running
    with multiprocessing.get_context("fork").Pool(2) as pool:
        got = pool.map_async(pack_on, [(big, 0), (big, 8)]).get(timeout=FORK_DEADLINE)
    assert got == [want, want]
    assert kov.compress(big, threads=8) == want


def wait_for_child(pid):
    """The child's exit code; a child past the deadline is killed and fails the test."""
    deadline = time.monotonic() + FORK_DEADLINE
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    pytest.fail(f"the forked child still packed after {FORK_DEADLINE} s")


@forking_with_threads
def test_os_fork_while_threads_of_the_parent_pack():
    big = random.Random(23).randbytes(4 << 20)
    want = kov.compress(big, threads=1)
    stop = threading.Event()
    wrong = []

    def keep_packing():
        while not stop.is_set():
            if kov.compress(big, threads=8) != want:
                wrong.append(1)

    packers = [threading.Thread(target=keep_packing) for _ in range(4)]
    for t in packers:
        t.start()
    try:
        for _ in range(3):
            time.sleep(0.02)
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    code = 0 if kov.compress(big) == want and kov.compress(big, threads=8) == want else 1
                finally:
                    os._exit(code)
            assert wait_for_child(pid) == 0
    finally:
        stop.set()
        for t in packers:
            t.join()
    assert not wrong
