#!/usr/bin/env python3
"""Black-box tests of batch_launcher, with a stand-in tool that records every
run's arguments: hostile file names must reach it intact, one argument each,
in order, and nothing in a name may run as a command."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

GBK_HELP = ("这是KOV程序的启动辅助程序。\t\t当要一次性压缩/解压缩多个文件时，请选中\t\t"
            "那些文件并拖放到此程序。这样，可以快速\t\t进行批量压缩/解压缩操作。")

HOSTILE = [
    "plain.tim", "with space.tim", "it's.tim", 'say "hi".tim', "a;touch CANARY", "a&touch CANARY",
    "a|touch CANARY", "$(touch CANARY)", "`touch CANARY`", "%PATH%", "^caret", "*", "-leading-dash",
    "new\nline", "tab\there", "日本語.tim.kov", "back\\slash", "$HOME", "a'; touch CANARY; '", "",
]

STAND_IN = """#!%s
import json, os, sys, time
log = os.path.join(os.path.dirname(os.path.abspath(__file__)), "runs.jsonl")
with open(log, "a") as f:
    f.write(json.dumps({"phase": "start", "args": sys.argv[1:]}) + "\\n")
time.sleep(0.05)
with open(log, "a") as f:
    f.write(json.dumps({"phase": "end", "args": sys.argv[1:]}) + "\\n")
