#!/usr/bin/env python3
"""The Python packages as another machine gets them.

- `python -m build --no-isolation` makes an sdist from a copy of the tree,
  so the tree is never written into.
- The sdist must carry every source it needs and the package's metadata.
- Unpacked alone in a temporary folder, it builds the wheel.
- The wheel installs into a fresh venv, and packs and unpacks there."""

import argparse
import email
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from harness import Tally

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIB_SOURCES = ["api.cpp", "kov.cpp", "match_finder.cpp", "parallel_encoder.cpp", "stream_decoder.cpp", "threads.cpp",
               "unkov.cpp", "decoder/dispatch.cpp", "decoder/portable.cpp", "decoder/simd128.cpp", "decoder/avx2.cpp",
               "decoder/avx512.cpp", "include/kov.h", "KOVHD.h", "codec.h", "decode.h"]
# The package's files besides the extension: its Python side, the stubs, the
# typed marker and the command line.
PACKAGE_FILES = ["kov/__init__.py", "kov/_stream.py", "kov/__main__.py", "kov/__init__.pyi", "kov/py.typed"]

ROUND_TRIP = """
import io, kov, subprocess, sys
data = b"tra la la, " * 1000
packed = kov.compress(data)
assert kov.decompress(packed) == data and len(packed) < len(data)
assert kov.compress(data, smallest=True) != b""
with kov.open(io.BytesIO(packed)) as f:
    assert f.read() == data
assert kov.Decompressor().decompress(packed) == data
c = kov.Compressor()
c.compress(data)
assert c.flush() == packed
ran = subprocess.run([sys.executable, "-m", "kov", "-c"], input=data, capture_output=True, check=True)
assert ran.stdout == packed
print(kov.__version__, kov.__file__)
"""


def sh(command, **kwargs):
    p = subprocess.run(command, capture_output=True, **kwargs)
    if p.returncode != 0:
        return "%s: status %d\n%s%s" % (" ".join(command), p.returncode, p.stdout.decode(errors="replace")[-3000:],
                                        p.stderr.decode(errors="replace")[-3000:])
    return None


def metadata_problems(text, version):
    m = email.message_from_string(text)
    problems = []
    for field, want in (("Name", "kov"), ("Version", version), ("License", "MIT"), ("Requires-Python", ">=3.10")):
        if m.get(field) != want:
            problems.append("%s: %r, expected %r" % (field, m.get(field), want))
    if not m.get("Summary"):
        problems.append("no Summary")
    if "License :: OSI Approved :: MIT License" not in m.get_all("Classifier", []):
        problems.append("no licence classifier")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--python", required=True)
    ap.add_argument("--version", required=True, help="the project's version, which the packages carry")
    args = ap.parse_args()
    tally = Tally()
    work = tempfile.mkdtemp(prefix="kov-python-")
    try:
        tree = os.path.join(work, "tree")
        for part in ("python", "lib"):
            shutil.copytree(os.path.join(ROOT, part), os.path.join(tree, part),
                            ignore=shutil.ignore_patterns("build", "dist", "*.egg-info", "__pycache__"))
        shutil.copy(os.path.join(ROOT, "LICENSE"), tree)
        dist = os.path.join(work, "dist")
        problem = sh([args.python, "-m", "build", "--no-isolation", "--sdist", "--outdir", dist,
                      os.path.join(tree, "python")])
        name = "kov-%s" % args.version
        sdist = os.path.join(dist, name + ".tar.gz")
        if problem or not os.path.exists(sdist):
            tally.report("python -m build makes %s.tar.gz" % name, [problem or "made %s" % os.listdir(dist)])
            return tally.close()
        with tarfile.open(sdist) as t:
            names = set(t.getnames())
            problems = ["the sdist holds no " + f for f in
                        ["setup.py", "pyproject.toml", "kovmodule.cpp", "LICENSE"] + PACKAGE_FILES +
                        ["lib/" + s for s in LIB_SOURCES]
                        if "%s/%s" % (name, f) not in names]
            problems += metadata_problems(t.extractfile(name + "/PKG-INFO").read().decode(), args.version)
            away = os.path.join(work, "away")
            t.extractall(away)
        tally.report("the sdist holds the library's sources, the licence and the metadata", problems)

        wheels = os.path.join(work, "wheels")
        problem = sh([args.python, "-m", "build", "--no-isolation", "--wheel", "--outdir", wheels,
                      os.path.join(away, name)])
        built = os.listdir(wheels) if os.path.isdir(wheels) else []
        problems = [problem] if problem else []
        if len(built) != 1 or not built[0].startswith(name + "-"):
            problems.append("wheels made: %s" % built)
        else:
            with zipfile.ZipFile(os.path.join(wheels, built[0])) as z:
                info = "kov-%s.dist-info/METADATA" % args.version
                problems += metadata_problems(z.read(info).decode(), args.version)
                if not any(n.startswith("kov/_kov") for n in z.namelist()):
                    problems.append("the wheel holds no extension: %s" % z.namelist())
                problems += ["the wheel holds no " + f for f in PACKAGE_FILES if f not in z.namelist()]
        tally.report("the sdist alone, unpacked away from the tree, builds the wheel", problems)
        if problems:
            return tally.close()

        venv = os.path.join(work, "venv")
        python = os.path.join(venv, "bin", "python")
        problem = sh([args.python, "-m", "venv", venv]) or \
            sh([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps", os.path.join(wheels, built[0])])
        problems = [problem] if problem else []
        if not problem:
            p = subprocess.run([python, "-c", ROUND_TRIP], capture_output=True, cwd=work)
            out = p.stdout.decode()
            if p.returncode != 0 or not out.startswith(args.version + " " + venv):
                problems.append("status %d: %s%s" % (p.returncode, out, p.stderr.decode()[-2000:]))
        tally.report("the wheel installs into a venv and packs and unpacks there", problems)
        return tally.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
