#!/usr/bin/env python3
"""Black-box tests of the kov program.

Each case runs it in a fresh folder. It checks the exit status, standard
output and standard error byte for byte, and exactly which files are left,
with what content."""

import argparse
import fcntl
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from harness import (Decodes, Fifo, Link, Owned, Tally, as_user, compare_folder, make_tree, run, unprivileged,
                     without_unnamed_files)

DONE = b"\rDone!" + b" " * 45 + b"\n"
TIME = b"\nTime used: 0(s)"
ABORT = b"Progress Abort.\n"


def le32(n):
    return n.to_bytes(4, "little")


def container(flag_bits, data_length, original_length, body):
    return b"KOV\0" + le32(flag_bits) + le32(data_length) + le32(original_length) + body


# "abcdeabcde": a RUN of 5, then a COPY of 5 at distance 5.
PLAIN = b"abcdeabcde"
PACKED = container(4, 8, 10, b"\x70\x05abcde\x00\x55")
OLD = b"an existing file that a failed run must leave alone\n"


def usage():
    return (
        b"USAGE:\n"
        b"KOV <file name>     or\n"
        b"KOV <options>Options:\n"
        b"\t-i <input filename>: To order input filename.\n"
        b"\t-o <output filename>: To order output filename.(Unnessary)\n"
        b"\t-e : Uncompress file.\n"
        b"\t-c : Compress file.(default)\n"
        b"\t-q : Run without echo\n"
        b"\n"
        b"Note: If only one param is inputed, program will work as the followed way.\n"
        b"\te.g.\"kov l.h.kov\" is as same as \"KOV -i l.h.kov -e -o l.h\"\n"
        b"Example:\n"
        b"KOV -i Logo.tim.kov -e\n"
        b"KOV -i L:\\Sorvenna\\Translating\\SV1\\fpack_extract\\res\\TIM\\chara_name\\SV_NAME01.tim.kov -e -o "
        b"working\\SV_NAME01.tim\n"
        b"KOV SV_NAME01.tim.kov\n"
    )


def names(i, o):
    return b"Input filename:[" + i.encode() + b"]\nOutput filename:[" + o.encode() + b"]\n"


def compressed(i, o, mode=b"Mode:[Compress]\n", data=PLAIN, packed=PACKED):
    return (mode + names(i, o) + b"kov(): get data, length:%d\n" % len(data)
            + b"\nCompress complete! Result length: %d" % len(packed) + TIME)


def extracted(i, o, mode=b"Mode:[Extract]\n", header=(4, 8, 10)):
    return mode + names(i, o) + b"flag bits:%d data length:%d original length:%d\n\n" % header + DONE + TIME


def damaged(message):
    return {"rc": 254, "stderr": message}


# Two users who share a folder, neither with an account: the one who runs
# kov and another who planted something in its way.
USER, OTHER = 65533, 65534


def case(name, argv, files=None, rc=0, stdout=None, stderr=b"", after=None, posix_only=False, fsize=None,
         unprivileged=False, windows=False, privileged=False, stdin=None, closed=(), stdout_to=None,
         broken_stdout=False, umask=None, user=None, windows_only=False):
    """One case.

    - files: what the folder holds before. A name ending in / is a folder; an
      int is a sparse file of that size; a (bytes, mode) pair is a file with
      those permissions; Link and Fifo are what they say.
    - after: what it must hold after (default: unchanged). A (bytes, mode)
      pair checks the permissions too. Decodes checks a container by what it
      holds.
    - stdout or stderr None: not checked.
    - posix_only: needs what Windows does not have.
    - fsize: a file-size limit in bytes.
    - unprivileged: run as a user whom permission bits stop (nobody, when
      the tests run as root).
    - windows: such a case runs on Windows too, where a read-only file stops
      everyone.
    - privileged: only when the tests run as root.
    - stdin: bytes piped to the program.
    - closed: standard descriptors it starts without.
    - stdout_to: a file of the folder (or an absolute path) that standard
      output appends to.
    - broken_stdout: standard output is a pipe whose reader has gone.
    - umask: the run's umask.
    - user: run as that user; only when the tests are root, skipped
      otherwise.
    - windows_only: what only Windows does to names."""
    special = fsize is not None or closed or stdout_to or broken_stdout or umask is not None or user is not None
    return dict(name=name, argv=argv, files=files or {}, rc=rc, stdout=stdout, stderr=stderr, after=after,
                posix_only=posix_only or special or privileged or (unprivileged and not windows), fsize=fsize,
                unprivileged=unprivileged, privileged=privileged, stdin=stdin, closed=closed,
                stdout_to=stdout_to, broken_stdout=broken_stdout, umask=umask, user=user, windows_only=windows_only)


# Incompressible bytes: their container is larger than they are.
NOISE = random.Random(1).randbytes(65536)


