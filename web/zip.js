// "Download all": the results as one zip archive.
// - The entries are stored, not deflated. Containers are packed already, and
//   a file unpacked from one is what the user will edit. A second
//   compression would only cost time.
// - Names are UTF-8 (general purpose flag bit 11) and keep their folders.
//   entryNames makes them safe to unpack and distinct.
// - Classic zip fields only: at most 65535 entries and 4 GiB in all.

const ZIP_MAX_ENTRIES = 0xFFFF;
const ZIP_MAX_BYTES = 0xFFFFFFFF;

// A result's path as an entry name that unpacks inside the folder it is
// unpacked in, whatever reads it.
// - "\\" parts folders, as Windows' unzippers read it.
// - Empty parts (a root), "." and ".." are dropped.
// - A part that starts with a drive ("C:") keeps its letter as a plain name
//   ("C_").
function safeEntryName(path) {
  const parts = path.split(/[\\/]/).filter((p) => p && p !== '.' && p !== '..')
    .map((p) => p.replace(/^([A-Za-z]):/, '$1_'));
  return parts.join('/') || '_';
}

// The entry names of results at these paths, in order.
// - Each is safe.
// - No two are alike.
// - None is the name of another's folder. (Unpacked, the file or the folder
//   would be lost.)
// A name already taken gets " (2)", " (3)", ... before the extensions of its
// last part, which the naming rule reads ("b (2).txt.kov").
function entryNames(paths) {
  const safe = paths.map(safeEntryName);
  const folders = new Set();
  for (const s of safe) for (let i = s.indexOf('/'); i >= 0; i = s.indexOf('/', i + 1)) folders.add(s.slice(0, i));
  const taken = new Set();
  return safe.map((s) => {
    const base = s.lastIndexOf('/') + 1;
    const dot = s.indexOf('.', base + 1);
    const at = dot < 0 ? s.length : dot;
    let name = s;
    for (let n = 2; taken.has(name) || folders.has(name); n++) name = `${s.slice(0, at)} (${n})${s.slice(at)}`;
    taken.add(name);
    return name;
  });
}

// entries: [{name, bytes, crc}], bytes a Uint8Array. Returns a Blob. Throws
// an Error saying which limit the entries pass.
function storedZip(entries, date = new Date()) {
  if (entries.length > ZIP_MAX_ENTRIES) {
    throw new Error(`a zip holds at most ${ZIP_MAX_ENTRIES} files; download the others one by one`);
  }
  const encoder = new TextEncoder();
  const time = (date.getHours() << 11) | (date.getMinutes() << 5) | (date.getSeconds() >> 1);
  const day = (Math.max(date.getFullYear() - 1980, 0) << 9) | ((date.getMonth() + 1) << 5) | date.getDate();
  const UTF8 = 1 << 11;

  // The fields shared by an entry's local header (30 bytes) and its central
  // record (46), from "version needed" to the name's length.
  const common = (v, at, e, name) => {
    v.setUint16(at, 10, true);  // version needed: 1.0, stored
    v.setUint16(at + 2, UTF8, true);
    v.setUint16(at + 4, 0, true);  // method: stored
    v.setUint16(at + 6, time, true);
    v.setUint16(at + 8, day, true);
    v.setUint32(at + 10, e.crc, true);
    v.setUint32(at + 14, e.bytes.length, true);  // compressed size
    v.setUint32(at + 18, e.bytes.length, true);  // size
    v.setUint16(at + 22, name.length, true);
    v.setUint16(at + 24, 0, true);  // extra field length
  };

  const parts = [], central = [];
  let offset = 0;
  for (const e of entries) {
    const name = encoder.encode(e.name);
    const local = new Uint8Array(30 + name.length);
    const lv = new DataView(local.buffer);
    lv.setUint32(0, 0x04034B50, true);
    common(lv, 4, e, name);
    local.set(name, 30);
    const record = new Uint8Array(46 + name.length);
    const cv = new DataView(record.buffer);
    cv.setUint32(0, 0x02014B50, true);
    cv.setUint16(4, 0x0314, true);  // made by: version 2.0, Unix, so the mode below is read
    common(cv, 6, e, name);
    cv.setUint16(32, 0, true);  // comment length
    cv.setUint16(34, 0, true);  // disk number
    cv.setUint16(36, 0, true);  // internal attributes
    cv.setUint32(38, (0o100644 << 16) >>> 0, true);  // external attributes: a regular file, rw-r--r--
    cv.setUint32(42, offset, true);
    record.set(name, 46);
    parts.push(local, e.bytes);
    central.push(record);
    offset += local.length + e.bytes.length;
    if (offset > ZIP_MAX_BYTES) {
      throw new Error('a zip holds at most 4 GiB; download the larger files one by one');
    }
  }
  const centralSize = central.reduce((n, r) => n + r.length, 0);
  if (offset + centralSize + 22 > ZIP_MAX_BYTES) {
    throw new Error('a zip holds at most 4 GiB; download the larger files one by one');
  }
  const end = new Uint8Array(22);
  const ev = new DataView(end.buffer);
  ev.setUint32(0, 0x06054B50, true);
  ev.setUint16(8, entries.length, true);  // entries on this disk
  ev.setUint16(10, entries.length, true);  // entries in all
  ev.setUint32(12, centralSize, true);
  ev.setUint32(16, offset, true);
  return new Blob([...parts, ...central, end], {type: 'application/zip'});
}
