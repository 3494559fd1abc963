// One file's work, the same in a worker and on the page's thread:
// - the codec call, timed alone;
// - the result's CRC-32, for "Download all";
// - a worker's side of the page's messages.
// All of it is one function, kovWorkScript. So a page opened from disk, which
// can read no second file, can start a worker from its text.
function kovWorkScript() {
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

  // One file's bytes: {bytes, mode: 'pack' | 'unpack', smallest}. Returns:
  // - {out, ms, crc};
  // - {error, reason, memoryLimit}, with the library's words and the
  //   module's limit;
  // - or {failed}, where the engine gave up (an array it cannot allocate).
  // progress(done, total) is as the face's.
  function kovWork(kov, {bytes, mode, smallest}, progress) {
    const start = performance.now();
    try {
      const out = mode === 'pack' ? kov.pack(bytes, {smallest, progress}) : kov.unpack(bytes, {progress});
      const ms = performance.now() - start;
      return {out, ms, crc: crc32(out)};
    } catch (e) {
      if (e.name !== 'KovError') return {failed: e.message};
      return {error: e.message, reason: e.reason, memoryLimit: kov.memoryLimit};
    }
  }

  // A worker of the page. It says {ready} once its module is loaded. Then it
  // takes one file's bytes at a time, {bytes, mode, smallest}. It answers
  // {result} (kovWork's), after {progress: [done, total]} now and then during
  // the work.
  function serve(loadKov) {
    const PROGRESS_MS = 100;
    const ready = loadKov();
    // The page hears of a module that fails to load as of any error of the worker.
    ready.then(() => postMessage({ready: true}), (e) => setTimeout(() => { throw e; }));
    onmessage = async ({data: job}) => {
      const kov = await ready;
      let last = 0;
      const progress = (done, total) => {
        const now = performance.now();
        if (now - last >= PROGRESS_MS) {
          last = now;
          postMessage({progress: [done, total]});
        }
      };
      const result = kovWork(kov, job, progress);
      postMessage({result}, result.out ? [result.out.buffer] : []);
    };
  }

  return {kovWork, serve};
}

const {kovWork, serve: serveWorker} = kovWorkScript();
