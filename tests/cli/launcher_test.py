#!/usr/bin/env python3
"""Black-box tests of batch_launcher.

A stand-in tool (tests/stand_in.cpp) records every run's arguments. Each case
of the table runs the launcher in a fresh folder. The stand-in is in a folder
of its own; the launcher is copied into bin/. Each case checks:
- the exit status, standard output and standard error, byte for byte;
- the stand-in's runs, in order;
- that nothing in a file name ran as a command.
The table covers hostile file names, kovpath.txt as editors save it, and the
batch's outcome (Ctrl-C, the summary of failed runs).

After the table come the cases that need a terminal or the real kov: file
names in any script, packed and unpacked by kov directly and through the
launcher, and console text. The same table serves the Linux build and, with
--emulator, the Windows build under wine."""

import argparse
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from harness import WINE_LOADER_FAILURE, Tally, run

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

# The launcher's line for a run whose command interpreter could not be
# started at all (the system's error number). Under wine this is a start-up
# failure of wine's own process under load. It is never a result of the
# program under test.
NOT_STARTED = re.compile(rb"Failed:\[[^\n]*\], Error Code:\[\d+\]")
# cmd.exe's status when it could not start the program it was given. Under
# wine on a loaded machine a program that exists is now and then not started:
# such a run is run again. A program that is truly missing fails every time,
# so the case still sees it.
CMD_COULD_NOT_RUN = re.compile(rb"Exit Code:\[9009\]")

# The status of a launcher stopped by Ctrl-C: 130 (128 + SIGINT); on Windows
# STATUS_CONTROL_C_EXIT, of which wine hands on the low byte.
INTERRUPTED = {False: 130, True: 0xC000013A & 0xFF}

# A wrapper of the tool as users write them: its shell survives a Ctrl-C and
# ends with a status of its own, 130, once the tool has ended.
WRAPPER = "#!/bin/sh\ntrap 'exit 130' INT\n'<TOOL>' \"$@\"\n"


def summary(failures, files):
    """The launcher's closing lines on standard error for [(file, detail)]."""
    lines = b"".join(b"Failed:[%s], %s\n" % (f.encode(), d.encode()) for f, d in failures)
    return lines + b"%d of %d files failed.\n" % (len(failures), files)


def ran(runs):
    """Standard output of `runs` stand-in runs: each says "stand-in ran" with
    no final newline, and the launcher separates them."""
    return b"\n".join([b"stand-in ran"] * runs)


def prefix(shown=b"<TOOL>"):
    return b"kovpath set to:[" + shown + b"]\n"


def case(name, argv, config="<TOOL>", rc=0, stdout=b"", stderr=b"", runs=(), log=None, by="tool", tool_dir="tool",
         beside=None, typed=None, locale=None, broken_stdout=False, ignored=(), merged=False, posix_only=False,
         windows_only=False):
    """One case.

    - argv: the files dropped.
    - config: kovpath.txt. A text, in which <TOOL> stands for the stand-in's
      path as the launcher names it and <WRAPPER> for WRAPPER's (a script
      around it). Bytes, or a function of the stand-in's path giving bytes,
      are written as they are. None: no file. "DIR": a folder of that name.
    - stdout, stderr: byte for byte. <TOOL>, <WRAPPER>, <CWD> (the working
      folder) and <BESIDE> (the kov beside the launcher) stand for those
      paths. stdout None: not checked.
    - runs: each run's arguments, in order, of the stand-in (by "tool") or of
      the kov beside the launcher (by "beside").
    - log: instead of runs, the stand-in's whole log of (phase, arguments).
    - tool_dir: the stand-in's folder.
    - beside: what is named kov beside the launcher. None, "program" (a copy
      of the stand-in), "folder", or "no exec" (a copy that may not be run).
    - Standard input is a pipe left open, so a launcher that waited for
      Enter there would never end. typed: bytes written to it once the
      launcher has waited a moment; then it closes.
    - locale: the run's LC_ALL.
    - broken_stdout: standard output is a pipe whose reader has gone.
    - ignored: signals the launcher starts with ignored.
    - merged: standard error goes where standard output goes, as at a
      console. `stdout` is then what both show."""
    return dict(name=name, argv=argv, config=config, rc=rc, stdout=stdout, stderr=stderr,
                runs=[[a] if isinstance(a, str) else a for a in runs], log=log, by=by, tool_dir=tool_dir,
                beside=beside, typed=typed, locale=locale, broken_stdout=broken_stdout, ignored=ignored, merged=merged,
                posix_only=posix_only or broken_stdout or bool(ignored) or "<WRAPPER>" in str(config),
                windows_only=windows_only)


