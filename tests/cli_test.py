#!/usr/bin/env python3
"""Black-box tests of the kov program: each case runs it in a fresh folder and
checks the exit status, standard output and standard error byte for byte, and
exactly which files are left, with what content."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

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


def case(name, argv, files=None, rc=0, stdout=None, stderr=b"", after=None):
    """files: what the folder holds before; after: what it must hold after
    (default: unchanged). stdout None: not checked."""
    return dict(name=name, argv=argv, files=files or {}, rc=rc, stdout=stdout, stderr=stderr, after=after)


def damaged_cases():
    """Each class of damage: status 254, its message, and no output written
    (an existing output keeps its bytes)."""
    table = [
        ("shorter than a header", b"KOV\0\x02\0\0", b"Discorrect file format!\n"),
        ("foreign file", b"PK\x03\x04" + b"\0" * 20, b"Discorrect file format!\n"),
        ("data stream cut short", PACKED[:-1], b"Damaged file: the container is shorter than its header says!\n"),
        ("flag stream missing", container(4, 0, 0, b""),
         b"Damaged file: the container is shorter than its header says!\n"),
        ("original length beyond what the tokens make", container(2, 2, 256, b"\x80\xff\x61"),
         b"Damaged file: the original length is more than its tokens can make!\n"),
        ("huge original length is refused before allocating", container(2, 2, 0xFFFFFFFF, b"\x80\xff\x61"),
         b"Damaged file: the original length is more than its tokens can make!\n"),
        ("operands past the data stream", container(2, 1, 1, b"\x40\x05"),
         b"Damaged file: a token's operands run past the data stream!\n"),
        ("copy before the start", container(4, 3, 4, b"\x30a\x00\x23"),
         b"Damaged file: a copy reaches before the start of the output!\n"),
        ("more than the original length", container(2, 2, 3, b"\x80\x04a"),
         b"Damaged file: the tokens make more than the original length!\n"),
        ("less than the original length", container(2, 2, 5, b"\x80\x04a"),
         b"Damaged file: the tokens make less than the original length!\n"),
    ]
    out = []
    for name, data, message in table:
        out.append(case("damaged: " + name, ["bad.kov"], {"bad.kov": data}, 254, None, message))
        out.append(case("damaged, existing output kept: " + name, ["-i", "bad.kov", "-o", "keep"],
                        {"bad.kov": data, "keep": OLD}, 254, None, message))
    return out


CASES = [
    case("no arguments prints the banner and the usage", [], rc=0,
         stdout=b"KOV container tool, version 1.0.0\n" + usage()),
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
    case("a device as output is written directly", ["-i", "a.kov", "-o", "/dev/null"], {"a.kov": PACKED},
         stdout=extracted("a.kov", "/dev/null", mode=b"")),
    case("a full device fails the write", ["-c", "-i", "a", "-o", "/dev/full"], {"a": PLAIN}, 255, None,
         b"Failed to write to fd:[4], Error Code:[28]\n" + ABORT),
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
    case("2 GiB is refused before anything is read", ["big"], {"big": 2 ** 31}, 254, None,
         b"File too large: the input holds 2147483648 bytes, at most 2147483647 fit a container!\n"),
] + damaged_cases()


class Runner:
    def __init__(self, command):
        self.command = command
        self.failures = 0

    def run(self, c):
        work = tempfile.mkdtemp(prefix="kov-cli-")
        try:
            for name, data in c["files"].items():
                path = os.path.join(work, name)
                if name.endswith("/"):
                    os.makedirs(path)
                elif isinstance(data, int):  # a sparse file of that size
                    with open(path, "wb") as f:
                        f.truncate(data)
                else:
                    with open(path, "wb") as f:
                        f.write(data)
            p = subprocess.run(self.command + c["argv"], cwd=work, capture_output=True, stdin=subprocess.DEVNULL,
                               timeout=120)
            problems = []
            if p.returncode != c["rc"]:
                problems.append("status %d, expected %d" % (p.returncode, c["rc"]))
            if c["stdout"] is not None and p.stdout != c["stdout"]:
                problems.append("stdout %r\n   expected %r" % (p.stdout, c["stdout"]))
            if p.stderr != c["stderr"]:
                problems.append("stderr %r\n   expected %r" % (p.stderr, c["stderr"]))
            want = c["after"] if c["after"] is not None else c["files"]
            problems += compare_folder(work, want)
            self.report(c["name"], problems)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def report(self, name, problems):
        if problems:
            self.failures += 1
            print("FAIL", name)
            for p in problems:
                print("   ", p)
        else:
            print("ok  ", name)


def compare_folder(work, want):
    """The folder holds exactly the files of `want` (content None: any)."""
    problems = []
    have = set()
    for root, dirs, files in os.walk(work):
        rel = os.path.relpath(root, work)
        for d in dirs:
            have.add(os.path.normpath(os.path.join(rel, d)) + "/")
        for f in files:
            have.add(os.path.normpath(os.path.join(rel, f)))
    if have != set(want):
        problems.append("files %s, expected %s" % (sorted(have), sorted(want)))
    for name, data in want.items():
        path = os.path.join(work, name)
        if isinstance(data, bytes) and os.path.isfile(path):
            with open(path, "rb") as f:
                got = f.read()
            if got != data:
                problems.append("%s holds %r, expected %r" % (name, got[:80], data[:80]))
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kov", required=True, help="the program under test")
    ap.add_argument("--emulator", default="", help="command that runs it (e.g. wine)")
    args = ap.parse_args()
    command = ([args.emulator] if args.emulator else []) + [os.path.abspath(args.kov)]
    r = Runner(command)
    for c in CASES:
        r.run(c)
    total = len(CASES)
    print("%d passed, %d failed" % (total - r.failures, r.failures))
    return 1 if r.failures else 0


if __name__ == "__main__":
    sys.exit(main())
