#!/usr/bin/env python3
"""The page in headless Chromium, served from 127.0.0.1 and opened from disk
(workers both ways): a tree of files chosen as a folder (the
generated test set, the samples, a few more), packed and unpacked by name,
every container byte-identical to the native kov's (-c, and -b for
"smallest"), every result unpacking to its original, every kind of damage
shown in the library's words, the naming rule's refusals, "Download all" as
a stored zip of the results under their paths (odd names made safe, none
lost), files dropped on the zone, the progress and Cancel of a long smallest
pack, a file past the page's memory, a host without the worker's script (the
page's own thread), the page on a phone's screen. Screenshots of the served
page are kept, at a desktop's width and at a phone's.

  browser_test.py --site DIR --kov KOV --datagen KOV_DATAGEN --samples DIR
                  --chromium PATH --chromedriver PATH --screenshot PNG --phone-screenshot PNG
"""

import argparse
import base64
import functools
import http.server
import io
import os
import pathlib
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "common"))
from harness import Tally  # noqa: E402

WAIT_S = 60


def header(flag_bits, data_length, original_length):
    return b"KOV\0" + struct.pack("<III", flag_bits, data_length, original_length)


# A run of five literals, then a copy of five from five back: "abcdeabcde".
PACKED = header(4, 8, 10) + b"\x70\x05abcde\x00\x55"

# One container for each kind of damage, with the library's words for it.
DAMAGED = {
    "not_a_container.kov": (b"PK\x03\x04" + b"\0" * 20, "not a .kov container"),
    "truncated.kov": (PACKED[:-1], "the container is shorter than its header says"),
    "length_impossible.kov": (header(2, 2, 256) + b"\x80\xff\x61",
                              "the original length is more than its tokens can make"),
    "operands_past_end.kov": (header(2, 1, 1) + b"\x40\x05", "a token's operands run past the data stream"),
    "copy_before_start.kov": (header(4, 3, 4) + b"\x30a\x00\x23", "a copy reaches before the start of the output"),
    "output_overflow.kov": (header(2, 2, 3) + b"\x80\x04a", "the tokens make more than the original length"),
    "output_short.kov": (header(2, 2, 5) + b"\x80\x04a", "the tokens make less than the original length"),
}


# Files whose results no zip entry may name as the list does, with their
# entries' names below the tree: none climbs, none starts at a drive, and the
# two results named res/names/a/b.txt.kov are both kept (in either order).
ODD_NAMES = {
    "names/..\\..\\..\\evil.txt": "names/evil.txt.kov",
    "names/C:\\Windows\\win.ini": "names/C_/Windows/win.ini.kov",
    "names/a\\b.txt": "names/a/b.txt.kov",
    "names/a/b.txt": "names/a/b (2).txt.kov",
}


# A name a phone must show whole words a line.
LONG_NAME = "the title screen's font as the second release ships it.tim"


def text_like(rng, n):
    words = [bytes(rng.choice(b"etaoinshrdlu") for _ in range(rng.randint(2, 9))) for _ in range(300)]
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words) + rng.choice([b" ", b" ", b", ", b".\n"])
    return bytes(out[:n])


def plain_files(samples, datagen, work):
    """The plain inputs, by their path in the tree the page is given: the
    generated test set, the samples, and a few more made here."""
    rng = random.Random(26)
    files = {
        "empty": b"",
        "one byte": b"x",
        "runs.bin": b"".join(bytes([rng.randrange(256)]) * rng.randint(1, 300) for _ in range(400)),
        "noise.bin": rng.randbytes(70000),
        "sub/text.txt": text_like(rng, 200000),
        "sub/deeper/名前 ü.tim": bytes(range(256)) * 40 + text_like(rng, 3000),
        "sub/.kov.txt": b"a name that starts like a container's",
    }
    generated = os.path.join(work, "generated")
    subprocess.run([datagen, generated], check=True)
    for folder, prefix in ((samples, "samples/"), (generated, "generated/")):
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                files[prefix + name] = f.read()
    return files


