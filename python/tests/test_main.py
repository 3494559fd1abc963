"""Tests of python -m kov as a black box: exit status, standard output and
error, and the files left behind."""

import os
import random
import signal
import subprocess
import sys
import time

import pytest
from containers import PACKED, PLAIN, PROGRAM

import kov

DATA = b"".join(b"%d tra la la, " % (i % 97) for i in range(5000))
DAMAGED = PACKED[:-1]
CUT = "python -m kov: {}: the container is shorter than its header says\n"


def run(args, cwd, stdin=b""):
    p = subprocess.run([sys.executable, "-m", "kov", *args], input=stdin, capture_output=True, cwd=cwd)
    return p.returncode, p.stdout, p.stderr.decode()


def program(option, path):
    out = path.parent / "by-the-program"
    subprocess.run([PROGRAM, "-q", option, "-i", str(path), "-o", str(out)], check=True)
    packed = out.read_bytes()
    out.unlink()
    return packed


def folder(tmp_path, files):
    for name, content in files.items():
        (tmp_path / name).write_bytes(content)
    return tmp_path


def files_in(tmp_path):
    return {p.name: p.read_bytes() for p in tmp_path.iterdir()}


CASES = [
    # (name, args, files before, status, stdout, stderr, files after; None: as before, "-c"/"-b": the program's)
    ("packs into FILE.kov, keeping FILE", ["a"], {"a": DATA}, 0, b"", "", {"a": DATA, "a.kov": "-c"}),
    ("-b packs as kov -b", ["-b", "a"], {"a": DATA}, 0, b"", "", {"a": DATA, "a.kov": "-b"}),
    ("-d unpacks, keeping FILE.kov", ["-d", "a.kov"], {"a.kov": PACKED}, 0, b"", "",
     {"a.kov": PACKED, "a": PLAIN}),
    ("-c packs to standard output", ["-c", "a"], {"a": PLAIN}, 0, PACKED, "", None),
    ("-d -c unpacks to standard output", ["-dc", "a.kov", "a.kov"], {"a.kov": PACKED}, 0, PLAIN * 2, "", None),
    ("an existing output is kept", ["a"], {"a": PLAIN, "a.kov": b"mine"}, 1, b"",
     "python -m kov: a.kov already exists; not overwritten (-f replaces it)\n", None),
    ("an existing output is kept when unpacking", ["-d", "a.kov"], {"a.kov": PACKED, "a": b"mine"}, 1, b"",
     "python -m kov: a already exists; not overwritten (-f replaces it)\n", None),
    ("-f replaces it", ["-f", "a"], {"a": PLAIN, "a.kov": b"mine"}, 0, b"", "", {"a": PLAIN, "a.kov": PACKED}),
    ("a damaged container leaves nothing", ["-d", "bad.kov"], {"bad.kov": DAMAGED}, 1, b"", CUT.format("bad.kov"),
     None),
    ("nor over an existing file with -f", ["-df", "bad.kov"], {"bad.kov": DAMAGED, "bad": b"mine"}, 1, b"",
     CUT.format("bad.kov"), None),
    ("nor on standard output", ["-dc", "bad.kov"], {"bad.kov": DAMAGED}, 1, b"", CUT.format("bad.kov"), None),
    ("the other files are done", ["-d", "bad.kov", "missing.kov", "b", "a.kov"], {"bad.kov": DAMAGED,
     "a.kov": PACKED, "b": PLAIN}, 1, b"",
     CUT.format("bad.kov") + "python -m kov: missing.kov: No such file or directory\n"
     "python -m kov: b does not end in .kov; not unpacked\n", {"bad.kov": DAMAGED, "a.kov": PACKED, "b": PLAIN,
                                                              "a": PLAIN}),
    ("a .kov file is not packed again", ["a.kov"], {"a.kov": PACKED}, 1, b"",
     "python -m kov: a.kov already ends in .kov; not packed again\n", None),
    ("no name is left", ["-d", ".kov"], {".kov": PACKED}, 1, b"", "python -m kov: .kov: no name is left without .kov\n",
     None),
    ("two containers on standard output", ["-c", "a", "b"], {"a": PLAIN, "b": PLAIN}, 2, b"",
     "standard output takes one container", None),
    ("-b and -d", ["-bd", "a.kov"], {"a.kov": PACKED}, 2, b"", "not allowed with argument", None),
]


