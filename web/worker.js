// A worker of the page where it is served. Opened from disk, the page makes
// the same script from the text of its own (kovScript and kovWorkScript).
importScripts('kov.js', 'work.js');
serveWorker(loadKov);