def native(kov, option, data, work):
    """The native kov's container of `data` (-c or -b)."""
    src, dst = os.path.join(work, "native-in"), os.path.join(work, "native-in.kov")
    with open(src, "wb") as f:
        f.write(data)
    subprocess.run([kov, "-q", option, "-i", src, "-o", dst], check=True)
    with open(dst, "rb") as f:
        return f.read()


def native_damage(kov, data, work):
    """The native kov's message for a damaged container."""
    src = os.path.join(work, "bad.kov")
    with open(src, "wb") as f:
        f.write(data)
    p = subprocess.run([kov, "-q", "-e", "-i", src, "-o", os.path.join(work, "bad")], capture_output=True)
    return p.stderr.decode()


def write_tree(root, files):
    for path, data in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)


class Page:
    """The page in the browser, driven as a user drives it."""

    def __init__(self, driver, url):
        self.d = driver
        self.d.get(url)
        self.wait(lambda: self.d.find_element(By.ID, "version").text)

    def wait(self, ready, what="the page"):
        end = time.monotonic() + WAIT_S
        while time.monotonic() < end:
            value = ready()
            if value:
                return value
            time.sleep(0.05)
        raise TimeoutError("waited %d s for %s" % (WAIT_S, what))

    def choose(self, choice, smallest):
        self.d.find_element(By.CSS_SELECTOR, "input[name=choice][value=%s]" % choice).click()
        box = self.d.find_element(By.ID, "smallest")
        if box.is_selected() != smallest:
            box.click()

    def rows(self):
        """The rows as the page shows them; `link` is the index of a row's download link."""
        return self.d.execute_script(
            "return [...document.querySelectorAll('#rows tr')].map((tr, i) => ({"
            "input: tr.dataset.input, state: tr.dataset.state, reason: tr.dataset.reason || null,"
            "output: tr.dataset.output || null, result: tr.querySelector('.result').textContent,"
            "link: tr.querySelector('.result a') ? i : null,"
            "download: (tr.querySelector('.result a') || {}).download || null}))")

    def result(self, row):
        """The bytes behind a row's link, reached as a pointer reaches it."""
        href = self.d.execute_script(
            "const a = document.querySelectorAll('#rows tr')[arguments[0]].querySelector('.result a');"
            "a.dispatchEvent(new PointerEvent('pointerdown', {bubbles: true})); return a.href;", row["link"])
        return self.fetch(href)

    def give(self, input_id, paths):
        """Hands files (or one folder) to an input; returns the new rows once all are finished."""
        before = len(self.rows())
        self.d.find_element(By.ID, input_id).send_keys("\n".join(paths))
        self.wait(lambda: len(self.rows()) > before and self.d.execute_script(
            "return document.body.dataset.busy") == "no", "the files to finish")
        return self.rows()[before:]

    def fetch(self, href):
        """The bytes behind a link of the page."""
        self.d.set_script_timeout(WAIT_S)
        b64 = self.d.execute_async_script(
            "const done = arguments[1];"
            "fetch(arguments[0]).then(r => r.arrayBuffer()).then(b => {"
            "  const u = new Uint8Array(b); let s = '';"
            "  for (let i = 0; i < u.length; i += 0x8000) s += String.fromCharCode(...u.subarray(i, i + 0x8000));"
            "  done(btoa(s)); }, e => done('!' + e))", href)
        if b64.startswith("!"):
            raise RuntimeError("fetch failed: " + b64)
        return base64.b64decode(b64)

    def clear(self):
        self.d.find_element(By.ID, "clear").click()


def start_server(site, handler=None):
    handler = functools.partial(handler or QuietHandler, directory=site)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class NoWorkerHandler(QuietHandler):
    """A host that does not serve the worker's script."""

    def do_GET(self):
        if self.path.startswith("/worker.js"):
            self.send_error(404)
        else:
            super().do_GET()


def start_browser(chromium, chromedriver, profile):
    o = webdriver.ChromeOptions()
    o.binary_location = chromium
    for a in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--window-size=1200,1000", "--user-data-dir=" + profile]:
        o.add_argument(a)
    if os.geteuid() == 0:  # Chromium refuses to run as root inside its sandbox
        o.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(chromedriver), options=o)