def fault_cases():
    """Failures in the middle of a run: the message, the status, an existing
    output left byte-identical, and no temporary file behind."""
    locked = b"Could not open file:[%s], Error Code:[13]\n" + ABORT
    return [
        case("a write past the file-size limit", ["-c", "-i", "noise", "-o", "noise.kov"],
             {"noise": NOISE, "noise.kov": OLD}, 255, None, b"Failed to write to fd:[4], Error Code:[27]\n" + ABORT,
             fsize=8192),
        case("an unreadable input", ["-c", "-i", "secret", "-o", "out"], {"secret": (PLAIN, 0o000), "out": OLD}, 255,
             None, locked % b"secret", unprivileged=True),
        case("output in a read-only folder", ["-c", "-i", "a", "-o", "ro/out"],
             {"a": PLAIN, "ro/": 0o555}, 255, None, locked % b"ro/out", unprivileged=True),
        case("existing output in a read-only folder is kept", ["-i", "a.kov", "-o", "ro/a"],
             {"a.kov": PACKED, "ro/": 0o555, "ro/a": OLD}, 255, None, locked % b"ro/a", unprivileged=True),
        case("an unprivileged run still works", ["a.kov"], {"a.kov": PACKED}, 0, None,
             after={"a.kov": PACKED, "a": PLAIN}, unprivileged=True),
        case("an existing output the caller may not write is kept, before anything is read",
             ["-i", "a.kov", "-o", "a"], {"a.kov": PACKED, "a": (OLD, 0o444)}, 255, names("a.kov", "a"),
             locked % b"a", unprivileged=True, windows=True),
        case("root may replace an output it may not write, as before", ["-i", "a.kov", "-o", "a"],
             {"a.kov": (PACKED, 0o644), "a": (OLD, 0o444)}, stdout=extracted("a.kov", "a", mode=b""),
             after={"a.kov": (PACKED, 0o644), "a": (PLAIN, 0o644)}, privileged=True),
    ]


def damaged_cases():
    """Each reason the library gives for refusing a container, as kov shows it.

    Each maps to its classic message and status 254. (The decoder's own table
    tests how each is found.) Around it: no output is written, and an
    existing output keeps its bytes. This holds whether the container is
    refused at its header or by the decoder."""
    truncated = b"Damaged file: the container is shorter than its header says!\n"
    copy_before_start = container(4, 3, 4, b"\x30a\x00\x23")
    table = [
        ("shorter than a header", b"KOV\0\x02\0\0", b"Discorrect file format!\n"),
        ("foreign file", b"PK\x03\x04" + b"\0" * 20, b"Discorrect file format!\n"),
        ("data stream cut short", PACKED[:-1], truncated),
        ("original length beyond what the tokens make", container(2, 2, 256, b"\x80\xff\x61"),
         b"Damaged file: the original length is more than its tokens can make!\n"),
        ("huge original length is refused before allocating", container(2, 2, 0xFFFFFFFF, b"\x80\xff\x61"),
         b"Damaged file: the original length is more than its tokens can make!\n"),
        ("operands past the data stream", container(2, 1, 1, b"\x40\x05"),
         b"Damaged file: a token's operands run past the data stream!\n"),
        ("copy before the start", copy_before_start, b"Damaged file: a copy reaches before the start of the output!\n"),
        ("more than the original length", container(2, 2, 3, b"\x80\x04a"),
         b"Damaged file: the tokens make more than the original length!\n"),
        ("less than the original length", container(2, 2, 5, b"\x80\x04a"),
         b"Damaged file: the tokens make less than the original length!\n"),
    ]
    return [case("damaged: " + name, ["bad.kov"], {"bad.kov": data}, 254, None, message)
            for name, data, message in table] + [
        case("damaged, existing output kept: refused at its header", ["-i", "bad.kov", "-o", "keep"],
             {"bad.kov": PACKED[:-1], "keep": OLD}, 254, None, truncated),
        case("damaged, existing output kept: refused by the decoder", ["-i", "bad.kov", "-o", "keep"],
             {"bad.kov": copy_before_start, "keep": OLD}, 254, None,
             b"Damaged file: a copy reaches before the start of the output!\n"),
    ]