sys.exit(3)
""" % sys.executable


class Test:
    def __init__(self, launcher, kov):
        self.launcher = os.path.abspath(launcher)
        self.kov = os.path.abspath(kov)
        self.failures = 0
        self.total = 0

    def check(self, name, problems):
        self.total += 1
        if problems:
            self.failures += 1
            print("FAIL", name)
            for p in problems:
                print("   ", p)
        else:
            print("ok  ", name)

    def folder(self):
        work = tempfile.mkdtemp(prefix="kov-launch-")
        tool = os.path.join(work, "tool", "stand-in")
        os.makedirs(os.path.dirname(tool))
        with open(tool, "w") as f:
            f.write(STAND_IN)
        os.chmod(tool, 0o755)
        return work, tool

    def runs(self, tool):
        log = os.path.join(os.path.dirname(tool), "runs.jsonl")
        if not os.path.exists(log):
            return []
        with open(log) as f:
            return [json.loads(line) for line in f]

    def launch(self, work, args, launcher=None, stdin=b"", env=None):
        return subprocess.run([launcher or self.launcher] + args, cwd=work, input=stdin, capture_output=True,
                              timeout=120, env=env)

    def test_hostile_names(self):
        work, tool = self.folder()
        with open(os.path.join(work, "kovpath.txt"), "w") as f:
            f.write(tool + "\n")
        p = self.launch(work, HOSTILE)
        problems = expect_status(p, 0)
        if not p.stdout.startswith(("kovpath set to:[%s]\n" % tool).encode()):
            problems.append("stdout %r" % p.stdout[:200])
        starts = [r["args"] for r in self.runs(tool) if r["phase"] == "start"]
        want = [[h] for h in HOSTILE]
        if starts != want:
            problems.append("runs %r\n   expected %r" % (starts, want))
        for where in (work, os.path.dirname(tool)):
            if os.path.exists(os.path.join(where, "CANARY")):
                problems.append("a command in a file name ran (CANARY in %s)" % where)
        self.check("hostile names arrive intact, one argument each, in order", problems)
        shutil.rmtree(work)

    def test_one_run_at_a_time(self):
        work, tool = self.folder()
        with open(os.path.join(work, "kovpath.txt"), "w") as f:
            f.write(tool + "   and the rest is ignored\nsecond line\n")
        p = self.launch(work, ["1", "2", "3"])
        problems = expect_status(p, 0)  # the stand-in's status 3 is ignored
        got = [(r["phase"], r["args"]) for r in self.runs(tool)]
        want = [(ph, [n]) for n in "123" for ph in ("start", "end")]
        if got != want:
            problems.append("runs %r\n   expected %r" % (got, want))
        self.check("only the first token counts; runs one after another; statuses ignored", problems)
        shutil.rmtree(work)

    def test_real_tool(self):
        work, _ = self.folder()
        with open(os.path.join(work, "kovpath.txt"), "w") as f:
            f.write(self.kov)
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
        def run_case(name, config, beside, want_rc, want_stderr, want_stdout_start=b""):
            work, tool = self.folder()
            bindir = os.path.join(work, "bin")
            os.makedirs(bindir)
            launcher = os.path.join(bindir, "batch_launcher")
            shutil.copy(self.launcher, launcher)
            if beside:
                shutil.copy(tool, os.path.join(bindir, "kov"))
            if config is not None:
                with open(os.path.join(work, "kovpath.txt"), "w") as f:
                    f.write(config)
            p = self.launch(work, ["x.tim"], launcher=launcher)
            expected_err = want_stderr.replace(b"CWD", work.encode()).replace(b"BIN", bindir.encode())
            problems = expect_status(p, want_rc)
            if p.stderr != expected_err:
                problems.append("stderr %r\n   expected %r" % (p.stderr, expected_err))
            start = want_stdout_start.replace(b"BIN", bindir.encode())
            if not p.stdout.startswith(start) or (not start and p.stdout):
                problems.append("stdout %r, expected to start with %r" % (p.stdout, start))
            if beside and want_rc == 0:
                ran = [r["args"] for r in self.runs(os.path.join(bindir, "kov")) if r["phase"] == "start"]
                if ran != [["x.tim"]]:
                    problems.append("the kov beside the launcher ran with %r" % ran)
            self.check(name, problems)
            shutil.rmtree(work)

        missing = b"Could not read kovpath.txt in [CWD]: No such file or directory.\n"
        nothing = b"No kov program beside this launcher either; nothing to run.\n"
        run_case("missing kovpath.txt, no kov beside", None, False, 255, missing + nothing)
        run_case("missing kovpath.txt, kov beside is used", None, True, 0,
                 missing + b"Using the kov program beside this launcher: [BIN/kov].\n",
                 b"kovpath set to:['BIN/kov']\n")
        run_case("empty kovpath.txt", " \n\t\n", False, 255,
                 b"Could not read kovpath.txt in [CWD]: it holds no command.\n" + nothing)
        run_case("a 512-character command is refused", "x" * 512, False, 255,
                 b"The command in kovpath.txt in [CWD] is longer than 511 characters; it is not used.\n")
        longest = "/" * (511 - len("bin/true")) + "bin/true"  # extra slashes still name /bin/true
        run_case("a 511-character command is used", longest, False, 0, b"",
                 b"kovpath set to:[" + longest.encode() + b"]\n")

    def test_help(self):
        for locale, text in (("C", GBK_HELP.encode("gbk")), ("C.UTF-8", GBK_HELP.encode("utf-8"))):
            work, tool = self.folder()
            with open(os.path.join(work, "kovpath.txt"), "w") as f:
                f.write(tool)
            env = dict(os.environ, LC_ALL=locale)
            p = subprocess.Popen([self.launcher], cwd=work, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=env)
            time.sleep(0.3)
            problems = []
            if p.poll() is not None:
                problems.append("ended before a character was typed")
            out, err = p.communicate(b"x\n", timeout=60)
            want = ("kovpath set to:[%s]\n" % tool).encode() + text
            if p.returncode != 0:
                problems.append("status %d" % p.returncode)
            if out != want or err:
                problems.append("stdout %r stderr %r\n   expected %r" % (out, err, want))
            self.check("no files: help text (%s) and one character read" % locale, problems)
            shutil.rmtree(work)


def expect_status(p, rc):
    return [] if p.returncode == rc else ["status %d, expected %d; stderr %r" % (p.returncode, rc, p.stderr)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--kov", required=True)
    args = ap.parse_args()
    t = Test(args.launcher, args.kov)
    t.test_hostile_names()
    t.test_one_run_at_a_time()
    t.test_real_tool()
    t.test_configuration_problems()
    t.test_help()
    print("%d passed, %d failed" % (t.total - t.failures, t.failures))
    return 1 if t.failures else 0


if __name__ == "__main__":
    sys.exit(main())
