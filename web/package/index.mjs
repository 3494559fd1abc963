// The module for `import`: the same instance as require('kov-wasm') gives.
import kov from './kov.js';

export const {loadKov, KovError} = kov;
export default kov;