CASES = [
    case("no arguments prints the banner and the usage", [], rc=0,
         stdout=b"KOV container tool, version 1.0.0\n" + usage()),
    case("one argument is a file name even when it begins with -", ["--version"], {"--version": PLAIN},
         stdout=compressed("--version", "--version.kov"), after={"--version": PLAIN, "--version.kov": PACKED}),
    case("one name compresses", ["notes.txt"], {"notes.txt": PLAIN},
         stdout=compressed("notes.txt", "notes.txt.kov"), after={"notes.txt": PLAIN, "notes.txt.kov": PACKED}),
    case("one .kov name extracts", ["notes.txt.kov"], {"notes.txt.kov": PACKED},
         stdout=extracted("notes.txt.kov", "notes.txt"), after={"notes.txt.kov": PACKED, "notes.txt": PLAIN}),
    case("option form extracts by default, no Mode line", ["-i", "notes.txt.kov", "-o", "out.bin"],
         {"notes.txt.kov": PACKED}, stdout=extracted("notes.txt.kov", "out.bin", mode=b""),
         after={"notes.txt.kov": PACKED, "out.bin": PLAIN}),
    case("-e derives the name", ["-i", "notes.txt.kov", "-e"], {"notes.txt.kov": PACKED},
         stdout=extracted("notes.txt.kov", "notes.txt"), after={"notes.txt.kov": PACKED, "notes.txt": PLAIN}),
    case("-c appends .kov", ["-c", "-i", "notes.txt"], {"notes.txt": PLAIN},
         stdout=compressed("notes.txt", "notes.txt.kov"), after={"notes.txt": PLAIN, "notes.txt.kov": PACKED}),
    case("-c on a container makes a container of it", ["-c", "-i", "data.kov"], {"data.kov": PACKED},
         stdout=None, after={"data.kov": PACKED, "data.kov.kov": None}),
    case("only the letter after the dash counts", ["-input", "a.bin", "-cxyz"], {"a.bin": PLAIN},
         stdout=compressed("a.bin", "a.bin.kov"), after={"a.bin": PLAIN, "a.bin.kov": PACKED}),
    case("a later mode wins, each one printed", ["-c", "-e", "-i", "a.kov"], {"a.kov": PACKED},
         stdout=extracted("a.kov", "a", mode=b"Mode:[Compress]\nMode:[Extract]\n"),
         after={"a.kov": PACKED, "a": PLAIN}),
    case("two plain names are invalid", ["a.bin", "b.bin"], {"a.bin": PLAIN}, 254, b"", b"Invalid param!\n"),
    case("unknown option after a mode", ["-c", "-x"], {}, 254, b"Mode:[Compress]\n", b"Invalid param!\n"),
    case("a lone dash is invalid", ["-", "-c"], {}, 254, b"", b"Invalid param!\n"),
    case("-i without its argument", ["-c", "-i"], {}, 254, b"Mode:[Compress]\n", b"Invalid param!\n"),
    case("-o without its argument", ["-i", "a", "-o"], {}, 254, b"", b"Invalid param!\n"),
    case("-d without its argument", ["-i", "a", "-d"], {}, 254, b"", b"Invalid param!\n"),
    case("-q silences standard output", ["-q", "-c", "-i", "a.bin"], {"a.bin": PLAIN}, 0, b"",
         after={"a.bin": PLAIN, "a.bin.kov": PACKED}),
    case("-d takes a number and ignores it", ["-i", "x.kov", "-e", "-d", "5"], {"x.kov": PACKED},
         stdout=extracted("x.kov", "x"), after={"x.kov": PACKED, "x": PLAIN}),
    case("-d accepts a non-number", ["-i", "x.kov", "-d", "many"], {"x.kov": PACKED},
         stdout=extracted("x.kov", "x", mode=b""), after={"x.kov": PACKED, "x": PLAIN}),
    case("a lone -q is a file name", ["-q"], {}, 255, b"Mode:[Compress]\n" + names("-q", "-q.kov"),
         b"Could not open file:[-q], Error Code:[2]\n" + ABORT),
    case("the extension test is case-sensitive", ["X.KOV"], {"X.KOV": PLAIN},
         stdout=compressed("X.KOV", "X.KOV.kov"), after={"X.KOV": PLAIN, "X.KOV.kov": PACKED}),
    case("no -i: the empty input fails to open, nothing is created", ["-e", "-d", "1"], {}, 255,
         b"Mode:[Extract]\n" + names("", ".kov"), b"Could not open file:[], Error Code:[2]\n" + ABORT),
    case("missing input", ["gone.kov"], {}, 255, None, b"Could not open file:[gone.kov], Error Code:[2]\n" + ABORT),
    case("input is a folder", ["-c", "-i", "dir", "-o", "out"], {"dir/": None}, 255, None,
         b"Could not open file:[dir], Error Code:[21]\n" + ABORT),
    case("output in a missing folder", ["-c", "-i", "a", "-o", "nodir/out"], {"a": PLAIN}, 255, None,
         b"Could not open file:[nodir/out], Error Code:[2]\n" + ABORT),
    case("output names a folder", ["-c", "-i", "a", "-o", "dir"], {"a": PLAIN, "dir/": None}, 255, None,
         b"Could not open file:[dir], Error Code:[21]\n" + ABORT),
    case("a device as output is written directly", ["-i", "a.kov", "-o", "NULL_DEVICE"], {"a.kov": PACKED},
         stdout=extracted("a.kov", "NULL_DEVICE", mode=b"")),
    case("a full device fails the write", ["-c", "-i", "a", "-o", "/dev/full"], {"a": PLAIN}, 255, None,
         b"Failed to write to fd:[4], Error Code:[28]\n" + ABORT, posix_only=True),
    case("input and output the same file: compress", ["-c", "-i", "a", "-o", "a"], {"a": PLAIN},
         stdout=compressed("a", "a"), after={"a": PACKED}),
    case("input and output the same file: a file named kov", ["kov"], {"kov": PACKED},
         stdout=extracted("kov", "kov"), after={"kov": PLAIN}),
    case("extraction replaces an existing output", ["-i", "a.kov", "-o", "a"], {"a.kov": PACKED, "a": OLD},
         stdout=extracted("a.kov", "a", mode=b""), after={"a.kov": PACKED, "a": PLAIN}),
    case("padding after the data stream is ignored", ["a.kov"], {"a.kov": PACKED + b"\0" * 13},
         stdout=extracted("a.kov", "a"), after={"a.kov": PACKED + b"\0" * 13, "a": PLAIN}),
    case("the empty container", ["e.kov"], {"e.kov": container(0, 0, 0, b"")},
         stdout=extracted("e.kov", "e", header=(0, 0, 0)), after={"e.kov": container(0, 0, 0, b""), "e": b""}),
    case("an empty input makes the 16-byte container", ["e"], {"e": b""},
         stdout=compressed("e", "e.kov", data=b"", packed=container(0, 0, 0, b"")),
         after={"e": b"", "e.kov": container(0, 0, 0, b"")}),
    case("one byte makes an 18-byte container", ["a"], {"a": b"a"},
         stdout=compressed("a", "a.kov", data=b"a", packed=container(2, 1, 1, b"\0a")),
         after={"a": b"a", "a.kov": container(2, 1, 1, b"\0a")}),
    case("-b packs the smallest way", ["-b", "-i", "a"], {"a": b"abcabc"},
         stdout=compressed("a", "a.kov", data=b"abcabc", packed=b"\0" * 22),
         after={"a": b"abcabc", "a.kov": container(8, 5, 6, b"\x03abc\x00\x33")}),
    case("a later -e overrides -b", ["-b", "-e", "-i", "a.kov"], {"a.kov": PACKED},
         stdout=extracted("a.kov", "a", mode=b"Mode:[Compress]\nMode:[Extract]\n"),
         after={"a.kov": PACKED, "a": PLAIN}),
    case("2 GiB is refused before anything is read", ["big"], {"big": 2 ** 31}, 254, None,
         b"File too large: the input holds 2147483648 bytes, at most 2147483647 fit a container!\n"),
] + damaged_cases() + [
    # A header announcing 4.8 GB through a pipe, under a 2 GB address space.
    # The bytes are held as they arrive. So the run finds the container cut
    # short instead of running out of memory.
    dict(case("a pipe's header announcing gigabytes costs only what arrives",
              ["-q", "-e", "-i", "/dev/stdin", "-o", "out"], {}, 254, b"",
              b"Damaged file: the container is shorter than its header says!\n",
              stdin=b"KOV\0\xfe\xff\xff\xff\xff\xff\xff\xff\x0a\0\0\0", posix_only=True), memory=2000000 << 10),
]

