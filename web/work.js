// One file's work, the same in a worker and on the page's thread: the codec
// call timed alone, and the result's CRC-32 for "Download all".

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(bytes) {
  let c = 0xFFFFFFFF;
  for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xFF] ^ (c >>> 8);
  return (c ^ 0xFFFFFFFF) >>> 0;
}

// One file's bytes: {bytes, mode: 'pack' | 'unpack', smallest}. Returns {out,
// ms, crc}, {error, reason} with the library's words, or {failed} where the
// engine gave up (an array it cannot allocate). progress(done, total) as the face's.
function kovWork(kov, {bytes, mode, smallest}, progress) {
  const start = performance.now();
  try {
    const out = mode === 'pack' ? kov.pack(bytes, {smallest, progress}) : kov.unpack(bytes, {progress});
    const ms = performance.now() - start;
    return {out, ms, crc: crc32(out)};
  } catch (e) {
    return e.name === 'KovError' ? {error: e.message, reason: e.reason} : {failed: e.message};
  }
}
