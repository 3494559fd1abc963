#!/usr/bin/env python3
"""Black-box tests of kovtool.

Each case builds a small tree in a fresh folder and runs one command. It
checks the exit status, standard output and standard error byte for byte,
and exactly which files are left, with what content. Each case that works on
files runs twice, with -j 1 and with -j 8. The second must:
- leave exactly what the first leaves;
- print the same lines (in the order the files finished);
- end with the same summary.

The containers kovtool must write are made by kov itself (--kov). kov's own
tests pin them to the format's encoder byte for byte."""

import argparse
import json
import os
import pty
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from harness import (LICENCE_LINE, Fifo, Leftover, Link, Owned, Tally, as_user, compare_folder, dead_pid, make,
                     make_tree, run, unprivileged, without_unnamed_files)

PLAIN = b"abcdeabcde"
PACKED = b"KOV\0" + bytes([4, 0, 0, 0, 8, 0, 0, 0, 10, 0, 0, 0]) + b"\x70\x05abcde\x00\x55"
# Compressible text whose smallest container is well below the format's own.
TEXT = b"".join(b"%d green bottles hanging on the wall, and if one green bottle should fall\n" % i
                for i in range(40))
EDITED = TEXT.replace(b"green", b"brown")
NOISE = random.Random(15).randbytes(3000)  # its containers are larger than it is
# A container with bad tokens (its copy reaches before the start).
DAMAGED = b"KOV\0" + bytes([4, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0]) + b"\x30a\x00\x23"
TRUNCATED = PACKED[:-1]
# About 4 MiB of text-like bytes: many times the decoder's window and its reads.
BIG = b" ".join(b"%d %s" % (i % 977, (b"kov", b"token", b"window", b"fan")[i * i % 89 % 4]) for i in range(500000))
OLD_BIG = b"an older unpacked file\n"
# One FILL of 200 "a": a count past the 127 that kov's own encoders write.
LONG_FILL = b"KOV\0" + bytes([2, 0, 0, 0, 2, 0, 0, 0, 200, 0, 0, 0]) + b"\x80\xc8a"