# A path of 4095 bytes, the longest the system accepts: fifteen folders of
# 254 bytes, one of 14, a name of 255.
LONG_FOLDER = "/".join(["d" * 254] * 15 + ["e" * 14])
LONG_PATH = LONG_FOLDER + "/" + "n" * 255
STDOUT_NAMES = ["/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"]


def output_cases():
    """Where the output goes: the permissions it gets, standard output and
    other descriptors, links, FIFOs, non-file inputs, long names, closed
    descriptors and pipes."""
    out = []
    for name in STDOUT_NAMES:
        out.append(case("-o %s writes to standard output, the messages to standard error" % name,
                        ["-c", "-i", "a", "-o", name], {"a": PLAIN}, 0, PACKED, compressed("a", name),
                        posix_only=True))
    return out + [
        # Permissions.
        case("the output gets the input's permission bits", ["-c", "-i", "a", "-o", "a.kov"],
             {"a": (PLAIN, 0o640)}, stdout=None, after={"a": (PLAIN, 0o640), "a.kov": (PACKED, 0o640)},
             posix_only=True),
        case("an input's setuid, setgid and sticky bits are never given", ["-c", "-i", "a", "-o", "a.kov"],
             {"a": (PLAIN, 0o7755)}, stdout=None, after={"a": (PLAIN, 0o7755), "a.kov": (PACKED, 0o755)},
             posix_only=True),
        case("a replaced output does not keep its own bits (setuid, setgid)", ["-i", "a.kov", "-o", "a"],
             {"a.kov": (PACKED, 0o644), "a": (OLD, 0o6755)}, stdout=None,
             after={"a.kov": (PACKED, 0o644), "a": (PLAIN, 0o644)}, posix_only=True),
        case("a pipe as input is read to its end; the output gets 0666 less the umask",
             ["-c", "-i", "/dev/stdin", "-o", "x.kov"], {}, stdout=compressed("/dev/stdin", "x.kov"),
             after={"x.kov": (PACKED, 0o640)}, stdin=PLAIN, umask=0o027),
        # Inputs that are not regular files.
        case("extraction from a FIFO", ["-e", "-i", "fifo", "-o", "out"], {"fifo": Fifo(feed=PACKED)},
             stdout=extracted("fifo", "out"), after={"fifo": Fifo(), "out": PLAIN}, posix_only=True),
        case("compression of a FIFO", ["-c", "-i", "fifo", "-o", "out.kov"], {"fifo": Fifo(feed=PLAIN)},
             stdout=compressed("fifo", "out.kov"), after={"fifo": Fifo(), "out.kov": PACKED}, posix_only=True),
        case("a /proc file, whose size says 0, is read to its end", ["-q", "-c", "-i", "/proc/sys/kernel/ostype",
             "-o", "o.kov"], {}, stdout=b"", after={"o.kov": Decodes(b"Linux\n")}, posix_only=True),
        case("an endless input is refused at the limit", ["-q", "-c", "-i", "/dev/zero", "-o", "z.kov"], {}, 254,
             b"", b"File too large: the input holds more than 2147483647 bytes, at most 2147483647 fit a container!\n",
             posix_only=True),
        # Standard output and other descriptors.
        case("-q: the data still reaches standard output", ["-q", "-c", "-i", "a", "-o", "/dev/stdout"],
             {"a": PLAIN}, 0, PACKED, b"", posix_only=True),
        case("extraction to standard output", ["-i", "a.kov", "-o", "/dev/stdout"], {"a.kov": PACKED}, 0, PLAIN,
             extracted("a.kov", "/dev/stdout", mode=b""), posix_only=True),
        case("-o /dev/stderr: the data on standard error, the messages where they were",
             ["-c", "-i", "a", "-o", "/dev/stderr"], {"a": PLAIN}, 0, compressed("a", "/dev/stderr"), PACKED,
             posix_only=True),
        case("standard output appending to a file is written through its descriptor, no file replaced",
             ["-c", "-i", "a", "-o", "/dev/stdout"], {"a": PLAIN, "log": OLD}, stderr=compressed("a", "/dev/stdout"),
             after={"a": PLAIN, "log": OLD + PACKED}, stdout_to="log"),
        case("standard output and the output both the null device: the messages stay on standard output",
             ["-c", "-i", "a", "-o", "/dev/null"], {"a": PLAIN}, stderr=b"", stdout_to="/dev/null"),
        case("a FIFO as output is written directly", ["-c", "-i", "a", "-o", "fifo"],
             {"a": PLAIN, "fifo": Fifo(expect=PACKED)}, stdout=compressed("a", "fifo"), posix_only=True),
        # Links.
        case("a link as output: its file is replaced, the link stays", ["-c", "-i", "a", "-o", "link"],
             {"a": PLAIN, "link": Link("sub/t"), "sub/": None, "sub/t": OLD}, stdout=compressed("a", "link"),
             after={"a": PLAIN, "link": Link("sub/t"), "sub/": None, "sub/t": PACKED}, posix_only=True),
        case("a link to a missing file: the file is made, the link stays", ["-c", "-i", "a", "-o", "link"],
             {"a": PLAIN, "link": Link("sub/t"), "sub/": None}, stdout=compressed("a", "link"),
             after={"a": PLAIN, "link": Link("sub/t"), "sub/": None, "sub/t": PACKED}, posix_only=True),
        case("another user's FIFO at the output name in a shared sticky folder gets nothing, nothing waits",
             ["tmp/vsecret.txt"], {"tmp/": 0o1777, "tmp/vsecret.txt": Owned(PLAIN, USER),
                                   "tmp/vsecret.txt.kov": Owned(Fifo(), OTHER)}, 255,
             b"Mode:[Compress]\n" + names("tmp/vsecret.txt", "tmp/vsecret.txt.kov"),
             b"Could not open file:[tmp/vsecret.txt.kov], Error Code:[13]\n" + ABORT, user=USER),
        case("another user's file at the output in a shared sticky folder is refused before anything is read",
             ["-i", "a.kov", "-o", "tmp/a"], {"tmp/": 0o1777, "a.kov": PACKED, "tmp/a": Owned(OLD, OTHER)}, 255,
             names("a.kov", "tmp/a"), b"Could not open file:[tmp/a], Error Code:[13]\n" + ABORT, user=USER),
        case("the user's own FIFO in a shared sticky folder is written as named", ["-c", "-i", "a", "-o", "tmp/fifo"],
             {"tmp/": 0o1777, "a": PLAIN, "tmp/fifo": Owned(Fifo(expect=PACKED), USER)},
             stdout=compressed("a", "tmp/fifo"), user=USER),
        case("a link another user planted in a shared sticky folder is not followed", ["-c", "-i", "a", "-o",
             "tmp/link"], {"a": PLAIN, "tmp/": 0o1777, "tmp/link": Link("../victim", owner="nobody"), "victim": OLD},
             255, None, b"Could not open file:[tmp/link], Error Code:[13]\n" + ABORT, privileged=True),
        # Closed descriptors and pipes.
        case("started with 0, 1 and 2 closed: no message lands in the output", ["-c", "-i", "a", "-o", "a.kov"],
             {"a": PLAIN}, 0, b"", b"", after={"a": PLAIN, "a.kov": PACKED}, closed=(0, 1, 2)),
        case("a closed standard input as the input fails the read", ["-c", "-i", "/dev/stdin", "-o", "s.kov"], {},
             255, b"Mode:[Compress]\n" + names("/dev/stdin", "s.kov"),
             b"Failed to read from fd:[3], Error Code:[9]\n" + ABORT, closed=(0,)),
        case("a closed standard output as the output fails the write", ["-c", "-i", "a", "-o", "/dev/stdout"],
             {"a": PLAIN}, 255, b"", b"Failed to write to fd:[4], Error Code:[9]\n" + ABORT, closed=(1,)),
        case("messages to a closed pipe are dropped, the run goes on", ["-c", "-i", "a", "-o", "a.kov"],
             {"a": PLAIN}, 0, None, b"", after={"a": PLAIN, "a.kov": PACKED}, broken_stdout=True),
        case("data to a closed pipe is a failed write", ["-c", "-i", "a", "-o", "/dev/stdout"], {"a": PLAIN}, 255,
             None, compressed("a", "/dev/stdout")[:-len(TIME)] + b"Failed to write to fd:[4], Error Code:[32]\n"
             + ABORT, broken_stdout=True),
        # Names.
        case("an output name of 255 bytes", ["-c", "-i", "a", "-o", "n" * 255], {"a": PLAIN},
             stdout=compressed("a", "n" * 255), after={"a": PLAIN, "n" * 255: PACKED}),
        case("an output path of 4095 bytes", ["-c", "-i", "a", "-o", LONG_PATH], {"a": PLAIN, LONG_FOLDER + "/": None},
             stdout=compressed("a", LONG_PATH), after={"a": PLAIN, LONG_FOLDER + "/": None, LONG_PATH: PACKED},
             posix_only=True),
        case("an output name Windows would change is refused, not written as another name",
             ["-i", "a.kov", "-o", "a."], {"a.kov": PACKED, "a": OLD}, 255, names("a.kov", "a."),
             b"Could not open file:[a.], Error Code:[22]\n" + ABORT, windows_only=True),
        case("an empty derived output name fails before anything is decoded", [".kov"], {".kov": PACKED}, 255,
             b"Mode:[Extract]\n" + names(".kov", ""), b"Could not open file:[], Error Code:[2]\n" + ABORT),
    ]