@pytest.mark.parametrize("args, before, status, stdout, stderr, after", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_command_line(args, before, status, stdout, stderr, after, tmp_path):
    folder(tmp_path, before)
    got = run(args, tmp_path)
    assert got[0] == status, got
    assert got[1] == stdout
    assert stderr in got[2] if status == 2 else got[2] == stderr
    want = dict(before if after is None else after)
    for name, content in want.items():
        if content in ("-c", "-b"):
            want[name] = program(content, tmp_path / name[:-len(".kov")])
    assert files_in(tmp_path) == want  # no temporary file either


@pytest.mark.parametrize("args, stdin, stdout", [([], PLAIN, PACKED), (["-"], PLAIN, PACKED), (["-d"], PACKED, PLAIN),
                                                 (["-b"], b"", kov.compress(b""))],
                         ids=["pack", "pack -", "unpack", "empty"])
def test_standard_input_to_standard_output(args, stdin, stdout, tmp_path):
    assert run(args, tmp_path, stdin) == (0, stdout, "")
    assert files_in(tmp_path) == {}


def test_a_damaged_container_on_standard_input():
    assert run(["-d"], None, DAMAGED) == (1, b"", CUT.format("-"))


@pytest.mark.parametrize("bits", [0o640, 0o755, 0o600])
def test_outputs_get_the_inputs_bits(bits, tmp_path):
    folder(tmp_path, {"a": PLAIN, "b.kov": PACKED})
    os.chmod(tmp_path / "a", bits)
    os.chmod(tmp_path / "b.kov", bits)
    assert run(["a"], tmp_path)[0] == 0
    assert run(["-d", "b.kov"], tmp_path)[0] == 0
    assert [os.stat(tmp_path / name).st_mode & 0o7777 for name in ("a.kov", "b")] == [bits, bits]


def test_sigterm_leaves_no_temporary_file(tmp_path):
    # Four letters at random: seconds of -b, ended a fraction of a second in.
    folder(tmp_path, {"a": random.Random(3).randbytes(24 << 20).translate(bytes(97 + i % 4 for i in range(256)))})
    p = subprocess.Popen([sys.executable, "-m", "kov", "-b", "a"], cwd=tmp_path, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 30
    while len(files_in(tmp_path)) < 2 and time.monotonic() < deadline:  # the output's temporary file is made
        time.sleep(0.01)
    time.sleep(0.3)
    p.send_signal(signal.SIGTERM)
    p.wait(timeout=60)
    assert p.returncode == -signal.SIGTERM, p.stderr.read()
    assert sorted(files_in(tmp_path)) == ["a"]


def test_a_closed_pipe_ends_it_by_sigpipe_without_a_traceback(tmp_path):
    folder(tmp_path, {"big.kov": kov.compress(DATA * 200)})
    p = subprocess.Popen([sys.executable, "-m", "kov", "-dc", "big.kov"], cwd=tmp_path, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    assert p.stdout.read(10) == DATA[:10]
    p.stdout.close()
    p.wait(timeout=60)
    assert p.returncode == -signal.SIGPIPE
    assert p.stderr.read() == b""


def test_f_replaces_a_symbolic_link_at_the_name_not_what_it_names(tmp_path):
    folder(tmp_path, {"a": PLAIN, "theirs": b"kept"})
    os.symlink("theirs", tmp_path / "a.kov")
    assert run(["-f", "a"], tmp_path) == (0, b"", "")
    assert not os.path.islink(tmp_path / "a.kov")
    assert files_in(tmp_path) == {"a": PLAIN, "a.kov": PACKED, "theirs": b"kept"}