def fills(n, value=0):
    """A container of FILLs of 255 (and one of the rest) that decodes to n
    bytes of `value`. A few megabytes hold hundreds of megabytes of output."""
    full, rest = divmod(n, 255)
    kinds = full + (1 if rest else 0)
    data = bytes([255, value]) * full + (bytes([rest, value]) if rest else b"")
    flags = b"\xaa" * (kinds // 4) + (bytes([0xAA << 2 * (4 - kinds % 4) & 0xFF]) if kinds % 4 else b"")
    return b"KOV\0" + b"".join(x.to_bytes(4, "little") for x in (2 * kinds, len(data), n)) + flags + data


# 4.2 MB of flags whose tokens could make 4 GiB, but 16 operand bytes. No
# sound container; nothing need be allocated to know it.
BOMB_TOKENS = 0xFFFFFFFF // 255 + 1
BOMB = (b"KOV\0" + b"".join(x.to_bytes(4, "little") for x in (2 * BOMB_TOKENS, 16, 0xFFFFFFFF))
        + bytes((2 * BOMB_TOKENS + 7) // 8) + bytes(16))
HUGE = 2 ** 31 + 1000  # past what the encoders take, within the format
# Folders of 412 characters in all, past Windows' 260.
DEEP = "res/" + "/".join(["d" * 100] * 4) + "/" + "e" * 4
# PACKED with one literal changed ("c" to "C"): as sound as PACKED itself.
FLIPPED = PACKED[:20] + b"C" + PACKED[21:]
INFO_JSON = (b'[\n  {"path": "a.kov", "flag_bits": 4, "data_length": 8, "original_length": 10, "container_size": 25, '
             b'"file_size": 25, "ratio": 2.500, "exact": true, "best_size": %d, "best_saving": %d}\n]\n')


def summary(written=0, kept=0, skipped=0, failed=0, kept_word=b"unchanged", new=None, nofit=None):
    """pack's (and unpack's) summary; `new` with --existing, `nofit` with --fit."""
    line = b"%d written, %d %s, " % (written, kept, kept_word)
    if new is not None:
        line += b"%d new left alone, " % new
    line += b"%d skipped, " % skipped
    if nofit is not None:
        line += b"%d did not fit, " % nofit
    return line + b"%d failed\n" % failed


def unpacked(written=0, kept=0, skipped=0, failed=0):
    return summary(written, kept, skipped, failed, b"up to date")


def tested(decode=0, match=0, differ=0, skipped=0, failed=0):
    return b"%d decode, %d match their files, %d differ, %d skipped, %d failed\n" % (decode, match, differ, skipped,
                                                                                      failed)


def info_record(path, container, best):
    """info --json's record of a container that its plain file packs to exactly."""
    flag_bits, data_length, original_length = (int.from_bytes(container[i:i + 4], "little") for i in (4, 8, 12))
    return (b'{"path": "%s", "flag_bits": %d, "data_length": %d, "original_length": %d, "container_size": %d, '
            b'"file_size": %d, "ratio": %.3f, "exact": true, "best_size": %d, "best_saving": %d}'
            % (path, flag_bits, data_length, original_length, len(container), len(container),
               len(container) / original_length, len(best), len(container) - len(best)))


def untimed(text, sizes):
    """The summary line without its bytes and time (which a case with
    `sizes` keeps, with the time as T)."""
    if sizes:
        return re.sub(rb", \d+\.\d\d s\n", b", T s\n", text)
    return re.sub(rb"; \d+ bytes (in, \d+ out|read), \d+\.\d\d s\n", b"\n", text)


# Two users who share a folder, neither with an account: the one who runs
# kovtool and another who planted something in its way.
USER, OTHER = 65533, 65534


class Contains:
    """Standard output that holds each of `parts`, whatever else it holds."""

    def __init__(self, *parts):
        self.parts = parts

    def matches(self, got):
        return all(p in got for p in self.parts)

    def __repr__(self):
        return "output holding %r" % (self.parts,)


def case(name, argv, files=None, rc=0, stdout=b"", stderr=b"", after=None, posix_only=False,
         unprivileged=False, stdin=b"", both_j=True, cwd="", out="pipe", fsize=None, nofile=None, user=None,
         windows_only=False, vmem=None, memory=None, ordered=False, sizes=False, times=None, after_times=None,
         hard_links=None, kept_files=()):
    """One case.

    - files: the tree before (see harness.make).
    - after: the tree after (default: unchanged).
    - stdout or stderr None: not checked.
    - both_j: the case works on files and runs with -j 1 and -j 8. (A usage
      error runs once, as given.)
    - cwd: the folder of the tree to run in.
    - out: standard output is a pipe, "full" (/dev/full), "closed" or
      "broken" (a pipe whose reader has gone).
    - fsize: a file-size limit in bytes.
    - nofile: a limit on open descriptors.
    - user: runs as that user; only when the tests are root, skipped
      otherwise.
    - windows_only: what only Windows does.
    - vmem: a limit on the address space in bytes.
    - memory: the bytes of memory the run needs. Skipped, with the reason,
      where they are not available.
    - ordered: -j 8 must print what -j 1 prints in the same order, not only
      the same lines.
    - sizes: the summary's bytes are checked (else left out, see untimed).
    - times: modification times (seconds since 1970) to give files before.
    - after_times: the times files must have after.
    - hard_links: names to make, each a hard link to the file it maps to.
    - kept_files: files that must be the same file after (inode and link
      count), not a new one of that name.
    On Windows every '/' of the expected output is the system's '\\' (in
    JSON '\\\\')."""
    return dict(name=name, argv=argv, files=files or {}, rc=rc, stdout=stdout, stderr=stderr, after=after,
                posix_only=posix_only or unprivileged or out != "pipe" or fsize is not None or nofile is not None
                or user is not None or vmem is not None,
                unprivileged=unprivileged, stdin=stdin, both_j=both_j, cwd=cwd, out=out, fsize=fsize, nofile=nofile,
                user=user, windows_only=windows_only, vmem=vmem, memory=memory, ordered=ordered, sizes=sizes,
                times=times or {}, after_times=after_times or {}, hard_links=hard_links or {}, kept_files=kept_files)


class Oracle:
    """The containers kov makes of given bytes: the format's own and -b's."""

    def __init__(self, command):
        self.command = command
        self.cache = {}

    def pack(self, data, smallest=False):
        key = (data, smallest)
        if key not in self.cache:
            work = tempfile.mkdtemp(prefix="kovtool-oracle-")
            try:
                with open(os.path.join(work, "in"), "wb") as f:
                    f.write(data)
                p = subprocess.run(self.command + ["-q", "-b" if smallest else "-c", "-i", "in", "-o", "out"],
                                   cwd=work, stdin=subprocess.DEVNULL, capture_output=True)
                if p.returncode != 0:
                    raise SystemExit("kov could not pack the fixture: %r" % p.stderr)
                with open(os.path.join(work, "out"), "rb") as f:
                    self.cache[key] = f.read()
            finally:
                shutil.rmtree(work)
        return self.cache[key]


def cases(kov):
    text_kov, text_best = kov.pack(TEXT), kov.pack(TEXT, True)
    big = fills(HUGE)
    edited_kov, edited_best = kov.pack(EDITED), kov.pack(EDITED, True)
    noise_kov, noise_best = kov.pack(NOISE), kov.pack(NOISE, True)
    assert len(edited_best) < len(edited_kov) and len(noise_best) > len(NOISE) + 16
    assert json.loads(INFO_JSON % (1, 2))[0]["exact"] is True
    big_kov = kov.pack(BIG)
    # The header's original length one byte more than its tokens make: only the container's end shows it.
    big_longer = big_kov[:12] + (len(BIG) + 1).to_bytes(4, "little") + big_kov[16:]
    short_big = b"kovtool: big.kov: damaged: the tokens make less than the original length\n"
    # A tree as an archive's extraction leaves it: nested folders, odd names.
    tree = {"res/a.tim": PLAIN, "res/TIM/chara name/SV_NAME01.tim": TEXT, "res/TIM/é/noise.bin": NOISE}
    tree_packed = {"res/a.tim.kov": PACKED, "res/TIM/chara name/SV_NAME01.tim.kov": text_kov,
                   "res/TIM/é/noise.bin.kov": noise_kov}

    wide = {"wide/d%04d/f" % i: PLAIN for i in range(3000)}
    wide_packed = {k + ".kov": PACKED for k in wide}
    deep = "deep/" + "d/" * 100 + "f"
    dotfiles = {"res/a.kov": PACKED, "res/.kovconfig": (b"width = 4\n", 0o600), "res/.kovsecret": (b"key", 0o400),
                "res/.kovignore": (b"*.bak\n", 0o600)}
    kept = {k: v[0] if isinstance(v, tuple) else v for k, v in dotfiles.items()}  # as compared after a run
    leftover = Leftover(b"partial", b"kov %d" % dead_pid())

    def old_slot(size):
        """A sound container of other content, padded to `size` bytes: the
        slot that pack --fit must not outgrow."""
        return PACKED + b"\0" * (size - len(PACKED))

    return [
        # Usage.
        case("no command is a usage error", [], rc=2, stdout=None, stderr=None, both_j=False),
        case("an unknown option is a usage error", ["pack", "--fast", "x"], rc=2, stdout=None, stderr=None,
             both_j=False),
        case("a command needs a path", ["test"], rc=2, stdout=b"",
             stderr=b"kovtool: PATH is required\nRun 'kovtool --help' for the options.\n", both_j=False),
        case("-j must be at least 1", ["-j", "0", "test", "x"], rc=2, stdout=b"", stderr=None, both_j=False),
        case("-q and -v exclude each other", ["-q", "-v", "test", "x"], rc=2, stdout=b"", stderr=None, both_j=False),
        case("- must be the only path", ["unpack", "-", "a.kov"], {"a.kov": PACKED}, rc=2,
             stderr=b"kovtool: '-' (standard input) must be the only PATH\n", both_j=False),
        case("-c takes one file", ["unpack", "-c", "res"], {"res/a.kov": PACKED, "res/b.kov": PACKED}, rc=2,
             stderr=b"kovtool: -c writes one file to standard output, and 2 were found\n", both_j=False),
        case("-c and -o exclude each other", ["pack", "-c", "-o", "out", "a"], {"a": PLAIN}, rc=2, stderr=None,
             both_j=False),
        case("--help shows the four commands", ["--help"],
             stdout=Contains(*(b"\n  %s " % c for c in (b"unpack", b"pack", b"test", b"info"))), both_j=False),
        case("--version", ["--version"], stdout=b"kovtool 1.0.0 (kov library 1.0.0)\n" + LICENCE_LINE, both_j=False),

        # pack
        case("pack writes each file's container, the format's own, through the tree", ["pack", "res"], tree,
             stdout=summary(written=3), after={**tree, **tree_packed}),
        case("pack takes no .kov file from a folder", ["pack", "res"], {"res/a": PLAIN, "res/b.kov": DAMAGED},
             stdout=summary(written=1), after={"res/a": PLAIN, "res/a.kov": PACKED, "res/b.kov": DAMAGED}),
        case("pack keeps a container that already holds the file, whatever made it", ["-v", "pack", "t"],
             {"t": TEXT, "t.kov": text_best + b"\0\0"},
             stdout=b"t: unchanged\n" + summary(kept=1)),
        case("pack -f rewrites it", ["pack", "-f", "t"], {"t": TEXT, "t.kov": text_best},
             stdout=summary(written=1), after={"t": TEXT, "t.kov": text_kov}),
        case("pack replaces the container of an edited file", ["pack", "t"], {"t": EDITED, "t.kov": text_kov},
             stdout=summary(written=1), after={"t": EDITED, "t.kov": edited_kov}),
        case("pack replaces a damaged container", ["pack", "a"], {"a": PLAIN, "a.kov": DAMAGED},
             stdout=summary(written=1), after={"a": PLAIN, "a.kov": PACKED}),
        case("pack --best writes the smallest", ["pack", "--best", "t"], {"t": TEXT},
             stdout=summary(written=1), after={"t": TEXT, "t.kov": text_best}),
        case("pack --fit: the format's own container where it fits", ["pack", "--fit", "t"],
             {"t": EDITED, "t.kov": old_slot(len(edited_kov))}, stdout=summary(written=1, nofit=0),
             after={"t": EDITED, "t.kov": edited_kov}),
        case("pack --fit: else the smallest, up to exactly the old size", ["pack", "--fit", "t"],
             {"t": EDITED, "t.kov": old_slot(len(edited_best))}, stdout=summary(written=1, nofit=0),
             after={"t": EDITED, "t.kov": edited_best}),
        case("pack --fit: else the old container is kept and the file counts as not fitting",
             ["pack", "--fit", "t", "a"], {"t": EDITED, "t.kov": old_slot(len(edited_best) - 1), "a": PLAIN}, rc=1,
             stdout=summary(written=1, nofit=1),
             stderr=b"kovtool: t: does not fit: the smallest container is 1 byte larger than the %d bytes of "
                    b"t.kov, which is kept\n" % (len(edited_best) - 1),
             after={"t": EDITED, "t.kov": old_slot(len(edited_best) - 1), "a": PLAIN, "a.kov": PACKED}),
        case("pack --fit with nothing to replace packs as usual", ["pack", "--fit", "n"], {"n": NOISE},
             stdout=summary(written=1, nofit=0), after={"n": NOISE, "n.kov": noise_kov}),
        case("pack -o mirrors the tree under the folder", ["pack", "-o", "out", "res"], tree,
             stdout=summary(written=3), after={**tree, **{"out/" + k: v for k, v in tree_packed.items()}}),
        case("pack -o under a file fails each output, nothing is left", ["pack", "-o", "out", "res"],
             {"res/a": PLAIN, "out": b"a file"}, rc=1, stdout=summary(failed=1),
             stderr=b"kovtool: res/a: cannot make the folder out/res: Not a directory\n"),
        case("pack of a named .kov file packs it", ["pack", "x.kov"], {"x.kov": PACKED}, stdout=summary(written=1),
             after={"x.kov": PACKED, "x.kov.kov": kov.pack(PACKED)}),
        case("pack - reads standard input, writes standard output", ["pack", "-"], stdin=TEXT, stdout=text_kov,
             stderr=summary(written=1)),
        case("pack -c writes one file's container to standard output", ["pack", "-c", "t"], {"t": TEXT},
             stdout=text_kov, stderr=summary(written=1)),
        case("pack -v names each file", ["-v", "pack", "a"], {"a": PLAIN},
             stdout=b"a -> a.kov: 10 -> 25 bytes\n" + summary(written=1), after={"a": PLAIN, "a.kov": PACKED}),
        case("pack -q prints nothing", ["-q", "pack", "a"], {"a": PLAIN}, after={"a": PLAIN, "a.kov": PACKED}),
        case("a missing path fails, the others go on", ["pack", "gone", "a"], {"a": PLAIN}, rc=1,
             stdout=summary(written=1, failed=1),
             stderr=b"kovtool: gone: cannot be read: No such file or directory\n",
             after={"a": PLAIN, "a.kov": PACKED}),
        case("pack leaves a broken link named as a container alone, as unpack a broken link to a file",
             ["pack", "tree"], {"tree/a": PLAIN, "tree/x.kov": Link("gone"), "tree/y.KOV": Link("gone")},
             stdout=summary(written=1),
             after={"tree/a": PLAIN, "tree/a.kov": PACKED, "tree/x.kov": Link("gone"), "tree/y.KOV": Link("gone")}),
        case("an output that is a folder fails, nothing is left", ["pack", "a"], {"a": PLAIN, "a.kov/": None},
             rc=1, stdout=summary(failed=1), stderr=None),

        # Names in any case, what pack leaves out, --existing, a path with nothing to do.
        case(".KOV in any case unpacks to the name without it", ["unpack", "uc"],
             {"uc/LOGO.PNG.KOV": PACKED, "uc/b.Kov": PACKED}, stdout=unpacked(written=2),
             after={"uc/LOGO.PNG.KOV": PACKED, "uc/LOGO.PNG": PLAIN, "uc/b.Kov": PACKED, "uc/b": PLAIN}),
        case("pack never packs a .KOV again, and replaces it for its file", ["-v", "pack", "uc"],
             {"uc/LOGO.PNG": EDITED, "uc/LOGO.PNG.KOV": text_kov, "uc/X.KOV": PACKED},
             stdout=b"uc/LOGO.PNG -> uc/LOGO.PNG.KOV: %d -> %d bytes\n" % (len(EDITED), len(edited_kov))
                    + summary(written=1),
             after={"uc/LOGO.PNG": EDITED, "uc/LOGO.PNG.KOV": edited_kov, "uc/X.KOV": PACKED}),
        case("--exclude leaves out files by name and by their path below the named folder",
             ["-v", "pack", "--exclude", "*.bak", "--exclude", "TIM/*", "res"],
             {"res/a": PLAIN, "res/a.bak": PLAIN, "res/TIM/b": PLAIN, "res/sub/TIM/c": PLAIN},
             stdout=b"res/TIM/b: excluded\nres/a.bak: excluded\nres/a -> res/a.kov: 10 -> 25 bytes\n"
                    b"res/sub/TIM/c -> res/sub/TIM/c.kov: 10 -> 25 bytes\n" + summary(written=2),
             after={"res/a": PLAIN, "res/a.bak": PLAIN, "res/TIM/b": PLAIN, "res/sub/TIM/c": PLAIN,
                    "res/a.kov": PACKED, "res/sub/TIM/c.kov": PACKED}),
        case("--exclude works for every command", ["test", "--exclude", "b?d.kov", "res"],
             {"res/a.kov": PACKED, "res/bad.kov": DAMAGED}, stdout=tested(decode=1)),
        case("pack never packs the systems' metadata files, and names them under -v", ["-v", "pack", "res"],
             {"res/a": PLAIN, "res/Thumbs.db": b"x", "res/sub/desktop.ini": b"x", "res/.DS_Store": b"x"},
             stdout=b"res/.DS_Store: a system's own metadata file, not packed\n"
                    b"res/Thumbs.db: a system's own metadata file, not packed\n"
                    b"res/sub/desktop.ini: a system's own metadata file, not packed\n"
                    b"res/a -> res/a.kov: 10 -> 25 bytes\n" + summary(written=1),
             after={"res/a": PLAIN, "res/a.kov": PACKED, "res/Thumbs.db": b"x", "res/sub/desktop.ini": b"x",
                    "res/.DS_Store": b"x"}),
        case("pack --existing packs only the files that have a container; the new ones are counted",
             ["-v", "pack", "--existing", "res"],
             {"res/a": EDITED, "res/a.kov": text_kov, "res/B": PLAIN, "res/B.KOV": PACKED, "res/new": PLAIN},
             stdout=b"res/new: new, not packed (no container beside it)\nres/B: unchanged\n"
                    b"res/a -> res/a.kov: %d -> %d bytes\n" % (len(EDITED), len(edited_kov))
                    + summary(written=1, kept=1, new=1),
             after={"res/a": EDITED, "res/a.kov": edited_kov, "res/B": PLAIN, "res/B.KOV": PACKED, "res/new": PLAIN}),
        case("pack --existing --fit rebuilds an archive's resources after edits", ["pack", "--existing", "--fit", "res"],
             {"res/t": EDITED, "res/t.kov": old_slot(len(edited_best)), "res/u": EDITED,
              "res/u.kov": old_slot(len(edited_best) - 1), "res/new": EDITED}, rc=1,
             stdout=summary(written=1, new=1, nofit=1),
             stderr=b"kovtool: res/u: does not fit: the smallest container is 1 byte larger than the %d bytes of "
                    b"res/u.kov, which is kept\n" % (len(edited_best) - 1),
             after={"res/t": EDITED, "res/t.kov": edited_best, "res/u": EDITED,
                    "res/u.kov": old_slot(len(edited_best) - 1), "res/new": EDITED}),
        case("a path with nothing to work on is named and fails the run", ["pack", "res", "a"],
             {"res/a.kov": PACKED, "a": PLAIN}, rc=1, stdout=summary(written=1),
             stderr=b"kovtool: res: no files to pack found\n", after={"res/a.kov": PACKED, "a": PLAIN, "a.kov": PACKED}),
        case("pack --existing where no file has a container", ["pack", "--existing", "res"], {"res/a": PLAIN}, rc=1,
             stdout=summary(new=1),
             stderr=b"kovtool: res: none of its files has a container beside it (--existing packs only those)\n"),
        case("unpack of a folder without containers", ["unpack", "res"], {"res/a": PLAIN}, rc=1,
             stdout=unpacked(), stderr=b"kovtool: res: no .kov containers found\n"),

        case("the summary adds the bytes read and written and the time taken", ["pack", "res"],
             {"res/a": PLAIN, "res/t": TEXT}, sizes=True,
             stdout=summary(written=2)[:-1] + b"; %d bytes in, %d out, T s\n" % (10 + len(TEXT), 25 + len(text_kov)),
             after={"res/a": PLAIN, "res/t": TEXT, "res/a.kov": PACKED, "res/t.kov": text_kov}),
        case("the summary of unpack counts the bytes written", ["unpack", "res"],
             {"res/a.kov": PACKED, "res/t.kov": text_kov, "res/b.kov": PACKED, "res/b": PLAIN}, sizes=True,
             stdout=unpacked(written=2, kept=1)[:-1]
                    + b"; %d bytes in, %d out, T s\n" % (25 + len(text_kov) + 25, 10 + len(TEXT)),
             after={"res/a.kov": PACKED, "res/t.kov": text_kov, "res/b.kov": PACKED, "res/b": PLAIN, "res/a": PLAIN,
                    "res/t": TEXT}),
        case("the summary of test counts the bytes read", ["test", "res"], {"res/a.kov": PACKED, "res/t.kov": text_kov + b"\0"},
             sizes=True, stdout=tested(decode=2)[:-1] + b"; %d bytes read, T s\n" % (25 + len(text_kov) + 1)),

        case("pack gives each container its file's modification time",
             ["pack", "res", "u.kov"], {"res/a": PLAIN, "res/t": TEXT, "u.kov": PACKED},
             times={"res/a": 1000000000, "res/t": 1200000000, "u.kov": 1300000000},
             after_times={"res/a.kov": 1000000000, "res/t.kov": 1200000000, "u.kov.kov": 1300000000},
             stdout=summary(written=3),
             after={"res/a": PLAIN, "res/t": TEXT, "u.kov": PACKED, "res/a.kov": PACKED, "res/t.kov": text_kov,
                    "u.kov.kov": kov.pack(PACKED)}),
        case("unpack gives each file its container's modification time", ["unpack", "res"],
             {"res/a.kov": PACKED}, times={"res/a.kov": 1100000000}, after_times={"res/a": 1100000000},
             stdout=unpacked(written=1), after={"res/a.kov": PACKED, "res/a": PLAIN}),
        case("pack's unchanged stays decided by content, and the container keeps its time", ["pack", "a"],
             {"a": PLAIN, "a.kov": PACKED}, times={"a": 1300000000, "a.kov": 1000000000},
             after_times={"a.kov": 1000000000}, stdout=summary(kept=1)),
        case("unpack's up to date likewise", ["unpack", "b.kov"], {"b.kov": PACKED, "b": PLAIN},
             times={"b.kov": 1300000000, "b": 1000000000}, after_times={"b": 1000000000}, stdout=unpacked(kept=1)),

        # Started with paths and no command (a drop onto kovtool.exe), and Windows' own ways.
        case("paths and no command: the containers among them are unpacked, nothing is packed", ["d", "b.KOV", "p"],
             {"d/a.kov": PACKED, "d/c": PLAIN, "b.KOV": PACKED, "p": PLAIN}, stdout=unpacked(written=2, skipped=1),
             stderr=b"kovtool: p: skipped: the name does not end in .kov, so there is no name to unpack it to\n",
             after={"d/a.kov": PACKED, "d/a": PLAIN, "d/c": PLAIN, "b.KOV": PACKED, "b": PLAIN, "p": PLAIN},
             both_j=False),
        case("paths and no command, one of them missing, is a usage error", ["d", "gone"], {"d/a.kov": PACKED}, rc=2,
             stderr=None, both_j=False),
        case("Windows: wildcards match names in any case; one that matches nothing is named",
             ["-v", "test", "*.kov", "sub/?.kov", "x*.kov"],
             {"a.kov": PACKED, "B.KOV": PACKED, "c": PLAIN, "sub/d.Kov": PACKED, "sub/ee.kov": PACKED}, rc=1,
             stdout=b"B.KOV: decodes (no file to compare with)\na.kov: decodes (no file to compare with)\n"
                    b"sub/d.Kov: decodes (no file to compare with)\n" + tested(decode=3),
             stderr=b"kovtool: x*.kov: no file matches it\n", windows_only=True),

        case("a folder chain past 260 characters: walked, read and written (wide calls on Windows)",
             ["-v", "unpack", "-o", "out", "res"], {DEEP + "/a.kov": PACKED}, stdout=b"%s/a.kov -> out/%s/a: 25 -> 10 bytes\n"
             % (DEEP.encode(), DEEP.encode()) + unpacked(written=1),
             after={DEEP + "/a.kov": PACKED, "out/" + DEEP + "/a": PLAIN}),
        case("a folder chain past 260 characters: compared with the plain file", ["test", "res", DEEP + "/a.kov"],
             {DEEP + "/a.kov": PACKED, DEEP + "/a": PLAIN}, stdout=tested(match=1)),

        # unpack
        case("unpack writes each container's file through the tree", ["unpack", "res"], tree_packed,
             stdout=unpacked(written=3), after={**tree, **tree_packed}),
        case("unpack leaves a file with the same content alone", ["-v", "unpack", "a.kov"],
             {"a.kov": PACKED, "a": PLAIN}, stdout=b"a.kov: up to date\n" + unpacked(kept=1)),
        case("unpack never replaces an edited file", ["unpack", "res"],
             {"res/a.kov": PACKED, "res/a": b"edited", "res/b.kov": PACKED}, stdout=unpacked(written=1, skipped=1),
             stderr=b"kovtool: res/a.kov: skipped: res/a differs from what the container holds (-f replaces it)\n",
             after={"res/a.kov": PACKED, "res/a": b"edited", "res/b.kov": PACKED, "res/b": PLAIN}),
        case("unpack -q says nothing of a skipped file", ["-q", "unpack", "a.kov"], {"a.kov": PACKED, "a": b"x"}),
        case("unpack -f replaces it", ["unpack", "-f", "a.kov"], {"a.kov": PACKED, "a": b"edited"},
             stdout=unpacked(written=1), after={"a.kov": PACKED, "a": PLAIN}),
        # -f replaces only what differs: a matching file stays the same file,
        # its time and its hard links. The container is read once, compared
        # and staged as it comes.
        case("unpack -f leaves a file with the same content alone, the same file with its links and time",
             ["-v", "unpack", "-f", "a.kov"], {"a.kov": PACKED, "a": PLAIN}, hard_links={"b": "a"}, kept_files=["a"],
             times={"a": 1000000000}, after_times={"a": 1000000000}, stdout=b"a.kov: up to date\n" + unpacked(kept=1),
             after={"a.kov": PACKED, "a": PLAIN, "b": PLAIN}, posix_only=True),
        case("unpack -f replaces a file that differs only at its end, and the hard link keeps the old bytes",
             ["unpack", "-f", "big.kov"], {"big.kov": kov.pack(BIG), "big": BIG[:-1] + b"!"}, hard_links={"old": "big"},
             stdout=unpacked(written=1), after={"big.kov": kov.pack(BIG), "big": BIG, "old": BIG[:-1] + b"!"},
             posix_only=True),
        case("unpack -f past the file-size limit: a matching file is up to date, a differing one fails and stays",
             ["unpack", "-f", "res"], {"res/a.kov": PACKED, "res/a": PLAIN, "res/b.kov": PACKED, "res/b": b"edited"},
             rc=1, fsize=4, kept_files=["res/a"], stdout=unpacked(kept=1, failed=1),
             stderr=b"kovtool: res/b.kov: cannot write res/b: File too large\n"),
        case("unpack -n -f says a matching file is up to date and writes nothing", ["-v", "unpack", "-n", "-f", "a.kov"],
             {"a.kov": PACKED, "a": PLAIN}, kept_files=["a"], times={"a": 1000000000}, after_times={"a": 1000000000},
             stdout=b"a.kov: up to date\ndry run, nothing written: 0 would be written (0 replacing a file), "
                    b"1 up to date, 0 skipped, 0 failed\n"),
        case("unpack -n -f says a differing file would be replaced and writes nothing", ["-v", "unpack", "-n", "-f", "a.kov"],
             {"a.kov": PACKED, "a": b"edited"}, kept_files=["a"], times={"a": 1000000000}, after_times={"a": 1000000000},
             stdout=b"a.kov -> a: would replace the file there, 25 -> 10 bytes\ndry run, nothing written: "
                    b"1 would be written (1 replacing a file), 0 up to date, 0 skipped, 0 failed\n"),
        case("unpack -f on many files: the matching ones kept, the differing replaced",
             ["unpack", "-f", "res"], {**{"res/%02d.kov" % i: PACKED for i in range(24)},
                                       **{"res/%02d" % i: PLAIN if i % 2 else b"edited %d" % i for i in range(24)}},
             kept_files=["res/%02d" % i for i in range(1, 24, 2)], stdout=unpacked(written=12, kept=12),
             after={**{"res/%02d.kov" % i: PACKED for i in range(24)}, **{"res/%02d" % i: PLAIN for i in range(24)}}),
        case("unpack: a damaged container fails, nothing is written, the others go on", ["unpack", "res"],
             {"res/bad.kov": DAMAGED, "res/cut.kov": TRUNCATED, "res/good.kov": PACKED}, rc=1,
             stdout=unpacked(written=1, failed=2),
             stderr=b"kovtool: res/bad.kov: damaged: a copy reaches before the start of the output\n"
                    b"kovtool: res/cut.kov: damaged: the container is shorter than its header says\n",
             after={"res/bad.kov": DAMAGED, "res/cut.kov": TRUNCATED, "res/good.kov": PACKED, "res/good": PLAIN}),
        case("unpack: a foreign file named .kov", ["unpack", "x.kov"], {"x.kov": b"PK\3\4 not a container"}, rc=1,
             stdout=unpacked(failed=1), stderr=b"kovtool: x.kov: not a .kov container\n"),
        case("unpack of a named file without .kov has no name to write", ["unpack", "a"], {"a": PACKED},
             stdout=unpacked(skipped=1),
             stderr=b"kovtool: a: skipped: the name does not end in .kov, so there is no name to unpack it to\n"),
        case("unpack of a file named .kov alone has no name to write", ["unpack", "d"], {"d/.kov": PACKED},
             stdout=unpacked(skipped=1),
             stderr=b"kovtool: d/.kov: skipped: the name is .kov alone, so there is no name to unpack it to\n"),
        case("a backslash is a name's own character on POSIX, not a separator", ["unpack", "d"],
             {"d/a\\.kov": PACKED}, stdout=unpacked(written=1), after={"d/a\\.kov": PACKED, "d/a\\": PLAIN},
             posix_only=True),
        case("unpack -o mirrors the tree, making its folders", ["unpack", "-o", "out/x", "res"], tree_packed,
             stdout=unpacked(written=3), after={**tree_packed, **{"out/x/" + k: v for k, v in tree.items()}}),
        case("unpack -o of the current folder mirrors what is below it", ["unpack", "-o", "../out", "."],
             {"in/a.kov": PACKED}, stdout=unpacked(written=1), after={"in/a.kov": PACKED, "out/a": PLAIN}, cwd="in"),
        case("unpack: two containers with one output", ["unpack", "-o", "out", "x/a.kov", "y/a.kov"],
             {"x/a.kov": PACKED, "y/a.kov": PACKED}, rc=1, stdout=unpacked(written=1, failed=1),
             stderr=b"kovtool: y/a.kov: its output out/a is also another file's output\n",
             after={"x/a.kov": PACKED, "y/a.kov": PACKED, "out/a": PLAIN}),
        case("unpack: an output that is also an input", ["unpack", "."], {"a.kov.kov": kov.pack(PACKED),
                                                                        "a.kov": PACKED}, rc=1,
             stdout=unpacked(written=1, failed=1),
             stderr=b"kovtool: ./a.kov.kov: its output ./a.kov is also an input of this run\n",
             after={"a.kov.kov": kov.pack(PACKED), "a.kov": PACKED, "a": PLAIN}),
        # Containers many times the decoder's window and its reads, decoded in pieces.
        case("unpack of a large container", ["unpack", "big.kov"], {"big.kov": big_kov},
             stdout=unpacked(written=1), after={"big.kov": big_kov, "big": BIG}),
        case("unpack leaves a large file with the same content alone", ["unpack", "big.kov"],
             {"big.kov": big_kov, "big": BIG}, stdout=unpacked(kept=1)),
        case("unpack never replaces a large file edited in its last byte", ["unpack", "big.kov"],
             {"big.kov": big_kov, "big": BIG[:-1] + b"?"}, stdout=unpacked(skipped=1),
             stderr=b"kovtool: big.kov: skipped: big differs from what the container holds (-f replaces it)\n"),
        case("unpack never replaces a large file one byte longer", ["unpack", "big.kov"],
             {"big.kov": big_kov, "big": BIG + b"?"}, stdout=unpacked(skipped=1),
             stderr=b"kovtool: big.kov: skipped: big differs from what the container holds (-f replaces it)\n"),
        case("unpack -f of a large container damaged at its end keeps the file", ["unpack", "-f", "big.kov"],
             {"big.kov": big_longer, "big": OLD_BIG}, rc=1, stdout=unpacked(failed=1), stderr=short_big),
        case("unpack of a large container damaged at its end writes nothing", ["unpack", "big.kov"],
             {"big.kov": big_longer}, rc=1, stdout=unpacked(failed=1), stderr=short_big),
        case("test of a large container", ["test", "big.kov", "bad.kov"], {"big.kov": big_kov, "bad.kov": big_longer},
             rc=1, stdout=tested(decode=1, failed=1), stderr=short_big.replace(b"big.kov", b"bad.kov")),
        case("unpack - reads standard input, writes standard output", ["unpack", "-"], stdin=text_kov,
             stdout=TEXT, stderr=unpacked(written=1)),
        case("unpack - of a damaged container", ["unpack", "-"], stdin=DAMAGED, rc=1,
             stderr=b"kovtool: (standard input): damaged: a copy reaches before the start of the output\n"
                    + unpacked(failed=1)),
        case("unpack -c leaves the edited file alone", ["unpack", "-c", "a.kov"], {"a.kov": PACKED, "a": b"x"},
             stdout=PLAIN, stderr=unpacked(written=1)),

        # Where the output goes, and limits.
        case("-c to a full device fails the file", ["pack", "-c", "a"], {"a": PLAIN}, rc=1, out="full",
             stderr=b"kovtool: a: cannot write to standard output: No space left on device\n" + summary(failed=1)),
        case("a closed standard output takes no file's bytes; the lost messages fail the run", ["-v", "pack", "res"],
             tree, out="closed", rc=1, stderr=b"kovtool: cannot write to standard output: Bad file descriptor\n",
             after={**tree, **tree_packed}),
        case("a standard output whose reader has gone ends no run, and fails it", ["-v", "pack", "res"], tree,
             out="broken", rc=1, stderr=b"kovtool: cannot write to standard output: Broken pipe\n",
             after={**tree, **tree_packed}),
        case("info --json to a full device fails the run", ["info", "--json", "a.kov"], {"a.kov": PACKED}, rc=1,
             out="full", stderr=b"1 read, 0 skipped, 0 failed\n"
                                b"kovtool: cannot write to standard output: No space left on device\n"),
        case("info to a closed standard output fails the run", ["info", "a.kov", "b.kov"],
             {"a.kov": PACKED, "b.kov": PACKED}, rc=1, out="closed",
             stderr=b"2 read, 0 skipped, 0 failed\nkovtool: cannot write to standard output: Bad file descriptor\n"),
        case("a -q run to a full device prints nothing, so nothing is lost", ["-q", "pack", "a"], {"a": PLAIN},
             out="full", after={"a": PLAIN, "a.kov": PACKED}),
        case("past the file-size limit a file fails, the others go on, nothing partial is left", ["pack", "res"],
             {"res/small": PLAIN, "res/noise": NOISE}, rc=1, fsize=2048, stdout=summary(written=1, failed=1),
             stderr=b"kovtool: res/noise: cannot write res/noise.kov: File too large\n",
             after={"res/small": PLAIN, "res/small.kov": PACKED, "res/noise": NOISE}),
        case("a few descriptors are enough for many files", ["pack", "many"],
             {"many/%02d" % i: PLAIN for i in range(60)}, nofile=24, stdout=summary(written=60),
             after={**{"many/%02d" % i: PLAIN for i in range(60)}, **{"many/%02d.kov" % i: PACKED for i in range(60)}}),
        # A tree may have more folders than the process may have descriptors.
        case("pack: a tree of more folders than descriptors", ["pack", "wide"], wide, nofile=256,
             stdout=summary(written=3000), after={**wide, **wide_packed}),
        case("unpack: a tree of more folders than descriptors", ["unpack", "wide"], wide_packed, nofile=256,
             stdout=unpacked(written=3000), after={**wide, **wide_packed}),
        case("pack: named files in more folders than descriptors", ["pack"] + sorted(wide), wide, nofile=256,
             stdout=summary(written=3000), after={**wide, **wide_packed}),
        case("a tree deeper than the descriptors", ["pack", "deep"], {deep: PLAIN}, nofile=64,
             stdout=summary(written=1), after={deep: PLAIN, deep + ".kov": PACKED}),
        case("2 GiB is refused before anything is read", ["pack", "big"], {"big": 2 ** 31}, rc=1,
             stdout=summary(failed=1), stderr=b"kovtool: big: too large: at most 2147483647 bytes fit a container\n"),
        case("an output name too long for the file system fails", ["pack", "d"],
             {"d/" + "n" * 252: PLAIN, "d/a": PLAIN}, rc=1, stdout=summary(written=1, failed=1),
             stderr=b"kovtool: d/%s: cannot write d/%s.kov: File name too long\n" % (b"n" * 252, b"n" * 252),
             after={"d/" + "n" * 252: PLAIN, "d/a": PLAIN, "d/a.kov": PACKED}, posix_only=True),

        # test
        case("test: containers that decode and damaged ones, each damage named", ["test", "res"],
             {"res/a.kov": PACKED, "res/sub/bad.kov": DAMAGED, "res/sub/cut.kov": TRUNCATED, "res/plain": PLAIN},
             rc=1, stdout=tested(decode=1, failed=2),
             stderr=b"kovtool: res/sub/bad.kov: damaged: a copy reaches before the start of the output\n"
                    b"kovtool: res/sub/cut.kov: damaged: the container is shorter than its header says\n"),
        case("test -v names each container that decodes", ["-v", "test", "res"], {"res/a.kov": PACKED, "res/b c.kov": PACKED},
             stdout=b"res/a.kov: decodes (no file to compare with)\nres/b c.kov: decodes (no file to compare with)\n" + tested(decode=2)),
        case("test of a named file takes any name", ["test", "a"], {"a": PACKED}, stdout=tested(decode=1)),
        case("test - reads standard input", ["test", "-"], stdin=PACKED, stdout=tested(decode=1)),
        case("test compares each container with the plain file beside it: a changed literal that decodes is named",
             ["test", "res"], {"res/a.kov": FLIPPED, "res/a": PLAIN, "res/b.kov": PACKED, "res/b": PLAIN,
                               "res/c.kov": FLIPPED, "res/d.kov": PACKED, "res/d": PLAIN + b"!"}, rc=1,
             stdout=tested(decode=1, match=1, differ=2),
             stderr=b"kovtool: res/a.kov: decodes, but not to res/a\nkovtool: res/d.kov: decodes, but not to res/d\n"),
        case("test of a named container compares with the plain file beside it",
             ["test", "res/d.kov"], {"res/d.kov": PACKED, "res/d": PLAIN + b"!"}, rc=1, stdout=tested(differ=1),
             stderr=b"kovtool: res/d.kov: decodes, but not to res/d\n"),
        case("test: a plain file beside that is no regular file fails the container, never read",
             ["test", "res"], {"res/a.kov": PACKED, "res/a": Fifo()}, rc=1, stdout=tested(failed=1),
             stderr=b"kovtool: res/a.kov: decodes, but cannot be compared with res/a: not a regular file\n",
             posix_only=True),
        case("test --against compares with the plain files under DIR, mirroring the tree",
             ["-v", "test", "--against", "plain", "res"],
             {"res/a.kov": PACKED, "res/sub/b.kov": PACKED, "res/sub/b": b"beside, not compared", "plain/res/a": PLAIN},
             stdout=b"res/a.kov: decodes to exactly plain/res/a\nres/sub/b.kov: decodes (no file to compare with)\n"
                    + tested(decode=1, match=1)),
        case("test of a folder without containers names it and fails", ["test", "empty", "res", "ok"],
             {"empty/": None, "res/a": PLAIN, "ok/a.kov": PACKED}, rc=1, stdout=tested(decode=1),
             stderr=b"kovtool: empty: no .kov containers found\nkovtool: res: no .kov containers found\n"),
        case("info - reads standard input up to the container's end, not what follows", ["info", "-"],
             stdin=PACKED + b"\0" * 5,
             stdout=b"-: flag bits 4, data length 8, original length 10; container 25 bytes, file 25 bytes, "
                    b"ratio 2.500; exact yes; --best %d bytes (%d smaller)\n"
                    % (len(kov.pack(PLAIN, True)), 25 - len(kov.pack(PLAIN, True))),
             stderr=b"1 read, 0 skipped, 0 failed\n"),

        # info
        case("info describes each container", ["info", "a.kov"], {"a.kov": PACKED},
             stdout=b"a.kov: flag bits 4, data length 8, original length 10; container 25 bytes, file 25 bytes, "
                    b"ratio 2.500; exact yes; --best %d bytes (%d smaller)\n"
                    % (len(kov.pack(PLAIN, True)), 25 - len(kov.pack(PLAIN, True))),
             stderr=b"1 read, 0 skipped, 0 failed\n"),
        case("info: a container the format's own encoder did not make is not exact", ["info", "t.kov"],
             {"t.kov": text_best},
             stdout=b"t.kov: flag bits %d, data length %d, original length %d; container %d bytes, file %d bytes, "
                    b"ratio %.3f; exact no; --best %d bytes (0 smaller)\n"
                    % (int.from_bytes(text_best[4:8], "little"), int.from_bytes(text_best[8:12], "little"),
                       len(TEXT), len(text_best), len(text_best), len(text_best) / len(TEXT), len(text_best)),
             stderr=b"1 read, 0 skipped, 0 failed\n"),
        case("info: bytes after the container make it not exact", ["info", "a.kov"], {"a.kov": PACKED + b"\0" * 5},
             stdout=b"a.kov: flag bits 4, data length 8, original length 10; container 25 bytes, file 30 bytes, "
                    b"ratio 2.500; exact no; --best %d bytes (%d smaller)\n"
                    % (len(kov.pack(PLAIN, True)), 30 - len(kov.pack(PLAIN, True))),
             stderr=b"1 read, 0 skipped, 0 failed\n"),
        case("info --json prints the records as a JSON array", ["info", "--json", "a.kov"], {"a.kov": PACKED},
             stdout=INFO_JSON % (len(kov.pack(PLAIN, True)), 25 - len(kov.pack(PLAIN, True))), stderr=b"1 read, 0 skipped, 0 failed\n"),
        case("info --json writes a name that is not UTF-8 with replacement characters (no surrogate, no overlong), "
             "its bytes in path_bytes",
             ["info", "--json", os.fsdecode(b"\xed\xa0\x80.kov")], {os.fsdecode(b"\xed\xa0\x80.kov"): PACKED},
             stdout=INFO_JSON.replace(b'"a.kov"', b'"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.kov", "path_bytes": "eda0802e6b6f76"')
             % (len(kov.pack(PLAIN, True)), 25 - len(kov.pack(PLAIN, True))),
             stderr=b"1 read, 0 skipped, 0 failed\n", posix_only=True),
        case("info --json keeps two names that are not UTF-8 apart, each with the bytes that open it again",
             ["info", "--json", "d"], {os.fsdecode(b"d/x\xff.kov"): PACKED, os.fsdecode(b"d/x\xfe.kov"): DAMAGED,
                                       "d/\u00e9.kov": PACKED},
             rc=1, ordered=True,
             stdout=b"[\n  " + b",\n  ".join([
                 b'{"path": "d/x\xef\xbf\xbd.kov", "path_bytes": "642f78fe2e6b6f76", '
                 b'"error": "damaged: a copy reaches before the start of the output"}',
                 info_record(b"d/x\xef\xbf\xbd.kov\", \"path_bytes\": \"642f78ff2e6b6f76", PACKED, kov.pack(PLAIN, True)),
                 info_record(b"d/\xc3\xa9.kov", PACKED, kov.pack(PLAIN, True))]) + b"\n]\n",
             stderr=None, posix_only=True),
        case("info --json of no containers is an empty array, and the folder is named", ["info", "--json", "empty"],
             {"empty/": None}, rc=1, stdout=b"[]\n",
             stderr=b"kovtool: empty: no .kov containers found\n0 read, 0 skipped, 0 failed\n"),
        case("info --json: the records in the order of the paths at every -j, a damaged container's with its error",
             ["info", "--json", "res", "a.kov", "gone.kov"],
             {"res/0.kov": noise_kov, **{"res/%d.kov" % i: PACKED for i in range(1, 9)}, "res/5.kov": DAMAGED,
              "a.kov": text_kov}, rc=1, ordered=True,
             stdout=b"[\n  " + b",\n  ".join(
                 [info_record(b"res/0.kov", noise_kov, kov.pack(NOISE, True))]
                 + [info_record(b"res/%d.kov" % i, PACKED, kov.pack(PLAIN, True)) for i in range(1, 5)]
                 + [b'{"path": "res/5.kov", "error": "damaged: a copy reaches before the start of the output"}']
                 + [info_record(b"res/%d.kov" % i, PACKED, kov.pack(PLAIN, True)) for i in range(6, 9)]
                 + [info_record(b"a.kov", text_kov, text_best),
                    b'{"path": "gone.kov", "error": "cannot be read: No such file or directory"}']) + b"\n]\n",
             stderr=b"kovtool: gone.kov: cannot be read: No such file or directory\n"
                    b"kovtool: res/5.kov: damaged: a copy reaches before the start of the output\n"
                    b"9 read, 0 skipped, 2 failed\n"),
        case("info: a foreign encoder's longer fill can beat --best", ["info", "f.kov"], {"f.kov": LONG_FILL},
             stdout=b"f.kov: flag bits 2, data length 2, original length 200; container 19 bytes, file 19 bytes, "
                    b"ratio 0.095; exact no; --best %d bytes (%d larger)\n"
                    % (len(kov.pack(b"a" * 200, True)), len(kov.pack(b"a" * 200, True)) - 19),
             stderr=b"1 read, 0 skipped, 0 failed\n"),
        case("info: a damaged container fails", ["info", "bad.kov"], {"bad.kov": DAMAGED}, rc=1,
             stderr=b"kovtool: bad.kov: damaged: a copy reaches before the start of the output\n"
                    b"0 read, 0 skipped, 1 failed\n"),

        # What stands at an output name: only a regular file of the user's is
        # compared with or replaced; a link is never followed.
        case("unpack: a link at the output name is left alone, and what it names too", ["unpack", "mod"],
             {"mod/intro.txt.kov": PACKED, "mod/intro.txt": Link("../victim"), "victim": b"secret"}, rc=1,
             stdout=unpacked(failed=1),
             stderr=b"kovtool: mod/intro.txt.kov: mod/intro.txt is a symbolic link, left alone (-f replaces the "
                    b"link, not what it names)\n", posix_only=True),
        case("unpack -f replaces the link with the file, never what it names", ["unpack", "-f", "mod"],
             {"mod/intro.txt.kov": PACKED, "mod/intro.txt": Link("../victim"), "victim": b"secret"},
             stdout=unpacked(written=1), after={"mod/intro.txt.kov": PACKED, "mod/intro.txt": PLAIN,
                                                "victim": b"secret"}, posix_only=True),
        case("pack: a link at NAME.kov is left alone, a device it names too", ["pack", "tree"],
             {"tree/readme": PLAIN, "tree/readme.kov": Link("/dev/full"), "tree/a": PLAIN}, rc=1,
             stdout=summary(written=1, failed=1),
             stderr=b"kovtool: tree/readme: tree/readme.kov is a symbolic link, left alone (-f replaces the link, "
                    b"not what it names)\n",
             after={"tree/readme": PLAIN, "tree/readme.kov": Link("/dev/full"), "tree/a": PLAIN,
                    "tree/a.kov": PACKED}, posix_only=True),
        case("pack keeps a file at NAME.kov that is no container at all, and the run fails", ["pack", "s", "a"],
             {"s": PLAIN, "s.kov": b"my own notes", "a": PLAIN}, rc=1, stdout=summary(written=1, failed=1),
             stderr=b"kovtool: s: s.kov is not a .kov container, left alone (-f replaces it)\n",
             after={"s": PLAIN, "s.kov": b"my own notes", "a": PLAIN, "a.kov": PACKED}),
        case("pack -q still names a file at NAME.kov that is no container, and the run fails", ["-q", "pack", "s"],
             {"s": PLAIN, "s.kov": b"my own notes"}, rc=1,
             stderr=b"kovtool: s: s.kov is not a .kov container, left alone (-f replaces it)\n"),
        case("pack -f replaces it", ["pack", "-f", "s"], {"s": PLAIN, "s.kov": b"my own notes"},
             stdout=summary(written=1), after={"s": PLAIN, "s.kov": PACKED}),
        case("unpack: a FIFO at the output name is neither read nor written, nothing waits", ["unpack", "res"],
             {"res/a.kov": PACKED, "res/b.kov": PACKED, "res/b": Fifo()}, rc=1, stdout=unpacked(written=1, failed=1),
             stderr=b"kovtool: res/b.kov: res/b is not a regular file (a FIFO, a device or a socket), left alone\n",
             after={"res/a.kov": PACKED, "res/a": PLAIN, "res/b.kov": PACKED, "res/b": Fifo()}, posix_only=True),
        case("pack: a FIFO at NAME.kov is not written", ["pack", "res/t"], {"res/t": PLAIN, "res/t.kov": Fifo()},
             rc=1, stdout=summary(failed=1),
             stderr=b"kovtool: res/t: res/t.kov is not a regular file (a FIFO, a device or a socket), left alone\n",
             posix_only=True),
        case("pack in a shared sticky folder: another user's FIFO at NAME.kov gets nothing", ["pack", "tmp"],
             {"tmp/": 0o1777, "tmp/vsecret.txt": Owned(PLAIN, USER), "tmp/vsecret.txt.kov": Owned(Fifo(), OTHER)},
             rc=1, stdout=summary(failed=1),
             stderr=b"kovtool: tmp/vsecret.txt: tmp/vsecret.txt.kov belongs to another user in a folder that anyone "
                    b"may write, left alone\n", user=USER),
        case("unpack -f in a shared sticky folder: another user's file at the output name is refused",
             ["unpack", "-f", "tmp/a.kov"], {"tmp/": 0o1777, "tmp/a.kov": Owned(PACKED, USER),
                                            "tmp/a": Owned(b"theirs", OTHER)}, rc=1, stdout=unpacked(failed=1),
             stderr=b"kovtool: tmp/a.kov: tmp/a belongs to another user in a folder that anyone may write, left "
                    b"alone\n", user=USER),
        case("pack removes the staging file a killed run of the user's left, names it, never packs one",
             ["pack", "d"], {"d/a": PLAIN, "d/.kovAb12Cd": Leftover(b"partial", b"kov %d" % dead_pid()),
                             "d/.kovZz99zz": b"not marked"},
             stdout=summary(written=1, skipped=1),
             stderr=b"kovtool: d/.kovAb12Cd: removed, a staging file left by a run that ended\n"
                    b"kovtool: d/.kovZz99zz: skipped: named as kov's staging files are (one left by a run that "
                    b"was killed, or in use)\n",
             after={"d/a": PLAIN, "d/a.kov": PACKED, "d/.kovZz99zz": b"not marked"}, posix_only=True),
        # A file kovtool did not make is never removed, whatever its name and
        # bits: a user's dotfiles; .kovignore, made under umask 077, has 0600.
        # info and test remove nothing at all, not even a killed run's file.
        case("info removes nothing: the user's .kov dotfiles and a killed run's file stay", ["info", "res"],
             {**dotfiles, "res/.kovAb12Cd": leftover}, stdout=None, stderr=b"1 read, 0 skipped, 0 failed\n",
             after={**kept, "res/.kovAb12Cd": b"partial"}, posix_only=True),
        case("test removes nothing: the user's .kov dotfiles and a killed run's file stay", ["test", "res"],
             {**dotfiles, "res/.kovAb12Cd": leftover}, stdout=tested(decode=1),
             after={**kept, "res/.kovAb12Cd": b"partial"}, posix_only=True),
        case("pack keeps the user's .kov dotfiles, skipping them, and removes only the killed run's file",
             ["pack", "res"], {**dotfiles, "res/b": PLAIN, "res/.kovAb12Cd": leftover},
             stdout=summary(written=1, skipped=3), stderr=b"kovtool: res/.kovAb12Cd: removed, a staging file left by "
             b"a run that ended\n" + b"".join(b"kovtool: res/%s: skipped: named as kov's staging files are (one left "
                                              b"by a run that was killed, or in use)\n" % n
                                              for n in (b".kovconfig", b".kovignore", b".kovsecret")),
             after={**kept, "res/b": PLAIN, "res/b.kov": PACKED}, posix_only=True),
        case("pack -n removes nothing: a killed run's file stays, and is named as one the run would skip",
             ["pack", "-n", "d"], {"d/a": PLAIN, "d/.kovAb12Cd": Leftover(b"partial", b"kov %d" % dead_pid())},
             stdout=b"d/a -> d/a.kov: would be written, 10 -> 25 bytes\n"
                    b"dry run, nothing written: 1 would be written (0 replacing a file), 0 unchanged, 1 skipped, "
                    b"0 failed\n",
             stderr=b"kovtool: d/.kovAb12Cd: skipped: named as kov's staging files are (one left by a run that "
                    b"was killed, or in use)\n",
             after={"d/a": PLAIN, "d/.kovAb12Cd": b"partial"}, posix_only=True),
        case("unpack keeps the user's .kov dotfiles", ["unpack", "res"], dotfiles,
             stdout=unpacked(written=1), after={**kept, "res/a": PLAIN}, posix_only=True),
        case("pack as a user without root's power: their .kovbackup stays, another user's marked file too",
             ["pack", "home"], {"home/a": Owned(PLAIN, USER), "home/.kovbackup": (Owned(b"old", USER), 0o600),
                                "home/.kovAb12Cd": Owned(leftover, OTHER)},
             stdout=summary(written=1, skipped=2),
             stderr=b"".join(b"kovtool: home/%s: skipped: named as kov's staging files are (one left by a run that was "
                             b"killed, or in use)\n" % n for n in (b".kovAb12Cd", b".kovbackup")),
             after={"home/a": PLAIN, "home/a.kov": PACKED, "home/.kovbackup": b"old", "home/.kovAb12Cd": b"partial"},
             user=USER),
        # Windows alters names that end in a dot or a space, and opens a
        # device for CON, AUX, NUL, ... whatever follows the name.
        case("unpack: outputs Windows would rename are refused, so none replaces another", ["unpack", "d"],
             {"d/a.kov": PACKED, "d/a..kov": PACKED, "d/a .kov": PACKED}, rc=1, stdout=unpacked(written=1, failed=2),
             stderr=b"kovtool: d/a .kov: its output d/a : a name Windows would change (it ends in a dot or a "
                    b"space)\nkovtool: d/a..kov: its output d/a.: a name Windows would change (it ends in a dot or "
                    b"a space)\n",
             after={"d/a.kov": PACKED, "d/a..kov": PACKED, "d/a .kov": PACKED, "d/a": PLAIN}, windows_only=True),
        case("a walk skips names Windows keeps for devices, never opening them", ["unpack", "d"],
             {"d/aux.txt.kov": PACKED, "d/con.txt.kov": PACKED, "d/NUL.kov": PACKED, "d/Com1 .x.kov": PACKED,
              "d/lpt9.kov": PACKED, "d/ok.kov": PACKED}, stdout=unpacked(written=1, skipped=5),
             stderr=b"".join(b"kovtool: d/%s: skipped: a name Windows keeps for a device\n" % n
                             for n in (b"Com1 .x.kov", b"NUL.kov", b"aux.txt.kov", b"con.txt.kov", b"lpt9.kov")),
             after={"d/aux.txt.kov": PACKED, "d/con.txt.kov": PACKED, "d/NUL.kov": PACKED, "d/Com1 .x.kov": PACKED,
                    "d/lpt9.kov": PACKED, "d/ok.kov": PACKED, "d/ok": PLAIN}, windows_only=True),

        # Memory follows what a container makes, not what its header claims.
        case("a header that claims 4 GiB over 4 MB of flags is refused before anything is allocated",
             ["test", "."], {"a.kov": BOMB, "b.kov": BOMB}, rc=1, vmem=512 << 20, stdout=tested(failed=2),
             stderr=b"kovtool: ./a.kov: damaged: the original length is more than its tokens can make\n"
                    b"kovtool: ./b.kov: damaged: the original length is more than its tokens can make\n"),
        case("files that together pass the memory limit are worked on in turn", ["test", "."],
             {"a.kov": fills(600 << 20, 97), "b.kov": fills(600 << 20, 98)}, vmem=1 << 30,
             stdout=tested(decode=2)),
        # Up to the format's limit: past 2^31 bytes, what the encoders take.
        case("info of a container of 2^31 + 1000 bytes", ["info", "--json", "big.kov"], {"big.kov": big},
             stdout=b'[\n  {"path": "big.kov", "flag_bits": %d, "data_length": %d, "original_length": %d, '
                    b'"container_size": %d, "file_size": %d, "ratio": %.3f, "exact": false, "best_size": null, '
                    b'"best_saving": null}\n]\n'
                    % (int.from_bytes(big[4:8], "little"), int.from_bytes(big[8:12], "little"), HUGE, len(big),
                       len(big), len(big) / HUGE),
             stderr=b"1 read, 0 skipped, 0 failed\n", both_j=False, memory=5 << 30),
        case("pack keeps the container of an untouched file of 2^31 + 1000 bytes", ["pack", "big"],
             {"big": HUGE, "big.kov": big}, stdout=summary(kept=1), both_j=False, memory=5 << 30),

        # The walk.
        case("a link to a file is followed, a link to a folder is not (no loop)", ["-v", "test", "res"],
             {"res/a.kov": PACKED, "res/up/": Link(".."), "res/here/": Link("."), "res/b.kov": Link("a.kov")},
             stdout=b"res/here: a link to a folder, not followed\nres/up: a link to a folder, not followed\n"
                    b"res/a.kov: decodes (no file to compare with)\nres/b.kov: decodes (no file to compare with)\n" + tested(decode=2), posix_only=True),
        case("a link to a folder named as the path is walked; the links below it are not", ["-v", "test", "res"],
             {"real/a.kov": PACKED, "real/up/": Link(".."), "res/": Link("real")},
             stdout=b"res/up: a link to a folder, not followed\nres/a.kov: decodes (no file to compare with)\n" + tested(decode=1),
             posix_only=True),
        case("a link loop between files fails", ["test", "res"], {"res/x.kov": Link("y.kov"),
                                                                    "res/y.kov": Link("x.kov")},
             rc=1, stdout=tested(failed=2),
             stderr=b"kovtool: res/x.kov: cannot be read: Too many levels of symbolic links\n"
                    b"kovtool: res/y.kov: cannot be read: Too many levels of symbolic links\n", posix_only=True),
        case("a FIFO in the tree is skipped", ["test", "res"], {"res/a.kov": PACKED, "res/f.kov": Fifo()},
             stdout=tested(decode=1, skipped=1), stderr=b"kovtool: res/f.kov: skipped: not a regular file\n",
             posix_only=True),
        case("an unreadable container fails, the others go on", ["unpack", "res"],
             {"res/a.kov": PACKED, "res/b.kov": (PACKED, 0o000)}, rc=1, stdout=unpacked(written=1, failed=1),
             stderr=b"kovtool: res/b.kov: cannot be opened: Permission denied\n",
             after={"res/a.kov": PACKED, "res/b.kov": PACKED, "res/a": PLAIN}, unprivileged=True),
        case("a folder that cannot be listed fails", ["test", "res"], {"res/a.kov": PACKED, "res/locked/": 0o000},
             rc=1, stdout=tested(decode=1, failed=1),
             stderr=b"kovtool: res/locked: cannot be read: Permission denied\n", unprivileged=True),
        case("a named folder that cannot be listed fails, --exclude or not", ["test", "--exclude", "x", "locked"],
             {"locked/a.kov": PACKED, "locked/": 0o000}, rc=1, stdout=tested(failed=1),
             stderr=b"kovtool: locked: cannot be read: Permission denied\n", unprivileged=True),
        case("a read-only folder: the outputs fail, nothing is left", ["unpack", "ro"],
             {"ro/a.kov": PACKED, "ro/": 0o555}, rc=1, stdout=unpacked(failed=1),
             stderr=b"kovtool: ro/a.kov: cannot write ro/a: Permission denied\n", unprivileged=True),
        case("a read-only folder: a dry run fails the outputs as the run would", ["pack", "-n", "ro"],
             {"ro/a": PLAIN, "ro/": 0o555}, rc=1,
             stdout=b"dry run, nothing written: 0 would be written (0 replacing a file), 0 unchanged, 0 skipped, "
                    b"1 failed\n",
             stderr=b"kovtool: ro/a: cannot write ro/a.kov: Permission denied\n", unprivileged=True),
    ]


def start_up(c):
    """What the child does before it starts the program: its limits and a
    closed standard output."""
    def prepare():
        if c["fsize"] is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (c["fsize"], c["fsize"]))
        if c["nofile"] is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (c["nofile"], c["nofile"]))
        if c["vmem"] is not None:
            resource.setrlimit(resource.RLIMIT_AS, (c["vmem"], c["vmem"]))
        if c["out"] == "closed":
            os.close(1)
    return prepare


class Runner:
    def __init__(self, command, windows):
        self.command = command
        self.windows = windows
        self.tally = Tally()

    def once(self, c, jobs):
        """Runs the case in a fresh folder: (problems, stdout, stderr)."""
        work = tempfile.mkdtemp(prefix="kovtool-")
        threads = []
        try:
            modes = make_tree(work, c["files"], threads, open_to_all=c["unprivileged"] or c["user"] is not None)
            for name, t in c["times"].items():
                os.utime(os.path.join(work, name), ns=(t * 10 ** 9, t * 10 ** 9))
            for name, to in c["hard_links"].items():
                os.link(os.path.join(work, to), os.path.join(work, name))
            identity = lambda name: (lambda st: (st.st_ino, st.st_nlink))(os.lstat(os.path.join(work, name)))
            files_before = {name: identity(name) for name in c["kept_files"]}
            command = unprivileged() + self.command if c["unprivileged"] else self.command
            if c["user"] is not None:
                command = as_user(c["user"]) + self.command
            argv = (["-j", str(jobs)] if jobs else []) + c["argv"]
            stdout, streams = subprocess.PIPE, []
            if c["out"] == "full":
                stdout = os.open("/dev/full", os.O_WRONLY)
                streams.append(stdout)
            elif c["out"] == "broken":
                reader, stdout = os.pipe()
                os.close(reader)
                streams.append(stdout)
            try:
                p = run(command + argv, self.windows, stdout=stdout, cwd=os.path.join(work, c["cwd"]),
                        input=c["stdin"], timeout=120, preexec_fn=None if self.windows else start_up(c))
            except subprocess.TimeoutExpired:
                return ["no end within 120 seconds"], b"", b""
            finally:
                for fd in streams:
                    os.close(fd)
            for name in modes:
                if os.path.lexists(os.path.join(work, name)):  # one removed shows as missing below
                    os.chmod(os.path.join(work, name), 0o755)
            problems = []
            if p.returncode != c["rc"]:
                problems.append("status %d, expected %d" % (p.returncode, c["rc"]))
            want = c["after"] if c["after"] is not None else c["files"]
            problems += compare_folder(work, want)
            for name, t in c["after_times"].items():
                have = os.stat(os.path.join(work, name)).st_mtime_ns if os.path.exists(os.path.join(work, name)) else None
                if have != t * 10 ** 9:
                    problems.append("%s was modified at %s ns, expected %d s" % (name, have, t))
            for name, was in files_before.items():
                have = identity(name) if os.path.lexists(os.path.join(work, name)) else None
                if have != was:
                    problems.append("%s is (inode, links) %s, expected the same file %s" % (name, have, was))
            return problems, untimed(p.stdout or b"", c["sizes"]), untimed(p.stderr, c["sizes"])
        finally:
            for t in threads:
                t.release()
            shutil.rmtree(work, ignore_errors=True)

    def check(self, c):
        problems, out, err = self.once(c, 1 if c["both_j"] else None)
        for stream, got, want in (("stdout", out, c["stdout"]), ("stderr", err, c["stderr"])):
            # Standard output carries a file's bytes with -c or "-" (pack, unpack).
            data = stream == "stdout" and ("-c" in c["argv"] or c["argv"][-1:] == ["-"]) and \
                any(command in c["argv"] for command in ("pack", "unpack"))
            if want is not None and self.windows and not data and not isinstance(want, Contains):
                want = want.replace(b"/", b"\\\\" if "--json" in c["argv"] and stream == "stdout" else b"\\")
            if want is not None and not (want.matches(got) if isinstance(want, Contains) else got == want):
                problems.append("%s %r\n   expected %r" % (stream, got[:300], want if isinstance(want, Contains)
                                                           else want[:300]))
        self.tally.report(c["name"], problems)
        if c["both_j"]:
            problems, out8, err8 = self.once(c, 8)
            for stream, got, first in (("stdout", out8, out), ("stderr", err8, err)):
                if (got != first) if c["ordered"] and stream == "stdout" else \
                        sorted(got.split(b"\n")) != sorted(first.split(b"\n")):
                    problems.append("%s with -j 8 %r\n   with -j 1 %r" % (stream, got[:300], first[:300]))
            self.tally.report(c["name"] + " (-j 8)", problems)


def progress_case(runner):
    """On a terminal the progress line shows and is wiped before the summary.

    The cases above show that none is drawn when output is redirected."""
    work = tempfile.mkdtemp(prefix="kovtool-")
    problems = []
    try:
        for name, data in (("res/a", PLAIN), ("res/b", TEXT)):
            make(work, name, data, [])
        p, shown = terminal(runner.command + ["pack", "res"], work, stdout=subprocess.PIPE)
        if p.returncode != 0 or untimed(p.stdout, False) != summary(written=2):
            problems.append("status %d, stdout %r" % (p.returncode, p.stdout))
        if not shown.startswith(b"\r0/2 files, 0.0/0.0 MB, 0%, 0.0 MB/s ") or not re.search(rb"\r +\r$", shown):
            problems.append("terminal shows %r" % shown)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    runner.tally.report("a progress line on a terminal only", problems)


def terminal(command, cwd, stdout=subprocess.DEVNULL):
    """Runs `command` with standard error on a pseudo-terminal: the finished
    process and what the terminal showed."""
    primary, secondary = pty.openpty()
    p = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout, stderr=secondary, timeout=300)
    os.close(secondary)
    shown = b""
    while True:
        try:
            chunk = os.read(primary, 65536)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    os.close(primary)
    return p, shown