class Runner:
    def __init__(self, command, windows, sanitized):
        self.command = command
        self.windows = windows
        self.sanitized = sanitized
        self.null = b"nul" if windows else b"/dev/null"
        self.tally = Tally()

    def run(self, c):
        if c.get("memory") is not None and self.sanitized:
            return  # the sanitizers' shadow memory needs more address space than the case allows
        c = dict(c, argv=[a.replace("NULL_DEVICE", self.null.decode()) for a in c["argv"]])
        if c["stdout"] is not None:
            c["stdout"] = c["stdout"].replace(b"NULL_DEVICE", self.null)
        if c["privileged"] and os.geteuid() != 0:
            return
        if c["user"] is not None and as_user(c["user"]) is None:
            print("skip", c["name"], "(needs root to run as two users)")
            return
        work = tempfile.mkdtemp(prefix="kov-cli-")
        threads, streams = [], []
        try:
            unprivileged_run = c["unprivileged"] and not self.windows
            make_tree(work, c["files"], threads, open_to_all=unprivileged_run or c["user"] is not None)
            command = unprivileged() + self.command if unprivileged_run else self.command
            if c["user"] is not None:
                command = as_user(c["user"]) + self.command
            stdout = subprocess.PIPE
            if c["stdout_to"]:
                stdout = os.open(os.path.join(work, c["stdout_to"]), os.O_WRONLY | os.O_APPEND)
                streams.append(stdout)
            if c["broken_stdout"]:
                reader, stdout = os.pipe()
                os.close(reader)
                streams.append(stdout)
            p = run(command + c["argv"], self.windows, stdout=stdout, cwd=work, timeout=120,
                    preexec_fn=None if self.windows else start_up(c), **stdin_of(c))
            problems = []
            if p.returncode != c["rc"]:
                problems.append("status %d, expected %d" % (p.returncode, c["rc"]))
            if c["stdout"] is not None and p.stdout != c["stdout"]:
                problems.append("stdout %r\n   expected %r" % (p.stdout, c["stdout"]))
            if c["stderr"] is not None and p.stderr != c["stderr"]:
                problems.append("stderr %r\n   expected %r" % (p.stderr, c["stderr"]))
            got = {}
            for t in threads:
                t.join(timeout=60)
                got.update(t.received)
            want = c["after"] if c["after"] is not None else c["files"]
            problems += compare_folder(work, want, got)
            if not self.windows and not os.path.islink("/dev/stdout"):
                problems.append("/dev/stdout is no longer a link")
            self.tally.report(c["name"], problems)
        finally:
            for fd in streams:
                os.close(fd)
            for t in threads:
                t.release()
            os.chmod(work, 0o755)
            for root, dirs, files, rootfd in os.fwalk(work):
                for n in dirs:
                    os.chmod(n, 0o755, dir_fd=rootfd)
            shutil.rmtree(work, ignore_errors=True)


