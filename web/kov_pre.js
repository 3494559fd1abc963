// kov.js: the library's WebAssembly module and its JavaScript face
// (kov_face.js) as one function, kovScript, called at the end. A page that
// can read no second file (opened from disk) starts its workers from this
// function's own text (kovScript.toString()), the module inside it.
function kovScript() {
