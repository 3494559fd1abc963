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

// job: {mode: 'pack' | 'unpack', smallest, bytes}. Returns {out, ms, crc} or
// {error, reason} with the library's words; progress(done, total) as the face's.
function kovWork(kov, job, progress) {
  const start = performance.now();
  try {
    const out = job.mode === 'pack' ? kov.pack(job.bytes, {smallest: job.smallest, progress})
                                    : kov.unpack(job.bytes, {progress});
    const ms = performance.now() - start;
    return {out, ms, crc: crc32(out)};
  } catch (e) {
    if (e.name !== 'KovError') throw e;
    return {error: e.message, reason: e.reason};
  }
}