def stdin_of(c):
    return {"input": c["stdin"]} if c["stdin"] is not None else {"stdin": subprocess.DEVNULL}


def start_up(c):
    """What the child does before it starts the program: its file-size and
    address-space limits, umask and closed standard descriptors."""
    def prepare():
        if c.get("memory") is not None:
            import resource
            resource.setrlimit(resource.RLIMIT_AS, (c["memory"], c["memory"]))
        if c["fsize"] is not None:
            import resource
            resource.setrlimit(resource.RLIMIT_FSIZE, (c["fsize"], c["fsize"]))
        if c["umask"] is not None:
            os.umask(c["umask"])
        for fd in c["closed"]:
            os.close(fd)
    return prepare


SIGNALS = [
    # (signal, ignored when the run starts, the run ends by it)
    (signal.SIGINT, False, True),
    (signal.SIGTERM, False, True),
    (signal.SIGQUIT, False, True),
    (signal.SIGKILL, False, True),  # no clean-up runs: nothing may need one
    (signal.SIGBUS, False, True),  # sent by another process: no view of the input explains it
    (signal.SIGHUP, True, False),  # under nohup
    (signal.SIGINT, True, False),  # under a script's trap '' INT
]


def signal_cases(runner):
    """A signal in the middle of a long compression.

    One that ends the run leaves the existing output unchanged and no
    temporary file. One that was ignored when the run started is ignored
    still, and the run completes."""
    # Packed the smallest way (-b), 48 MiB of noise take long enough to
    # signal the run in the middle, however fast the default encoder becomes.
    big = random.Random(3).randbytes(48 << 20)
    for sig, ignored, ends in SIGNALS:
        work = tempfile.mkdtemp(prefix="kov-cli-")
        problems = []
        try:
            for name, data in (("big", big), ("big.kov", OLD)):
                with open(os.path.join(work, name), "wb") as f:
                    f.write(data)
            start = (lambda: signal.signal(sig, signal.SIG_IGN)) if ignored else None
            p = subprocess.Popen(runner.command + ["-b", "-i", "big"], cwd=work, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=start)
            said = b""
            while b"get data" not in said:  # the input is read, the output open
                line = p.stdout.readline()
                if not line:
                    break
                said += line
            # Stopped while the signal is sent, so that it lands in the
            # middle of the compression.
            time.sleep(0.02)
            p.send_signal(signal.SIGSTOP)
            if p.poll() is not None:
                problems.append("the run ended before the signal (status %d)" % p.returncode)
            p.send_signal(sig)
            p.send_signal(signal.SIGCONT)
            p.communicate(timeout=60)
            if ends and p.returncode != -sig:
                problems.append("status %d, expected death by signal %d" % (p.returncode, sig))
            if not ends and p.returncode != 0:
                problems.append("status %d, expected 0" % p.returncode)
            problems += compare_folder(work, {"big": None, "big.kov": OLD if ends else None})
            if not ends and os.path.getsize(os.path.join(work, "big.kov")) <= len(big):
                problems.append("big.kov is not the container of big")
        finally:
            shutil.rmtree(work, ignore_errors=True)
        runner.tally.report("%s%s during a long compression" % (signal.Signals(sig).name,
                                                                 " ignored at start" if ignored else ""), problems)


