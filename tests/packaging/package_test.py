#!/usr/bin/env python3
"""Makes the packages with cpack from a build folder, into a temporary one,
and checks them as a user gets them.

Linux (--deb):
- The .tar.gz and the .deb hold exactly what an install holds. The .deb also
  holds what Debian asks beyond it: compressed man pages, copyright,
  changelog.
- The .deb declares its name, maintainer, version, description,
  dependencies, the library's shlibs and the ldconfig trigger.
- lintian finds no error or warning in it.
- Unpacked with `dpkg -x`, its programs pack and unpack a sample. A C program
  builds against its kov.pc and runs with its libkov.so.1.

Windows (--zip):
- The .zip unpacks into one folder. It holds stripped programs, kov.dll with
  its import library and header, kovpath.txt, README.txt and the licences
  (CRLF).
- Under wine each program packs and unpacks a sample from the unpacked
  folder; the launcher goes through that kovpath.txt.
- A C program links the static library through kov-static.pc without
  KOV_SHARED and needs no kov.dll. Another links the DLL through kov.pc.
- install-sendto.cmd makes the two Send To shortcuts to its kovtool.exe;
  uninstall-sendto.cmd removes them."""

import argparse
import fnmatch
import glob
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from harness import run, Tally
from install_test import installed_files

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = open(os.path.join(HERE, "..", "..", "samples", "sample.txt"), "rb").read()
EXAMPLE = os.path.join(HERE, "install", "example.c")

WINDOWS_FILES = [
    "kov.exe", "kovtool.exe", "batch_launcher.exe", "kov.dll",
    "README.txt", "LICENSE.txt", "runtime-licences.txt", "kovpath.txt", "install-sendto.cmd", "uninstall-sendto.cmd",
    "include/kov.h", "lib/libkov.dll.a", "lib/libkov.a", "lib/pkgconfig/kov.pc", "lib/pkgconfig/kov-static.pc",
    "lib/kov.def", "lib/kov.lib", "x86/kov.dll", "x86/kov.lib",
    "lib/cmake/kov/kovConfig.cmake", "lib/cmake/kov/kovConfigVersion.cmake",
    "lib/cmake/kov/kovTargets.cmake", "lib/cmake/kov/kovTargets-*.cmake",
]


def sh(command, **kwargs):
    """Runs a command; (stdout, problem or None). The output keeps its bytes
    (pkg-config writes a path's non-ASCII bytes each behind a backslash)."""
    p = subprocess.run(command, capture_output=True, **kwargs)
    out = p.stdout.decode(errors="surrogateescape")
    if p.returncode != 0:
        return out, "%s: status %d\n%s%s" % (shlex.join(command), p.returncode, p.stdout.decode(errors="replace"),
                                              p.stderr.decode(errors="replace"))
    return out, None


def exactly(have, patterns):
    """Problems: a pattern no file matches, a file no pattern matches."""
    have = set(have)
    problems = []
    for pattern in patterns:
        hits = fnmatch.filter(have, pattern)
        if not hits:
            problems.append("missing: " + pattern)
        have.difference_update(hits)
    return problems + ["not expected: " + f for f in sorted(have)]


def read_link(data):
    """A shell link's (.lnk) target, as the long names of its item list
    joined by "\\", and its arguments."""
    flags = struct.unpack_from("<I", data, 0x14)[0]
    pos, names = 0x4C, []
    if flags & 0x1:  # the item list: a computer, a drive ("Z:\\"), then a folder or file each
        end = pos + 2 + struct.unpack_from("<H", data, pos)[0]
        pos += 2
        while pos + 2 <= end and struct.unpack_from("<H", data, pos)[0]:
            item = data[pos:pos + struct.unpack_from("<H", data, pos)[0]]
            pos += len(item)
            if item[2] & 0x70 == 0x20:  # a drive: its name in ASCII
                names.append(item[3:item.index(b"\0", 3)].decode().rstrip("\\"))
            elif item[2] & 0x70 == 0x30:  # a folder or file: its long name, in UTF-16, ends the item
                body, start = item[:-2], len(item) - 4  # the item ends in the name, its terminator, an offset
                while start >= 2 and body[start - 2:start] != b"\0\0":
                    start -= 2
                names.append(body[start:-2].decode("utf-16-le"))
        pos = end
    if flags & 0x2:  # the link information: skipped
        pos += struct.unpack_from("<I", data, pos)[0]
    strings = {}
    for bit, name in ((0x4, "description"), (0x8, "relative"), (0x10, "folder"), (0x20, "arguments")):
        if flags & bit:
            n = struct.unpack_from("<H", data, pos)[0] * (2 if flags & 0x80 else 1)
            strings[name] = data[pos + 2:pos + 2 + n].decode("utf-16-le" if flags & 0x80 else "latin-1").rstrip("\0")
            pos += 2 + n
    return "\\".join(names), strings.get("arguments", "")


