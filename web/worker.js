// A worker of the page: says {ready} once its module is loaded, then takes
// one file's bytes at a time, {bytes, mode, smallest}, and answers {result}
// (kovWork in work.js), after {progress: [done, total]} now and then during the work.
importScripts('kov.js', 'work.js');

const ready = loadKov();
// The page hears of a module that fails to load as of any error of the worker.
ready.then(() => postMessage({ready: true}), (e) => setTimeout(() => { throw e; }));
const PROGRESS_MS = 100;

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