def check_pass(t, page, label, tree, files, expect, kov_c, work, served):
    """One pass over the tree: by name, then smallest, then unpacking the
    page's own containers; the zip; Cancel where workers run."""
    name = lambda s: "%s: %s" % (label, s)  # noqa: E731
    page.choose("auto", False)
    rows = {r["input"]: r for r in page.give("folder", [tree])}
    top = os.path.basename(tree)

    problems = []
    for path, data in files.items():
        r = rows.get(top + "/" + path)
        if r is None:
            problems.append("no row for %s" % path)
        elif r["state"] != "done" or r["output"] != top + "/" + path + ".kov":
            problems.append("%s: %s, %s" % (path, r["state"], r["result"]))
        elif page.result(r) != kov_c[path]:
            problems.append("%s: not the native kov -c container" % path)
    t.report(name("packed by name, with folder paths, as kov -c"), problems)

    problems = []
    for path, (data, words) in DAMAGED.items():
        r = rows.get(top + "/damaged/" + path)
        reason = path[:-len(".kov")]
        if r is None or r["state"] != "failed" or r["reason"] != reason or r["result"] != words:
            problems.append("%s: %r" % (path, r))
        # The tool keeps its classic words for a foreign file.
        said = "Discorrect file format!" if reason == "not_a_container" else "Damaged file: %s!" % words
        if said not in native_damage(expect["kov"], data, work):
            problems.append("%s: the native kov does not say %r" % (path, said))
    r = rows.get(top + "/good/logo.tim.kov")
    if r is None or r["state"] != "done" or r["output"] != top + "/good/logo.tim" or r["download"] != "logo.tim" \
            or page.result(r) != expect["logo"]:
        problems.append("good/logo.tim.kov: %r" % r)
    r = rows.get(top + "/good/.kov")
    if r is None or r["state"] != "refused" or r["result"] != "the name is .kov alone, so there is no name to unpack it to":
        problems.append(".kov alone: %r" % r)
    t.report(name("unpacked by name; each damage in the library's words; .kov alone refused"), problems)

    # Download all: every finished row under its path, stored, names in UTF-8;
    # the odd names' under names that unpack inside the folder, all four kept,
    # each renamed one named in the page.
    page.d.find_element(By.ID, "download-all").click()
    href = page.wait(lambda: page.d.find_element(By.ID, "zip-link").get_attribute("href"), "the zip")
    problems = []
    done = [r for r in page.rows() if r["state"] == "done"]
    odd = [r for r in done if r["input"].startswith(top + "/names/")]
    plain = {r["output"]: r for r in done if r not in odd}
    odd_entries = sorted(top + "/" + e for e in ODD_NAMES.values())
    with zipfile.ZipFile(io.BytesIO(page.fetch(href))) as z:
        if z.testzip() is not None:
            problems.append("bad CRC: %s" % z.testzip())
        if sorted(z.namelist()) != sorted(list(plain) + odd_entries):
            problems.append("entries %s, expected %s" % (sorted(z.namelist()), sorted(list(plain) + odd_entries)))
        for info in z.infolist():
            if info.compress_type != zipfile.ZIP_STORED or not info.flag_bits & 0x800:
                problems.append("%s: method %d, flags %#x" % (info.filename, info.compress_type, info.flag_bits))
            if info.filename in plain and z.read(info) != page.result(plain[info.filename]):
                problems.append("%s: other bytes than its row's" % info.filename)
        # Each odd entry holds one odd row's result (they differ), each row's once.
        row_of = {page.result(r): r for r in odd}
        source = {e: row_of.get(z.read(e)) for e in odd_entries if e in z.namelist()}
        if len(odd) != len(ODD_NAMES) or sorted(r["input"] for r in source.values() if r) != \
                sorted(r["input"] for r in odd):
            problems.append("the odd names' entries hold %r" % source)
        note = page.d.execute_script("const n = document.getElementById('zip-note'); return n ? n.textContent : ''")
        for e, r in source.items():
            if r and r["output"] != e and "%s as %s" % (r["output"], e) not in note:
                problems.append("the page does not say %s is in the zip as %s: %r" % (r["output"], e, note))
    t.report(name("Download all: a stored zip of every result under its path; odd names made safe, none lost"),
             problems)
    page.clear()

    # Smallest, pack all: as kov -b; then unpack all of those: the originals.
    page.choose("pack", True)
    plain = [os.path.join(tree, p) for p in files]
    rows = page.give("files", plain)
    problems, packed = [], {}
    for path, r in zip(files, rows):
        if r["state"] != "done":
            problems.append("%s: %s, %s" % (path, r["state"], r["result"]))
            continue
        packed[path] = page.result(r)
        if packed[path] != expect["kov_b"][path]:
            problems.append("%s: not the native kov -b container" % path)
    t.report(name("pack all, smallest, as kov -b"), problems)

    back = os.path.join(work, label + "-back")
    write_tree(back, {p + ".kov": c for p, c in packed.items()})
    page.choose("unpack", False)
    rows = page.give("files", [os.path.join(back, p + ".kov") for p in packed] + [os.path.join(tree, "one byte")])
    problems = []
    for path, r in zip(packed, rows):
        if r["state"] != "done" or page.result(r) != files[path]:
            problems.append("%s: %s, %s" % (path, r["state"], r["result"]))
    last = rows[-1]
    if last["state"] != "refused" or last["result"] != \
            "the name does not end in .kov, so there is no name to unpack it to":
        problems.append("unpack all of a plain file: %r" % last)
    t.report(name("unpack all: the page's containers give back the originals; a plain name refused"), problems)
    page.clear()

    # Files dropped on the zone (a drop made by script carries files, not
    # folders); one dropped again replaces its earlier result in the zip.
    page.choose("auto", False)
    problems = []
    for text in ("tra la la la la", "tra la la la la, again"):
        before = len(page.rows())
        page.d.execute_script(
            "const dt = new DataTransfer(); dt.items.add(new File([arguments[0]], 'dropped.txt'));"
            "document.getElementById('drop').dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true}));",
            text)
        page.wait(lambda: len(page.rows()) > before and page.d.execute_script(
            "return document.body.dataset.busy") == "no", "the dropped file")
        r = page.rows()[-1]
        packed = native(expect["kov"], "-c", text.encode(), work)
        if r["input"] != "dropped.txt" or r["state"] != "done" or page.result(r) != packed:
            problems.append(repr(r))
    old = page.d.find_element(By.ID, "zip-link").get_attribute("href")
    page.d.find_element(By.ID, "download-all").click()
    href = page.wait(lambda: (lambda h: h != old and h)(page.d.find_element(By.ID, "zip-link").get_attribute("href")),
                     "the zip")
    with zipfile.ZipFile(io.BytesIO(page.fetch(href))) as z:
        if z.namelist() != ["dropped.txt.kov"] or z.read("dropped.txt.kov") != packed:
            problems.append("the zip holds %s" % z.namelist())
    t.report(name("files dropped on the zone are packed; the zip holds the latest of a name"), problems)
    page.clear()

    # A long smallest pack shows its progress and stops on Cancel, served and
    # from disk alike (workers both ways); the next file is worked on as before.
    page.choose("pack", True)
    page.d.find_element(By.ID, "files").send_keys(os.path.join(work, "large.txt"))
    problems = []
    try:
        page.wait(lambda: page.d.find_elements(By.CSS_SELECTOR, "#rows progress"), "progress")
        page.d.find_element(By.ID, "cancel").click()
        rows = page.give("files", [os.path.join(tree, "samples", "sample.txt")])
        first = page.rows()[0]
        if first["state"] != "cancelled":
            problems.append("the long pack: %r" % first)
        if rows[0]["state"] != "done" or page.result(rows[0]) != expect["kov_b"]["samples/sample.txt"]:
            problems.append("after Cancel: %r" % rows[0])
    except TimeoutError as e:
        problems.append(str(e))
    t.report(name("a long smallest pack shows its progress, Cancel stops it; the next file is packed"), problems)
    page.clear()

    if served:
        # Smallest on a file past what the page's memory holds: the limit met,
        # and the way past it.
        big = os.path.join(work, "big.bin")
        with open(big, "wb") as f:
            f.truncate(1 << 30)
        page.choose("pack", True)
        r = page.give("files", [big])[0]
        said = ("not enough memory: packing smallest takes about 4.3 bytes for each byte of the file, past the 4 GiB "
                "that the page's WebAssembly memory can hold. The native kov -b packs it.")
        t.report(name("smallest past the page's memory: the limit met and the native kov -b named"),
                 [] if r["state"] == "failed" and r["reason"] == "no_memory" and r["result"] == said else [repr(r)])
        os.remove(big)
        page.clear()

        # Past the largest file a container holds (and the browser reads):
        # said so before it is read, packing or unpacking.
        problems = []
        for option, smallest, file in [("pack", False, "huge.bin"), ("auto", False, "huge.bin.kov")]:
            huge = os.path.join(work, file)
            with open(huge, "wb") as f:
                f.truncate(1 << 31)
            page.choose(option, smallest)
            r = page.give("files", [huge])[0]
            if (r["state"], r["reason"], r["result"]) != (
                    "failed", "too_large", "too large: a .kov container holds 2147483647 bytes at most"):
                problems.append(repr(r))
            os.remove(huge)
            page.clear()
        t.report(name("a file of 2 GiB: too large for a container, said before it is read"), problems)


