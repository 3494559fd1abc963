#!/usr/bin/env python3
"""The browser page's codec against the native library, file by file.

It times packing (the format's container and the smallest) and unpacking,
in MB/s of the original bytes.
- Browser side: headless Chromium calling the page's JavaScript face on the
  page's thread. The copies into and out of the module are included.
- Native side: the Python module over the same library, on one thread.
- Both take each figure as the median of --runs. A run repeats its call for
  at least 0.1 s, since the browser's clock ticks in 0.1 ms outside
  isolation.

  python3 bench/web_bench.py [--site build/web/site] [--python build/release/python]
                             [--corpus ../shared/corpus] [--runs 5] [--large MIB]

--large also packs and unpacks the corpus repeated to MIB MiB.
"""

import argparse
import functools
import http.server
import os
import statistics
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

PAGE_BENCH = """
const [inputs, runs, large, done] = arguments;
const timed = (work) => {  // ms a call: the median of `runs`, each >= 100 ms of calls
  const each = [];
  for (let r = 0; r < runs; r++) {
    let k = 0;
    const t0 = performance.now();
    do { work(); k++; } while (performance.now() - t0 < 100);
    each.push((performance.now() - t0) / k);
  }
  each.sort((a, b) => a - b);
  return each[runs >> 1];
};
(async () => {
  const kov = await loadKov();
  const files = [];
  for (const name of inputs) {
    files.push([name, new Uint8Array(await (await fetch('corpus/' + encodeURIComponent(name))).arrayBuffer())]);
  }
  if (large) {
    const big = new Uint8Array(large);
    let at = 0;
    for (let i = 0; at < large; i = (i + 1) % files.length) {
      const b = files[i][1].subarray(0, large - at);
      big.set(b, at);
      at += b.length;
    }
    files.push(['corpus repeated', big]);
  }
  const out = [];
  for (const [name, bytes] of files) {
    const packed = kov.pack(bytes);
    out.push({name, size: bytes.length, packed: packed.length,
              pack: timed(() => kov.pack(bytes)),
              smallest: large && name === 'corpus repeated' ? null : timed(() => kov.pack(bytes, {smallest: true})),
              unpack: timed(() => kov.unpack(packed))});
  }
  done(out);
})().catch((e) => done(String(e)));
"""


def native_ms(work, runs):
    each = []
    for _ in range(runs):
        k, t0 = 0, time.perf_counter()
        while True:
            work()
            k += 1
            if time.perf_counter() - t0 >= 0.1:
                break
        each.append((time.perf_counter() - t0) * 1000 / k)
    return statistics.median(each)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--site", default=os.path.join(ROOT, "build", "web", "site"))
    ap.add_argument("--python", default=os.path.join(ROOT, "build", "release", "python"))
    ap.add_argument("--corpus", default=os.path.join(ROOT, "..", "shared", "corpus"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--large", type=int, default=0, help="MiB of the corpus repeated, also measured")
    args = ap.parse_args()
    sys.path.insert(0, args.python)
    import kov

    names = sorted(n for n in os.listdir(args.corpus)
                   if os.path.isfile(os.path.join(args.corpus, n)) and n != "README.md")

    class Handler(http.server.SimpleHTTPRequestHandler):
        def translate_path(self, path):
            if path.startswith("/corpus/"):
                return os.path.join(args.corpus, os.path.basename(super().translate_path(path)))
            return super().translate_path(path)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=args.site))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    o = webdriver.ChromeOptions()
    o.binary_location = "/usr/bin/chromium"
    for a in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--user-data-dir=" + tempfile.mkdtemp()]:
        o.add_argument(a)
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
    try:
        d.get("http://127.0.0.1:%d/index.html" % server.server_address[1])
        d.set_script_timeout(3600)
        browser = d.execute_async_script(PAGE_BENCH, names, args.runs, args.large << 20)
    finally:
        d.quit()
        server.shutdown()
    if isinstance(browser, str):
        sys.exit("the page failed: " + browser)

    datas = {}
    for n in names:
        with open(os.path.join(args.corpus, n), "rb") as f:
            datas[n] = f.read()
    if args.large:
        whole = b"".join(datas[n] for n in names)
        datas["corpus repeated"] = (whole * ((args.large << 20) // len(whole) + 1))[: args.large << 20]

    mbs = lambda size, ms: size / ms / 1000 if ms else float("nan")  # noqa: E731
    print("| file | bytes | packed | pack MB/s browser / native | smallest | unpack |")
    print("|---|---:|---:|---:|---:|---:|")
    ratios = {"pack": [], "smallest": [], "unpack": []}
    for b in browser:
        data = datas[b["name"]]
        packed = kov.compress(data, threads=1)
        assert len(packed) == b["packed"], b["name"]
        cells = []
        for what, work in (("pack", lambda: kov.compress(data, threads=1)),
                           ("smallest", lambda: kov.compress(data, smallest=True)),
                           ("unpack", lambda: kov.decompress(packed))):
            if b[what] is None:
                cells.append("-")
                continue
            web, nat = mbs(b["size"], b[what]), mbs(b["size"], native_ms(work, args.runs))
            ratios[what].append(web / nat)
            cells.append("%.0f / %.0f (%.2fx)" % (web, nat, web / nat))
        print("| %s | %d | %d | %s |" % (b["name"], b["size"], b["packed"], " | ".join(cells)))
    for what, r in ratios.items():
        print("%s: browser at %.2fx to %.2fx of native, median %.2fx" % (what, min(r), max(r), statistics.median(r)))


if __name__ == "__main__":
    main()
