// The page:
// - files in (drop zone, file and folder inputs), one row per file;
// - the work on a few workers, served or opened from disk, or on the page's
//   own thread where workers do not start;
// - "Download all".
'use strict';

const EXT = '.kov';
const $ = (id) => document.getElementById(id);

// The tools' naming rule. choice: 'auto' (by name), 'pack' or 'unpack'.
// Returns {mode, output} or {refused} with the reason in kovtool's words.
function plan(path, choice) {
  const base = path.slice(path.lastIndexOf('/') + 1);
  const named = base.endsWith(EXT);
  if (choice === 'pack' || (choice === 'auto' && !named)) return {mode: 'pack', output: path + EXT};
  if (!named) return {refused: 'the name does not end in .kov, so there is no name to unpack it to'};
  if (base === EXT) return {refused: 'the name is .kov alone, so there is no name to unpack it to'};
  return {mode: 'unpack', output: path.slice(0, -EXT.length)};
}

const rows = [];  // every row of the list, in the order the files came
const queue = [];  // rows waiting for their turn
const counts = {};  // rows by state, kept as states change: a list may hold thousands

const formatBytes = new Intl.NumberFormat('en-US').format;  // one formatter: making one per call is slow

function formatMs(ms) {
  return ms < 1000 ? `${ms.toFixed(ms < 10 ? 1 : 0)} ms` : `${(ms / 1000).toFixed(2)} s`;
}

// The rows hold the state; the page shows it at most every DRAW_MS. Each
// change to a list of thousands of rows makes the browser lay it out again.
// That costs more than packing a small file.
const DRAW_MS = 100;
const dirty = new Set();
let drawTimer = 0;

function changed(row) {
  if (row) dirty.add(row);
  if (!drawTimer) drawTimer = setTimeout(draw, DRAW_MS);
}

function draw() {
  drawTimer = 0;
  for (const row of dirty) drawRow(row);
  dirty.clear();
  drawStatus();
}

function drawRow(row) {
  if (!row.tr) {
    row.tr = document.createElement('tr');
    // label: the column's name, which a narrow screen shows in the cell.
    const cell = (cls, text, label) => {
      const td = document.createElement('td');
      td.className = cls;
      if (label) td.dataset.label = label;
      td.textContent = text;
      row.tr.append(td);
      return td;
    };
    const action = row.refused ? '' : row.mode === 'unpack' ? 'unpack' : row.smallest ? 'pack, smallest' : 'pack';
    row.cells = {name: cell('name', row.path), action: cell('action', action, 'Action'),
      bytesIn: cell('num', formatBytes(row.file.size), 'Bytes in'), bytesOut: cell('num', '', 'Bytes out'),
      time: cell('num', '', 'Time'), result: cell('result', '')};
    row.tr.dataset.input = row.path;
    row.tr.dataset.bytesIn = row.file.size;
    $('rows').append(row.tr);
  }
  const {tr, cells} = row;
  tr.dataset.state = row.state;
  if (row.reason) tr.dataset.reason = row.reason;
  if (row.state === 'done') {
    tr.dataset.output = row.output;
    tr.dataset.bytesOut = row.out.length;
    cells.bytesOut.textContent = formatBytes(row.out.length);
    cells.time.textContent = formatMs(row.ms);
    const a = document.createElement('a');
    rowOf.set(a, row);
    a.href = '#';  // a link, reachable by keyboard, until it is given its address
    a.download = row.output.slice(row.output.lastIndexOf('/') + 1);
    a.textContent = a.download;
    cells.result.replaceChildren(a);
  } else if (row.state === 'working' && row.progress) {
    let bar = cells.result.querySelector('progress');
    if (!bar) {
      bar = document.createElement('progress');
      cells.result.replaceChildren(bar);
    }
    [bar.value, bar.max] = row.progress;
  } else {
    cells.result.textContent = row.text;
  }
}

// A result's link gets its address when it is first reached, by pointer or
// keyboard. That is before a click, a middle click or the context menu acts
// on it. Making one for every result costs more than packing a small file.
const rowOf = new WeakMap();  // link -> row

function giveAddress(e) {
  const row = rowOf.get(e.target);
  if (!row) return;
  if (!row.url) row.url = URL.createObjectURL(new Blob([row.out]));
  e.target.href = row.url;
}

for (const type of ['pointerdown', 'mousedown', 'focusin', 'click']) {
  $('rows').addEventListener(type, giveAddress, true);
}