def check_removed(t, page, work):
    """One file at a time (the page's own thread): a file removed while it
    waits for its turn fails with its reason, the file before it is packed."""
    gone = os.path.join(work, "gone.txt")
    with open(gone, "wb") as f:
        f.write(b"here when chosen")
    page.choose("pack", True)
    page.d.find_element(By.ID, "files").send_keys(os.path.join(work, "large.txt") + "\n" + gone)
    os.remove(gone)
    page.wait(lambda: len(page.rows()) == 2 and page.d.execute_script("return document.body.dataset.busy") == "no",
              "the files")
    first, second = page.rows()
    problems = []
    if first["state"] != "done":
        problems.append("the long pack: %r" % first)
    if second["state"] != "failed" or not second["result"].startswith("could not be read ("):
        problems.append("the removed file: %r" % second)
    t.report("the page's thread: a file removed before its turn: could not be read; the others go on", problems)
    page.clear()


# What a phone shows, measured in the page: anything wider than the screen,
# the words of the long name that a line break splits, and the results
# (download links, errors) not wholly inside the screen's width.
PHONE_WIDTH = 390
MEASURE_PHONE = """
const W = arguments[0], long = arguments[1];
const outside = (e) => { const r = e.getBoundingClientRect(); return r.left < -0.5 || r.right > W + 0.5; };
const wide = [...document.querySelectorAll('body *')].filter((e) => e.getClientRects().length && outside(e))
  .map((e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.className ? '.' + e.className : ''));
const cell = [...document.querySelectorAll('#rows tr')].find((tr) => tr.dataset.input.endsWith(long)).querySelector('.name');
const text = cell.firstChild, split = [];
let at = 0;
for (const word of text.data.split(' ')) {
  const range = document.createRange();
  range.setStart(text, at);
  range.setEnd(text, at + word.length);
  if (range.getClientRects().length > 1) split.push(word);
  at += word.length + 1;
}
const results = [...document.querySelectorAll('#rows .result a, #rows tr[data-state=failed] .result')];
return {scroll: document.documentElement.scrollWidth, wide, split, results: results.length,
        hidden: results.filter((e) => !e.getClientRects().length || outside(e)).map((e) => e.textContent)};
"""


