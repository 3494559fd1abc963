// The page: files in (drop zone, file and folder inputs), one row per file,
// the work on a few workers (served over http) or on the page's own thread
// (opened from disk, where the browser refuses workers), "Download all".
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

function formatMs(ms) {
  return ms < 1000 ? `${ms.toFixed(ms < 10 ? 1 : 0)} ms` : `${(ms / 1000).toFixed(2)} s`;
}

function addRow(file, path, choice, smallest) {
  const p = plan(path, choice);
  const tr = document.createElement('tr');
  const cell = (cls) => {
    const td = document.createElement('td');
    if (cls) td.className = cls;
    tr.append(td);
    return td;
  };
  const row = {file, path, ...p, smallest, tr, cells: {
    name: cell('name'), action: cell(), bytesIn: cell('num'), bytesOut: cell('num'), time: cell('num'),
    result: cell('result')}};
  row.cells.name.textContent = path;
  row.cells.action.textContent = p.refused ? '' : p.mode === 'pack' ? (smallest ? 'pack, smallest' : 'pack') : 'unpack';
  row.cells.bytesIn.textContent = file.size.toLocaleString('en-US');
  tr.dataset.input = path;
  tr.dataset.bytesIn = file.size;
  $('rows').append(tr);
  rows.push(row);
  if (p.refused) {
    setState(row, 'refused', p.refused);
  } else {
    setState(row, 'waiting', 'waiting');
    queue.push(row);
  }
  return row;
}

function setState(row, state, text) {
  row.state = state;
  row.tr.dataset.state = state;
  row.cells.result.textContent = text;
}

function finish(row, result) {
  if (row.state !== 'working') return;  // cancelled meanwhile
  if (result.failed || result.error) {
    setState(row, 'failed', result.error || result.failed);
    if (result.reason) row.tr.dataset.reason = result.reason;
  } else {
    row.blob = new Blob([result.out]);
    row.crc = result.crc;
    row.url = URL.createObjectURL(row.blob);
    row.tr.dataset.bytesOut = row.blob.size;
    row.tr.dataset.output = row.output;
    row.cells.bytesOut.textContent = row.blob.size.toLocaleString('en-US');
    row.cells.time.textContent = formatMs(result.ms);
    const a = document.createElement('a');
    a.href = row.url;
    a.download = row.output.slice(row.output.lastIndexOf('/') + 1);
    a.textContent = a.download;
    setState(row, 'done', '');
    row.cells.result.append(a);
  }
  update();
}

function showProgress(row, done, total) {
  if (row.state !== 'working') return;
  let bar = row.cells.result.querySelector('progress');
  if (!bar) {
    row.cells.result.textContent = '';
    bar = document.createElement('progress');
    row.cells.result.append(bar);
  }
  bar.max = total;
  bar.value = done;
}

function update() {
  const count = (s) => rows.filter((r) => r.state === s).length;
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

// Workers, each with its own module, taking the waiting files in turn. A
// worker that fails before its module is ready (a host that does not serve
// the scripts, a policy that forbids them) ends the pool: its files go back
// to the queue, and the page's own thread takes over.
class WorkerPool {
  constructor(size) {
    this.size = size;
    this.idle = [];
    this.busy = new Map();  // worker -> row
    for (let i = 0; i < size; i++) this.idle.push(this.spawn());
  }
  get description() { return `working in ${this.size} background threads`; }
  spawn() {
    const w = new Worker('worker.js');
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
      w.postMessage({file: row.file, mode: row.mode, smallest: row.smallest});
    }
  }
  // A busy worker reads no message until its call returns: it is ended.
  cancel() {
    for (const [w, row] of [...this.busy]) {
      setState(row, 'cancelled', 'cancelled');
      this.replace(w);
    }
  }
}

// The codec on the page's own thread, one file at a time, the page drawn
// between files. The file in hand is finished: Cancel empties the queue only.
class PageThread {
  constructor(description) {
    this.description = description;
    this.running = false;
  }
  async next() {
    if (this.running) return;
    this.running = true;
    const kov = await pageKov;
    while (queue.length) {
      const row = queue.shift();
      setState(row, 'working', 'working');
      await new Promise((resolve) => setTimeout(resolve, 0));
      finish(row, await kovWork(kov, {file: row.file, mode: row.mode, smallest: row.smallest}, null));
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
  update();
  e.next();
}

if (location.protocol === 'file:') {
  // Opened from disk, the page's origin is opaque: browsers refuse it workers.
  useEngine(new PageThread('working on the page\'s own thread (opened from disk)'));
} else {
  try {
    useEngine(new WorkerPool(Math.max(1, Math.min(navigator.hardwareConcurrency || 2, 4))));
  } catch (e) {
    useEngine(new PageThread(`the page's own thread: no background threads here (${e.message})`));
  }
}

function take(found) {
  const choice = document.querySelector('input[name=choice]:checked').value;
  const smallest = $('smallest').checked;
  for (const {file, path} of found) addRow(file, path, choice, smallest);
  update();
  engine.next();
}

// The files of a drop, with the paths of those inside dropped folders.
async function dropped(dataTransfer) {
  // The entries must be taken before the first await: the drop's data is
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
  for (const row of queue.splice(0)) setState(row, 'cancelled', 'cancelled');
  engine.cancel();
  update();
});

$('download-all').addEventListener('click', () => {
  // One entry per output name: a file dropped again replaces the earlier result.
  const byName = new Map();
  for (const r of rows) if (r.state === 'done') byName.set(r.output, {name: r.output, blob: r.blob, crc: r.crc});
  const link = $('zip-link');
  try {
    const zip = storedZip([...byName.values()]);
    if (link.href) URL.revokeObjectURL(link.href);
    link.href = URL.createObjectURL(zip);
    link.dataset.entries = byName.size;
    link.click();
  } catch (e) {
    $('status').textContent = `Download all: ${e.message}`;
  }
});

$('clear').addEventListener('click', () => {
  for (const r of rows.splice(0)) {
    if (r.url) URL.revokeObjectURL(r.url);
    r.tr.remove();
  }
  update();
});

pageKov.then((kov) => { $('version').textContent = kov.version; });