function drawStatus() {
  const count = (s) => counts[s] || 0;
  const busy = count('working') + count('waiting');
  const parts = [`${count('done')} of ${rows.length} files done`];
  for (const s of ['failed', 'refused', 'cancelled']) if (count(s)) parts.push(`${count(s)} ${s}`);
  if (busy) parts.push(`${busy} to go`);
  $('status').textContent = rows.length ? parts.join(', ') : '';
  $('cancel').disabled = !busy;
  $('download-all').disabled = !count('done');
  $('clear').disabled = !rows.length || busy > 0;
  document.body.dataset.busy = busy ? 'yes' : 'no';
}

function addRow(file, path, choice, smallest, take) {
  const row = {file, path, ...plan(path, choice), smallest, take};
  rows.push(row);
  if (row.refused) {
    setState(row, 'refused', row.refused);
  } else {
    setState(row, 'waiting', 'waiting');
    queue.push(row);
  }
}

function setState(row, state, text) {
  if (row.state) counts[row.state]--;
  counts[state] = (counts[state] || 0) + 1;
  row.state = state;
  row.text = text;
  row.progress = null;
  changed(row);
}

// "not enough memory" with the limit that was met and the way past it. The
// factors are the library's working memory for each byte of input.
function noMemory(row, {error, memoryLimit}) {
  const limit = memoryLimit >= 2 ** 30 ? `${Math.round(memoryLimit / 2 ** 30)} GiB`
    : `${Math.round(memoryLimit / 2 ** 20)} MiB`;
  const past = `past the ${limit} that the page's WebAssembly memory can hold`;
  if (row.mode === 'unpack') {
    return `${error}: unpacking holds the container and all it makes, ${past}. The native kov -e unpacks it.`;
  }
  if (row.smallest) {
    return `${error}: packing smallest takes about 4.3 bytes for each byte of the file, ${past}. ` +
      'The native kov -b packs it.';
  }
  return `${error}: packing takes about 2.5 bytes for each byte of the file, ${past}. The native kov -c packs it.`;
}

function finish(row, result) {
  if (row.state !== 'working') return;  // cancelled meanwhile
  if (result.failed || result.error) {
    row.reason = result.reason;
    setState(row, 'failed', result.reason === 'no_memory' ? noMemory(row, result) : result.error || result.failed);
    return;
  }
  row.out = result.out;
  row.crc = result.crc;
  row.ms = result.ms;
  setState(row, 'done', '');
}

function showProgress(row, done, total) {
  if (row.state !== 'working') return;
  row.progress = [done, total];
  changed(row);
}

// Files are read ahead of the work, several at once. Each read is a round
// trip to the browser's file layer, which takes longer than packing a small
// file. At most READ_AHEAD files, and READ_AHEAD_BYTES beyond the first, are
// held read and waiting.
const READ_AHEAD = 16;
const READ_AHEAD_BYTES = 64 << 20;
let readsHeld = 0, bytesHeld = 0;

// A container holds 2147483647 bytes at most, and kov and kovtool refuse
// larger files too. The browser reads none past 2 GiB, with words that blame
// the file's permissions: such a file fails before it is read.
const LARGEST_FILE = 0x7FFFFFFF;

function startRead(row) {
  readsHeld++;
  bytesHeld += row.file.size;
  if (row.file.size > LARGEST_FILE) {
    row.reading = Promise.resolve({failed: `too large: a .kov container holds ${LARGEST_FILE} bytes at most`,
                                   reason: 'too_large'});
    return;
  }
  row.reading = row.file.arrayBuffer().then((b) => ({bytes: new Uint8Array(b)}),
                                             (e) => ({failed: `could not be read (${e.message})`}));
}

function readAhead() {
  for (const row of queue) {
    if (readsHeld >= READ_AHEAD || (readsHeld && bytesHeld + row.file.size > READ_AHEAD_BYTES)) return;
    if (!row.reading) startRead(row);
  }
}

// A row's bytes, {bytes} or {failed}, once it has left the queue.
async function bytesOf(row) {
  if (!row.reading) startRead(row);
  const got = await row.reading;
  release(row);
  return got;
}

// Drops what a row holds read: taken by the work, or the row cancelled.
function release(row) {
  if (!row.reading) return;
  row.reading = null;
  readsHeld--;
  bytesHeld -= row.file.size;
  readAhead();
}

