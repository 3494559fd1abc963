// kov.js: the library's WebAssembly module and its JavaScript face
// (kov_face.js) as one function, kovScript, called at the end. A page opened
// from disk can read no second file. It starts its workers from this
// function's own text (kovScript.toString()), which holds the module.
function kovScript() {
