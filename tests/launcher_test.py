#!/usr/bin/env python3
"""Black-box tests of batch_launcher, with a stand-in tool (tests/stand_in.cpp)
that records every run's arguments: hostile file names must reach it intact,
one argument each, in order, and nothing in a name may run as a command;
kovpath.txt as editors save it; the batch's outcome (Ctrl-C, the summary of
failed runs); and file names in any script, packed and unpacked by kov
directly and through the launcher. The same tables serve the Linux build and,
with --emulator, the Windows build under wine."""

import argparse
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

from harness import Tally, run

HELP = ("这是KOV程序的启动辅助程序。\t\t当要一次性压缩/解压缩多个文件时，请选中\t\t"
        "那些文件并拖放到此程序。这样，可以快速\t\t进行批量压缩/解压缩操作。")

# Names a user may drop, and names built to break a command line.
HOSTILE = [
    "plain.tim", "with space.tim", "it's.tim", "a;touch CANARY", "a&touch CANARY", "a|touch CANARY",
    "a>CANARY", "$(touch CANARY)", "`touch CANARY`", "%PATH%", "100%", "%%", "^caret", "*", "-leading-dash",
    "tab\there", "back\\slash", "trailing\\", "$HOME", "a'; touch CANARY; '", "(paren) [bracket] {brace} !bang",
    "", "日本語.tim.kov",
]
POSIX_ONLY = ['say "hi".tim', "new\nline"]  # cmd.exe cannot take them

# File names in the scripts of the programs' users, each packed and unpacked.
NAMES = [
    "テクスチャ.tim",                    # Japanese
    "纹理 贴图.tim",                     # Chinese
    "텍스처.tim",                        # Korean
    "Текстура.tim",                      # Cyrillic
    "àéîõü ÇÑ ß.tim",                    # accented Latin
    "emoji \U0001F600.tim",              # outside the Basic Multilingual Plane
    "100% %PATH% & more.tim",            # spaces and %, which cmd.exe would expand
    "d" * 100 + "/" + "e" * 100 + "/" + "f" * 70 + ".tim",  # a path past 260 characters
]
LONG = NAMES[-1]

# The status of a launcher stopped by Ctrl-C: 130 (128 + SIGINT); on Windows
# STATUS_CONTROL_C_EXIT, of which wine hands on the low byte.
INTERRUPTED = {False: 130, True: 0xC000013A & 0xFF}


def summary(failures, files):
    """The launcher's closing lines on standard error for [(file, detail)]."""
    lines = b"".join(b"Failed:[%s], %s\n" % (f.encode(), d.encode()) for f, d in failures)
    return lines + b"%d of %d files failed.\n" % (len(failures), files)


def ran(runs):
    """Standard output of `runs` stand-in runs: each says "stand-in ran" with
    no final newline, and the launcher separates them."""
    return b"\n".join([b"stand-in ran"] * runs)