class Test:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.tally = Tally()
        self.version = args.version
        self.emulator = [args.emulator] if args.emulator else []

    def cpack(self, generators, names):
        """The packages made, by name, or None after reporting why not."""
        out = os.path.join(self.work, "packages")
        _, problem = sh([self.args.cpack, "-G", ";".join(generators), "-B", out,
                         "--config", os.path.join(self.args.build, "CPackConfig.cmake")])
        made = sorted(os.path.basename(p) for p in glob.glob(os.path.join(out, "*.*")))
        problems = [problem] if problem else []
        if made != sorted(names):
            problems.append("made %s, expected %s" % (made, sorted(names)))
        self.tally.report("cpack makes " + ", ".join(names), problems)
        return None if problems else {n: os.path.join(out, n) for n in names}

    def round_trips(self, name, programs, cwd):
        """Each (label, command prefix) packs and unpacks the sample in `cwd`."""
        for label, command, through_launcher in programs:
            problems = []
            plain = os.path.join(cwd, "sample.txt")
            with open(plain, "wb") as f:
                f.write(SAMPLE)
            for argument, made, gone in (("sample.txt", "sample.txt.kov", None),
                                         ("sample.txt.kov", "sample.txt", "sample.txt")):
                if gone:
                    os.remove(os.path.join(cwd, gone))
                p = run(command + [argument], self.args.emulator is not None, cwd=cwd, stdin=subprocess.DEVNULL,
                        timeout=120)
                if p.returncode != 0 or not os.path.exists(os.path.join(cwd, made)):
                    problems.append("%s %s: status %d, no %s\n%s" % (label, argument, p.returncode, made,
                                                                     p.stderr.decode(errors="replace")))
                    break
            else:
                if open(plain, "rb").read() != SAMPLE:
                    problems.append("the sample came back changed")
            if through_launcher and not problems and b"kovpath set to:[" not in p.stdout:
                problems.append("the launcher did not read kovpath.txt: %r" % p.stdout[:200])
            for f in ("sample.txt", "sample.txt.kov"):
                if os.path.exists(os.path.join(cwd, f)):
                    os.remove(os.path.join(cwd, f))
            self.tally.report("%s: %s packs and unpacks the sample" % (name, label), problems)

    def example(self, name, compile_command, program, env=None, want_libraries=None):
        _, problem = sh(compile_command)
        problems = [problem] if problem else []
        if not problem:
            p = run(self.emulator + [program], self.args.emulator is not None, env=env, timeout=120)
            if p.returncode != 0 or b"unpacked intact" not in p.stdout:
                problems.append("status %d, stdout %r, stderr %r" % (p.returncode, p.stdout, p.stderr))
            if want_libraries is not None:
                problems += want_libraries(program)
        self.tally.report(name, problems)

    # Linux

    def deb(self):
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, check=True).stdout.decode().strip()
        machine = os.uname().machine
        tgz, deb = "kov-%s-linux-%s.tar.gz" % (self.version, machine), "kov_%s_%s.deb" % (self.version, arch)
        made = self.cpack(["TGZ", "DEB"], [tgz, deb])
        if not made:
            return
        libdir = self.args.libdir
        expected = installed_files(libdir)

        listing, problem = sh(["tar", "-tzf", made[tgz]])
        top = tgz[:-len(".tar.gz")] + "/"
        files = [n[len(top):] for n in listing.splitlines() if not n.endswith("/")]
        problems = [problem] if problem else []
        if any(not n.startswith(top) for n in listing.splitlines()):
            problems.append("not all under %s: %s" % (top, listing[:300]))
        self.tally.report("the .tar.gz holds one folder with exactly what an install holds", problems + exactly(files, expected))

        info, problem = sh(["dpkg-deb", "--info", made[deb]])
        fields = dict(line.strip().split(": ", 1) for line in info.splitlines() if ": " in line and line.startswith(" ") and not line.startswith("  "))
        problems = [problem] if problem else []
        for field, want in (("Package", "kov"), ("Version", self.version), ("Architecture", arch)):
            if fields.get(field) != want:
                problems.append("%s: %r, expected %r" % (field, fields.get(field), want))
        depends = fields.get("Depends", "")
        for library in ("libc6", "libstdc++6"):
            if library not in depends:
                problems.append("Depends %r names no %s" % (depends, library))
        if not fields.get("Description", "").startswith("Packs and unpacks .kov containers"):
            problems.append("Description: %r" % fields.get("Description"))
        if not re.fullmatch(r"[^<>]+ <[^@<>\s]+@[^@<>\s]+\.[a-z]+>", fields.get("Maintainer", "")):
            problems.append("Maintainer: %r, not a name and an e-mail address" % fields.get("Maintainer"))
        # apt show prints the extended description: each line once, as written.
        description, problem = sh(["dpkg-deb", "--field", made[deb], "Description"])
        lines = description.splitlines()
        if problem or len(lines) < 2 or lines[1].strip() == lines[0].strip() or \
                any(not l.startswith(" ") or l.lstrip().startswith(";") for l in lines[1:]):
            problems.append(problem or "the extended description: %r" % description)
        control = os.path.join(self.work, "control")
        _, problem = sh(["dpkg-deb", "--control", made[deb], control])
        if problem:
            problems.append(problem)
        else:
            shlibs = open(os.path.join(control, "shlibs")).read() if os.path.exists(os.path.join(control, "shlibs")) else ""
            if not shlibs.startswith("libkov 1 kov"):
                problems.append("shlibs: %r" % shlibs)
            # Installing and removing it updates the cache of libraries, by
            # Debian's trigger rather than a call in a maintainer script.
            path = os.path.join(control, "triggers")
            if "activate-noawait ldconfig" not in (open(path).read().splitlines() if os.path.exists(path) else []):
                problems.append("no ldconfig trigger")
            for script in ("postinst", "postrm", "preinst", "prerm"):
                path = os.path.join(control, script)
                if os.path.exists(path) and "ldconfig" in open(path).read():
                    problems.append(script + " calls ldconfig beside the trigger")
        self.tally.report("the .deb declares its name, maintainer, version, architecture, description, dependencies "
                          "and shlibs, and has the ldconfig trigger", problems)

        # Debian's own checks: no error, no warning that the package's
        # overrides do not explain (cmake/deb/lintian-overrides).
        p = subprocess.run([self.args.lintian, "--fail-on", "error,warning", made[deb]], capture_output=True)
        found = [l for l in p.stdout.decode(errors="replace").splitlines() if l[:2] in ("E:", "W:")]
        self.tally.report("lintian finds no error or warning in the .deb",
                          found or ([] if p.returncode == 0 else
                                    ["lintian: status %d\n%s" % (p.returncode, p.stderr.decode(errors="replace"))]))

        contents, problem = sh(["dpkg-deb", "--contents", made[deb]])
        paths = {}
        for line in contents.splitlines():
            path = line.split(None, 5)[5]
            target = path.split(" -> ")[1] if " -> " in path else None
            path = path.split(" -> ")[0]
            if not path.endswith("/"):
                paths[path[len("./usr/"):]] = target
        # What Debian asks beyond an install: the man pages compressed, the
        # licence as the copyright file, a changelog, the lintian overrides.
        debian = [f + ".gz" if f.startswith("share/man/") else f for f in expected if f != "share/doc/kov/LICENSE"]
        debian += ["share/doc/kov/copyright", "share/doc/kov/changelog.gz", "share/lintian/overrides/kov"]
        problems = ([problem] if problem else []) + exactly(paths, debian)
        if paths.get(libdir + "/libkov.so.1") != "libkov.so.1.0.0":
            problems.append("libkov.so.1 -> %r" % paths.get(libdir + "/libkov.so.1"))
        self.tally.report("the .deb holds exactly what an install holds, under /usr, with the soname link, "
                          "its man pages compressed, copyright, changelog and lintian overrides", problems)

        root = os.path.join(self.work, "unpacked \u30c4\u30fc\u30eb")  # spaces and characters outside ASCII
        _, problem = sh(["dpkg", "-x", made[deb], root])
        if problem:
            self.tally.report("dpkg -x", [problem])
            return
        usr = os.path.join(root, "usr")
        bin_ = os.path.join(usr, "bin")
        versions = []
        # kovtool names the version and the licence; kov's banner, printed
        # with its usage, names the version.
        for args, want in ((["kovtool", "--version"], "kovtool %s (kov library %s)\n" % (self.version, self.version)),
                           (["kov"], "KOV container tool, version %s\n" % self.version)):
            out, problem = sh([os.path.join(bin_, args[0])] + args[1:])
            if problem or not out.startswith(want) or (args[0] == "kovtool" and "MIT licence" not in out):
                versions.append(problem or "%s: %r" % (" ".join(args), out))
        self.tally.report("the unpacked programs show the version and the licence", versions)
        work = os.path.join(self.work, "run")
        os.makedirs(work)
        with open(os.path.join(work, "kovpath.txt"), "w", encoding="utf-8") as f:
            f.write('"%s"\n' % os.path.join(bin_, "kov"))
        self.round_trips("the unpacked .deb", [
            ("kov", [os.path.join(bin_, "kov")], False),
            ("batch_launcher", [os.path.join(bin_, "batch_launcher")], True),
        ], work)
        self.kovtool_round_trip("the unpacked .deb", [os.path.join(bin_, "kovtool")], work)

        lib = os.path.join(usr, libdir)
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(lib, "pkgconfig"))
        flags, problem = sh([self.args.pkg_config, "--cflags", "--libs", "kov"], env=env)
        program = os.path.join(self.work, "example")

        def loads_the_unpacked_library(program):
            p = subprocess.run(["ldd", program], capture_output=True, env=dict(os.environ, LD_LIBRARY_PATH=lib))
            loaded = [l.split("=>")[1].split("(")[0].strip() for l in p.stdout.decode().splitlines()
                      if "libkov.so" in l and "=>" in l]
            want = [os.path.realpath(os.path.join(lib, "libkov.so.1"))]
            return [] if [os.path.realpath(x) for x in loaded] == want else ["libkov from %s, expected %s" % (loaded, want)]

        self.example("a C program built against the unpacked kov.pc runs with its libkov.so.1",
                     [self.args.cc, "-std=c99", "-Wall", "-Werror", EXAMPLE, "-o", program] + shlex.split(flags),
                     program, dict(os.environ, LD_LIBRARY_PATH=lib), loads_the_unpacked_library)

    def kovtool_round_trip(self, name, kovtool, cwd):
        problems = []
        tree = os.path.join(cwd, "res")
        os.makedirs(os.path.join(tree, "chara"))
        plain = os.path.join(tree, "chara", "sample.txt")
        with open(plain, "wb") as f:
            f.write(SAMPLE)
        for command in (["pack", "res"], None, ["unpack", "res"]):
            if command is None:
                os.remove(plain)
                continue
            p = run(kovtool + ["-q"] + command, self.args.emulator is not None, cwd=cwd, stdin=subprocess.DEVNULL,
                    timeout=120)
            if p.returncode != 0:
                problems.append("kovtool %s: status %d\n%s" % (" ".join(command), p.returncode,
                                                               p.stderr.decode(errors="replace")))
                break
        else:
            if not os.path.exists(plain) or open(plain, "rb").read() != SAMPLE:
                problems.append("the sample did not come back")
        shutil.rmtree(tree)
        self.tally.report("%s: kovtool packs and unpacks a folder" % name, problems)

    # Windows

    def zip(self):
        name = "kov-%s-windows-x86_64.zip" % self.version
        made = self.cpack(["ZIP"], [name])
        if not made:
            return
        top = name[:-len(".zip")] + "/"
        with zipfile.ZipFile(made[name]) as z:
            names = [n for n in z.namelist() if not n.endswith("/")]
            problems = ["not under %s: %s" % (top, n) for n in names if not n.startswith(top)]
            self.tally.report("the .zip holds one folder with the programs, the DLL, its import library, header, "
                              "pkg-config files and CMake package, kovpath.txt and the texts",
                              problems + exactly([n[len(top):] for n in names], WINDOWS_FILES))
            # Where a modder unpacks it: a folder whose name has spaces and
            # characters outside ASCII.
            unpacked = os.path.join(self.work, "mod tools \u30c4\u30fc\u30eb")
            z.extractall(unpacked)
        folder = os.path.join(unpacked, top)

        problems = []
        for f in ("kov.exe", "kovtool.exe", "batch_launcher.exe", "kov.dll", "x86/kov.dll"):
            headers, problem = sh([self.args.objdump, "-h", os.path.join(folder, f)])
            if problem or ".debug" in headers:
                problems.append(problem or f + " carries debugging sections")
        self.tally.report("the programs and kov.dll are stripped", problems)

        problems = []
        for f in ("README.txt", "LICENSE.txt", "runtime-licences.txt", "kovpath.txt"):
            text = open(os.path.join(folder, f), "rb").read()
            if text.count(b"\n") != text.count(b"\r\n") or not text.endswith(b"\r\n"):
                problems.append(f + " has line ends other than CRLF")
        readme = open(os.path.join(folder, "README.txt"), "rb").read().decode()
        for word in ("Version %s." % self.version, "kov.exe", "kovtool.exe", "batch_launcher.exe", "Drop files",
                     "kovpath.txt", "MIT licence"):
            if word not in readme:
                problems.append("README.txt says nothing of %r" % word)
        # kov.exe takes one argument as the file to pack or unpack: an example
        # of one option alone would pack a file named after it.
        for line in readme.splitlines():
            args = re.split(r"\s{2,}", line.strip())[0].split()[1:]  # an example, then what it does
            if line.startswith("    kov.exe ") and len(args) == 1 and args[0].startswith("-"):
                problems.append("README.txt shows %r, which packs a file named %s" % (line.strip(), args[0]))
        for word in ("kovtool.exe --version", "not a valid container"):
            if word not in readme:
                problems.append("README.txt says nothing of %r" % word)
        if "sound container" in readme:
            problems.append("README.txt says \"sound container\", which reads as if about audio")
        if b"Runtime Library Exception" not in open(os.path.join(folder, "runtime-licences.txt"), "rb").read():
            problems.append("runtime-licences.txt holds no GCC Runtime Library Exception")
        self.tally.report("README.txt, LICENSE.txt, runtime-licences.txt and kovpath.txt as Notepad shows them",
                          problems)

        versions = []
        for args, want in ((["kovtool", "--version"], "kovtool %s" % self.version),
                           (["kov"], "KOV container tool, version %s" % self.version)):
            p = run(self.emulator + [os.path.join(folder, args[0] + ".exe")] + args[1:], True, timeout=120)
            if p.returncode != 0 or not p.stdout.startswith(want.encode()):
                versions.append("%s: status %d, %r" % (" ".join(args), p.returncode, p.stdout))
        self.tally.report("the unpacked programs show the version", versions)
        # From the unpacked folder, as a modder runs them; the launcher reads
        # the kovpath.txt that came with them.
        self.round_trips("the unpacked .zip", [
            ("kov.exe", self.emulator + [os.path.join(folder, "kov.exe")], False),
            ("batch_launcher.exe", self.emulator + [os.path.join(folder, "batch_launcher.exe")], True),
        ], folder)
        self.kovtool_round_trip("the unpacked .zip", self.emulator + [os.path.join(folder, "kovtool.exe")], folder)
        self.send_to(folder)

        env = dict(os.environ, PKG_CONFIG_LIBDIR=os.path.join(folder, "lib", "pkgconfig"), PKG_CONFIG_PATH="")

        def imports(want_dll):
            def check(program):
                headers, problem = sh([self.args.objdump, "-p", program])
                if problem:
                    return [problem]
                has = "DLL Name: kov.dll" in headers
                return [] if has == want_dll else ["%s kov.dll" % ("does not import" if want_dll else "imports")]
            return check

        for pc, where, want_dll in (("kov-static", self.work, False), ("kov", folder, True)):
            static = [] if want_dll else ["--static"]
            flags, problem = sh([self.args.pkg_config] + static + ["--cflags", "--libs", pc], env=env)
            program = os.path.join(where, "example-%s.exe" % pc)
            shared = " -DKOV_SHARED" in " " + flags
            if shared != want_dll:
                self.tally.report(pc + ".pc", ["flags %r" % flags])
                continue
            self.example("a C program linked through the unpacked %s.pc runs under wine%s" % (
                pc, ", beside kov.dll" if want_dll else " without kov.dll and without KOV_SHARED"),
                [self.args.cc, "-std=c99", "-Wall", "-Werror"] + [f[1:] for f in static] + [EXAMPLE, "-o", program]
                + shlex.split(flags),
                program, want_libraries=imports(want_dll))
        self.msvc_and_x86(folder)

    def msvc_and_x86(self, folder):
        """The .zip's kov.def, its 32-bit DLL and both kov.lib.

        - kov.def names exactly what both DLLs export.
        - x86\\kov.dll is a 32-bit DLL. A 32-bit program loads it by name from
          its folder and round-trips a file through it (under wine's 32-bit
          loader).
        - Each kov.lib links a program MSVC's way: lld-link, MSVC's options,
          and for the 32-bit one /SAFESEH, as Visual Studio sets it. The
          program imports every function of kov.def by name from kov.dll."""
        a = self.args
        lines = open(os.path.join(folder, "lib", "kov.def")).read().split("\n")
        names = [line.split()[0] for line in lines[1:] if line.strip()] if lines[0].strip() == "EXPORTS" else []
        problems = [] if names else ["kov.def: %r" % lines[:3]]
        for dll, arch in (("kov.dll", "pei-x86-64"), ("x86/kov.dll", "pei-i386")):
            out, problem = sh([a.objdump, "-p", os.path.join(folder, dll)])
            exported = re.findall(r"^\t\[ *\d+\] (\S+)$", out.split("[Ordinal/Name Pointer] Table", 1)[-1], re.M)
            if problem or "file format %s" % arch not in out or sorted(exported) != sorted(names):
                problems.append(problem or "%s: not %s exporting kov.def's %r: %r" % (dll, arch, names, exported))
        self.tally.report("kov.def names what kov.dll and x86\\kov.dll export, each DLL of its kind", problems)
        if not a.x86_load_dll:
            self.tally.report("the 32-bit kov.dll and kov.lib: tested", ["no --x86-load-dll, --clang, --lld-link"])
            return
        # The program and the file beside the DLL for the run, taken away after.
        x86 = os.path.join(folder, "x86")
        shutil.copy(a.x86_load_dll, x86)
        with open(os.path.join(x86, "sample.txt"), "wb") as f:
            f.write(SAMPLE)
        p = run([a.x86_emulator, os.path.join(x86, "load_dll.exe"), "kov.dll", "sample.txt"], True, cwd=x86,
                timeout=120)
        self.tally.report("a 32-bit program loads x86\\kov.dll by name and round-trips a file through it",
                          [] if p.returncode == 0 else ["status %d: %r %r" % (p.returncode, p.stdout, p.stderr)])
        os.remove(os.path.join(x86, "load_dll.exe"))
        os.remove(os.path.join(x86, "sample.txt"))
        source = os.path.join(self.work, "msvc_user.c")
        with open(source, "w") as f:
            f.write("".join("__declspec(dllimport) void %s(void);\n" % n for n in names))
            f.write("__declspec(dllexport) void use_all(void) {\n%s}\n" % "".join("    %s();\n" % n for n in names))
        for lib, target, machine, extra in (("lib/kov.lib", "x86_64-pc-windows-msvc", "x64", []),
                                            ("x86/kov.lib", "i686-pc-windows-msvc", "x86", ["/safeseh"])):
            obj, dll = os.path.join(self.work, "msvc_user_%s.obj" % machine), os.path.join(
                self.work, "msvc_user_%s.dll" % machine)
            _, problem = sh([a.clang, "--target=" + target, "-c", source, "-o", obj])
            if not problem:
                _, problem = sh([a.lld_link, "/dll", "/noentry", "/nodefaultlib", "/machine:" + machine] + extra
                                + ["/out:" + dll, obj, os.path.join(folder, lib)])
            out, problem = (None, problem) if problem else sh([a.objdump, "-p", dll])
            imported = re.findall(r"^\t[0-9a-f]+\t +\d+ +(\S+)$", out.split("DLL Name: kov.dll", 1)[-1].split(
                "DLL Name:", 1)[0], re.M) if out and "DLL Name: kov.dll" in out else []
            self.tally.report("a DLL linked MSVC's way against %s (%s%s) imports every kov_ function from kov.dll" % (
                lib, machine, ", /SAFESEH" if extra else ""),
                [problem] if problem else [] if sorted(imported) == sorted(names) else ["imports %r" % imported])

    def send_to(self, folder):
        """install-sendto.cmd adds the two shortcuts to the kovtool.exe
        beside it, run again it replaces them, uninstall-sendto.cmd removes
        them."""
        cmd = self.emulator + ["cmd", "/c"]
        p = run(self.emulator + ["winepath", "-u", "C:\\"], True, timeout=120)
        send_to_folder = None
        q = run(cmd + ["echo", "%APPDATA%"], True, timeout=120)
        if p.returncode == 0 and q.returncode == 0:
            appdata = q.stdout.decode().strip()
            send_to_folder = os.path.join(p.stdout.decode().strip(), *appdata.split("\\")[1:],
                                          "Microsoft", "Windows", "SendTo")
        kovtool = os.path.realpath(os.path.join(folder, "kovtool.exe"))
        want = {"kov - unpack.lnk": ("Z:" + kovtool.replace("/", "\\"), "unpack"),
                "kov - repack (--existing --fit).lnk": ("Z:" + kovtool.replace("/", "\\"), "pack --existing --fit")}
        problems = [] if send_to_folder else ["no Send To folder: %r %r" % (p.stdout, q.stdout)]
        for script, links in (("install-sendto.cmd", want), ("install-sendto.cmd", want), ("uninstall-sendto.cmd", {})):
            if problems:
                break
            p = run(cmd + [os.path.join(folder, script)], True, timeout=120, stdin=subprocess.DEVNULL)
            made = {}
            for name in os.listdir(send_to_folder) if os.path.isdir(send_to_folder) else []:
                if name.startswith("kov"):
                    made[name] = read_link(open(os.path.join(send_to_folder, name), "rb").read())
            if p.returncode != 0 or made != links:
                problems.append("%s: status %d, made %r, expected %r\n%s" % (script, p.returncode, made, links,
                                                                           p.stderr.decode(errors="replace")))
        self.tally.report("install-sendto.cmd adds kov's two Send To shortcuts, uninstall-sendto.cmd removes them",
                          problems)

    def run(self):
        self.deb() if self.args.kind == "deb" else self.zip()
        return self.tally.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=["deb", "zip"])
    ap.add_argument("--cpack", required=True)
    ap.add_argument("--build", required=True, help="the build folder cpack reads")
    ap.add_argument("--version", required=True, help="the project's version, which the packages carry")
    ap.add_argument("--libdir", default="lib", help="the library folder under the prefix")
    ap.add_argument("--cc", required=True)
    ap.add_argument("--pkg-config", required=True)
    ap.add_argument("--objdump")
    ap.add_argument("--emulator", help="runs the Windows programs (wine)")
    ap.add_argument("--lintian", help="Debian's package checker, run on the .deb")
    ap.add_argument("--x86-load-dll", help="the 32-bit program that loads kov.dll by name and round-trips a file")
    ap.add_argument("--x86-emulator", help="runs the 32-bit Windows programs (wine's 32-bit loader)")
    ap.add_argument("--clang", help="compiles a program for MSVC's linker")
    ap.add_argument("--lld-link", help="links it as MSVC's linker does")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kov-packages-")
    try:
        return Test(args, work).run()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