def check_phone(t, driver, url, shown, shot):
    """The page at 390x844, as a phone shows it, on the screenshot's folder."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": PHONE_WIDTH, "height": 844, "deviceScaleFactor": 1, "mobile": True})
    try:
        page = Page(driver, url)
        page.choose("auto", False)
        page.give("folder", [shown])
        m = driver.execute_script(MEASURE_PHONE, PHONE_WIDTH, LONG_NAME)
        problems = []
        if m["scroll"] > PHONE_WIDTH:
            problems.append("the page scrolls sideways: %d px wide" % m["scroll"])
        if m["wide"]:
            problems.append("wider than the screen: %s" % ", ".join(m["wide"]))
        if m["split"]:
            problems.append("the long name breaks inside the words %r" % m["split"])
        if m["results"] < 3 or m["hidden"]:
            problems.append("of %d results, not on the screen: %r" % (m["results"], m["hidden"]))
        t.report("a phone (390x844): nothing wider than the screen, a long name whole words a line, "
                 "links and errors on the screen", problems)
        driver.execute_script("document.getElementById('download-all').scrollIntoView()")
        driver.save_screenshot(shot)
    finally:
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def main():
    ap = argparse.ArgumentParser()
    for a in ("--site", "--kov", "--datagen", "--samples", "--chromium", "--chromedriver", "--screenshot",
              "--phone-screenshot"):
        ap.add_argument(a, required=True)
    args = ap.parse_args()
    t = Tally()
    work = tempfile.mkdtemp(prefix="kov-web-")
    try:
        files = plain_files(args.samples, args.datagen, work)
        tree = os.path.join(work, "res")
        write_tree(tree, files)
        logo = text_like(random.Random(3), 50000)
        containers = {"damaged/" + n: d for n, (d, _) in DAMAGED.items()}
        containers["good/logo.tim.kov"] = native(args.kov, "-c", logo, work)
        containers["good/.kov"] = PACKED
        write_tree(tree, containers)
        write_tree(tree, {p: p.encode() for p in ODD_NAMES})
        kov_c = {p: native(args.kov, "-c", d, work) for p, d in files.items()}
        expect = {"kov": args.kov, "logo": logo, "kov_b": {p: native(args.kov, "-b", d, work) for p, d in files.items()}}
        with open(os.path.join(work, "large.txt"), "wb") as f:
            f.write(text_like(random.Random(4), 24 << 20))

        server = start_server(args.site)
        driver = start_browser(args.chromium, args.chromedriver, os.path.join(work, "profile"))
        try:
            url = "http://127.0.0.1:%d/index.html" % server.server_address[1]
            page = Page(driver, url)
            engine = driver.find_element(By.ID, "engine").text
            t.report("served: the page works in background threads", [] if "background" in engine else [engine])
            check_pass(t, page, "served", tree, files, expect, kov_c, work, True)

            # The screenshot: a folder with a file of each outcome.
            shown = {"mods/text.txt": files["sub/text.txt"], "mods/заставка.tim": files["sub/deeper/名前 ü.tim"],
                     "mods/tim/logo.tim.kov": containers["good/logo.tim.kov"],
                     "mods/tim/title.tim.kov": containers["damaged/truncated.kov"],
                     "mods/tim/font.tim.kov": containers["damaged/copy_before_start.kov"],
                     "mods/.kov": PACKED, "mods/" + LONG_NAME: files["sub/deeper/名前 ü.tim"]}
            write_tree(os.path.join(work, "shot"), shown)
            page.choose("auto", False)
            page.give("folder", [os.path.join(work, "shot", "mods")])
            driver.save_screenshot(args.screenshot)
            check_phone(t, driver, url, os.path.join(work, "shot", "mods"), args.phone_screenshot)

            # Where the workers cannot start, the page's thread takes the files.
            broken = start_server(args.site, NoWorkerHandler)
            try:
                page = Page(driver, "http://127.0.0.1:%d/index.html" % broken.server_address[1])
                page.choose("auto", False)
                some = ["samples/sample.txt", "sub/text.txt", "noise.bin"]
                rows = page.give("files", [os.path.join(tree, p) for p in some])
                problems = [] if "no background threads" in driver.find_element(By.ID, "engine").text else \
                    [driver.find_element(By.ID, "engine").text]
                for path, r in zip(some, rows):
                    if r["state"] != "done" or page.result(r) != kov_c[path]:
                        problems.append("%s: %r" % (path, r))
                t.report("served without the worker's script: the page's thread packs as kov -c", problems)
                page.clear()
                check_removed(t, page, work)
            finally:
                broken.shutdown()

            page = Page(driver, pathlib.Path(args.site, "index.html").resolve().as_uri())
            engine = driver.find_element(By.ID, "engine").text
            t.report("from disk: the page works in background threads, started from its own script",
                     [] if "background" in engine else [engine])
            check_pass(t, page, "from disk", tree, files, expect, kov_c, work, False)
        finally:
            driver.quit()
            server.shutdown()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return t.close()


if __name__ == "__main__":
    sys.exit(main())
