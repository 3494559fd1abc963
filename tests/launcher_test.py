#!/usr/bin/env python3
"""Black-box tests of batch_launcher, with a stand-in tool (tests/stand_in.cpp)
that records every run's arguments: hostile file names must reach it intact,
one argument each, in order, and nothing in a name may run as a command.
The same table serves the Linux build and, with --emulator, the Windows build
under wine."""

import argparse
import os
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
    "",
]
POSIX_ONLY = ['say "hi".tim', "new\nline", "日本語.tim.kov"]  # cmd.exe cannot take the first two


class Test:
    def __init__(self, launcher, kov, stand_in, emulator):
        self.launcher = os.path.abspath(launcher)
        self.kov = os.path.abspath(kov)
        self.stand_in = os.path.abspath(stand_in)
        self.emulator = [emulator] if emulator else []
        self.windows = launcher.endswith(".exe")
        self.tally = Tally()
        self.check = self.tally.report

    def folder(self):
        """A fresh working folder with the stand-in in its tool/ folder."""
        work = tempfile.mkdtemp(prefix="kov-launch-")
        tool = os.path.join(work, "tool", os.path.basename(self.stand_in))
        os.makedirs(os.path.dirname(tool))
        shutil.copy(self.stand_in, tool)
        return work, tool

    def native(self, path):
        """The path as the program under test names it (a Windows path under wine)."""
        if not self.windows:
            return path
        return subprocess.run(["winepath", "-w", path], capture_output=True, check=True).stdout.decode().strip()

    def configure(self, work, text):
        with open(os.path.join(work, "kovpath.txt"), "w") as f:
            f.write(text)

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
        return run(self.emulator + [launcher or self.launcher] + args, self.windows, cwd=work, input=stdin,
                   timeout=120, env=env)

    def test_hostile_names(self):
        work, tool = self.folder()
        self.configure(work, self.native(tool) + "\n")
        names = HOSTILE + ([] if self.windows else POSIX_ONLY)
        p = self.launch(work, names)
        problems = expect_status(p, 0)
        if p.stdout != ("kovpath set to:[%s]\n" % self.native(tool)).encode():
            problems.append("stdout %r" % p.stdout[:300])
        if p.stderr:
            problems.append("stderr %r" % p.stderr[:300])
        starts = [args for phase, args in self.runs(tool) if phase == "start"]
        if starts != [[n] for n in names]:
            problems.append("runs %r\n   expected %r" % (starts, [[n] for n in names]))
        for where in (work, os.path.dirname(tool)):
            if os.path.exists(os.path.join(where, "CANARY")):
                problems.append("a command in a file name ran (CANARY in %s)" % where)
        self.check("hostile names arrive intact, one argument each, in order", problems)
        shutil.rmtree(work)

    def test_unpassable_names(self):
        if not self.windows:
            return
        work, tool = self.folder()
        self.configure(work, self.native(tool))
        p = self.launch(work, ["a.tim", 'say "hi".tim', "b.tim"])
        problems = expect_status(p, 0)
        want = b'Skipped [say "hi".tim]: a double quote cannot be passed through cmd.exe.\n'
        if p.stderr != want:
            problems.append("stderr %r\n   expected %r" % (p.stderr, want))
        starts = [args for phase, args in self.runs(tool) if phase == "start"]
        if starts != [["a.tim"], ["b.tim"]]:
            problems.append("runs %r" % starts)
        self.check("a name cmd.exe cannot take is skipped with a message", problems)
        shutil.rmtree(work)

    def test_one_run_at_a_time(self):
        work, tool = self.folder()
        self.configure(work, self.native(tool) + "   and the rest is ignored\nsecond line\n")
        p = self.launch(work, ["1", "2", "3"])
        problems = expect_status(p, 0)  # the stand-in's status 3 is ignored
        want = [(ph, [n]) for n in "123" for ph in ("start", "end")]
        if self.runs(tool) != want:
            problems.append("runs %r\n   expected %r" % (self.runs(tool), want))
        self.check("only the first token counts; runs one after another; statuses ignored", problems)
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
        self.check("dropped files are packed by kov", problems)
        shutil.rmtree(work)

    def test_configuration_problems(self):
        kov_name = "kov.exe" if self.windows else "kov"

        def run_case(name, config, beside, want_rc, want_stderr, want_stdout=b""):
            work, tool = self.folder()
            bindir = os.path.join(work, "bin")
            os.makedirs(bindir)
            launcher = os.path.join(bindir, os.path.basename(self.launcher))
            shutil.copy(self.launcher, launcher)
            if beside:
                shutil.copy(tool, os.path.join(bindir, kov_name))
            if config is not None:
                self.configure(work, config)
            p = self.launch(work, ["x.tim"], launcher=launcher)

            def fill(text):
                sep = "\\" if self.windows else "/"
                return (text.replace(b"CWD", self.native(work).encode())
                        .replace(b"KOV", (self.native(bindir) + sep + kov_name).encode()))
            problems = expect_status(p, want_rc)
            if p.stderr != fill(want_stderr):
                problems.append("stderr %r\n   expected %r" % (p.stderr, fill(want_stderr)))
            if p.stdout != fill(want_stdout):
                problems.append("stdout %r\n   expected %r" % (p.stdout, fill(want_stdout)))
            if beside and want_rc == 0:
                ran = [args for phase, args in self.runs(os.path.join(bindir, kov_name)) if phase == "start"]
                if ran != [["x.tim"]]:
                    problems.append("the kov beside the launcher ran with %r" % ran)
            self.check(name, problems)
            shutil.rmtree(work)

        missing = b"Could not read kovpath.txt in [CWD]: No such file or directory.\n"
        nothing = b"No %s program beside this launcher either; nothing to run.\n" % kov_name.encode()
        quoted = b'"KOV"' if self.windows else b"'KOV'"
        run_case("missing kovpath.txt, no kov beside", None, False, 255, missing + nothing)
        run_case("missing kovpath.txt, kov beside is used", None, True, 0,
                 missing + b"Using the %s program beside this launcher: [KOV].\n" % kov_name.encode(),
                 b"kovpath set to:[" + quoted + b"]\n")
        run_case("empty kovpath.txt", " \n\t\n", False, 255,
                 b"Could not read kovpath.txt in [CWD]: it holds no command.\n" + nothing)
        run_case("a 512-character command is refused", "x" * 512, False, 255,
                 b"The command in kovpath.txt in [CWD] is longer than 511 characters; it is not used.\n")
        longest = "y" * 511
        p_stdout = b"kovpath set to:[" + longest.encode() + b"]\n"
        work, _ = self.folder()
        self.configure(work, longest)
        p = self.launch(work, [])  # no files: nothing is run, the whole token is shown
        problems = expect_status(p, 0)
        if not p.stdout.startswith(p_stdout):
            problems.append("stdout %r" % p.stdout[:600])
        self.check("a 511-character command is taken whole", problems)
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


def expect_status(p, rc):
    return [] if p.returncode == rc else ["status %d, expected %d; stderr %r" % (p.returncode, rc, p.stderr)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--kov", required=True)
    ap.add_argument("--stand-in", required=True, help="the recording stand-in tool")
    ap.add_argument("--emulator", default="", help="command that runs the programs (e.g. wine)")
    args = ap.parse_args()
    t = Test(args.launcher, args.kov, args.stand_in, args.emulator)
    t.test_hostile_names()
    t.test_unpassable_names()
    t.test_one_run_at_a_time()
    t.test_real_tool()
    t.test_configuration_problems()
    t.test_help()
    return t.tally.close()


if __name__ == "__main__":
    sys.exit(main())
