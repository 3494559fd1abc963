// The entry names of "Download all" in node: every name unpacks inside the
// folder it is unpacked in, none is another's, and names with nothing
// wrong are kept as they are.
//   node zip_test.js zip.js
'use strict';
const fs = require('fs');
const vm = require('vm');
vm.runInThisContext(fs.readFileSync(process.argv[2], 'utf8'));

const CASES = [
  // [name, the results' paths, their entry names]
  ['names kept', ['res/sub/deeper/名前 ü.tim.kov', 'res/logo.tim', '.kovconfig.kov'],
   ['res/sub/deeper/名前 ü.tim.kov', 'res/logo.tim', '.kovconfig.kov']],
  ['backslashes that climb', ['tree/..\\..\\..\\evil.txt.kov', '..\\evil.txt.kov', 'a/../../b.kov'],
   ['tree/evil.txt.kov', 'evil.txt.kov', 'a/b.kov']],
  ['a root', ['/etc/passwd.kov', '\\\\host\\share\\x.kov', './/x.kov'], ['etc/passwd.kov', 'host/share/x.kov', 'x.kov']],
  ['a drive', ['C:\\Windows\\win.ini.kov', 'tree/C:/x.kov', 'd:x.kov', 'a:b/c.kov'],
   ['C_/Windows/win.ini.kov', 'tree/C_/x.kov', 'd_x.kov', 'a_b/c.kov']],
  ['two results of one name', ['a\\b.txt.kov', 'a/b.txt.kov', 'a/b.txt', 'a/.b.kov', 'a\\.b.kov'],
   ['a/b.txt.kov', 'a/b (2).txt.kov', 'a/b.txt', 'a/.b.kov', 'a/.b (2).kov']],
  ['a numbered name taken already', ['a/b.kov', 'a\\b.kov', 'a/b (2).kov'], ['a/b.kov', 'a/b (2).kov', 'a/b (2) (2).kov']],
  ['a file named as another\'s folder', ['a', 'a/b.kov', 'a\\b'], ['a (2)', 'a/b.kov', 'a/b']],
  ['nothing left of a name', ['..', '\\', '../..'], ['_', '_ (2)', '_ (3)']],
];

let failed = 0;
for (const [name, paths, expected] of CASES) {
  const got = entryNames(paths);
  const ok = JSON.stringify(got) === JSON.stringify(expected);
  console.log(ok ? `ok   ${name}` : `FAIL ${name}: ${JSON.stringify(got)}, expected ${JSON.stringify(expected)}`);
  if (!ok) failed++;
}
process.exit(failed ? 1 : 0);