def progress_inside_case(runner):
    """One large file packed the smallest way: the progress line moves
    while it is in hand, with its share done and the time left."""
    work = tempfile.mkdtemp(prefix="kovtool-")
    problems = []
    try:
        # Four letters at random: many short matches. With -j 1 the codec has
        # one thread, so --best takes about a second: the line is drawn at most
        # every 100 ms, and the smallest parse on every CPU would be done in a
        # few of those.
        make(work, "big", random.Random(3).randbytes(16 << 20).translate(bytes(97 + i % 4 for i in range(256))), [])
        p, shown = terminal(runner.command + ["-j", "1", "pack", "--best", "big"], work)
        inside = [m for m in re.finditer(rb"\r0/1 files, ([\d.]+)/16\.8 MB, (\d+)%, [\d.]+ MB/s, \d+ (s|min) left ", shown)
                  if 0 < float(m.group(1)) < 16.8 and 0 < int(m.group(2)) < 100]
        if p.returncode != 0 or len({m.group(1) for m in inside}) < 2:
            problems.append("status %d; the terminal shows %r" % (p.returncode, shown[:600]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    runner.tally.report("the progress line moves inside one file, with its share and the time left", problems)


def signal_case(runner, kov):
    """SIGINT in the middle of a batch.

    The process ends by the signal. No partial or temporary file is left.
    An existing container is as it was."""
    work = tempfile.mkdtemp(prefix="kovtool-")
    problems = []
    try:
        old = kov.pack(b"an old file, whose container an interrupted run must leave alone")
        # Four letters at random: many short matches, so --best takes seconds.
        big = random.Random(3).randbytes(24 << 20).translate(bytes(97 + i % 4 for i in range(256)))
        files = {"res/big": big, "res/big.kov": old, "res/a": PLAIN}
        for name, data in files.items():
            make(work, name, data, [])
        p = subprocess.Popen(runner.command + ["-q", "pack", "--best", "res"], cwd=work,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(1.0)  # well inside the seconds --best takes
        if p.poll() is not None:
            problems.append("the run ended before the signal (status %d)" % p.returncode)
        p.send_signal(signal.SIGINT)
        p.communicate(timeout=60)
        if p.returncode != -signal.SIGINT:
            problems.append("status %d, expected death by SIGINT" % p.returncode)
        # The small file may have been named before the signal; never a partial one.
        left = compare_folder(work, dict(files, **{"res/a.kov": kov.pack(PLAIN, True)}))
        if left and compare_folder(work, files):
            problems += left
    finally:
        shutil.rmtree(work, ignore_errors=True)
    runner.tally.report("SIGINT during a batch leaves no partial file", problems)


def staging_files(work):
    """The staging files (".kov" and six letters or digits) anywhere under `work`."""
    return [os.path.join(root, n) for root, dirs, files in os.walk(work) for n in files
            if re.fullmatch(r"\.kov[A-Za-z0-9]{6}", n)]


def many_signals_case(runner):
    """Signals at random moments of -j 15 runs over many files.

    The runs:
    - unpack -f, where the outputs exist, so each is replaced through a
      staging name;
    - pack -f, where the file system has no unnamed files, so each output
      is staged under a name.
    SIGINT and SIGTERM leave no staging file and every output whole. After
    SIGKILL the next run in the folder removes what the killed one left.
    That holds also for a user without root's power to open any file (as
    nobody, when the tests run as root)."""
    work = tempfile.mkdtemp(prefix="kovtool-")
    problems = []
    rng = random.Random(19)
    names = ["tree/%02d/%d" % (i % 30, i) for i in range(3000)]
    named = without_unnamed_files()
    try:
        for n in names:
            make(work, n + ".kov", PACKED, [])
            make(work, n, PLAIN, [])
        runs = [(["unpack", "-f"], None, [])] + ([(["pack", "-f"], named, [])] if named else [])
        plan = [(r, s) for r in runs for s in [signal.SIGINT] * 6 + [signal.SIGTERM] * 3 + [signal.SIGKILL] * 3]
        nobody = unprivileged()
        if named and nobody:
            plan += [((["pack", "-f"], named, nobody), signal.SIGKILL)] * 2
        for (command, start, user), sig in plan:
            if user:  # every file there may be replaced by anyone
                for root, dirs, files, rootfd in os.fwalk(work):
                    os.chmod(".", 0o777, dir_fd=rootfd)
                    for n in files:
                        os.chmod(n, 0o666, dir_fd=rootfd)
            p = subprocess.Popen(user + runner.command + ["-q", "-j", "15"] + command + ["tree"], cwd=work,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 preexec_fn=start)
            time.sleep(rng.uniform(0.02, 0.2))
            p.send_signal(sig)
            p.wait(timeout=60)
            what = "%s %s%s" % (command[0], signal.Signals(sig).name, " as nobody" if user else "")
            if sig == signal.SIGKILL:  # the next run for the same outputs cleans up; test writes nothing
                before = staging_files(work)
                subprocess.run(user + runner.command + ["-q", "test", "tree"], cwd=work, capture_output=True,
                               timeout=60)
                if staging_files(work) != before:
                    problems.append("after %s: test removed a staging file" % what)
                subprocess.run(user + runner.command + ["-q", "-j", "15"] + command + ["tree"], cwd=work,
                               capture_output=True, timeout=60, preexec_fn=start)
            left = staging_files(work)
            if left:
                problems.append("after %s: %d staging files left, such as %s" % (what, len(left), left[0]))
                for f in left:
                    os.unlink(f)
            for n in names:
                with open(os.path.join(work, n), "rb") as f, open(os.path.join(work, n + ".kov"), "rb") as g:
                    if f.read() != PLAIN or g.read() != PACKED:
                        problems.append("after %s: %s or its container is not whole" % (what, n))
                        break
    finally:
        shutil.rmtree(work, ignore_errors=True)
    runner.tally.report("signals during runs of -j 15 leave no staging file; a killed run's are removed", problems)


def snapshot(work):
    """Every entry under `work`, and `work` itself: its modification time and
    a file's bytes (a link's target)."""
    seen = {".": os.lstat(work).st_mtime_ns}
    for root, dirs, files in os.walk(work):
        for n in dirs + files:
            path = os.path.join(root, n)
            st = os.lstat(path)
            if os.path.islink(path):
                what = os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    what = f.read()
            else:
                what = None
            seen[os.path.relpath(path, work)] = (st.st_mtime_ns, what)
    return seen


def dry_run_case(runner, kov):
    """pack and unpack -n.

    The folder stays as it was, byte for byte and to the nanosecond. The
    folders' times stay too: nothing was made and removed. The real run that
    follows then does what the dry run said, file for file. Its -v lines are
    the dry run's without "would ...". It has the same messages, counts,
    bytes and status."""
    edited_best = kov.pack(EDITED, True)
    slot = lambda size: PACKED + b"\0" * (size - len(PACKED))
    archive = {"res/t": EDITED, "res/t.kov": slot(len(edited_best)), "res/u": EDITED,
               "res/u.kov": slot(len(edited_best) - 1), "res/B": PLAIN, "res/B.KOV": PACKED, "res/new": PLAIN,
               "res/s": PLAIN, "res/s.kov": b"my own notes", "res/sub/a": PLAIN, "res/sub/a.kov": DAMAGED + bytes(20)}
    unpacks = {"res/a.kov": PACKED, "res/a": PLAIN, "res/t.kov": kov.pack(TEXT), "res/t": EDITED,
               "res/n.kov": PACKED, "res/bad.kov": DAMAGED}
    variants = [
        # argv, files, the dry run's standard output exactly (None: not pinned)
        (["pack", "--existing", "--fit", "res"], archive,
         b"res/new: new, not packed (no container beside it)\nres/B: unchanged\n"
         b"res/sub/a -> res/sub/a.kov: would replace the file there, 10 -> 25 bytes\n"
         b"res/t -> res/t.kov: would replace the file there, %d -> %d bytes, the smallest\n"
         b"dry run, nothing written: 2 would be written (2 replacing a file), 1 unchanged, 1 new left alone, "
         b"0 skipped, 1 did not fit, 1 failed; %d bytes in, %d out, T s\n"
         % (len(EDITED), len(edited_best), 10 + 10 + len(EDITED) * 2, 25 + len(edited_best))),
        (["pack", "-o", "out", "res"], {"res/a": PLAIN, "res/d/b": TEXT}, None),
        (["unpack", "res"], unpacks, None),
        (["unpack", "-f", "res"], unpacks, None),
        (["unpack", "-o", "out", "res"], unpacks, None),
    ]
    old = 1000000000 * 10 ** 9  # 2001: any write since shows
    for argv, files, exact in variants:
        problems = []
        work = tempfile.mkdtemp(prefix="kovtool-")
        try:
            make_tree(work, files, [])
            for root, dirs, names in os.walk(work, topdown=False):
                for n in dirs + names:
                    os.utime(os.path.join(root, n), ns=(old, old))
            os.utime(work, ns=(old, old))
            before = snapshot(work)
            dry = run(runner.command + ["-j", "1", argv[0], "-n"] + argv[1:], runner.windows, cwd=work, timeout=60)
            if snapshot(work) != before:
                problems.append("the dry run changed the folder")
            dry_out = untimed(dry.stdout, True)
            if exact is not None and dry_out != (exact.replace(b"/", b"\\") if runner.windows else exact):
                problems.append("dry run's stdout %r\n   expected %r" % (dry_out, exact))
            real = run(runner.command + ["-j", "1", "-v"] + argv, runner.windows, cwd=work, timeout=60)
            said = [re.sub(rb": would (be written|replace the file there), ", b": ", line)
                    for line in dry_out.split(b"\n")[:-2]]
            summary_said = re.sub(rb"^dry run, nothing written: (\d+) would be written \(\d+ replacing a file\)",
                                  rb"\1 written", dry_out.split(b"\n")[-2])
            done = untimed(real.stdout, True).split(b"\n")
            if dry.returncode != real.returncode or sorted(said) != sorted(done[:-2]) or summary_said != done[-2] \
                    or sorted(dry.stderr.split(b"\n")) != sorted(real.stderr.split(b"\n")):
                problems.append("the dry run said (status %d) %r %r\n   the run did (status %d) %r %r"
                                % (dry.returncode, dry_out, dry.stderr, real.returncode, real.stdout, real.stderr))
            replacing = int(re.search(rb"\((\d+) replacing", dry_out).group(1))
            if replacing != dry_out.count(b": would replace the file there, "):
                problems.append("the count of files replaced is not the lines' %r" % dry_out)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        runner.tally.report("%s -n writes nothing and says what %s then does" % (" ".join(argv), argv[0]), problems)


def mapped_cases(runner):
    """pack --best of a file once it is mapped (as /proc shows).

    - A cut of ten bytes fails that file. (They lie in a page still mapped,
      so there is no fault: they read as zeros.)
    - A SIGBUS sent by another process ends the run by that signal.
    Either way nothing is left at big.kov, and no staging file."""
    big = random.Random(8).randbytes(32 << 20)  # --best: a run of about a second
    for what in ("cut by ten bytes", "sent SIGBUS"):
        work = tempfile.mkdtemp(prefix="kovtool-")
        problems = []
        try:
            path = os.path.join(os.path.realpath(work), "big")
            with open(path, "wb") as f:
                f.write(big)
            p = subprocess.Popen(runner.command + ["pack", "--best", "big"], cwd=work, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            deadline = time.monotonic() + 60
            while p.poll() is None and time.monotonic() < deadline:
                with open("/proc/%d/maps" % p.pid) as f:
                    if path in f.read():
                        break
            bus = what == "sent SIGBUS"
            if bus:
                p.send_signal(signal.SIGBUS)
            else:
                os.truncate(path, len(big) - 10)
            out, err = p.communicate(timeout=120)
            if p.returncode != (-signal.SIGBUS if bus else 1):
                problems.append("status %d" % p.returncode)
            if not bus and (untimed(out, False), err) != (
                    summary(failed=1), b"kovtool: big: cannot be read: the file shrank while it was read\n"):
                problems.append("stdout %r, stderr %r" % (out, err))
            problems += compare_folder(work, {"big": big if bus else big[:-10]})
        finally:
            shutil.rmtree(work, ignore_errors=True)
        runner.tally.report("pack --best, the input mapped, %s: nothing left at its output" % what, problems)


def swap_case(runner):
    """A subfolder swapped for a link while kovtool reads a container.

    The folder is one others may write. The swap is renameat2's
    RENAME_EXCHANGE, to a link to another folder.
    - Nothing is ever written in the other folder.
    - A folder whose job is running stays the one that was walked.
    - A folder the run let go of after the walk (more folders came after it)
      is refused."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    # 64 MiB of noise as runs of 127 literals: a container that takes a while to read and decode.
    noise = random.Random(5).randbytes(127 * 528000)
    body = b"".join(b"\x7f" + noise[i:i + 127] for i in range(0, len(noise), 127))
    tokens = len(noise) // 127
    flags = b"\x55" * (tokens // 4)  # four RUN tokens (kind 1) a byte
    big = b"KOV\0" + (2 * tokens).to_bytes(4, "little") + len(body).to_bytes(4, "little") \
        + len(noise).to_bytes(4, "little") + flags + body
    let_go = {"tree/a/big.kov": big, "tree/b/x.kov": PACKED, **{"tree/c%03d/" % i: None for i in range(100)}}
    variants = [
        # name, argv, files, the container read when the swap comes, rc, what the walked folder holds after,
        # standard error
        ("a folder swapped for a link mid-run: the output stays in the walked folder", ["unpack", "tree"],
         {"tree/sub/x.kov": big}, "/sub/x.kov", "sub", 0, {"x": noise, "x.kov": big}, b""),
        ("a folder swapped for a link after the run let it go: its file is refused", ["-j", "1", "unpack", "tree"],
         let_go, "/a/big.kov", "b", 1, {"x.kov": PACKED},
         b"kovtool: tree/b/x.kov: its folder has been replaced by a link since the walk, left alone\n"),
    ]
    for name, argv, files, read, folder, rc, left, stderr in variants:
        problems = []
        for attempt in range(3):
            work = tempfile.mkdtemp(prefix="kovtool-")
            try:
                make_tree(work, {**files, "victim/": None}, [])
                os.symlink("../victim", os.path.join(work, "tree/lnk"))
                p = subprocess.Popen(runner.command + ["-q"] + argv, cwd=work, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                swapped = False
                fds = "/proc/%d/fd" % p.pid
                while not swapped and p.poll() is None:
                    try:
                        reading = any(os.readlink(os.path.join(fds, n)).endswith(read) for n in os.listdir(fds))
                    except OSError:
                        continue
                    if reading:
                        if libc.renameat2(-100, os.path.join(work, "tree", folder).encode(), -100,
                                          os.path.join(work, "tree/lnk").encode(), 2) != 0:
                            raise OSError(ctypes.get_errno(), "renameat2")
                        swapped = True
                _, err = p.communicate(timeout=60)
                if not swapped:
                    continue  # the read ended before it was seen: again
                problems = []
                if p.returncode != rc or err != stderr:
                    problems.append("status %d, expected %d; stderr %r" % (p.returncode, rc, err))
                if os.listdir(os.path.join(work, "victim")):
                    problems.append("written into the other folder: %s" % os.listdir(os.path.join(work, "victim")))
                problems += compare_folder(os.path.join(work, "tree/lnk"), left)  # where the walked folder is now
                break
            finally:
                shutil.rmtree(work, ignore_errors=True)
        else:
            problems = ["the read of the container was never seen"]
        runner.tally.report(name, problems)


def skipped(c, sanitized):
    """Why the case cannot run here, or None."""
    if sanitized and c["vmem"] is not None:
        return "a sanitizer's shadow memory does not start under a limit on the address space"
    if c["memory"] is not None:
        if sanitized:
            return "a sanitizer's shadow memory leaves no room for gigabytes"
        available = os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
        if available < c["memory"]:
            return "needs %d MiB of memory, %d MiB available" % (c["memory"] >> 20, available >> 20)
    return None


def endless_input_case(runner):
    """A container on standard input followed by bytes without end: read up
    to the container's end, the run ends."""
    with tempfile.TemporaryFile() as out:
        p = subprocess.Popen(runner.command + ["test", "-"], stdin=subprocess.PIPE, stdout=out,
                             stderr=subprocess.DEVNULL)

        def feed():
            try:
                p.stdin.write(PACKED)
                while True:
                    p.stdin.write(bytes(65536))
            except (OSError, ValueError):  # the reader has gone, or the pipe was closed here
                pass

        threading.Thread(target=feed, daemon=True).start()
        problems = []
        try:
            p.wait(timeout=30)
            out.seek(0)
            got = out.read().replace(b"\r\n", b"\n")
            if p.returncode != 0 or untimed(got, False) != tested(decode=1):
                problems.append("status %d, stdout %r" % (p.returncode, got))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            problems.append("still reading after 30 s")
        try:
            p.stdin.close()
        except OSError:
            pass
    runner.tally.report("test - stops at the container's end of an endless standard input", problems)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kovtool", required=True, help="the program under test")
    ap.add_argument("--kov", required=True, help="kov, which makes the expected containers")
    ap.add_argument("--emulator", default="", help="command that runs them (e.g. wine)")
    ap.add_argument("--sanitized", action="store_true", help="the programs run under a sanitizer")
    ap.add_argument("--only", default="", help="run only the cases whose names match this regular expression")
    args = ap.parse_args()
    emulator = [args.emulator] if args.emulator else []
    windows = args.kovtool.endswith(".exe")
    r = Runner(emulator + [os.path.abspath(args.kovtool)], windows)
    kov = Oracle(emulator + [os.path.abspath(args.kov)])
    for c in cases(kov):
        if not re.search(args.only, c["name"]):
            continue
        why = skipped(c, args.sanitized)
        if why:
            print("skip", c["name"] + ":", why)
        elif c["user"] is not None and as_user(c["user"]) is None:
            print("skip", c["name"], "(needs root to run as two users)")
        elif not (windows and c["posix_only"]) and (windows or not c["windows_only"]):
            r.check(c)
    if args.only:
        return r.tally.close()
    endless_input_case(r)
    dry_run_case(r, kov)
    if not windows:
        progress_case(r)
        progress_inside_case(r)
        signal_case(r, kov)
        many_signals_case(r)
        mapped_cases(r)
        swap_case(r)
    return r.tally.close()


if __name__ == "__main__":
    sys.exit(main())