// Workers, each with its own module, taking the waiting files in turn.
// A worker may fail before its module is ready: a host that does not serve
// the scripts, a policy that forbids them. That ends the pool. Its files go
// back to the queue, and the page's own thread takes over.
class WorkerPool {
  constructor(script, size) {
    this.script = script;
    this.size = size;
    this.idle = [];
    this.busy = new Map();  // worker -> row
    for (let i = 0; i < size; i++) this.idle.push(this.spawn());
  }
  get description() { return `working in ${this.size} background threads`; }
  spawn() {
    const w = new Worker(this.script);
    w.onmessage = ({data}) => {
      if (data.ready) {
        w.ready = true;
        return;
      }
      const row = this.busy.get(w);
      if (!row) return;
      if (data.progress) {
        showProgress(row, ...data.progress);
        return;
      }
      this.busy.delete(w);
      this.idle.push(w);
      finish(row, data.result);
      this.next();
    };
    w.onerror = (e) => {
      e.preventDefault();
      if (!w.ready) {
        this.giveUp(e.message);
        return;
      }
      const row = this.busy.get(w);
      this.replace(w);
      if (row) finish(row, {failed: `the worker stopped (${e.message || 'no reason given'})`});
      this.next();
    };
    return w;
  }
  replace(w) {
    w.terminate();
    this.busy.delete(w);
    this.idle = this.idle.filter((x) => x !== w);
    this.idle.push(this.spawn());
  }
  giveUp(why) {
    if (engine !== this) return;
    for (const w of [...this.idle, ...this.busy.keys()]) w.terminate();
    for (const row of [...this.busy.values()].reverse()) {
      setState(row, 'waiting', 'waiting');
      queue.unshift(row);
    }
    this.idle = [];
    this.busy.clear();
    useEngine(new PageThread(`the page's own thread: no background threads here (${why || 'they did not start'})`));
  }
  next() {
    while (this.idle.length && queue.length) {
      const row = queue.shift();
      const w = this.idle.pop();
      this.busy.set(w, row);
      setState(row, 'working', 'working');
      this.hand(w, row);
    }
    readAhead();
  }
  async hand(w, row) {
    const got = await bytesOf(row);
    if (this.busy.get(w) !== row) return;  // cancelled, or the pool gave up, meanwhile
    if (got.failed) {
      this.busy.delete(w);
      this.idle.push(w);
      finish(row, got);
      this.next();
      return;
    }
    w.postMessage({bytes: got.bytes, mode: row.mode, smallest: row.smallest}, [got.bytes.buffer]);
  }
  // A busy worker reads no message until its call returns: it is ended.
  cancel() {
    for (const [w, row] of [...this.busy]) {
      setState(row, 'cancelled', 'cancelled');
      this.replace(w);
    }
  }
}

// The codec on the page's own thread, one file at a time. The file in hand
// is finished; Cancel empties the queue only.
class PageThread {
  constructor(description) {
    this.description = description;
    this.running = false;
  }
  async next() {
    if (this.running) return;
    this.running = true;
    const kov = await pageKov;
    let drawn = performance.now();
    while (queue.length) {
      const row = queue.shift();
      setState(row, 'working', 'working');
      const got = await bytesOf(row);
      finish(row, got.failed ? got : kovWork(kov, {bytes: got.bytes, mode: row.mode, smallest: row.smallest}, null));
      // A file already read is no pause of the page's: it is given one now and then.
      if (performance.now() - drawn > DRAW_MS) {
        await new Promise((resolve) => setTimeout(resolve, 0));
        drawn = performance.now();
      }
    }
    this.running = false;
  }
  cancel() {}
}

// The page's own module: its version, and the work where there are no workers.
const pageKov = loadKov();
let engine = null;

function useEngine(e) {
  engine = e;
  $('engine').textContent = e.description;
  changed();
  e.next();
}

// The workers' script: worker.js where the page is served. Opened from disk,
// the page's origin is opaque and it can read no second file. Then the same
// script is made of the text of the page's own; kov.js and work.js are one
// function each.
function workerScript() {
  if (location.protocol !== 'file:') return 'worker.js';
  const source = `${kovScript}\nconst {loadKov} = kovScript();\n${kovWorkScript}\nkovWorkScript().serve(loadKov);\n`;
  return URL.createObjectURL(new Blob([source], {type: 'text/javascript'}));
}

try {
  useEngine(new WorkerPool(workerScript(), Math.max(1, Math.min(navigator.hardwareConcurrency || 2, 4))));
} catch (e) {
  useEngine(new PageThread(`the page's own thread: no background threads here (${e.message})`));
}

let takes = 0;  // picks and drops so far

