#!/usr/bin/env python3
"""Installs the build into a temporary prefix and checks what lands there.

Then it builds doc/library.md's C example against it, as another project
would: once through pkg-config, and once through the CMake package
(find_package(kov), kov::kov and kov::kov_static). Each program must run its
round trip. One linked to the shared library must load the installed
libkov.so.1."""

import argparse
import fnmatch
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from harness import Tally

HERE = os.path.dirname(os.path.abspath(__file__))


def installed_files(libdir):
    """What `cmake --install` must put under the prefix, and nothing else
    (no test, benchmark or fuzz program)."""
    return [
        "bin/kov", "bin/kovtool", "bin/batch_launcher",
        "include/kov.h",
        libdir + "/libkov.a", libdir + "/libkov.so", libdir + "/libkov.so.1", libdir + "/libkov.so.1.0.0",
        libdir + "/pkgconfig/kov.pc",
        libdir + "/cmake/kov/kovConfig.cmake", libdir + "/cmake/kov/kovConfigVersion.cmake",
        libdir + "/cmake/kov/kovTargets.cmake", libdir + "/cmake/kov/kovTargets-*.cmake",
        "share/man/man1/kov.1", "share/man/man1/kovtool.1", "share/man/man1/batch_launcher.1",
        "share/doc/kov/LICENSE",
    ]


def sh(command, **kwargs):
    """Runs a command; returns a problem string on failure, else None."""
    p = subprocess.run(command, capture_output=True, **kwargs)
    if p.returncode != 0:
        return "%s: status %d\n%s%s" % (shlex.join(command), p.returncode, p.stdout.decode(errors="replace"),
                                        p.stderr.decode(errors="replace"))
    return None


class Test:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.prefix = os.path.join(work, "prefix")
        self.libdir = os.path.join(self.prefix, args.libdir)
        self.tally = Tally()

    def check_tree(self):
        problems = []
        have = set()
        for root, _, files in os.walk(self.prefix):
            have.update(os.path.relpath(os.path.join(root, f), self.prefix) for f in files)
        for pattern in installed_files(self.args.libdir):
            hits = fnmatch.filter(have, pattern)
            if not hits:
                problems.append("not installed: " + pattern)
            have.difference_update(hits)
        problems += ["installed, but not expected: " + f for f in sorted(have)]
        soname = os.path.join(self.libdir, "libkov.so.1")
        if os.path.islink(soname) and os.readlink(soname) != "libkov.so.1.0.0":
            problems.append("libkov.so.1 points to " + os.readlink(soname))
        kov = os.path.join(self.prefix, "bin", "kov")
        if os.path.isfile(kov):
            p = subprocess.run([kov], capture_output=True)
            if p.returncode != 0 or not p.stdout.startswith(b"KOV container tool"):
                problems.append("the installed kov without arguments: status %d, %r" % (p.returncode, p.stdout[:60]))
        self.tally.report("cmake --install puts exactly the programs, libraries, header, packages and man pages",
                          problems)

    def check_readme(self):
        with open(os.path.join(HERE, "install", "example.c")) as f:
            example = f.read()
        with open(self.args.readme) as f:
            readme = f.read()
        block = "".join("    " + line if line.strip() else line for line in example.splitlines(True))
        problems = [] if block in readme else ["doc/library.md does not show tests/packaging/install/example.c as it is"]
        self.tally.report("doc/library.md's C example is the one built here", problems)

    def run_example(self, name, program, env=None, shared=True):
        """Runs a built example; a shared one must load the installed library."""
        problems = []
        p = subprocess.run([program], capture_output=True, env=env)
        if p.returncode != 0 or b"unpacked intact" not in p.stdout:
            problems.append("status %d, stdout %r, stderr %r" % (p.returncode, p.stdout, p.stderr))
        libraries = subprocess.run(["ldd", program], capture_output=True, env=env).stdout.decode()
        loaded = [line.split("=>")[1].split("(")[0].strip() for line in libraries.splitlines()
                  if "libkov.so" in line and "=>" in line]
        want = [os.path.realpath(os.path.join(self.libdir, "libkov.so.1"))] if shared else []
        if [os.path.realpath(path) for path in loaded] != want:
            problems.append("libkov loaded from %s, expected %s" % (loaded, want))
        self.tally.report(name, problems)

    def pkg_config(self):
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.libdir, "pkgconfig"))
        p = subprocess.run([self.args.pkg_config, "--cflags", "--libs", "kov"], capture_output=True, env=env)
        flags = shlex.split(p.stdout.decode())
        program = os.path.join(self.work, "example_pkg_config")
        problem = sh([self.args.cc, "-std=c99", "-Wall", "-Wextra", "-Wpedantic", "-Werror"]
                     + shlex.split(self.args.cflags) + [os.path.join(HERE, "install", "example.c"), "-o", program]
                     + flags)
        if p.returncode != 0 or problem:
            self.tally.report("built through pkg-config", [p.stderr.decode(), problem or ""])
            return
        self.run_example("built through pkg-config, runs with the installed libkov.so.1", program,
                         dict(os.environ, LD_LIBRARY_PATH=self.libdir))

    def cmake_package(self):
        build = os.path.join(self.work, "consumer")
        problem = sh([self.args.cmake, "-S", os.path.join(HERE, "install"), "-B", build, "-G", self.args.generator,
                      "-DCMAKE_PREFIX_PATH=" + self.prefix, "-DCMAKE_C_COMPILER=" + self.args.cc,
                      "-DCMAKE_CXX_COMPILER=" + self.args.cxx,
                      "-DCMAKE_C_FLAGS=-Wall -Wextra -Wpedantic -Werror " + self.args.cflags,
                      "-DCMAKE_CXX_FLAGS=" + self.args.cflags]) \
            or sh([self.args.cmake, "--build", build])
        if problem:
            self.tally.report("built through find_package(kov)", [problem])
            return
        self.run_example("find_package(kov), kov::kov: runs with the installed libkov.so.1",
                         os.path.join(build, "example_shared"))
        self.run_example("find_package(kov), kov::kov_static: needs no libkov.so",
                         os.path.join(build, "example_static"), shared=False)

    def run(self):
        problem = sh([self.args.cmake, "--install", self.args.build, "--prefix", self.prefix,
                      "--config", self.args.config])
        if problem:
            self.tally.report("cmake --install", [problem])
            return self.tally.close()
        self.check_tree()
        self.check_readme()
        self.pkg_config()
        self.cmake_package()
        return self.tally.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cmake", required=True)
    ap.add_argument("--build", required=True, help="the build tree to install")
    ap.add_argument("--config", required=True)
    ap.add_argument("--libdir", required=True, help="the library folder under the prefix")
    ap.add_argument("--generator", required=True, help="the build's CMake generator, for the consumer too")
    ap.add_argument("--cc", required=True)
    ap.add_argument("--cxx", required=True)
    ap.add_argument("--pkg-config", required=True)
    ap.add_argument("--cflags", default="", help="flags the build itself needs, such as its sanitizers")
    ap.add_argument("--readme", required=True)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kov-install-")
    try:
        return Test(args, work).run()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
