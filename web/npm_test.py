#!/usr/bin/env python3
"""The npm package as a user gets it: the tarball that the build's `npm pack`
made, installed with `npm install --offline` into an empty project (an empty
npm cache, nothing fetched), then used from require() and from import: each
container byte-identical to the native kov's (-c, and -b for smallest), the
originals back, damage as a KovError with its reason, no handler left on the
process; its types accepted by tsc for both, and a wrong call refused.

  npm_test.py --tarball TGZ --version VERSION --kov KOV --samples DIR --node NODE --npm NPM --tsc TSC
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "common"))
from harness import Tally  # noqa: E402

PACKAGED = ["LICENSE", "README.md", "index.d.mts", "index.d.ts", "index.mjs", "kov.js", "package.json"]

# One script for both ways of loading the package: the first line differs.
# Prints one JSON object: each input's containers (hex), whether it came back,
# the damage's reason and message, the process's handlers after loading.
USE = """
const fs = require('fs');
const [inputs] = process.argv.slice(2);
(async () => {
  const kov = await loadKov();
  const out = {version: kov.version, files: {}};
  for (const name of fs.readdirSync(inputs).sort()) {
    const data = fs.readFileSync(inputs + '/' + name);
    const c = kov.pack(data), b = kov.pack(data, {smallest: true});
    out.files[name] = {c: Buffer.from(c).toString('hex'), b: Buffer.from(b).toString('hex'),
                       back: Buffer.from(kov.unpack(c)).equals(data) && Buffer.from(kov.unpack(b)).equals(data)};
  }
  try {
    kov.unpack(new Uint8Array([0x4B, 0x4F, 0x56, 0, 4, 0, 0, 0, 8, 0, 0, 0, 10, 0, 0, 0]));
  } catch (e) {
    out.damage = {kovError: e instanceof KovError, reason: e.reason, message: e.message};
  }
  out.handlers = ['uncaughtException', 'unhandledRejection'].map((e) => process.listenerCount(e));
  console.log(JSON.stringify(out));
})();
"""
REQUIRE = "const {loadKov, KovError} = require('kov-wasm');\n" + USE
IMPORT = ("import {loadKov, KovError} from 'kov-wasm';\nimport {createRequire} from 'module';\n"
          "const require = createRequire(import.meta.url);\n" + USE)

# A consumer of each kind that tsc must accept, and one call it must refuse.
TYPED_CJS = """import kovWasm = require('kov-wasm');
async function main(): Promise<number> {
  const kov: kovWasm.Kov = await kovWasm.loadKov();
  const packed: Uint8Array = kov.pack(new Uint8Array(4), {smallest: true, progress: (done, total) => done > total});
  try {
    kov.unpack(packed.subarray(0, 3));
  } catch (e) {
    if (e instanceof kovWasm.KovError) {
      const reason: kovWasm.KovReason = e.reason;
      return reason.length;
    }
  }
  return kov.header(packed).originalLength + kov.memoryLimit;
}
main();
"""
TYPED_ESM = """import {loadKov, KovError, type Header} from 'kov-wasm';
const kov = await loadKov();
const header: Header = kov.header(kov.pack(new ArrayBuffer(8)));
const e = new KovError('not a .kov container', 'not_a_container');
export const sizes: number[] = [header.containerSize, e.reason.length, kov.version.length];
"""
WRONG = """import {loadKov} from 'kov-wasm';
const kov = await loadKov();
kov.pack('a string, not bytes');
"""


def native(kov, option, data, work):
    src, dst = os.path.join(work, "native-in"), os.path.join(work, "native-in.kov")
    with open(src, "wb") as f:
        f.write(data)
    subprocess.run([kov, "-q", option, "-i", src, "-o", dst], check=True)
    with open(dst, "rb") as f:
        return f.read()


def main():
    ap = argparse.ArgumentParser()
    for a in ("--tarball", "--version", "--kov", "--samples", "--node", "--npm", "--tsc"):
        ap.add_argument(a, required=True)
    args = ap.parse_args()
    t = Tally()
    work = tempfile.mkdtemp(prefix="kov-npm-")
    try:
        with tarfile.open(args.tarball) as tar:
            names = sorted(tar.getnames())
            meta = json.load(tar.extractfile("package/package.json"))
        problems = [] if names == ["package/" + n for n in PACKAGED] else ["the tarball holds %s" % names]
        if meta["name"] != "kov-wasm" or meta["version"] != args.version or meta.get("dependencies"):
            problems.append("package.json: %r" % meta)
        t.report("the tarball: the module, its faces, types, README and licence; kov-wasm %s, no dependency"
                 % args.version, problems)

        # An empty project, an empty cache, no registry to reach.
        project = os.path.join(work, "project")
        os.mkdir(project)
        env = dict(os.environ, npm_config_cache=os.path.join(work, "npm-cache"), npm_config_update_notifier="false",
                   npm_config_registry="http://127.0.0.1:9/")
        p = subprocess.run([args.npm, "install", "--offline", "--no-audit", "--no-fund", os.path.abspath(args.tarball)],
                           cwd=project, env=env, capture_output=True)
        installed = sorted(os.listdir(os.path.join(project, "node_modules"))) if p.returncode == 0 else []
        problems = [] if p.returncode == 0 else ["npm install: %d %s" % (p.returncode, p.stderr.decode())]
        if p.returncode == 0 and installed != [".package-lock.json", "kov-wasm"]:
            problems.append("node_modules holds %s" % installed)
        t.report("npm install --offline of the tarball into an empty project: kov-wasm alone", problems)

        inputs = os.path.join(work, "inputs")
        os.mkdir(inputs)
        made = {"empty": b"", "one byte": b"x", "runs": b"a" * 300 + b"ab" * 200 + bytes(range(256)) * 3}
        for name in os.listdir(args.samples):
            with open(os.path.join(args.samples, name), "rb") as f:
                made[name] = f.read()
        for name, data in made.items():
            with open(os.path.join(inputs, name), "wb") as f:
                f.write(data)
        expect = {n: (native(args.kov, "-c", d, work).hex(), native(args.kov, "-b", d, work).hex()) for n, d in made.items()}
        for label, script, suffix in (("require()", REQUIRE, ".cjs"), ("import", IMPORT, ".mjs")):
            path = os.path.join(project, "use" + suffix)
            with open(path, "w") as f:
                f.write(script)
            p = subprocess.run([args.node, path, inputs], cwd=project, capture_output=True)
            problems = []
            if p.returncode != 0:
                problems.append("%d %s" % (p.returncode, p.stderr.decode()))
            else:
                out = json.loads(p.stdout)
                for name, (c, b) in expect.items():
                    got = out["files"].get(name, {})
                    if got.get("c") != c or got.get("b") != b or not got.get("back"):
                        problems.append("%s: not kov's containers, or not its bytes back" % name)
                if out["damage"] != {"kovError": True, "reason": "truncated",
                                     "message": "the container is shorter than its header says"}:
                    problems.append("damage: %r" % out["damage"])
                if out["handlers"] != [0, 0] or out["version"] != args.version:
                    problems.append("handlers %r, version %r" % (out["handlers"], out["version"]))
            t.report("%s: kov -c's and kov -b's containers, the bytes back, KovError, the process untouched" % label,
                     problems)

        problems = []
        for name, source, ok in (("typed.cts", TYPED_CJS, True), ("typed.mts", TYPED_ESM, True),
                                 ("wrong.mts", WRONG, False)):
            path = os.path.join(project, name)
            with open(path, "w") as f:
                f.write(source)
            p = subprocess.run([args.tsc, "--noEmit", "--strict", "--module", "node16", "--moduleResolution", "node16",
                                "--target", "es2022", path], cwd=project, capture_output=True)
            # The wrong call is refused for its argument's type (TS2345), not for a package tsc cannot find.
            if (p.returncode == 0) != ok or (not ok and b"error TS2345: Argument of type 'string'" not in p.stdout):
                problems.append("%s: tsc %d %s" % (name, p.returncode, p.stdout.decode()))
        t.report("types: tsc accepts a require() and an import consumer, refuses a string to pack", problems)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return t.close()


if __name__ == "__main__":
    sys.exit(main())
