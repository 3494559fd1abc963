// The module's face in node.
// On a module built with 32 MiB of memory at most:
// - A failed allocation, in the face or inside the library, is "not enough
//   memory" and leaves the module usable. (Built without catchable
//   exceptions, the library's std::bad_alloc would abort the module and fail
//   every later call.)
// - Packing smallest stays within about 4.3 bytes a byte: 4 MiB packs,
//   8 MiB does not.
// - The header's fields are as they are read.
// On it and on the page's module (4 GiB):
// - A container shorter than its header says is refused as truncated, before
//   anything is allocated.
//   node module_test.js kov_small_memory.js kov.js
'use strict';
const path = require('path');
const [small, full] = process.argv.slice(2).map((p) => require(path.resolve(p)));

const text = Buffer.from('tra la la, tra la la, tra la la la la la la\n'.repeat(50));
const noise = (n) => {  // bytes no copy or fill shortens
  const b = new Uint8Array(n);
  let x = 2463534242;
  for (let i = 0; i < n; i++) {
    x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
    b[i] = x & 0xFF;
  }
  return b;
};

// A container of `fills` FILL tokens of 127 zero bytes each, field by field.
const fills = (count) => {
  const flagBytes = count / 4;  // four 2-bit FILL codes (2) a byte
  const c = new Uint8Array(16 + flagBytes + 2 * count);
  const v = new DataView(c.buffer);
  c.set([0x4B, 0x4F, 0x56, 0]);  // "KOV\0"
  v.setUint32(4, 2 * count, true);  // flag bits
  v.setUint32(8, 2 * count, true);  // operand bytes: a count and a value each
  v.setUint32(12, 127 * count, true);  // original length
  c.fill(0xAA, 16, 16 + flagBytes);
  for (let i = 0; i < count; i++) c[16 + flagBytes + 2 * i] = 127;
  return c;
};

// A header of these counts alone.
const header = (flagBits, dataLength, originalLength) => {
  const c = new Uint8Array(16);
  const v = new DataView(c.buffer);
  c.set([0x4B, 0x4F, 0x56, 0]);
  v.setUint32(4, flagBits, true);
  v.setUint32(8, dataLength, true);
  v.setUint32(12, originalLength, true);
  return c;
};

const same = (a, b) => Buffer.from(a).equals(Buffer.from(b));
const WORDS = {no_memory: 'not enough memory', truncated: 'the container is shorter than its header says'};
const CASES = [
  // [name, work, expected: the bytes it gives, or the reason it fails with]
  // Smallest takes about 4.3 bytes a byte: the input, its bound and the parse's steps.
  ['smallest parse of 8 MiB: past the memory', (kov) => kov.pack(noise(8 << 20), {smallest: true}), 'no_memory'],
  ['smallest parse of 4 MiB: within it', (kov) => kov.unpack(kov.pack(noise(4 << 20), {smallest: true})),
   noise(4 << 20)],
  ['the module still packs and unpacks', (kov) => kov.unpack(kov.pack(text)), text],
  ['and the smallest way', (kov) => kov.unpack(kov.pack(text, {smallest: true})), text],
  ['input larger than the memory', (kov) => kov.pack(new Uint8Array(40 << 20)), 'no_memory'],
  ['container unpacking past the memory', (kov) => kov.unpack(fills(4 * 66000)), 'no_memory'],
  ['container unpacking within it', (kov) => kov.unpack(fills(4 * 1000)), new Uint8Array(127 * 4000)],
  // The header's fields, the 64-bit size among them, read by offset.
  ['header of the largest counts', (kov) => {
    const h = kov.header(new Uint8Array([0x4B, 0x4F, 0x56, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFF, 0xFF]));
    return Buffer.from(JSON.stringify(h));
  }, Buffer.from(JSON.stringify({flagBits: 2 ** 32 - 2, dataLength: 2 ** 32 - 1, originalLength: 2 ** 32 - 1,
                                  containerSize: 16 + 2 ** 29 + 2 ** 32 - 1}))],
];

// [name, container]: each refused as truncated, the module's memory as it was.
const SHORT = [
  ['16 bytes claiming 4 GiB', header(2 ** 32 - 2, 2 ** 32 - 1, 2 ** 32 - 1)],
  ['16 bytes claiming 2 GiB', header(2 ** 26, 2 ** 26, 2 ** 31)],
  ['a container one byte short', fills(4 * 1000).subarray(0, 16 + 1000 + 2 * 4000 - 1)],
];

// One case's problem, or null; face is the module whose KovError it throws.
const check = (face, work, expected) => {
  try {
    const out = work();
    if (typeof expected === 'string') return `succeeded, expected ${expected}`;
    return same(out, expected) ? null : 'gave other bytes';
  } catch (e) {
    const good = typeof expected === 'string' && e instanceof face.KovError && e.reason === expected &&
                 e.message === WORDS[expected];
    return good ? null : e.stack || String(e);
  }
};

(async () => {
  let failed = 0;
  const say = (name, problem) => {
    console.log(problem ? `FAIL ${name}: ${problem}` : `ok   ${name}`);
    if (problem) failed++;
  };
  const kov = await small.loadKov();
  for (const [name, work, expected] of CASES) say(name, check(small, () => work(kov), expected));
  for (const [label, face] of [['32 MiB', small], ['4 GiB', full]]) {
    const m = {};  // the module's own object: its memory as HEAPU8
    const k = await face.loadKov(m);
    for (const [name, container] of SHORT) {
      const before = m.HEAPU8.length;
      const problem = check(face, () => k.unpack(container), 'truncated');
      say(`${label}: ${name}`, problem || (m.HEAPU8.length !== before ? `memory grew to ${m.HEAPU8.length}` : null));
    }
  }
  process.exit(failed ? 1 : 0);
})();