class Test:
    def __init__(self, launcher, kov, stand_in, emulator, windres):
        self.launcher = os.path.abspath(launcher)
        self.kov = os.path.abspath(kov)
        self.stand_in = os.path.abspath(stand_in)
        self.emulator = [emulator] if emulator else []
        self.windres = windres
        self.windows = launcher.endswith(".exe")
        self.tally = Tally()
        self.check = self.tally.report

    def folder(self, tool_dir="tool"):
        """A fresh working folder with the stand-in in its `tool_dir` folder."""
        work = tempfile.mkdtemp(prefix="kov-launch-")
        tool = os.path.join(work, tool_dir, os.path.basename(self.stand_in))
        os.makedirs(os.path.dirname(tool))
        shutil.copy(self.stand_in, tool)
        return work, tool

    def native(self, path):
        """The path as the program under test names it (a Windows path under wine)."""
        if not self.windows:
            return path
        return subprocess.run(["winepath", "-w", path], capture_output=True, check=True).stdout.decode().strip()

    def configure(self, work, text):
        with open(os.path.join(work, "kovpath.txt"), "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)

    def runs(self, tool):
        """[(phase, [args])] from the stand-in's log."""
        log = os.path.join(os.path.dirname(tool), "runs.log")
        if not os.path.exists(log):
            return []
        out = []
        with open(log, "rb") as f:
            for line in f.read().decode().splitlines():
                phase, *args = line.split("\t")
                out.append((phase, [bytes.fromhex(a[1:]).decode("utf-8", "replace") for a in args]))
        return out

    def launch(self, work, args, launcher=None, stdin=b"", env=None):
        # A session of its own: a Ctrl-C the stand-in sends to its process
        # group reaches the launcher, never the test runner.
        return run(self.emulator + [launcher or self.launcher] + args, self.windows, cwd=work, input=stdin,
                   timeout=120, env=env, start_new_session=True)

    def prefix_line(self, prefix):
        return b"kovpath set to:[" + prefix.encode() + b"]\n"

    def test_hostile_names(self):
        work, tool = self.folder()
        self.configure(work, self.native(tool) + "\n")
        names = HOSTILE + ([] if self.windows else POSIX_ONLY)
        p = self.launch(work, names)
        problems = expect_status(p, 1)  # the stand-in fails every run
        want_out = self.prefix_line(self.native(tool)) + ran(len(names)) + b"\n"
        if p.stdout != want_out:
            problems.append("stdout %r\n   expected %r" % (p.stdout[:300], want_out[:300]))
        want_err = summary([(n, "Exit Code:[3]") for n in names], len(names))
        if p.stderr != want_err:
            problems.append("stderr %r\n   expected %r" % (p.stderr, want_err))
        starts = [args for phase, args in self.runs(tool) if phase == "start"]
        if starts != [[n] for n in names]:
            problems.append("runs %r\n   expected %r" % (starts, [[n] for n in names]))
        for where in (work, os.path.dirname(tool)):
            if os.path.exists(os.path.join(where, "CANARY")):
                problems.append("a command in a file name ran (CANARY in %s)" % where)
        self.check("hostile names arrive intact, one argument each, in order, and are listed as failed", problems)
        shutil.rmtree(work)

    def test_unpassable_names(self):
        if not self.windows:
            return
        work, tool = self.folder()
        self.configure(work, self.native(tool))
        p = self.launch(work, ["a.tim", 'say "hi".tim', "b.tim"])
        problems = expect_status(p, 1)
        want = (b'Skipped [say "hi".tim]: a double quote cannot be passed through cmd.exe.\n' +
                summary([("a.tim", "Exit Code:[3]"), ('say "hi".tim', "not run"), ("b.tim", "Exit Code:[3]")], 3))
        if p.stderr != want:
            problems.append("stderr %r\n   expected %r" % (p.stderr, want))
        starts = [args for phase, args in self.runs(tool) if phase == "start"]
        if starts != [["a.tim"], ["b.tim"]]:
            problems.append("runs %r" % starts)
        self.check("a name cmd.exe cannot take is skipped with a message and listed at the end", problems)
        shutil.rmtree(work)

    def test_one_run_at_a_time(self):
        work, tool = self.folder()
        self.configure(work, self.native(tool) + "   and the rest is ignored\nsecond line\n")
        p = self.launch(work, ["1", "2", "3"])
        problems = expect_status(p, 1)
        want = [(ph, [n]) for n in "123" for ph in ("start", "end")]
        if self.runs(tool) != want:
            problems.append("runs %r\n   expected %r" % (self.runs(tool), want))
        self.check("only the first token counts; runs one after another; a failed run does not stop the batch",
                   problems)
        shutil.rmtree(work)

    def test_batch_outcome(self):
        """Rows: files dropped, the status, the runs, standard output after the
        prefix line, standard error. Standard input is a pipe left open: a
        launcher that waited for Enter there would never end."""
        rows = [
            ("every run succeeds: the output as before, status 0",
             ["ok1", "ok2"], 0, ["ok1", "ok2"], ran(2), b""),
            ("a failed run is listed at the end, status 1",
             ["ok1", "bad", "ok2"], 1, ["ok1", "bad", "ok2"], ran(3) + b"\n",
             summary([("bad", "Exit Code:[3]")], 3)),
            ("Ctrl-C in a run stops the batch: no further file, the launcher's own Ctrl-C status",
             ["ok1", "ctrl-c", "ok2"], INTERRUPTED[self.windows], ["ok1", "ctrl-c"], ran(1) + b"\n\n",
             summary([("ctrl-c", "interrupted")], 3) + b"Stopped by Ctrl-C: 1 of 3 files were not run.\n"),
        ]
        for name, files, want_rc, want_runs, want_out, want_err in rows:
            work, tool = self.folder()
            self.configure(work, self.native(tool))
            with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
                p = subprocess.Popen(self.emulator + [self.launcher] + files, cwd=work, stdin=subprocess.PIPE,
                                     stdout=out, stderr=err, start_new_session=True)
                problems = []
                try:
                    p.wait(timeout=120)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
                    problems.append("did not end: waited for input that is not a terminal")
                p.stdin.close()
                out.seek(0)
                err.seek(0)
                stdout, stderr = out.read(), err.read()
            if self.windows:
                stdout, stderr = stdout.replace(b"\r\n", b"\n"), stderr.replace(b"\r\n", b"\n")
            if p.returncode != want_rc:
                problems.append("status %d, expected %d" % (p.returncode, want_rc))
            want_out = self.prefix_line(self.native(tool)) + want_out
            if stdout != want_out:
                problems.append("stdout %r\n   expected %r" % (stdout, want_out))
            if stderr != want_err:
                problems.append("stderr %r\n   expected %r" % (stderr, want_err))
            starts = [args[0] for phase, args in self.runs(tool) if phase == "start"]
            if starts != want_runs:
                problems.append("runs %r, expected %r" % (starts, want_runs))
            self.check(name, problems)
            shutil.rmtree(work)

    def test_closed_output(self):
        """Standard output a pipe whose reader has gone: the text is lost, but
        the batch runs every file and lists the runs that died of it."""
        if self.windows:
            return
        work, tool = self.folder()
        self.configure(work, self.native(tool))
        read_end, write_end = os.pipe()
        os.close(read_end)
        p = subprocess.run([self.launcher, "a", "b", "c"], cwd=work, stdin=subprocess.DEVNULL, stdout=write_end,
                           stderr=subprocess.PIPE, timeout=120)
        os.close(write_end)
        problems = expect_status(p, 1)
        want = summary([(n, "Signal:[13]") for n in "abc"], 3)  # each stand-in dies of SIGPIPE
        if p.stderr != want:
            problems.append("stderr %r\n   expected %r" % (p.stderr, want))
        starts = [args[0] for phase, args in self.runs(tool) if phase == "start"]
        if starts != ["a", "b", "c"]:
            problems.append("runs %r" % starts)
        self.check("standard output closed: every file still runs, the failures are listed", problems)
        shutil.rmtree(work)

    def test_waits_at_a_terminal(self):
        """Standard input a terminal (under wine, a console): the launcher
        waits for Enter after a summary, and ends at once after a batch that
        succeeded."""
        for files, waits in ((["bad"], True), (["ok"], False)):
            work, tool = self.folder()
            self.configure(work, self.native(tool))
            master, slave = pty.openpty()
            p = subprocess.Popen(self.emulator + [self.launcher] + files, cwd=work, stdin=slave,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            os.close(slave)
            problems = []
            try:
                p.wait(timeout=5 if waits else 120)
                if waits:
                    problems.append("ended (status %d) before Enter was pressed" % p.returncode)
            except subprocess.TimeoutExpired:
                if not waits:
                    problems.append("waited for Enter after a batch that succeeded")
            os.write(master, b"\r")
            try:
                p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
                problems.append("did not end after Enter")
            os.close(master)
            if p.returncode != (1 if waits else 0):
                problems.append("status %d" % p.returncode)
            self.check("at a terminal: %s" % ("waits for Enter after the summary" if waits else
                                               "no wait when every run succeeded"), problems)
            shutil.rmtree(work)

    def test_real_tool(self):
        work, _ = self.folder()
        self.configure(work, self.native(self.kov))
        for n in ("a b.txt", "c.txt"):
            with open(os.path.join(work, n), "wb") as f:
                f.write(b"abcdeabcde")
        p = self.launch(work, ["a b.txt", "c.txt"])
        problems = expect_status(p, 0)
        for n in ("a b.txt.kov", "c.txt.kov"):
            if not os.path.exists(os.path.join(work, n)):
                problems.append("%s was not written" % n)
        if b"Time used: 0(s)\nMode:[Compress]\n" not in p.stdout or not p.stdout.endswith(b"(s)") or p.stderr:
            problems.append("the runs' output is not separated by one newline: %r %r" % (p.stdout, p.stderr))
        self.check("dropped files are packed by kov, their outputs a line apart", problems)
        shutil.rmtree(work)

    def test_names(self):
        """Each name is packed and unpacked by kov itself, then through the
        launcher; both containers must be the same, both round trips exact,
        and kov must print the name byte for byte."""
        sep = "\\" if self.windows else "/"
        for name in NAMES:
            work, _ = self.folder()
            arg = name.replace("/", sep)
            path = os.path.join(work, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            data = b"names of every script " * 40 + name.encode()
            problems = []
            if name == LONG and len(self.native(work) + sep + arg) <= 260:
                problems.append("the long path is not past 260 characters")
            containers = []
            for how in ("kov", "launcher"):
                with open(path, "wb") as f:
                    f.write(data)
                if how == "kov":
                    p = run(self.emulator + [self.kov, arg], self.windows, cwd=work, timeout=120)
                    want = b"Input filename:[%s]\nOutput filename:[%s.kov]\n" % (arg.encode(), arg.encode())
                    if want not in p.stdout:
                        problems.append("kov printed %r, expected it to hold %r" % (p.stdout, want))
                else:
                    self.configure(work, self.native(self.kov))
                    p = self.launch(work, [arg])
                problems += expect_status(p, 0)
                if not os.path.exists(path + ".kov"):
                    problems.append("%s: no container" % how)
                    break
                with open(path + ".kov", "rb") as f:
                    containers.append(f.read())
                os.remove(path)
                p = (run(self.emulator + [self.kov, arg + ".kov"], self.windows, cwd=work, timeout=120)
                     if how == "kov" else self.launch(work, [arg + ".kov"]))
                problems += expect_status(p, 0)
                os.remove(path + ".kov")
                got = open(path, "rb").read() if os.path.exists(path) else None
                if got != data:
                    problems.append("%s: unpacked %r" % (how, got and got[:40]))
            if len(containers) == 2 and containers[0] != containers[1]:
                problems.append("the launcher's container differs from kov's")
            self.check("name %s: packed and unpacked, by kov and through the launcher" % name[:40], problems)
            shutil.rmtree(work)

    def at_console(self, command, cwd, enter_after=None):
        """Runs `command` with a terminal (under wine, a console) for all three
        standard streams; once `enter_after` has been shown, presses Enter
        every second until the program ends. Returns the status and the text
        shown without white space (a console draws tabs and runs of spaces as
        cursor moves, and wraps long lines)."""
        master, slave = pty.openpty()
        p = subprocess.Popen(command, cwd=cwd, stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                             env=dict(os.environ, LC_ALL="C.UTF-8"))  # the terminal reads UTF-8
        os.close(slave)
        shown, raw, deadline = "", b"", time.monotonic() + 120
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the terminal's last program has ended
                    break
                if not chunk:
                    break
                raw += chunk
                shown = "".join(re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07", b"", raw)
                                .decode("utf-8", "replace").split())
            elif p.poll() is not None:
                break
            elif enter_after and "".join(enter_after.split()) in shown:
                os.write(master, b"\r")
        if p.poll() is None:
            p.kill()
        p.wait()
        os.close(master)
        return p.returncode, shown

    def test_console(self):
        """At a console the names and the help text show as the characters
        themselves, whatever the console's code page."""
        work, tool = self.folder("工具 ツール")
        with open(os.path.join(work, "テクスチャ.tim"), "wb") as f:
            f.write(b"abcdeabcde")

        def shows(rc, shown, want_rc, text):
            problems = [] if rc == want_rc else ["status %d" % rc]
            if "".join(text.split()) not in shown:
                problems.append("shown %r\n   expected %r within" % (shown, text))
            return problems

        self.check("at a console: kov shows a Japanese name as itself",
                   shows(*self.at_console(self.emulator + [self.kov, "テクスチャ.tim"], work), 0,
                         "Input filename:[テクスチャ.tim]\nOutput filename:[テクスチャ.tim.kov]\n"))
        self.configure(work, '"%s"' % self.native(tool))
        prefix = 'kovpath set to:["%s"]\n' % self.native(tool)
        self.check("at a console: the launcher's help text and a non-ASCII prefix show as themselves",
                   shows(*self.at_console(self.emulator + [self.launcher], work, enter_after=HELP), 0,
                         prefix + HELP))
        text = "Failed:[日本.tim], Exit Code:[3]\n1 of 1 files failed.\n"
        self.check("at a console: the summary shows the name as itself, then Enter closes",
                   shows(*self.at_console(self.emulator + [self.launcher, "日本.tim"], work, enter_after=text), 1,
                         prefix + "stand-in ran\n" + text))
        shutil.rmtree(work)

    def test_configuration(self):
        """kovpath.txt as users and editors leave it. Each row: the file's
        bytes from the stand-in's path as the launcher names it (None: no
        file; "DIR": a folder of that name), the prefix the launcher must
        print, the status, the expected standard error; the stand-in lives in
        the row's folder, and kov.exe or kov beside the launcher is a copy of
        the stand-in, a folder or, on Linux, a file that may not be run."""
        kov_name = "kov.exe" if self.windows else "kov"
        bom8, le, be = b"\xef\xbb\xbf", b"\xff\xfe", b"\xfe\xff"
        missing = b"Could not read kovpath.txt in [CWD]: No such file or directory.\n"
        nothing = b"No %s program beside this launcher either; nothing to run.\n" % kov_name.encode()
        empty = b"Could not read kovpath.txt in [CWD]: it holds no command.\n"

        def refused(why):
            return b"The command in kovpath.txt in [CWD] %s; it is not used.\n" % why

        def q(t):
            return '"' + t + '"'

        def u8(t):
            return t.encode()

        as_folder = b"Could not read kovpath.txt in [CWD]: %s.\n" % (
            b"Permission denied" if self.windows else b"Is a directory")
        beside_used = b"Using the %s program beside this launcher: [KOV].\n" % kov_name.encode()
        rows = [
            # name, tool folder, config, printed prefix, beside, status, stderr
            ("missing kovpath.txt, no kov beside", "tool", None, None, None, 255, missing + nothing),
            ("missing kovpath.txt, kov beside is used", "tool", None, "BESIDE", "program", 0,
             missing + beside_used),
            ("a folder named %s beside is not a program" % kov_name, "tool", None, None, "folder", 255,
             missing + nothing),
            ("empty kovpath.txt", "tool", lambda t: b" \n\t\n", None, None, 255, empty + nothing),
            ("a 512-character command is refused", "tool", lambda t: b"x" * 512, None, None, 255,
             refused(b"is longer than 511 characters")),
            ("a quoted 512-character command is refused", "tool", lambda t: b'"' + b"x" * 511, None, None, 255,
             refused(b"is longer than 511 characters")),
            ("UTF-8 byte-order mark skipped, CRLF", "tool", lambda t: bom8 + u8(t) + b"\r\nnext\r\n", "T", None,
             0, b""),
            ("only a UTF-8 byte-order mark: no command", "tool", lambda t: bom8, None, None, 255, empty + nothing),
            ("UTF-16 LE with its mark, CRLF", "tool", lambda t: le + (t + "\r\nnext\r\n").encode("utf-16-le"),
             "T", None, 0, b""),
            ("UTF-16 BE with its mark", "tool", lambda t: be + (t + " rest").encode("utf-16-be"), "T", None, 0,
             b""),
            ("only a UTF-16 mark: no command", "tool", lambda t: le, None, None, 255, empty + nothing),
            ("a quoted path with spaces, as written", "my tools", lambda t: u8(q(t) + " rest\n"), '"T"', None,
             0, b""),
            ("a quoted non-ASCII path, UTF-8", "工具 ツール", lambda t: u8(q(t)), '"T"', None, 0, b""),
            ("a quoted non-ASCII path, UTF-8 with its mark", "工具 ツール", lambda t: bom8 + u8(q(t) + "\r\n"),
             '"T"', None, 0, b""),
            ("a non-ASCII path past the BMP, UTF-16 LE", "ツール\U0001F600",
             lambda t: le + q(t).encode("utf-16-le"), '"T"', None, 0, b""),
            ("an unterminated quote is refused", "my tools", lambda t: u8('"' + t + " rest\n"), None, None, 255,
             refused(b"has no closing quote")),
            ("a NUL byte is refused", "tool", lambda t: u8(t) + b"\0x", None, None, 255,
             refused(b"holds a NUL character")),
            ("UTF-16 of odd length is refused", "tool", lambda t: le + t.encode("utf-16-le") + b"x", None,
             None, 255, refused(b"is not valid UTF-16")),
            ("UTF-16 with an unpaired surrogate is refused", "tool",
             lambda t: le + t.encode("utf-16-le") + b"\x00\xd8x\x00", None, None, 255,
             refused(b"is not valid UTF-16")),
            ("a folder named kovpath.txt: unreadable, kov beside is used", "tool", "DIR", "BESIDE", "program", 0,
             as_folder + beside_used),
        ]
        if not self.windows:
            rows.append(("a kov beside that may not be run is not a program", "tool", None, None, "no exec", 255,
                         missing + nothing))
        for name, tool_dir, config, prefix, beside, want_rc, want_stderr in rows:
            work, tool = self.folder(tool_dir)
            bindir = os.path.join(work, "bin")
            os.makedirs(bindir)
            launcher = os.path.join(bindir, os.path.basename(self.launcher))
            shutil.copy(self.launcher, launcher)
            beside_path = os.path.join(bindir, kov_name)
            if beside == "program":
                shutil.copy(tool, beside_path)
            elif beside == "folder":
                os.makedirs(beside_path)
            elif beside == "no exec":
                shutil.copy(tool, beside_path)
                os.chmod(beside_path, 0o644)
            if config == "DIR":
                os.makedirs(os.path.join(work, "kovpath.txt"))
            elif config is not None:
                self.configure(work, config(self.native(tool)))
            p = self.launch(work, ["ok.tim"], launcher=launcher)

            def fill(text):
                sep = "\\" if self.windows else "/"
                return (text.replace(b"CWD", self.native(work).encode())
                        .replace(b"KOV", (self.native(bindir) + sep + kov_name).encode()))
            problems = expect_status(p, want_rc)
            if p.stderr != fill(want_stderr):
                problems.append("stderr %r\n   expected %r" % (p.stderr, fill(want_stderr)))
            if prefix is not None:
                if prefix == "BESIDE":
                    shown = fill(b'"KOV"' if self.windows else b"'KOV'").decode()
                    ran_tool = beside_path
                else:
                    shown = prefix.replace("T", self.native(tool))
                    ran_tool = tool
                want_stdout = self.prefix_line(shown) + ran(1)
                if [args for phase, args in self.runs(ran_tool) if phase == "start"] != [["ok.tim"]]:
                    problems.append("the tool did not run once with ok.tim: %r" % self.runs(ran_tool))
            else:
                want_stdout = b""
            if p.stdout != want_stdout:
                problems.append("stdout %r\n   expected %r" % (p.stdout, want_stdout))
            self.check("kovpath.txt: " + name, problems)
            shutil.rmtree(work)

        longest = "y" * 511
        work, _ = self.folder()
        self.configure(work, longest)
        p = self.launch(work, [])  # no files: nothing is run, the whole token is shown
        problems = expect_status(p, 0)
        if not p.stdout.startswith(self.prefix_line(longest)):
            problems.append("stdout %r" % p.stdout[:600])
        self.check("kovpath.txt: a 511-character command is taken whole", problems)
        shutil.rmtree(work)

    def test_no_options(self):
        work, tool = self.folder()
        self.configure(work, self.native(tool))
        p = self.launch(work, ["--version"])
        problems = []
        want = [("start", ["--version"]), ("end", ["--version"])]
        if self.runs(tool) != want:
            problems.append("runs %r\n   expected %r" % (self.runs(tool), want))
        self.check("an argument that looks like an option is a dropped name like any other", problems)
        shutil.rmtree(work)

    def test_help(self):
        cases = [("C", HELP.encode("gbk"))]
        if not self.windows:  # a UTF-8 terminal gets the text in UTF-8
            cases.append(("C.UTF-8", HELP.encode("utf-8")))
        for locale, text in cases:
            work, tool = self.folder()
            self.configure(work, self.native(tool))
            env = dict(os.environ, LC_ALL=locale)
            p = subprocess.Popen(self.emulator + [self.launcher], cwd=work, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            time.sleep(1.0 if self.windows else 0.3)
            problems = []
            if p.poll() is not None:
                problems.append("ended before a character was typed")
            out, err = p.communicate(b"x\n", timeout=60)
            out = out.replace(b"\r\n", b"\n") if self.windows else out
            want = ("kovpath set to:[%s]\n" % self.native(tool)).encode() + text
            if p.returncode != 0:
                problems.append("status %d" % p.returncode)
            if out != want or err:
                problems.append("stdout %r stderr %r\n   expected %r" % (out, err, want))
            if self.runs(tool):
                problems.append("the tool ran")
            self.check("no files: help text (%s) and one character read" % locale, problems)
            shutil.rmtree(work)

    def test_resources(self):
        """Each Windows program (every .exe beside kov.exe) carries its manifest
        and version resource, read back from the .exe: a build that drops them
        fails here."""
        if not self.windows:
            return
        folder = os.path.dirname(self.kov)
        for exe in sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".exe")):
            p = subprocess.run([self.windres, "-i", exe, "-O", "rc"], capture_output=True)
            rc = p.stdout.decode("utf-8", "replace").replace('""', '"')
            problems = [] if p.returncode == 0 else ["windres: %r" % p.stderr]
            for want in ('<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8<',
                         '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true<',
                         '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>',
                         '<requestedExecutionLevel level="asInvoker"',
                         '1 24 /* RT_MANIFEST */', 'VERSIONINFO', 'FILEVERSION 1, 0, 0, 0',
                         'VALUE "ProductName", "kov"', 'VALUE "FileVersion", "1.0.0"',
                         'VALUE "OriginalFilename", "%s"' % os.path.basename(exe)):
                if want not in rc:
                    problems.append("no %s" % want)
            self.check("%s carries its manifest and version" % os.path.basename(exe), problems)


def expect_status(p, rc):
    return [] if p.returncode == rc else ["status %d, expected %d; stderr %r" % (p.returncode, rc, p.stderr)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--kov", required=True)
    ap.add_argument("--stand-in", required=True, help="the recording stand-in tool")
    ap.add_argument("--emulator", default="", help="command that runs the programs (e.g. wine)")
    ap.add_argument("--windres", default="", help="the resource compiler, to read the Windows programs' back")
    args = ap.parse_args()
    if args.emulator:
        # wine reads a command line in the locale's encoding: the UTF-8 names
        # reach the programs only in a UTF-8 locale, whatever the caller's.
        os.environ["LC_ALL"] = "C.UTF-8"
    t = Test(args.launcher, args.kov, args.stand_in, args.emulator, args.windres)
    t.test_resources()
    t.test_hostile_names()
    t.test_unpassable_names()
    t.test_one_run_at_a_time()
    t.test_batch_outcome()
    t.test_closed_output()
    t.test_waits_at_a_terminal()
    t.test_real_tool()
    t.test_names()
    t.test_console()
    t.test_configuration()
    t.test_help()
    t.test_no_options()
    return t.tally.close()


if __name__ == "__main__":
    sys.exit(main())