def cases(windows):
    kov_name = b"kov.exe" if windows else b"kov"
    bom8, le, be = b"\xef\xbb\xbf", b"\xff\xfe", b"\xfe\xff"
    missing = b"Could not read kovpath.txt in [<CWD>]: No such file or directory.\n"
    nothing = b"No %s program beside this launcher either; nothing to run.\n" % kov_name
    empty = b"Could not read kovpath.txt in [<CWD>]: it holds no command.\n"
    as_folder = b"Could not read kovpath.txt in [<CWD>]: %s.\n" % (
        b"Permission denied" if windows else b"Is a directory")
    beside_used = b"Using the %s program beside this launcher: [<BESIDE>].\n" % kov_name
    beside_prefix = prefix(b'"<BESIDE>"' if windows else b"'<BESIDE>'")
    quoted = prefix(b'"<TOOL>"') + ran(1)

    def refused(why):
        return b"The command in kovpath.txt in [<CWD>] %s; it is not used.\n" % why

    def u8(text):
        return lambda t: text.replace("<TOOL>", t).encode()

    names = HOSTILE + ([] if windows else POSIX_ONLY)
    interrupted = summary([("ctrl-c", "interrupted")], 3) + b"Stopped by Ctrl-C: 1 of 3 files were not run.\n"
    help_cases = [("C", HELP.encode("gbk"))] + ([] if windows else [("C.UTF-8", HELP.encode("utf-8"))])
    return [
        # Names and runs.
        case("hostile names arrive intact, one argument each, in order, and are listed as failed", names, rc=1,
             stdout=prefix() + ran(len(names)) + b"\n", stderr=summary([(n, "Exit Code:[3]") for n in names],
                                                                       len(names)), runs=names),
        case("a name cmd.exe cannot take is skipped with a message and listed at the end",
             ["a.tim", 'say "hi".tim', "b.tim"], rc=1, stdout=None,
             stderr=b'Skipped [say "hi".tim]: a double quote cannot be passed through cmd.exe.\n' + summary(
                 [("a.tim", "Exit Code:[3]"), ('say "hi".tim', "not run"), ("b.tim", "Exit Code:[3]")], 3),
             runs=["a.tim", "b.tim"], windows_only=True),
        case("a dropped folder is refused with a line naming kovtool, and the batch goes on",
             ["a.tim", "tool", "ok.tim"], rc=1, stdout=None,
             stderr=b"Skipped [tool]: a folder; kov packs and unpacks single files, kovtool whole folders "
                    b"(kovtool unpack FOLDER, kovtool pack FOLDER).\n" +
                    summary([("a.tim", "Exit Code:[3]"), ("tool", "a folder, not run")], 3),
             runs=["a.tim", "ok.tim"]),
        case("a line of the launcher's own after a run's output starts on a line of its own",
             ["a.tim", "tool", "ok.tim"], rc=1, merged=True,
             stdout=prefix() + b"stand-in ran\nSkipped [tool]: a folder; kov packs and unpacks single files, kovtool "
                    b"whole folders (kovtool unpack FOLDER, kovtool pack FOLDER).\nstand-in ran\n" +
                    summary([("a.tim", "Exit Code:[3]"), ("tool", "a folder, not run")], 3),
             stderr=None, runs=["a.tim", "ok.tim"]),
        case("only the first token counts; runs one after another; a failed run does not stop the batch",
             ["1", "2", "3"], "<TOOL>   and the rest is ignored\nsecond line\n", rc=1,
             stdout=prefix() + ran(3) + b"\n", stderr=summary([(n, "Exit Code:[3]") for n in "123"], 3),
             log=[(ph, [n]) for n in "123" for ph in ("start", "end")]),
        # The batch's outcome.
        case("every run succeeds: the output as before, status 0", ["ok1", "ok2"], stdout=prefix() + ran(2),
             runs=["ok1", "ok2"]),
        case("a failed run is listed at the end, status 1", ["ok1", "bad", "ok2"], rc=1,
             stdout=prefix() + ran(3) + b"\n", stderr=summary([("bad", "Exit Code:[3]")], 3),
             runs=["ok1", "bad", "ok2"]),
        case("Ctrl-C in a run stops the batch: no further file, the launcher's own Ctrl-C status",
             ["ok1", "ctrl-c", "ok2"], rc=INTERRUPTED[windows], stdout=prefix() + ran(1) + b"\n\n",
             stderr=interrupted, runs=["ok1", "ctrl-c"]),
        case("Ctrl-C in a run through a wrapper script whose shell ends with 130 still stops the batch",
             ["ok1", "ctrl-c", "ok2"], "<WRAPPER>\n", rc=130, stdout=prefix(b"<WRAPPER>") + ran(1) + b"\n\n",
             stderr=interrupted, runs=["ok1", "ctrl-c"]),
        case("started with Ctrl-C ignored, the launcher and its runs keep ignoring it", ["ok1", "ctrl-c", "ok2"],
             rc=1, stdout=prefix() + b"stand-in ran\n\nstand-in ran\n",  # the interrupting run prints nothing
             stderr=summary([("ctrl-c", "Exit Code:[3]")], 3),
             runs=["ok1", "ctrl-c", "ok2"], ignored=[signal.SIGINT]),
        case("started with SIGCHLD ignored, each run is still waited for", ["ok1", "bad"], rc=1,
             stdout=prefix() + ran(2) + b"\n", stderr=summary([("bad", "Exit Code:[3]")], 2), runs=["ok1", "bad"],
             ignored=[signal.SIGCHLD]),
        case("standard output closed: every file still runs, the failures are listed", ["a", "b", "c"], rc=1,
             stdout=None, stderr=summary([(n, "Signal:[13]") for n in "abc"], 3),  # each stand-in dies of SIGPIPE
             runs=["a", "b", "c"], broken_stdout=True),
        # A prefix that is a command line of its own runs as the interpreter
        # runs it, and the run's status is the shell's.
        case("kovpath.txt: a prefix with && runs the tool after the first command", ["ok1", "bad"],
             "true&&<TOOL>", rc=1, stdout=prefix(b"true&&<TOOL>") + ran(2) + b"\n",
             stderr=summary([("bad", "Exit Code:[3]")], 2), runs=["ok1", "bad"], posix_only=True),
        case("kovpath.txt: a prefix with ; runs the tool after the first command", ["ok1", "bad"],
             "true;<TOOL>", rc=1, stdout=prefix(b"true;<TOOL>") + ran(2) + b"\n",
             stderr=summary([("bad", "Exit Code:[3]")], 2), runs=["ok1", "bad"], posix_only=True),
        case("kovpath.txt: a prefix with ;, the tool killed by a signal: the shell's status, 128 + SIGPIPE",
             ["ok1", "ok2"], "true;<TOOL>", rc=1, stdout=None,
             stderr=summary([(n, "Exit Code:[141]") for n in ("ok1", "ok2")], 2), runs=["ok1", "ok2"],
             broken_stdout=True),
        # kovpath.txt as users and editors leave it, and the kov beside the
        # launcher when it cannot be used.
        case("kovpath.txt: missing, no kov beside", ["ok.tim"], None, 255, b"", missing + nothing),
        case("kovpath.txt: missing, kov beside is used", ["ok.tim"], None, 0, beside_prefix + ran(1),
             missing + beside_used, ["ok.tim"], by="beside", beside="program"),
        case("kovpath.txt: a folder named %s beside is not a program" % kov_name.decode(), ["ok.tim"], None, 255,
             b"", missing + nothing, beside="folder"),
        case("kovpath.txt: a kov beside that may not be run is not a program", ["ok.tim"], None, 255, b"",
             missing + nothing, beside="no exec", posix_only=True),
        case("kovpath.txt: empty", ["ok.tim"], b" \n\t\n", 255, b"", empty + nothing),
        case("kovpath.txt: a 512-character command is refused", ["ok.tim"], b"x" * 512, 255, b"",
             refused(b"is longer than 511 characters")),
        case("kovpath.txt: a quoted 512-character command is refused", ["ok.tim"], b'"' + b"x" * 511, 255, b"",
             refused(b"is longer than 511 characters")),
        case("kovpath.txt: UTF-8 byte-order mark skipped, CRLF", ["ok.tim"],
             lambda t: bom8 + t.encode() + b"\r\nnext\r\n", 0, prefix() + ran(1), runs=["ok.tim"]),
        case("kovpath.txt: only a UTF-8 byte-order mark: no command", ["ok.tim"], bom8, 255, b"", empty + nothing),
        case("kovpath.txt: UTF-16 LE with its mark, CRLF", ["ok.tim"],
             lambda t: le + (t + "\r\nnext\r\n").encode("utf-16-le"), 0, prefix() + ran(1), runs=["ok.tim"]),
        case("kovpath.txt: UTF-16 BE with its mark", ["ok.tim"], lambda t: be + (t + " rest").encode("utf-16-be"), 0,
             prefix() + ran(1), runs=["ok.tim"]),
        case("kovpath.txt: only a UTF-16 mark: no command", ["ok.tim"], le, 255, b"", empty + nothing),
        case("kovpath.txt: a quoted path with spaces, as written", ["ok.tim"], u8('"<TOOL>" rest\n'), 0, quoted,
             runs=["ok.tim"], tool_dir="my tools"),
        case("kovpath.txt: a quoted non-ASCII path, UTF-8", ["ok.tim"], u8('"<TOOL>"'), 0, quoted, runs=["ok.tim"],
             tool_dir="工具 ツール"),
        case("kovpath.txt: a quoted non-ASCII path, UTF-8 with its mark", ["ok.tim"],
             lambda t: bom8 + ('"%s"\r\n' % t).encode(), 0, quoted, runs=["ok.tim"], tool_dir="工具 ツール"),
        case("kovpath.txt: a non-ASCII path past the BMP, UTF-16 LE", ["ok.tim"],
             lambda t: le + ('"%s"' % t).encode("utf-16-le"), 0, quoted, runs=["ok.tim"], tool_dir="ツール\U0001F600"),
        case("kovpath.txt: an unterminated quote is refused", ["ok.tim"], u8('"<TOOL> rest\n'), 255, b"",
             refused(b"has no closing quote"), tool_dir="my tools"),
        case("kovpath.txt: a NUL byte is refused", ["ok.tim"], lambda t: t.encode() + b"\0x", 255, b"",
             refused(b"holds a NUL character")),
        case("kovpath.txt: UTF-16 of odd length is refused", ["ok.tim"], lambda t: le + t.encode("utf-16-le") + b"x",
             255, b"", refused(b"is not valid UTF-16")),
        case("kovpath.txt: UTF-16 with an unpaired surrogate is refused", ["ok.tim"],
             lambda t: le + t.encode("utf-16-le") + b"\x00\xd8x\x00", 255, b"", refused(b"is not valid UTF-16")),
        case("kovpath.txt: a folder named kovpath.txt: unreadable, kov beside is used", ["ok.tim"], "DIR", 0,
             beside_prefix + ran(1), as_folder + beside_used, ["ok.tim"], by="beside", beside="program"),
        # No files: nothing is run.
        case("kovpath.txt: a 511-character command is taken whole", [], "y" * 511, 0,
             prefix(b"y" * 511) + HELP.encode("gbk"), typed=b"", locale="C"),
        case("an argument that looks like an option is a dropped name like any other", ["--version"], rc=1,
             stdout=prefix() + ran(1) + b"\n", stderr=summary([("--version", "Exit Code:[3]")], 1),
             log=[("start", ["--version"]), ("end", ["--version"])]),
    ] + [case("no files: help text (%s) and one character read" % locale, [], stdout=prefix() + text, typed=b"x\n",
              locale=locale) for locale, text in help_cases]


