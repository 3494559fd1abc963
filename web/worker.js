// A worker of the page: takes one file at a time, {file, mode, smallest},
// and answers {result} (work.js), {progress: [done, total]} now and
// then during the work, or {failed} when the file could not be read or the
// engine failed.
importScripts('kov.js', 'work.js');

const ready = loadKov();
const PROGRESS_MS = 100;

onmessage = async ({data: {file, mode, smallest}}) => {
  const kov = await ready;
  let bytes;
  try {
    bytes = new Uint8Array(await file.arrayBuffer());
  } catch (e) {
    postMessage({failed: `could not be read (${e.message})`});
    return;
  }
  let last = 0;
  const progress = (done, total) => {
    const now = performance.now();
    if (now - last >= PROGRESS_MS) {
      last = now;
      postMessage({progress: [done, total]});
    }
  };
  let result;
  try {
    result = kovWork(kov, {mode, smallest, bytes}, progress);
  } catch (e) {  // the engine's own limits, such as an array it cannot allocate
    postMessage({failed: e.message});
    return;
  }
  postMessage({result}, result.out ? [result.out.buffer] : []);
};
