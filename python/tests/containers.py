"""What the Python tests share: the generated test set, the kov program, and
containers built field by field, the damaged ones with the reason each gives.

ctest passes KOV_TESTDATA (the folder kov_datagen writes the generated test
set into) and KOV_PROGRAM (the kov program built beside the module)."""

import os
from pathlib import Path


def environment(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set (ctest sets it)")
    return value


CORPUS = sorted(p for p in Path(environment("KOV_TESTDATA")).iterdir() if p.is_file())
if not CORPUS:
    raise RuntimeError("no files in %s (the test fixture testdata writes them)" % environment("KOV_TESTDATA"))
PROGRAM = environment("KOV_PROGRAM")
MODES = {"format": ("-c", False), "smallest": ("-b", True)}

SINGLE, RUN, FILL, COPY = range(4)


def raw_header(flag_bits, data_length, original_length):
    return b"KOV\0" + b"".join(n.to_bytes(4, "little") for n in (flag_bits, data_length, original_length))


def container(tokens, original_length, cut_data=0):
    """A container of (kind, operand bytes) tokens, written field by field;
    cut_data drops that many bytes from the end of the operand stream."""
    flags = bytearray((len(tokens) + 3) // 4)
    for i, (kind, _) in enumerate(tokens):
        flags[i // 4] |= kind << (6 - 2 * (i % 4))
    data = b"".join(ops for _, ops in tokens)
    data = data[: len(data) - cut_data]
    return raw_header(2 * len(tokens), len(data), original_length) + bytes(flags) + data


def single(b):
    return (SINGLE, bytes([b]))


def run(literal):
    return (RUN, bytes([len(literal)]) + literal)


def fill(count, value):
    return (FILL, bytes([count, value]))


def copy(distance, length):
    return (COPY, bytes([distance >> 4, (distance & 15) << 4 | length]))


# "abcdeabcde": a run of five literals, then a copy of five from five back.
PLAIN = b"abcdeabcde"
PACKED = container([run(b"abcde"), copy(5, 5)], 10)


DAMAGED = [
    ("empty", b"", "not_a_container", "not a .kov container"),
    ("shorter than a header", PACKED[:15], "not_a_container", "not a .kov container"),
    ("wrong magic", b"KOX" + PACKED[3:], "not_a_container", "not a .kov container"),
    ("no zero after the magic", b"KOV " + PACKED[4:], "not_a_container", "not a .kov container"),
    ("header alone", PACKED[:16], "truncated", "the container is shorter than its header says"),
    ("last byte cut", PACKED[:-1], "truncated", "the container is shorter than its header says"),
    ("4 GiB claimed in 16 bytes", raw_header(2**32 - 1, 2**32 - 1, 2**32 - 1), "truncated",
     "the container is shorter than its header says"),
    ("more than one token can make", container([fill(255, 1)], 256), "length_impossible",
     "the original length is more than its tokens can make"),
    ("length without tokens", container([], 1), "length_impossible",
     "the original length is more than its tokens can make"),
    ("single without its byte", container([single(97)], 1, cut_data=1), "operands_past_end",
     "a token's operands run past the data stream"),
    ("run without its count", container([run(b"xyz"), run(b"abcde")], 8, cut_data=6), "operands_past_end",
     "a token's operands run past the data stream"),
    ("run count past the stream", container([run(b"abcde")], 5, cut_data=1), "operands_past_end",
     "a token's operands run past the data stream"),
    ("fill without its value", container([run(b"xyz"), fill(3, 97)], 6, cut_data=1), "operands_past_end",
     "a token's operands run past the data stream"),
    ("copy without its second byte", container([run(b"xyz"), copy(1, 3)], 6, cut_data=1),
     "operands_past_end", "a token's operands run past the data stream"),
    ("copy at distance 0", container([single(97), copy(0, 3)], 4), "copy_before_start",
     "a copy reaches before the start of the output"),
    ("copy before the first byte", container([single(97), copy(2, 2)], 3), "copy_before_start",
     "a copy reaches before the start of the output"),
    ("copy into empty output", container([copy(1, 1)], 1), "copy_before_start",
     "a copy reaches before the start of the output"),
    ("fill past the original length", container([fill(4, 97)], 3), "output_overflow",
     "the tokens make more than the original length"),
    ("run past the original length", container([run(b"abcde")], 4), "output_overflow",
     "the tokens make more than the original length"),
    ("copy past the original length", container([single(97), copy(1, 5)], 5), "output_overflow",
     "the tokens make more than the original length"),
    ("single past the original length", container([single(97), single(98)], 1), "output_overflow",
     "the tokens make more than the original length"),
    ("tokens end early", container([fill(3, 97)], 4), "output_short",
     "the tokens make less than the original length"),
]


def fills(count):
    """A container of `count` fills of 127 bytes: 127 * count bytes from about 2.25 * count."""
    return raw_header(2 * count, 2 * count, 127 * count) + b"\xaa" * ((count + 3) // 4) + b"\x7f\x00" * count