class Runner:
    def __init__(self, launcher, kov, stand_in, emulator, windows):
        self.launcher = os.path.abspath(launcher)
        self.kov = os.path.abspath(kov)
        self.stand_in = os.path.abspath(stand_in)
        self.emulator = [emulator] if emulator else []
        self.windows = windows
        self.sep = "\\" if windows else "/"
        self.tally = Tally()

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
        # Wine's Z: drive is the root of the host's file system. (winepath,
        # which says the same, fails now and then when the machine is busy.)
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def configure(self, work, text):
        with open(os.path.join(work, "kovpath.txt"), "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)

    def runs(self, tool):
        """[(phase, [args])] from the log of the stand-in at `tool`."""
        log = os.path.join(os.path.dirname(tool), "runs.log")
        if not os.path.exists(log):
            return []
        out = []
        with open(log, "rb") as f:
            for line in f.read().decode().splitlines():
                phase, *args = line.split("\t")
                out.append((phase, [bytes.fromhex(a[1:]).decode("utf-8", "replace") for a in args]))
        return out

    def launch(self, work, args):
        # A session of its own: a Ctrl-C the stand-in sends to its process
        # group reaches the launcher, never the test runner. A run whose
        # interpreter wine could not start did nothing: it runs again, and
        # says so; any other failure stands.
        for attempt in range(3):
            p = run(self.emulator + [self.launcher] + args, self.windows, cwd=work, input=b"", timeout=120,
                    start_new_session=True)
            if not (self.windows and (NOT_STARTED.search(p.stderr) or CMD_COULD_NOT_RUN.search(p.stderr))):
                break
            print("note: wine did not start the command or its interpreter, run again: %r" % p.stderr)
        return p

    def check(self, c):
        for attempt in range(3):  # a run wine itself failed starts again from a fresh folder
            work, tool = self.folder(c["tool_dir"])
            try:
                problems = self.once(c, work, tool)
            finally:
                shutil.rmtree(work)
            if not (self.windows and any(WINE_LOADER_FAILURE.decode() in p or NOT_STARTED.search(p.encode())
                                         for p in problems)):
                break
            print("note: wine failed to start a program, the case runs again: %r" % problems)
        self.tally.report(c["name"], problems)

    def once(self, c, work, tool):
        bindir = os.path.join(work, "bin")
        os.makedirs(bindir)
        launcher = os.path.join(bindir, os.path.basename(self.launcher))
        shutil.copy(self.launcher, launcher)
        beside = os.path.join(bindir, "kov.exe" if self.windows else "kov")
        if c["beside"] in ("program", "no exec"):
            shutil.copy(tool, beside)
            if c["beside"] == "no exec":
                os.chmod(beside, 0o644)
        elif c["beside"] == "folder":
            os.makedirs(beside)
        wrapper = os.path.join(work, "wrap.sh")
        paths = {b"<TOOL>": self.native(tool), b"<WRAPPER>": wrapper, b"<CWD>": self.native(work),
                 b"<BESIDE>": self.native(bindir) + self.sep + os.path.basename(beside)}
        config = c["config"]
        if config == "DIR":
            os.makedirs(os.path.join(work, "kovpath.txt"))
        elif callable(config):
            self.configure(work, config(paths[b"<TOOL>"]))
        elif isinstance(config, str):
            if "<WRAPPER>" in config:
                with open(wrapper, "w") as f:
                    f.write(WRAPPER.replace("<TOOL>", tool))
                os.chmod(wrapper, 0o755)
            self.configure(work, config.replace("<TOOL>", paths[b"<TOOL>"]).replace("<WRAPPER>", wrapper))
        elif config is not None:
            self.configure(work, config)

        problems = []
        env = dict(os.environ, LC_ALL=c["locale"]) if c["locale"] else None
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            stdout, stderr, reader = out, (out if c["merged"] else err), None
            if c["broken_stdout"]:
                reader, stdout = os.pipe()
                os.close(reader)
            ignore = (lambda: [signal.signal(sig, signal.SIG_IGN) for sig in c["ignored"]]) if c["ignored"] else None
            p = subprocess.Popen(self.emulator + [launcher] + c["argv"], cwd=work, stdin=subprocess.PIPE,
                                 stdout=stdout, stderr=stderr, env=env, start_new_session=True, preexec_fn=ignore)
            if c["broken_stdout"]:
                os.close(stdout)
            if c["typed"] is not None:
                time.sleep(1.0 if self.windows else 0.3)
                if p.poll() is not None:
                    problems.append("ended before anything was typed")
                try:
                    p.stdin.write(c["typed"])
                    p.stdin.close()
                except BrokenPipeError:
                    pass
            if not ends(p, 120):
                problems.append("did not end: waited for input that is not a terminal")
            if not p.stdin.closed:
                p.stdin.close()
            out.seek(0)
            err.seek(0)
            got_out, got_err = out.read(), err.read()
        if self.windows:
            got_out, got_err = got_out.replace(b"\r\n", b"\n"), got_err.replace(b"\r\n", b"\n")

        def fill(text):
            for placeholder, path in paths.items():
                text = text.replace(placeholder, path.encode())
            return text
        if p.returncode != c["rc"]:
            problems.append("status %d, expected %d; stderr %r" % (p.returncode, c["rc"], got_err))
        for stream, got, want in (("stdout", got_out, c["stdout"]), ("stderr", got_err, c["stderr"])):
            if want is not None and got != fill(want):
                problems.append("%s %r\n   expected %r" % (stream, got[:600], fill(want)[:600]))
        ran_by, idle = (tool, beside) if c["by"] == "tool" else (beside, tool)
        log = self.runs(ran_by)
        if c["log"] is not None:
            if log != c["log"]:
                problems.append("runs %r\n   expected %r" % (log, c["log"]))
        elif [args for phase, args in log if phase == "start"] != c["runs"]:
            problems.append("runs %r\n   expected %r" % (log, c["runs"]))
        if self.runs(idle):
            problems.append("%s ran too: %r" % (idle, self.runs(idle)))
        for root, _, files in os.walk(work):
            if "CANARY" in files:
                problems.append("a command in a file name ran (CANARY in %s)" % root)
        return problems


def ends(p, seconds):
    """Whether `p` ends within `seconds`; if not, it is killed."""
    try:
        p.wait(timeout=seconds)
        return True
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        return False


def waits_at_a_terminal(r):
    """Standard input a terminal (under wine, a console).

    The launcher waits for Enter after a summary. It ends at once after a
    batch that succeeded."""
    for files, waits in ((["bad"], True), (["ok"], False)):
        work, tool = r.folder()
        r.configure(work, r.native(tool))
        master, slave = pty.openpty()
        p = subprocess.Popen(r.emulator + [r.launcher] + files, cwd=work, stdin=slave,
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
        if not ends(p, 60):
            problems.append("did not end after Enter")
        os.close(master)
        if p.returncode != (1 if waits else 0):
            problems.append("status %d" % p.returncode)
        r.tally.report("at a terminal: %s" % ("waits for Enter after the summary" if waits else
                                               "no wait when every run succeeded"), problems)
        shutil.rmtree(work)


def real_tool(r):
    work, _ = r.folder()
    r.configure(work, r.native(r.kov))
    for n in ("a b.txt", "c.txt"):
        with open(os.path.join(work, n), "wb") as f:
            f.write(b"abcdeabcde")
    p = r.launch(work, ["a b.txt", "c.txt"])
    problems = expect_status(p, 0)
    for n in ("a b.txt.kov", "c.txt.kov"):
        if not os.path.exists(os.path.join(work, n)):
            problems.append("%s was not written" % n)
    if b"Time used: 0(s)\nMode:[Compress]\n" not in p.stdout or not p.stdout.endswith(b"(s)") or p.stderr:
        problems.append("the runs' output is not separated by one newline: %r %r" % (p.stdout, p.stderr))
    r.tally.report("dropped files are packed by kov, their outputs a line apart", problems)
    shutil.rmtree(work)


def start_failure(r):
    """Windows: a failed interpreter and kov's -1 are never the same line.

    An interpreter that cannot be started is named by the system's error.
    Here that is 3, the path not found, for a COMSPEC that names a missing
    cmd.exe. kov's own status -1 (a file it cannot open) is shown as its
    exit code."""
    work, _ = r.folder()
    r.configure(work, r.native(r.kov))
    launcher = r.native(r.launcher)
    for comspec, detail, name in (("C:\\nowhere\\cmd.exe", "Error Code:[3]", "an interpreter that cannot start"),
                                  (None, "Exit Code:[-1]", "kov's own status -1")):
        line = ("set COMSPEC=%s&& " % comspec if comspec else "") + launcher + " missing.tim"
        p = run(r.emulator + ["cmd", "/c", line], True, cwd=work, input=b"", timeout=120, start_new_session=True)
        problems = expect_status(p, 1)
        if not p.stderr.endswith(summary([("missing.tim", detail)], 1)):
            problems.append("stderr %r, expected the summary to give %s" % (p.stderr, detail))
        r.tally.report("the summary gives %s as %s" % (name, detail), problems)
    shutil.rmtree(work)


def names(r):
    """Each name is packed and unpacked by kov itself, then through the launcher.

    Both containers must be the same, and both round trips exact. kov must
    print the name byte for byte."""
    for name in NAMES:
        work, _ = r.folder()
        arg = name.replace("/", r.sep)
        path = os.path.join(work, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = b"names of every script " * 40 + name.encode()
        problems = []
        if name == LONG and len(r.native(work) + r.sep + arg) <= 260:
            problems.append("the long path is not past 260 characters")
        containers = []
        for how in ("kov", "launcher"):
            with open(path, "wb") as f:
                f.write(data)
            if how == "kov":
                p = run(r.emulator + [r.kov, arg], r.windows, cwd=work, timeout=120)
                want = b"Input filename:[%s]\nOutput filename:[%s.kov]\n" % (arg.encode(), arg.encode())
                if want not in p.stdout:
                    problems.append("kov printed %r, expected it to hold %r" % (p.stdout, want))
            else:
                r.configure(work, r.native(r.kov))
                p = r.launch(work, [arg])
            problems += expect_status(p, 0)
            if not os.path.exists(path + ".kov"):
                problems.append("%s: no container" % how)
                break
            with open(path + ".kov", "rb") as f:
                containers.append(f.read())
            os.remove(path)
            p = (run(r.emulator + [r.kov, arg + ".kov"], r.windows, cwd=work, timeout=120)
                 if how == "kov" else r.launch(work, [arg + ".kov"]))
            problems += expect_status(p, 0)
            os.remove(path + ".kov")
            got = open(path, "rb").read() if os.path.exists(path) else None
            if got != data:
                problems.append("%s: unpacked %r" % (how, got and got[:40]))
        if len(containers) == 2 and containers[0] != containers[1]:
            problems.append("the launcher's container differs from kov's")
        r.tally.report("name %s: packed and unpacked, by kov and through the launcher" % name[:40], problems)
        shutil.rmtree(work)


def at_console(command, cwd, enter_after=None):
    """Runs `command` with a terminal (under wine, a console) for all three
    standard streams.

    Once `enter_after` has been shown, it presses Enter every second until
    the program ends. Returns the status and the text shown, without white
    space. (A console draws tabs and runs of spaces as cursor moves, and
    wraps long lines.)"""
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


def console(r):
    """At a console the names and the help text show as the characters
    themselves, whatever the console's code page."""
    work, tool = r.folder("工具 ツール")
    with open(os.path.join(work, "テクスチャ.tim"), "wb") as f:
        f.write(b"abcdeabcde")

    def shows(rc, shown, want_rc, text):
        problems = [] if rc == want_rc else ["status %d" % rc]
        if "".join(text.split()) not in shown:
            problems.append("shown %r\n   expected %r within" % (shown, text))
        return problems

    r.tally.report("at a console: kov shows a Japanese name as itself",
                   shows(*at_console(r.emulator + [r.kov, "テクスチャ.tim"], work), 0,
                         "Input filename:[テクスチャ.tim]\nOutput filename:[テクスチャ.tim.kov]\n"))
    r.configure(work, '"%s"' % r.native(tool))
    shown_prefix = 'kovpath set to:["%s"]\n' % r.native(tool)
    r.tally.report("at a console: the launcher's help text and a non-ASCII prefix show as themselves",
                   shows(*at_console(r.emulator + [r.launcher], work, enter_after=HELP), 0, shown_prefix + HELP))
    text = "Failed:[日本.tim], Exit Code:[3]\n1 of 1 files failed.\n"
    r.tally.report("at a console: the summary shows the name as itself, then Enter closes",
                   shows(*at_console(r.emulator + [r.launcher, "日本.tim"], work, enter_after=text), 1,
                         shown_prefix + "stand-in ran\n" + text))
    shutil.rmtree(work)


def resources(r, windres):
    """Each Windows program carries its manifest and version resource.

    That is every .exe beside kov.exe. Both are read back from the .exe, so a
    build that drops them fails here."""
    folder = os.path.dirname(r.kov)
    for exe in sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".exe")):
        p = subprocess.run([windres, "-i", exe, "-O", "rc"], capture_output=True)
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
        r.tally.report("%s carries its manifest and version" % os.path.basename(exe), problems)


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
    windows = args.launcher.endswith(".exe")
    r = Runner(args.launcher, args.kov, args.stand_in, args.emulator, windows)
    if windows:
        resources(r, args.windres)
    for c in cases(windows):
        if not (c["posix_only"] and windows) and not (c["windows_only"] and not windows):
            r.check(c)
    waits_at_a_terminal(r)
    real_tool(r)
    if windows:
        start_failure(r)
    names(r)
    console(r)
    return r.tally.close()


if __name__ == "__main__":
    sys.exit(main())
