// The types for `import`: those of require('kov-wasm').
import kov = require('./index.js');

export * from './index.js';
export default kov;