function take(found) {
  const choice = document.querySelector('input[name=choice]:checked').value;
  const smallest = $('smallest').checked;
  takes++;
  for (const {file, path} of found) addRow(file, path, choice, smallest, takes);
  engine.next();
}

// The files of a drop, with the paths of those inside dropped folders.
async function dropped(dataTransfer) {
  // The entries must be taken before the first await. The drop's data is
  // gone once its event returns.
  const entries = [...dataTransfer.items].filter((i) => i.kind === 'file')
    .map((i) => (i.webkitGetAsEntry ? i.webkitGetAsEntry() : null));
  if (!entries.length || entries.includes(null)) {
    return [...dataTransfer.files].map((file) => ({file, path: file.name}));
  }
  const found = [];
  const walk = async (entry) => {
    if (entry.isFile) {
      const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
      found.push({file, path: entry.fullPath.replace(/^\/+/, '')});
    } else if (entry.isDirectory) {
      const reader = entry.createReader();
      for (;;) {  // readEntries gives a folder's entries in batches, then none
        const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
        if (!batch.length) break;
        for (const e of batch) await walk(e);
      }
    }
  };
  for (const e of entries) await walk(e);
  return found;
}

const drop = $('drop');
drop.addEventListener('dragover', (e) => {
  e.preventDefault();
  drop.classList.add('over');
});
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  dropped(e.dataTransfer).then(take, (err) => {
    $('status').textContent = `The drop could not be read: ${err.message}`;
  });
});
// A drop beside the zone must not open the file in place of the page.
window.addEventListener('dragover', (e) => e.preventDefault());
window.addEventListener('drop', (e) => e.preventDefault());

for (const id of ['files', 'folder']) {
  $(id).addEventListener('change', (e) => {
    const input = e.target;
    take([...input.files].map((file) => ({file, path: file.webkitRelativePath || file.name})));
    input.value = '';  // the same files may be chosen again
  });
}

$('cancel').addEventListener('click', () => {
  for (const row of queue.splice(0)) {
    release(row);
    setState(row, 'cancelled', 'cancelled');
  }
  engine.cancel();
});

// What the zip holds other than as the list shows it, named in the page.
function zipNote(renamed, replaced) {
  const NAMED = 5;  // at most this many of each, then a count
  const list = (items) => items.slice(0, NAMED).join(', ') +
    (items.length > NAMED ? ` and ${items.length - NAMED} more` : '');
  const parts = [];
  if (renamed.length) {
    parts.push(`In the zip under other names, so that each unpacks inside its folder and none is lost: ${
      list(renamed.map(([from, to]) => `${from} as ${to}`))}.`);
  }
  if (replaced.length) {
    parts.push(`In the zip once, the latest result of its name: ${
      list(replaced.map(([name, n]) => `${name} (${n} results)`))}.`);
  }
  return parts.join(' ');
}

$('download-all').addEventListener('click', () => {
  // A file given again, in a later pick or drop, replaces its earlier result
  // of the same name. Files of one pick or drop are different files, even
  // where their names come out alike. All of them are kept.
  const byName = new Map();  // output -> {take, rows, replaced}
  for (const r of rows) {
    if (r.state !== 'done') continue;
    const had = byName.get(r.output);
    if (had && had.take === r.take) {
      had.rows.push(r);
    } else {
      byName.set(r.output, {take: r.take, rows: [r], replaced: had ? had.replaced + had.rows.length : 0});
    }
  }
  const done = [...byName.values()].flatMap((e) => e.rows);
  const names = entryNames(done.map((r) => r.output));
  const link = $('zip-link');
  try {
    const zip = storedZip(done.map((r, i) => ({name: names[i], bytes: r.out, crc: r.crc})));
    if (link.href) URL.revokeObjectURL(link.href);
    link.href = URL.createObjectURL(zip);
    $('zip-note').textContent = zipNote(done.flatMap((r, i) => (names[i] === r.output ? [] : [[r.output, names[i]]])),
                                        [...byName].filter(([, e]) => e.replaced).map(([o, e]) => [o, e.replaced + 1]));
    link.click();
  } catch (e) {
    $('status').textContent = `Download all: ${e.message}`;
  }
});

$('clear').addEventListener('click', () => {
  for (const r of rows.splice(0)) {
    if (r.url) URL.revokeObjectURL(r.url);
    if (r.tr) r.tr.remove();
  }
  dirty.clear();
  for (const s of Object.keys(counts)) delete counts[s];
  $('zip-note').textContent = '';
  changed();
});

pageKov.then((kov) => { $('version').textContent = kov.version; });
