// The JavaScript face of the library, after the module inside kovScript.
// kov_pre.js opens that function; the end of this file closes it.
//   const kov = await loadKov();
//   kov.pack(bytes, {smallest, progress})  -> Uint8Array, the container (as kov -c; smallest as kov -b)
//   kov.unpack(bytes, {progress})          -> Uint8Array, the original bytes
//   kov.header(bytes)                      -> {flagBits, dataLength, originalLength, containerSize}
//   kov.version                            -> "MAJOR.MINOR.PATCH"
//   kov.memoryLimit                        -> bytes the module's memory may grow to
// - Every failure throws a KovError. Its message is the library's own words
//   (kov_result_message). Its reason names the status ("truncated", ...).
// - progress(done, total) is called now and then during the work. Returning
//   true stops it (KovError "cancelled").
//
// The C structs are read and written by offset. layout.cpp pins the offsets
// below with static_asserts, so a change to kov.h fails the build.

class KovError extends Error {
  constructor(message, reason) {
    super(message);
    this.name = 'KovError';
    this.reason = reason;
  }
}

const loadKov = (() => {
  // kov_result, in the enum's order.
  const REASONS = ['ok', 'not_a_container', 'truncated', 'length_impossible', 'operands_past_end',
                   'copy_before_start', 'output_overflow', 'output_short', 'too_large', 'dst_too_small',
                   'no_memory', 'cancelled', 'invalid_argument'];
  const OK = 0, ERR_TRUNCATED = 2, ERR_TOO_LARGE = 8, ERR_NO_MEMORY = 10;
  const OPTIONS = {size: 16, smallest: 0, threads: 4, progress: 8, user: 12};
  const HEADER = {size: 24, flagBits: 0, dataLength: 4, originalLength: 8, containerSize: 16};
  const HEADER_SIZE = 16;
  const MAX_INPUT = 0x7FFFFFFF;

  // Any view of bytes, or an ArrayBuffer, as a Uint8Array over the same memory.
  const asBytes = (b) => (b instanceof Uint8Array ? b
    : ArrayBuffer.isView(b) ? new Uint8Array(b.buffer, b.byteOffset, b.byteLength) : new Uint8Array(b));

  function face(m) {
    const fail = (status) => {
      throw new KovError(m.UTF8ToString(m._kov_result_message(status)), REASONS[status] || 'unknown');
    };
    // The memory of one call, freed whatever happens.
    const withBlocks = (sizes, work) => {
      const blocks = sizes.map((n) => m._malloc(Math.max(n, 1)));
      try {
        if (blocks.includes(0)) fail(ERR_NO_MEMORY);
        return work(...blocks);
      } finally {
        for (const b of blocks) if (b) m._free(b);
      }
    };
    // One table entry for every call. The library calls back on the calling
    // thread, so the current call's function is all it needs.
    let onProgress = null;
    const progressFn = m.addFunction(
      (done, total) => (onProgress && onProgress(Number(done), Number(total)) ? 1 : 0), 'ijji');
    const call = (progress, work) => {
      onProgress = progress || null;
      try {
        return work(progress ? progressFn : 0);
      } finally {
        onProgress = null;
      }
    };
    const u32 = (at) => m.HEAPU32[at >>> 2];
    const readHeader = (at) => ({
      flagBits: u32(at + HEADER.flagBits),
      dataLength: u32(at + HEADER.dataLength),
      originalLength: u32(at + HEADER.originalLength),
      containerSize: u32(at + HEADER.containerSize) + u32(at + HEADER.containerSize + 4) * 2 ** 32,
    });
    // The header's first 16 bytes are all kov_read_header reads.
    const header = (input) => withBlocks([HEADER_SIZE, HEADER.size], (src, out) => {
      const bytes = asBytes(input);
      const n = Math.min(bytes.length, HEADER_SIZE);
      m.HEAPU8.set(bytes.subarray(0, n), src);
      const r = m._kov_read_header(src, n, out);
      if (r !== OK) fail(r);
      return readHeader(out);
    });

    return {
      version: m.UTF8ToString(m._kov_version_string()),
      memoryLimit: m._emscripten_get_heap_max(),
      header,
      pack(input, {smallest = false, progress = null} = {}) {
        const bytes = asBytes(input);
        if (bytes.length > MAX_INPUT) fail(ERR_TOO_LARGE);
        const bound = m._kov_compress_bound(bytes.length) >>> 0;
        return withBlocks([bytes.length, bound, OPTIONS.size, 4], (src, dst, options, written) => {
          m.HEAPU8.set(bytes, src);
          m.HEAP32[(options + OPTIONS.smallest) >>> 2] = smallest ? 1 : 0;
          m.HEAPU32[(options + OPTIONS.threads) >>> 2] = 1;  // a worker per file instead
          m.HEAPU32[(options + OPTIONS.user) >>> 2] = 0;
          const r = call(progress, (fn) => {
            m.HEAPU32[(options + OPTIONS.progress) >>> 2] = fn;
            return m._kov_compress(src, bytes.length, dst, bound, written, options);
          });
          if (r !== OK) fail(r);
          return m.HEAPU8.slice(dst, dst + u32(written));
        });
      },
      unpack(input, {progress = null} = {}) {
        const bytes = asBytes(input);
        const h = header(bytes);
        // As the library checks, before anything is allocated. A header may
        // claim 4 GiB of output over a few bytes of container.
        if (bytes.length < h.containerSize) fail(ERR_TRUNCATED);
        // Bytes after the container are ignored: only the container is copied in.
        const n = h.containerSize;
        return withBlocks([n, h.originalLength, 4], (src, dst, written) => {
          m.HEAPU8.set(bytes.subarray(0, n), src);
          const r = call(progress, (fn) =>
            m._kov_decompress(src, n, dst, h.originalLength, written, fn, 0));
          if (r !== OK) fail(r);
          return m.HEAPU8.slice(dst, dst + u32(written));
        });
      },
    };
  }

  return (moduleOptions = {}) => createKovModule(moduleOptions).then(face);
})();

  return {loadKov, KovError};
}  // kovScript, opened in kov_pre.js

const {loadKov, KovError} = kovScript();
if (typeof module === 'object' && module.exports) module.exports = {loadKov, KovError};