def killed_case(runner):
    """SIGKILL, where the file system has no unnamed files, leaves the named
    staging file: the next run writing the same output removes it."""
    start = without_unnamed_files()
    if start is None:
        return
    work = tempfile.mkdtemp(prefix="kov-cli-")
    problems = []
    try:
        with open(os.path.join(work, "big"), "wb") as f:
            f.write(random.Random(3).randbytes(48 << 20))  # -b: a run of seconds, as above
        with open(os.path.join(work, "a"), "wb") as f:
            f.write(PLAIN)
        p = subprocess.Popen(runner.command + ["-b", "-i", "big"], cwd=work, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=start)
        said = b""
        while b"get data" not in said:  # the output is open
            line = p.stdout.readline()
            if not line:
                break
            said += line
        p.kill()
        p.communicate(timeout=60)
        left = [n for n in os.listdir(work) if n not in ("big", "a")]
        if len(left) != 1 or not left[0].startswith(".kov"):
            problems.append("the killed run left %s, expected one staging file" % left)
        p = subprocess.run(runner.command + ["-q", "-c", "-i", "a", "-o", "big.kov"], cwd=work,
                           capture_output=True, timeout=60)
        problems += compare_folder(work, {"big": None, "a": PLAIN, "big.kov": PACKED})
        named = b"kov: %s: removed, a staging file left by a run that ended\n" % (left[0].encode() if left else b"?")
        if named not in p.stderr:  # even under -q
            problems.append("the removal is not named: %r" % p.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    runner.tally.report("the next run for an output removes the staging file a killed run left", problems)


def shrink_cases(runner):
    """An input cut short while it is packed.

    The run fails as a read error does, naming it. It leaves the existing
    output as it was, or none."""
    # Packed the smallest way, as the signal rows do: long enough to cut in the middle.
    big = random.Random(4).randbytes(48 << 20)
    for old in (OLD, None):
        work = tempfile.mkdtemp(prefix="kov-cli-")
        problems = []
        try:
            with open(os.path.join(work, "big"), "wb") as f:
                f.write(big)
            if old is not None:
                with open(os.path.join(work, "big.kov"), "wb") as f:
                    f.write(old)
            p = subprocess.Popen(runner.command + ["-b", "-i", "big"], cwd=work, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            said = b""
            while b"get data" not in said:  # the input is in memory, the work begun
                line = p.stdout.readline()
                if not line:
                    break
                said += line
            os.truncate(os.path.join(work, "big"), 1 << 20)
            out, err = p.communicate(timeout=60)
            if p.returncode != 255:
                problems.append("status %d, expected 255" % p.returncode)
            if err != b"\nThe input shrank while it was read:[big]\n" + ABORT:
                problems.append("stderr %r" % err)
            problems += compare_folder(work, {"big": big[:1 << 20], **({"big.kov": old} if old else {})})
        finally:
            shutil.rmtree(work, ignore_errors=True)
        runner.tally.report("an input cut short while it is packed, %s" %
                            ("an existing output kept" if old else "no output left"), problems)


def stopped_at_get_data(runner, work, mode):
    """kov `mode` (-c or -b) of "big" in `work`, stopped before it packs.

    Its standard output takes its first lines but not its "get data" line.
    So it waits there, the input mapped and nothing yet packed, until the
    test reads. Returns (process, the read end)."""
    first = b"Mode:[Compress]\nInput filename:[big]\nOutput filename:[big.kov]\n"
    r, w = os.pipe()
    os.write(w, b"-" * (fcntl.fcntl(w, fcntl.F_GETPIPE_SZ) - len(first)))
    p = subprocess.Popen(runner.command + [mode, "-i", "big"], cwd=work, stdin=subprocess.DEVNULL, stdout=w,
                         stderr=subprocess.PIPE)
    os.close(w)
    deadline = time.monotonic() + 60
    while p.poll() is None and time.monotonic() < deadline:
        with open("/proc/%d/wchan" % p.pid) as f:
            if "pipe_write" in f.read():
                break
        time.sleep(0.001)
    return p, r


def finish(p, r):
    """Reads what the process writes to `r` until it ends: (its standard error, its status)."""
    while os.read(r, 1 << 16):
        pass
    os.close(r)
    err = p.stderr.read()
    return err, p.wait(timeout=60)


def stopped_cases(runner):
    """Runs stopped once the input is mapped.

    - A cut of ten bytes fails the run as a larger cut does. (They lie in a
      page still mapped, so there is no fault: they read as zeros.)
    - A SIGBUS sent by another process ends the run by that signal.
    Either way, an existing output stays, and no staging file."""
    big = random.Random(7).randbytes(4 << 20)
    for mode in ("-c", "-b"):
        for what, old in (("cut by ten bytes", OLD), ("cut by ten bytes", None), ("sent SIGBUS", OLD)):
            work = tempfile.mkdtemp(prefix="kov-cli-")
            problems = []
            try:
                make_tree(work, {"big": big, **({"big.kov": old} if old else {})}, [])
                p, r = stopped_at_get_data(runner, work, mode)
                bus = what == "sent SIGBUS"
                if bus:
                    p.send_signal(signal.SIGBUS)
                else:
                    os.truncate(os.path.join(work, "big"), len(big) - 10)
                err, status = finish(p, r)
                if status != (-signal.SIGBUS if bus else 255):
                    problems.append("status %d" % status)
                if not bus and err != b"\nThe input shrank while it was read:[big]\n" + ABORT:
                    problems.append("stderr %r" % err)
                problems += compare_folder(work, {"big": big if bus else big[:-10],
                                                  **({"big.kov": old} if old else {})})
            finally:
                shutil.rmtree(work, ignore_errors=True)
            runner.tally.report("kov %s, the input mapped, %s: %s" % (
                mode, what, "an existing output kept" if old else "no output left"), problems)


def large_cases(command):
    """Containers many times the decoder's window and its reads.

    - Unpacked whole from a file or a pipe, to a file or a pipe.
    - Damage that only the end of the container shows still leaves nothing.
    - A container of several of the pieces a large output is written in
      gives the same bytes to a file (which unpacks to its input) and to a
      pipe."""
    words = [b"kov", b"window", b"token", b"copy", b"run", b"literal", b"\x00\xff", b"fan", b"translation"]
    r = random.Random(5)
    plain = b" ".join(r.choice(words) + bytes([r.randrange(256)]) * r.randrange(3) for _ in range(600000))
    noise = random.Random(6).randbytes(9 << 20)  # two 4 MiB pieces and a part
    work = tempfile.mkdtemp(prefix="kov-cli-")

    def pack(name, data):
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
        subprocess.run(command + ["-q", "-c", "-i", name, "-o", name + ".kov"], cwd=work, check=True,
                       stdin=subprocess.DEVNULL, capture_output=True)
        with open(os.path.join(work, name + ".kov"), "rb") as f:
            return f.read()
    try:
        packed, noise_packed = pack("p", plain), pack("n", noise)
    finally:
        shutil.rmtree(work)
    header = tuple(int.from_bytes(packed[i:i + 4], "little") for i in (4, 8, 12))
    longer = packed[:12] + le32(header[2] + 1) + packed[16:]  # one byte more than the tokens make
    cut = damaged(b"Damaged file: the container is shorter than its header says!\n")
    short = damaged(b"Damaged file: the tokens make less than the original length!\n")
    return [
        case("large: packed in pieces to a file", ["-c", "-i", "n", "-o", "n.kov"], {"n": noise}, 0,
             compressed("n", "n.kov", data=noise, packed=noise_packed),
             after={"n": noise, "n.kov": Decodes(noise)}),
        case("large: packed in pieces to a pipe", ["-c", "-i", "n", "-o", "/dev/stdout"], {"n": noise}, 0,
             noise_packed, compressed("n", "/dev/stdout", data=noise, packed=noise_packed), posix_only=True),
        case("large: file to file", ["p.kov"], {"p.kov": packed}, 0, extracted("p.kov", "p", header=header),
             after={"p.kov": packed, "p": plain}),
        case("large: bytes after the container are left", ["p.kov"], {"p.kov": packed + OLD}, 0,
             extracted("p.kov", "p", header=header), after={"p.kov": packed + OLD, "p": plain}),
        case("large: a pipe to a file", ["-e", "-i", "/dev/stdin", "-o", "p"], {}, 0,
             extracted("/dev/stdin", "p", header=header), after={"p": plain}, stdin=packed, posix_only=True),
        case("large: a file to a pipe", ["-i", "p.kov", "-o", "/dev/stdout"], {"p.kov": packed}, 0, plain,
             extracted("p.kov", "/dev/stdout", mode=b"", header=header), posix_only=True),
        case("large, damaged at its end: the existing output kept", ["-e", "-i", "p.kov", "-o", "keep"],
             {"p.kov": longer, "keep": OLD}, **short),
        case("large, cut short in a pipe: the existing output kept", ["-e", "-i", "/dev/stdin", "-o", "keep"],
             {"keep": OLD}, stdin=packed[:-1], posix_only=True, **cut),
        case("large, damaged at its end: nothing reaches a pipe", ["-e", "-i", "p.kov", "-o", "/dev/stdout"],
             {"p.kov": longer}, 254, b"", b"Mode:[Extract]\n" + names("p.kov", "/dev/stdout")
             + b"flag bits:%d data length:%d original length:%d\n\n" % (header[0], header[1], header[2] + 1)
             + short["stderr"], posix_only=True),
    ]


def long_bar_case(runner):
    """A bar whose counts have eight digits is wider than the 45 spaces after
    "Done!". The Done line covers it to its last column.

    The container is 12 million one-byte tokens, all zeros. It comes through
    a FIFO that stops for half a second past ten million tokens. So a bar is
    drawn there however fast the decoder is."""
    tokens = 12_000_000
    body = bytes(tokens // 4 + tokens)
    packed = container(2 * tokens, tokens, tokens, body)
    work = tempfile.mkdtemp(prefix="kov-cli-")
    problems = []
    try:
        os.mkfifo(os.path.join(work, "in.kov"))
        p = subprocess.Popen(runner.command + ["-e", "-i", "in.kov", "-o", "out"], cwd=work, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with open(os.path.join(work, "in.kov"), "wb") as f:
            f.write(packed[:-500_000])
            f.flush()
            time.sleep(0.5)
            f.write(packed[-500_000:])
        out, err = p.communicate(timeout=120)
        if p.returncode != 0 or err:
            problems.append("status %d, stderr %r" % (p.returncode, err))
        head, _, tail = out.rpartition(b"\rDone!")
        bar = head.rsplit(b"\r", 1)[-1]
        if not re.fullmatch(rb" *\d+%% - \[[# ]{25}\]\d{8}/%d" % tokens, bar):
            problems.append("the last bar before Done! is %r, not one of eight-digit counts" % bar)
        elif tail != b" " * (len(bar) - len(b"Done!")) + b"\n" + TIME:
            problems.append("after Done!: %r, expected spaces to the bar's %d columns" % (tail, len(bar)))
        problems += compare_folder(work, {"in.kov": None, "out": bytes(tokens)})
    finally:
        shutil.rmtree(work, ignore_errors=True)
    runner.tally.report("Done! covers a bar of eight-digit counts to its last column", problems)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kov", required=True, help="the program under test")
    ap.add_argument("--emulator", default="", help="command that runs it (e.g. wine)")
    ap.add_argument("--sanitized", action="store_true", help="kov is built with the sanitizers")
    args = ap.parse_args()
    command = ([args.emulator] if args.emulator else []) + [os.path.abspath(args.kov)]
    windows = args.kov.endswith(".exe")
    r = Runner(command, windows, args.sanitized)
    cases = CASES + fault_cases() + output_cases() + large_cases(command)
    cases = [c for c in cases if not (windows and c["posix_only"]) and (windows or not c["windows_only"])]
    for c in cases:
        r.run(c)
    if not windows:
        signal_cases(r)
        killed_case(r)
        shrink_cases(r)
        long_bar_case(r)
        stopped_cases(r)
    return r.tally.close()


if __name__ == "__main__":
    sys.exit(main())
